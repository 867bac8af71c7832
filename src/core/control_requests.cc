#include "core/control_requests.h"

#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "formats/search_expr.h"
#include "records/file_record.h"
#include "settings/message_sink.h"
#include "u9min/file/stream.h"

namespace {

// The longest text the 16-bit string form carries (FF FF is refused by readers).
constexpr size_t kMaxWireText = 65534;

// A command's output, line by line, as 0xB4 (alerts as 0xB5) to the controller that sent
// the command. Lives for one dispatch. The frames are held and go out together when the
// command is done (flush()), or once they reach kOutputFlushBytes, so that a long output
// costs bounded memory; either way in the order printed.
class ReplySink : public MessageSink {
 public:
  explicit ReplySink(const ControlRequests::Reply& reply) : reply_(reply) {}

  void flush() {
    std::vector<std::unique_ptr<Packet>> frames;
    {
      u9_lock_guard hold(lock_);
      frames.swap(held_);
      held_bytes_ = 0;
    }
    for (std::unique_ptr<Packet>& frame : frames) reply_(std::move(frame));
  }

 protected:
  void show(const char* text) override { keep(makeControlText(control_op::kPrint, text)); }
  void showAlert(const char* text) override { keep(makeControlText(control_op::kAlert, text)); }

 private:
  void keep(std::unique_ptr<Packet> frame) {
    bool full;
    {
      u9_lock_guard hold(lock_);
      held_bytes_ += kPacketHeaderSize + frame->bodyLength();
      held_.push_back(std::move(frame));
      full = held_bytes_ >= ControlRequests::kOutputFlushBytes;
    }
    if (full) flush();
  }

  const ControlRequests::Reply& reply_;
  // A command prints from its own thread; the lock keeps the frames whole should it hand
  // the sink on.
  u9_mutex lock_;
  std::vector<std::unique_ptr<Packet>> held_ GUARDED_BY(lock_);
  size_t held_bytes_ GUARDED_BY(lock_) = 0;
};

MD4Hash readHash(u9_stream& body) {
  uint8_t bytes[16];
  readAll(body, bytes, sizeof bytes);
  return MD4Hash(bytes);
}

}  // namespace

std::unique_ptr<Packet> makeControlPacket(uint8_t opcode, const std::function<void(u9_stream&)>& write) {
  u9_memory_stream payload(1024);
  if (write) write(payload);
  auto packet = std::make_unique<Packet>(1 + payload.length());
  write_8(packet->body(), opcode);
  if (payload.length() > 0) packet->body().write(payload.data(), payload.length());
  return packet;
}

std::unique_ptr<Packet> makeControlText(uint8_t opcode, const char* text) {
  std::string line = text ? text : "";
  if (line.size() > kMaxWireText) line.resize(kMaxWireText);
  return makeControlPacket(opcode, [&line](u9_stream& out) { write_string(out, line.c_str()); });
}

ControlRequests::ControlRequests(ControlActions& actions, Reply reply, WatchChanged watch_changed, Defer defer)
    : actions_(actions), reply_(std::move(reply)), watch_changed_(std::move(watch_changed)), defer_(std::move(defer)) {}

bool ControlRequests::handle(uint8_t opcode, u9_memory_stream& body) {
  if (opcode < control_op::kStop || (opcode > control_op::kCommand && opcode < control_op::kConnect) ||
      opcode > control_op::kDownloadFile) {
    return false;
  }
  bool start_deferring = false;
  if (defer_) {
    u9_lock_guard hold(backlog_lock_);
    if (deferring_ || opcode == control_op::kCommand) {
      const uint32_t at = body.position();
      const size_t left = body.length() > at ? body.length() - at : 0;
      if (backlog_.size() >= kMaxBacklog || backlog_bytes_ + left > kMaxBacklogBytes) {
        backlog_full_.store(true);
        return true;
      }
      Queued queued;
      queued.opcode = opcode;
      queued.body.assign(body.data() + at, body.data() + at + left);
      body.seek(at + uint32_t(left));
      backlog_bytes_ += left;
      backlog_.push_back(std::move(queued));
      if (deferring_) return true;
      deferring_ = true;
      start_deferring = true;
    }
  }
  if (start_deferring) {
    deferQueued();
    return true;
  }
  carryOut(opcode, body);
  return true;
}

size_t ControlRequests::backlog() const {
  u9_lock_guard hold(backlog_lock_);
  return backlog_.size();
}

void ControlRequests::deferQueued() {
  if (defer_([this] { runQueued(); })) return;
  u9_lock_guard hold(backlog_lock_);
  backlog_.clear();
  backlog_bytes_ = 0;
  deferring_ = false;
}

void ControlRequests::runQueued() {
  Queued next;
  {
    u9_lock_guard hold(backlog_lock_);
    if (backlog_.empty()) {
      deferring_ = false;
      return;
    }
    next = std::move(backlog_.front());
    backlog_.pop_front();
    backlog_bytes_ -= next.body.size();
  }
  u9_memory_stream body;
  if (!next.body.empty()) body.write(next.body.data(), uint32_t(next.body.size()));
  body.seek(0);
  carryOut(next.opcode, body);
  {
    u9_lock_guard hold(backlog_lock_);
    if (backlog_.empty()) {
      // From here on handle() carries requests out itself again.
      deferring_ = false;
      return;
    }
  }
  // One request per job, so that other lines (the console's) take turns with a long
  // backlog.
  deferQueued();
}

void ControlRequests::carryOut(uint8_t opcode, u9_memory_stream& body) {
  // A payload that does not read raises on the read: the request is dropped whole, as no
  // action is taken before its payload has been read.
  try {
    dispatch(opcode, body);
  } catch (const std::exception&) {
    dropped_.fetch_add(1);
  }
}

void ControlRequests::dispatch(uint8_t opcode, u9_memory_stream& body) {
  using namespace control_op;
  switch (opcode) {
    case kStop:
      setWatch(watch_downloads_, false);
      setWatch(watch_uploads_, false);
      actions_.stop();
      break;
    case kCommand: {
      u9_string line = read_string(body);
      ReplySink out(reply_);
      actions_.command(line.c_str() ? std::string(line.c_str(), line.length()) : std::string(), out);
      out.flush();
      break;
    }
    case kConnect: {
      uint32_t ip = read_32(body);
      uint16_t port = read_16(body);
      actions_.connect(ip, port);
      break;
    }
    case kDisconnect:
      actions_.disconnect();
      break;
    case kSearch:
    case kUserSearch: {
      auto search = std::make_shared<Search>();
      if (!search->setFromNetwork(body)) {
        dropped_.fetch_add(1);
        break;
      }
      const bool users = opcode == kUserSearch;
      {
        u9_lock_guard hold(search_lock_);
        search_ = search;
        search_users_ = users;
      }
      actions_.search(std::move(search), users);
      break;
    }
    case kExtendSearch:
    case kExtendUserSearch: {
      std::shared_ptr<Search> search;
      {
        u9_lock_guard hold(search_lock_);
        search = search_;
      }
      // Nothing to extend before a search of this controller's.
      if (search) actions_.extendSearch(std::move(search), opcode == kExtendUserSearch);
      break;
    }
    case kServerStats:
      actions_.serverStats();
      break;
    case kDownloadResult:
      actions_.downloadResult(readHash(body));
      break;
    case kPause:
      actions_.changeDownload(readHash(body), 'p');
      break;
    case kResume:
      actions_.changeDownload(readHash(body), 'r');
      break;
    case kCancel:
      actions_.changeDownload(readHash(body), 'c');
      break;
    case kPriority: {
      MD4Hash hash = readHash(body);
      uint8_t priority = read_8(body);
      if (priority <= 2) actions_.setPriority(hash, priority);
      break;
    }
    case kCountOnly:
      read_16(body);
      break;
    case kServerList:
      replyWith(kServerListReply, &ControlActions::writeServers);
      break;
    case kFriendList:
      replyWith(kFriendListReply, &ControlActions::writeFriends);
      break;
    case kSharedDirectories:
      replyWith(kSharedDirectoriesReply, &ControlActions::writeSharedDirectories);
      break;
    case kSharedFiles:
      replyWith(kSharedFilesReply, &ControlActions::writeSharedFiles);
      break;
    case kOptions:
      replyWith(kOptionsReply, &ControlActions::writeOptions);
      break;
    case kWatchUploadsOn:
      setWatch(watch_uploads_, true);
      break;
    case kWatchUploadsOff:
      setWatch(watch_uploads_, false);
      break;
    case kWatchDownloadsOn:
      setWatch(watch_downloads_, true);
      break;
    case kWatchDownloadsOff:
      setWatch(watch_downloads_, false);
      break;
    case kRemoveServer:
    case kAddServer:
    case kServerPreference: {
      uint32_t ip = read_32(body);
      uint16_t port = read_16(body);
      if (opcode == kRemoveServer) {
        actions_.removeServer(ip, port);
      } else if (opcode == kAddServer) {
        actions_.addServer(ip, port);
      } else {
        uint8_t preference = read_8(body);
        if (preference <= 2) actions_.setServerPreference(ip, port, preference);
      }
      break;
    }
    case kDownloadFile: {
      auto file = std::make_unique<FileRecord>();
      // A description that does not read is destroyed here.
      if (!file->fromNetwork(body)) {
        dropped_.fetch_add(1);
        break;
      }
      actions_.downloadFile(std::move(file));
      break;
    }
    default:
      break;  // 0xD4 and the unassigned codes between the requests: nothing
  }
}

void ControlRequests::replyWith(uint8_t opcode, void (ControlActions::*write)(u9_stream&)) {
  reply_(makeControlPacket(opcode, [this, write](u9_stream& out) { (actions_.*write)(out); }));
}

void ControlRequests::setWatch(std::atomic<bool>& flag, bool on) {
  if (flag.exchange(on) != on && watch_changed_) watch_changed_();
}
