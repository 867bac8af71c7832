// The frame receiver fed arbitrary bytes one byte per socket read, as a slow peer
// would send them: frames complete, fail or wait, never crash, and a completed body is
// handed on like a message (parsed as a tag list). A frame announcing more than the
// caller's body limit is refused before any body byte; what an unfinished frame holds stays
// near the bytes received, and a ledger fed with it keeps its sum within its ceiling.
#include <algorithm>

#include "formats/meta.h"
#include "formats/packet.h"
#include "net/frame_ledger.h"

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
  if (size < 2) return 0;
  // The first byte picks the per-call budget: 0 stalls the body, else a small cap. The
  // second picks the body limit: 0xFF the largest body, else a small one.
  const uint32_t budget = data[0] == 0xFF ? kNoByteBudget : data[0] % 8;
  const uint32_t max_body = data[1] == 0xFF ? kMaxPacketBody : uint32_t(data[1]) * 3 + 1;
  TrickleSocket socket(data + 2, size - 2);
  Packet packet;
  constexpr size_t kCeiling = 100 * 1024;
  FrameLedger ledger(kCeiling, 30000);
  uint32_t now_ms = 0;
  int frames = 0;
  for (int stalls = 0; stalls < 4;) {
    uint32_t moved = 0;
    const uint32_t body_before = packet.bodyCount();
    const int result = packet.receive(socket, moved, budget, max_body);
    FUZZ_CHECK(moved <= 2);  // the last header byte and the first body byte in one call
    ++now_ms;
    if (result == PACKET_BROKEN) {
      // Refused for its length as the header completed: no body byte taken, none held.
      if (packet.headerCount() == kPacketHeaderSize && packet.bodyLength() > max_body) {
        FUZZ_CHECK(packet.bodyCount() == body_before && packet.bodyCount() == 0);
      }
      break;
    }
    if (result == PACKET_DONE) {
      FUZZ_CHECK(packet.bodyLength() >= 1 && packet.bodyLength() <= std::min(max_body, kMaxPacketBody));
      ledger.release(1);
      read_8(packet.body());
      Meta payload;
      payload.fromNetwork(packet.body());
      packet.reset();
      ++frames;
      continue;
    }
    // Memory follows the bytes that came: at most one growth step past them, rounded up to
    // the block's step (a later frame may start in the block that the one before it left).
    const uint32_t count = packet.bodyCount();
    const uint32_t step = std::clamp<uint32_t>(count / 4, 64 * 1024, Packet::kMaxReceiveStep);
    FUZZ_CHECK(frames > 0 || packet.heldBytes() <= kPacketHeaderSize + count + step + kPacketBodyStep);
    if (moved != 0 && ledger.update(1, packet.heldBytes(), now_ms).size() == 1) {
      FUZZ_CHECK(packet.heldBytes() > kCeiling);  // only a frame past the ceiling on its own goes
      break;
    }
    FUZZ_CHECK(ledger.counts().held_bytes <= kCeiling);
    if (moved == 0) ++stalls;
    if (socket.exhausted() && moved == 0 && budget != 0) break;
  }
  return 0;
}
