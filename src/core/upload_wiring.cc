#include "core/upload_wiring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "downloads/download_manager.h"
#include "downloads/part_file.h"
#include "formats/peer_messages.h"
#include "formats/peer_opcodes.h"
#include "records/file_record.h"
#include "settings/message_sink.h"
#include "share/peer_connection.h"
#include "u9min/threads/error.h"

namespace {

// A complete file of the shared-file list, read from its path. The descriptor stays open
// for the upload's life, so a file renamed meanwhile is still served; one that shrinks or
// fails to read ends the upload.
// Its data messages send from the descriptor (sendfile), so the bytes go from the page
// cache to the socket without a copy here; the descriptor lives on in the messages still
// queued when the upload ends.
class SharedFileUpload : public UploadFile {
 public:
  SharedFileUpload(int fd, std::string name, uint32_t size)
      : file_(std::make_shared<OpenFile>(fd)), name_(std::move(name)), size_(size) {}

  std::string name() const override { return name_; }
  bool holds(uint32_t start, uint32_t end) override { return start < end && end <= size_; }
  bool read(uint32_t start, uint32_t end, uint8_t* out) override {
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
    // A file that shrank is left to read(), which ends the upload; one that shrinks after
    // this look breaks the message's frame and with it the connection.
    struct stat status {};
    if (::fstat(file_->fd(), &status) != 0 || uint64_t(status.st_size) < end) return nullptr;
    return file_;
  }

 private:
  const std::shared_ptr<OpenFile> file_;
  const std::string name_;
  const uint32_t size_;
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

UploadWiring::UploadWiring(Preferences& prefs, PeerConnectionList& peers, FileRecordList& shared,
                           DownloadManager& downloads)
    : shared_(shared), downloads_(downloads), pool_(prefs, peers, *this) {}

UploadWiring::~UploadWiring() { pool_.stop(); }

// ---------------------------------------------------------------- peer traffic

void UploadWiring::peerIdentified(PeerConnection& connection, uint8_t opcode) {
  // A changed ID (0x4D) is no new connection: the peer was told on this one already.
  if (opcode == OP_HELLO || opcode == OP_HELLO_ANSWER) pool_.gotCall(connection);
}

void UploadWiring::peerClosed(PeerConnection& connection) { pool_.cancelled(connection); }

void UploadWiring::callFailed(PeerConnection& connection) {
  pool_.callFailed(connection.ip(), uint16_t(connection.port()));
}

void UploadWiring::callbackFailed(uint32_t client_id, uint32_t server_ip) { pool_.callbackFailed(client_id, server_ip); }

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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    // A file whose size is no longer the one it was hashed with is not the shared file.
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || uint64_t(status.st_size) != record->size()) {
      if (fd >= 0) ::close(fd);
      messageSink().debug("File not found for upload: %s\n", path.c_str());
      return nullptr;
    }
    return std::make_unique<SharedFileUpload>(fd, record->name(), record->size());
  }
  std::shared_ptr<Download> download = downloads_.find(hash);
  if (!download || !download->file()) return nullptr;
  return std::make_unique<PartialUpload>(download->file(), download->snapshot().name);
}

// ---------------------------------------------------------------- UploadService

void UploadWiring::tick(uint32_t elapsed_ms) { pool_.tick(elapsed_ms); }

void UploadWiring::stop() { pool_.stop(); }

std::vector<UploadInfo> UploadWiring::uploads() {
  std::vector<UploadInfo> out;
  for (const UploadPool::UploadRow& row : pool_.uploads()) out.push_back({row.file_name, row.peer_name, row.speed_kbps});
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
