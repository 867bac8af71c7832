// The frame receiver fed arbitrary bytes one byte per socket read, as a slow peer
// would send them: frames complete, fail or wait, never crash, and a completed body is
// handed on like a message (parsed as a tag list).
#include "formats/meta.h"
#include "formats/packet.h"

#include "fuzz_support.h"

namespace {

// A socket whose every read yields at most one byte of the input; 0 (would block) when
// the input is used up.
class TrickleSocket : public u9_socket {
 public:
  TrickleSocket(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int read(void* buffer, int n) override {
    if (n <= 0 || at_ >= size_) return 0;
    *static_cast<uint8_t*>(buffer) = data_[at_++];
    return 1;
  }
  int write(const void*, int n) override { return n; }
  bool exhausted() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceLog();
  if (size < 1) return 0;
  // The first byte picks the per-call budget: 0 stalls the body, else a small cap.
  const uint32_t budget = data[0] == 0xFF ? kNoByteBudget : data[0] % 8;
  TrickleSocket socket(data + 1, size - 1);
  Packet packet;
  for (int stalls = 0; stalls < 4;) {
    uint32_t moved = 0;
    const int result = packet.receive(socket, moved, budget);
    FUZZ_CHECK(moved <= 2);  // the last header byte and the first body byte in one call
    if (result == PACKET_BROKEN) break;
    if (result == PACKET_DONE) {
      FUZZ_CHECK(packet.bodyLength() >= 1 && packet.bodyLength() <= kMaxPacketBody);
      read_8(packet.body());
      Meta payload;
      payload.fromNetwork(packet.body());
      packet.reset();
      continue;
    }
    if (moved == 0) ++stalls;
    if (socket.exhausted() && moved == 0 && budget != 0) break;
  }
  return 0;
}
