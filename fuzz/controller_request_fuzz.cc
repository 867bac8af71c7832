// The request handler of a logged-in controller, fed arbitrary requests. The input is a
// sequence of requests, each an opcode, a 16-bit little-endian body length and that many
// body bytes (a last request takes what is left). Every request must be taken or dropped
// whole without raising; no action may see a priority or a preference out of range; every
// reply is a well-formed frame of one of the reply opcodes.
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/control_requests.h"
#include "formats/search_expr.h"
#include "records/file_record.h"
#include "settings/message_sink.h"

#include "fuzz_support.h"

namespace {

// Actions that check their arguments and write small fixed replies.
class CheckingActions : public ControlActions {
 public:
  void stop() override {}
  void command(const std::string& line, MessageSink& out) override {
    // A command prints a few lines back, as the interpreter would.
    out.print("%s", line.c_str());
    out.alert("alert");
  }
  void connect(uint32_t, uint16_t) override {}
  void disconnect() override {}
  void search(std::shared_ptr<Search> search, bool) override { FUZZ_CHECK(search != nullptr); }
  void extendSearch(std::shared_ptr<Search> search, bool) override { FUZZ_CHECK(search != nullptr); }
  void serverStats() override {}
  void downloadResult(const MD4Hash&) override {}
  void downloadFile(std::unique_ptr<FileRecord> file) override { FUZZ_CHECK(file != nullptr); }
  void changeDownload(const MD4Hash&, char option) override {
    FUZZ_CHECK(option == 'p' || option == 'r' || option == 'c');
  }
  void setPriority(const MD4Hash&, int priority) override { FUZZ_CHECK(priority >= 0 && priority <= 2); }
  void removeServer(uint32_t, uint16_t) override {}
  void addServer(uint32_t, uint16_t) override {}
  void setServerPreference(uint32_t, uint16_t, uint32_t preference) override { FUZZ_CHECK(preference <= 2); }
  void writeServers(u9_stream& out) override { write_32(out, 0); }
  void writeFriends(u9_stream& out) override { write_32(out, 0); }
  void writeSharedDirectories(u9_stream& out) override { write_16(out, 0); }
  void writeSharedFiles(u9_stream& out) override { write_32(out, 0); }
  void writeOptions(u9_stream& out) override { write_16(out, 59); }
};

bool isReply(uint8_t opcode) {
  switch (opcode) {
    case control_op::kServerListReply:
    case control_op::kFriendListReply:
    case control_op::kSharedDirectoriesReply:
    case control_op::kSharedFilesReply:
    case control_op::kPrint:
    case control_op::kAlert:
    case control_op::kOptionsReply:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  CheckingActions actions;
  size_t replies = 0;
  ControlRequests requests(
      actions,
      [&replies](std::unique_ptr<Packet> packet) {
        FUZZ_CHECK(packet && packet->bodyLength() >= 1 && packet->bodyLength() <= kMaxPacketBody);
        FUZZ_CHECK(isReply(packet->opcode()));
        ++replies;
      },
      nullptr,
      // Deferred jobs run at once: the requests still pass through the backlog, in order.
      [](std::function<void()> job) {
        job();
        return true;
      });
  size_t at = 0;
  size_t handled = 0;
  while (at < size) {
    const uint8_t opcode = data[at++];
    size_t length = size - at;
    if (length >= 2) {
      length = std::min<size_t>(size_t(data[at]) | size_t(data[at + 1]) << 8, size - at - 2);
      at += 2;
    }
    u9_memory_stream body;
    inputStream(data + at, length, body);
    if (requests.handle(opcode, body)) ++handled;
    FUZZ_CHECK(body.position() <= length);
    at += length;
  }
  // At most two replies (a command's print and alert) per request.
  FUZZ_CHECK(replies <= 2 * handled);
  return 0;
}
