#include "core/upload_wiring.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "downloads/download_manager.h"
#include "downloads/part_file.h"
#include "formats/peer_messages.h"
#include "formats/peer_opcodes.h"
#include "records/file_record.h"
#include "settings/message_sink.h"
#include "share/known_files.h"
#include "share/peer_connection.h"
#include "u9min/file/file.h"
#include "u9min/threads/error.h"

namespace {

// A complete file of the shared-file list, read from its path. The descriptor stays open
// for the upload's life, so a file renamed meanwhile is still served; one written to since
// it was hashed (its size or modification time changed) or that fails to read ends the
// upload: its bytes are no longer those of the hash.
// Its data messages send from the descriptor (sendfile), so the bytes go from the page
// cache to the socket without a copy here; the descriptor lives on in the messages still
// queued when the upload ends.
class SharedFileUpload : public UploadFile {
 public:
  // REQUIRES: `identity` is the identity of `fd` as opened, and the one the file was hashed with.
  SharedFileUpload(int fd, const FileIdentity& identity, std::string name)
      : file_(std::make_shared<OpenFile>(fd)), identity_(identity), name_(std::move(name)) {}

  std::string name() const override { return name_; }
  bool holds(uint32_t start, uint32_t end) override { return start < end && end <= identity_.size_bytes; }
  bool read(uint32_t start, uint32_t end, uint8_t* out) override {
    if (!unchanged()) return false;
    uint32_t done = 0;
    while (start + done < end) {
      const ssize_t n = ::pread(file_->fd(), out + done, end - start - done, off_t(start) + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // an error, or the file is shorter than it was
      done += uint32_t(n);
    }
    return true;
  }
  std::shared_ptr<const OpenFile> sendFrom(uint32_t start, uint32_t end) override {
    // A changed file is left to read(), which ends the upload; one that changes after this
    // look is caught by the peer's part check (and one that shrinks breaks the message's
    // frame and with it the connection).
    return unchanged() ? file_ : nullptr;
  }

 private:
  bool unchanged() const {
    FileIdentity now;
    return read_identity(file_->fd(), now) && now == identity_;
  }

  const std::shared_ptr<OpenFile> file_;
  const FileIdentity identity_;
  const std::string name_;
};

// A partial download: only parts that passed their check are served.
class PartialUpload : public UploadFile {
 public:
  PartialUpload(std::shared_ptr<PartFile> file, std::string name) : file_(std::move(file)), name_(std::move(name)) {}

  std::string name() const override { return name_; }
  bool holds(uint32_t start, uint32_t end) override {
    if (start >= end || end > file_->fileSize()) return false;
    for (uint32_t part = start / kPartSize; part <= (end - 1) / kPartSize; ++part) {
      if (!file_->partVerified(part)) return false;
    }
    return true;
  }
  bool read(uint32_t start, uint32_t end, uint8_t* out) override { return file_->read(start, end, out); }

 private:
  const std::shared_ptr<PartFile> file_;
  const std::string name_;
};

std::shared_ptr<PeerConnection> shared(PeerConnection& connection) {
  return std::static_pointer_cast<PeerConnection>(connection.shared_from_this());
}

}  // namespace

UploadWiring::UploadWiring(Preferences& prefs, PeerConnectionList& peers, FileRecordList& shared, KnownFileList& known,
                           DownloadManager& downloads)
    : shared_(shared), known_(known), downloads_(downloads), pool_(prefs, peers, *this) {}

UploadWiring::~UploadWiring() { pool_.stop(); }

// ---------------------------------------------------------------- peer traffic

void UploadWiring::peerIdentified(PeerConnection& connection, uint8_t opcode) {
  // A changed ID (0x4D) is no new connection: the peer was told on this one already.
  if (opcode == OP_HELLO || opcode == OP_HELLO_ANSWER) pool_.gotCall(connection);
}

void UploadWiring::peerClosed(PeerConnection& connection) { pool_.cancelled(connection); }

void UploadWiring::callFailed(PeerConnection& connection) {
  pool_.callFailed(connection.peer());
}

void UploadWiring::callbackFailed(const ClientRecord& peer) { pool_.callFailed(peer); }

bool UploadWiring::peerMessage(PeerConnection& connection, uint8_t opcode, u9_memory_stream& body, bool& handled) {
  handled = true;
  switch (opcode) {
    case OP_START_UPLOAD:
      pool_.gotRequest(shared(connection));
      return true;
    case OP_REQUEST_PARTS: {
      PartRequest request;
      if (!readPartRequest(body, request)) {
        // Nothing is sent for a request that does not read.
        messageSink().debug("Crazy packet\n");
        return true;
      }
      pool_.uploadRequest(request.file, request.start, request.end, shared(connection));
      return true;
    }
    case OP_END_OF_DOWNLOAD: {
      MD4Hash file;
      if (!readFileHash(body, file)) return false;
      pool_.stopUpload(file, connection);
      return true;
    }
    case OP_CANCEL_TRANSFER:
      pool_.cancelled(connection);
      return true;
    default:
      handled = false;
      return true;
  }
}

// ---------------------------------------------------------------- UploadSource

std::unique_ptr<UploadFile> UploadWiring::open(const MD4Hash& hash) {
  if (std::unique_ptr<FileRecord> record = shared_.findByHash(hash); record && !record->path().empty()) {
    const std::string& path = record->path();
    FileIdentity opened;
    FileOpen outcome;
    // Only the file that was hashed: never a link put in its place (whatever it leads to),
    // nor a file replaced or written to since, whose bytes are not those of the hash.
    const int fd = open_regular_nofollow(path.c_str(), opened, &outcome);
    if (fd < 0 || !record->identity().known() || opened != record->identity() || opened.size_bytes != record->size()) {
      if (fd >= 0) ::close(fd);
      messageSink().debug("File not found for upload: %s\n", path.c_str());
      // A file that could not be opened now (permissions, out of descriptors) stays shared.
      if (outcome != FileOpen::unreadable) unshare(*record);
      return nullptr;
    }
    return std::make_unique<SharedFileUpload>(fd, opened, record->name());
  }
  std::shared_ptr<Download> download = downloads_.find(hash);
  if (!download || !download->file()) return nullptr;
  return std::make_unique<PartialUpload>(download->file(), download->snapshot().name);
}

void UploadWiring::unshare(const FileRecord& record) {
  bool removed = false;
  {
    u9_lock_guard hold(shared_.lock());
    for (const auto& item : shared_.items()) {
      const auto& file = static_cast<const FileRecord&>(*item);
      if (file.hash() == record.hash() && file.path() == record.path()) {
        shared_.remove(item.get());
        removed = true;
        break;
      }
    }
  }
  known_.forgetTime(record.hash());
  if (removed) {
    messageSink().print("%s is no longer shared: it changed since it was hashed.", record.path().c_str());
  }
}

// ---------------------------------------------------------------- UploadService

void UploadWiring::tick(uint32_t elapsed_ms) { pool_.tick(elapsed_ms); }

void UploadWiring::stop() { pool_.stop(); }

std::vector<UploadInfo> UploadWiring::uploads() {
  std::vector<UploadInfo> out;
  for (const UploadPool::UploadRow& row : pool_.uploads()) {
    out.push_back({row.file_name, row.peer_name, row.speed_kbps, row.file_hash.toHex(), row.client_id, row.port});
  }
  return out;
}

void UploadWiring::queue(std::vector<QueueEntry>& slots, std::vector<QueueEntry>& waiting) {
  std::vector<UploadPool::PeerRow> slot_rows;
  std::vector<UploadPool::PeerRow> waiting_rows;
  pool_.queue(slot_rows, waiting_rows);
  auto entries = [](const std::vector<UploadPool::PeerRow>& rows, std::vector<QueueEntry>& out) {
    out.clear();
    for (const UploadPool::PeerRow& row : rows) out.push_back({row.user_name, row.client_id, row.server_ip});
  };
  entries(slot_rows, slots);
  entries(waiting_rows, waiting);
}
