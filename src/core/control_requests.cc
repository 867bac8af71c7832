#include "core/control_requests.h"

#include <cstring>
#include <exception>

#include "formats/search_expr.h"
#include "records/file_record.h"
#include "settings/message_sink.h"
#include "u9min/file/stream.h"

namespace {

// The longest text the 16-bit string form carries (FF FF is refused by readers).
constexpr size_t kMaxWireText = 65534;

// A command's output, line by line, as 0xB4 (alerts as 0xB5) to the controller that sent
// the command. Lives for one dispatch.
class ReplySink : public MessageSink {
 public:
  explicit ReplySink(const ControlRequests::Reply& reply) : reply_(reply) {}

 protected:
  void show(const char* text) override { reply_(makeControlText(control_op::kPrint, text)); }
  void showAlert(const char* text) override { reply_(makeControlText(control_op::kAlert, text)); }

 private:
  const ControlRequests::Reply& reply_;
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

ControlRequests::ControlRequests(ControlActions& actions, Reply reply, WatchChanged watch_changed)
    : actions_(actions), reply_(std::move(reply)), watch_changed_(std::move(watch_changed)) {}

bool ControlRequests::handle(uint8_t opcode, u9_memory_stream& body) {
  if (opcode < control_op::kStop || (opcode > control_op::kCommand && opcode < control_op::kConnect) ||
      opcode > control_op::kDownloadFile) {
    return false;
  }
  // A payload that does not read raises on the read: the request is dropped whole, as no
  // action is taken before its payload has been read.
  try {
    dispatch(opcode, body);
  } catch (const std::exception&) {
    dropped_.fetch_add(1);
  }
  return true;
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
