// The scripted uploader as a downloader and an index server see it: literal request frames
// in, answers checked byte by byte against the file and against hashes computed here.
#include "support/scripted_uploader.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/md4.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/raw_peer.h"
#include "support/scratch_dir.h"
#include "support/wait.h"
#include "support/wire_bytes.h"

namespace support {
namespace {

// Any file longer than this is hashed in more than one part: large.bin is kPart + 5000 bytes, so
// it has two parts, 9728000 and 5000 bytes long.
constexpr uint32_t kPart = 9728000;  // bytes of one part
// Every uploader in these tests listens on this loopback address. The expected hello answer and
// the index listing spell it as the bytes 127, 0, 0, 5.
const uint32_t kUploaderIp = ipv4("127.0.0.5");

// Copies the 16 raw bytes, so that the uploader's hashes compare with md4() results and splice
// into frames with join.
Bytes bytesOf(const MD4Hash& h) { return Bytes(h.bytes, h.bytes + 16); }
// A reference digest computed here, apart from the uploader, against which its file and part
// hashes are checked.
Bytes md4(const uint8_t* data, size_t count) {
  uint8_t out[16];
  MD4Context::digest(data, count, out);
  return Bytes(out, out + 16);
}

using Message = PeerMessage;

// The raw peer with the test's checks: every send goes out whole, an expected message comes.
class CheckedPeer : public RawPeer {
 public:
  using RawPeer::RawPeer;
  // ASSERT_TRUE in a void helper returns only from the helper on failure. The test goes on, and
  // its next expect() then reports "no message".
  void send(const Bytes& bytes) { ASSERT_TRUE(RawPeer::send(bytes)); }
  void send(uint8_t opcode, const Bytes& payload) { send(frame(opcode, payload)); }
  // On timeout this records a failure and returns a default Message. The loops of the index test
  // stop on opcode 0 for that case.
  Message expect(int timeout_ms = 5000) {
    std::optional<Message> m = receive(timeout_ms);
    EXPECT_TRUE(m) << "no message";
    return m.value_or(Message{});
  }
};

// The hello a downloader sends: hash length 16, its record (user hash, ID, port, tags Name,
// Port, Version), its server's ip and port.
Bytes helloPayload(uint8_t hash_length = 16) {
  // hash_length lets a test send a malformed hello (15) that the uploader must leave unanswered.
  // 4662 is both the record's port and the Port tag's value, and the last six bytes are the
  // downloader's server.
  return join({{hash_length}, Bytes(16, 0x11), {127, 0, 0, 6}, le16(4662), le32(3), {0x02, 0x01, 0x00, 0x01},
               str16("downloader"), {0x03, 0x01, 0x00, 0x0F}, le32(4662), {0x03, 0x01, 0x00, 0x11}, le32(59),
               {127, 0, 0, 1}, le16(4661)});
}

// All three starts come before all three ends, so pair i is at payload offsets 16+4i and 28+4i.
// Unused pairs stay (0, 0), which are empty and left out of requestedRanges.
Bytes rangesPayload(const MD4Hash& hash, uint32_t s1, uint32_t e1, uint32_t s2 = 0, uint32_t e2 = 0, uint32_t s3 = 0,
                    uint32_t e3 = 0) {
  return join({bytesOf(hash), le32(s1), le32(s2), le32(s3), le32(e1), le32(e2), le32(e3)});
}

// Files served by the tests, made once: a one-part file and a file one part and a bit long.
class ScriptedUploaderTest : public ::testing::Test {
 protected:
  // The files are written once and shared by every test; each uploader opens them by path through
  // script().
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("tn-uploader");
    small_ = content(30000, 1);
    large_ = content(kPart + 5000, 7);
    dir_->write("small.bin", small_);
    dir_->write("large.bin", large_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Yields deterministic bytes from the seed: each byte is bits 16 to 23 of a running 32-bit state
  // that wraps on overflow. Different seeds keep the two files' contents apart.
  static Bytes content(size_t count, uint32_t seed) {
    Bytes out(count);
    uint32_t x = seed;
    for (uint8_t& b : out) {
      x = x * 1103515245u + 12345u;
      b = uint8_t(x >> 16);
    }
    return out;
  }
  // Every script answers "served.bin" to 0x58, so name checks do not depend on the scratch path.
  static UploaderScript script(const char* file) {
    UploaderScript s;
    s.path = dir_->file(file);
    s.name = "served.bin";
    return s;
  }
  // The data of a 0x46 for [start, end) of `file`.
  static Bytes dataPayload(const MD4Hash& hash, const Bytes& file, uint32_t start, uint32_t end) {
    // The layout of a 0x46 payload is the 16-byte hash, le32 start, le32 end, then the data. The
    // data therefore begins at payload offset 24.
    return join({bytesOf(hash), le32(start), le32(end), Bytes(file.begin() + start, file.begin() + end)});
  }
  // Logs in to the uploader and takes the hello answer.
  static void greet(CheckedPeer& peer) {
    peer.send(0x01, helloPayload());
    EXPECT_EQ(peer.expect().opcode, 0x4C);
  }
  // Asks for and receives the upload slot.
  static void startUpload(CheckedPeer& peer) {
    peer.send(0x54, {});
    const Message m = peer.expect();
    EXPECT_EQ(m.opcode, 0x55);
    EXPECT_TRUE(m.payload.empty());
  }

  static inline ScratchDir* dir_ = nullptr;
  static inline Bytes small_, large_;
};

// The small file is below kPart, so it has no part hashes and its file hash is the MD4 of the
// whole file. For the large file, the file hash is the MD4 of the 32 bytes of both part hashes.
TEST_F(ScriptedUploaderTest, HashesTheFileByParts) {
  ScriptedUploader one(kUploaderIp, script("small.bin"));
  EXPECT_EQ(bytesOf(one.fileHash()), md4(small_.data(), small_.size()));
  EXPECT_TRUE(one.partHashes().empty());

  ScriptedUploader two(kUploaderIp, script("large.bin"));
  const Bytes first = md4(large_.data(), kPart), second = md4(large_.data() + kPart, 5000);
  ASSERT_EQ(two.partHashes().size(), 2u);
  EXPECT_EQ(bytesOf(two.partHashes()[0]), first);
  EXPECT_EQ(bytesOf(two.partHashes()[1]), second);
  const Bytes both = join({first, second});
  EXPECT_EQ(bytesOf(two.fileHash()), md4(both.data(), both.size()));
  // Each uploader gets its own port from the system, even on the same address.
  EXPECT_NE(one.port(), two.port());
  // Address 0 fails because its low byte, the first octet, is not 127.
  EXPECT_THROW(ScriptedUploader(0u, script("small.bin")), std::runtime_error);  // any address: not loopback
  UploaderScript absent;
  absent.path = dir_->file("absent.bin");
  EXPECT_THROW(ScriptedUploader(kUploaderIp, absent), std::runtime_error);
}

TEST_F(ScriptedUploaderTest, AnswersADownloadersSequence) {
  UploaderScript s = script("large.bin");
  // With chunk_bytes at 4096, the range [0, 10240) goes out as 4096 + 4096 + 2048 bytes. The
  // 150-byte range across the part boundary stays one message.
  s.chunk_bytes = 4096;
  ScriptedUploader up(kUploaderIp, s);
  const Bytes hash = bytesOf(up.fileHash());
  CheckedPeer peer("127.0.0.6", kUploaderIp, up.port());
  ASSERT_TRUE(peer.connected());

  peer.send(0x01, helloPayload());
  Message m = peer.expect();
  EXPECT_EQ(m.opcode, 0x4C);
  // The final le32(0) and le16(0) are the server address and port, which stay zero because this
  // uploader has not joined an index.
  EXPECT_EQ(m.payload, join({bytesOf(up.userHash()), {127, 0, 0, 5}, le16(up.port()), le32(3), {0x02, 0x01, 0x00, 0x01},
                             str16("trellis uploader"), {0x03, 0x01, 0x00, 0x0F}, le32(up.port()),
                             {0x03, 0x01, 0x00, 0x11}, le32(59), le32(0), le16(0)}));

  peer.send(0x58, hash);
  m = peer.expect();
  EXPECT_EQ(m.opcode, 0x59);
  EXPECT_EQ(m.payload, join({hash, str16("served.bin")}));

  peer.send(0x4F, hash);
  m = peer.expect();
  EXPECT_EQ(m.opcode, 0x50);
  // A status with 0 bits, since the script holds the whole file.
  EXPECT_EQ(m.payload, join({hash, le16(0)}));

  peer.send(0x51, hash);
  m = peer.expect();
  EXPECT_EQ(m.opcode, 0x52);
  // A count of 2, then each part's MD4 in part order.
  EXPECT_EQ(m.payload, join({hash, le16(2), md4(large_.data(), kPart), md4(large_.data() + kPart, 5000)}));

  startUpload(peer);
  // Ranges of chunk-sized messages, one across the part boundary, one empty pair.
  peer.send(0x47, rangesPayload(up.fileHash(), 0, 10240, kPart - 100, kPart + 50));
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {0, 4096}, {4096, 8192}, {8192, 10240}, {kPart - 100, kPart + 50}};
  for (const auto& [start, end] : expected) {
    SCOPED_TRACE(start);
    m = peer.expect();
    EXPECT_EQ(m.opcode, 0x46);
    EXPECT_EQ(m.payload, dataPayload(up.fileHash(), large_, start, end));
  }

  // The ranges are recorded as asked, not as the chunks sent. The empty third pair is absent.
  EXPECT_EQ(up.requestedRanges(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 10240}, {kPart - 100, kPart + 50}}));
  // 10240 + 150 = 10390 data bytes, counting only file data and not message headers.
  EXPECT_EQ(up.bytesSent(), 10240u + 150u);
  EXPECT_EQ(up.opcodesReceived(), (std::vector<uint8_t>{0x01, 0x58, 0x4F, 0x51, 0x54, 0x47}));
  EXPECT_EQ(up.connections(), 1);
  EXPECT_EQ(up.hellos(), 1);
}

// One request and the answer the script calls for.
TEST_F(ScriptedUploaderTest, FileQueriesFollowTheScript) {
  // A hash differing from the served file's; an unknown hash gets 0x48 carrying that same hash.
  MD4Hash other;
  other.bytes[0] = 0x42;
  struct Row {
    const char* name;
    std::function<void(UploaderScript&)> set;
    uint8_t opcode;
    bool other_hash;
    uint8_t answer;
    std::function<Bytes(const Bytes& hash)> payload;
  };
  // The status bits are packed low bit first. {true, false, true} gives 0x05. Nine held parts need
  // two bytes: 0xFF, then 0x01 for the ninth part. The bit count comes from parts_held, not from
  // the 30000-byte file.
  const std::vector<Row> rows = {
      {"no such file: status", [](UploaderScript& s) { s.no_such_file = true; }, 0x4F, false, 0x48,
       [](const Bytes& h) { return h; }},
      {"no such file: name", [](UploaderScript& s) { s.no_such_file = true; }, 0x58, false, 0x48,
       [](const Bytes& h) { return h; }},
      {"no such file: hash set", [](UploaderScript& s) { s.no_such_file = true; }, 0x51, false, 0x48,
       [](const Bytes& h) { return h; }},
      {"another file's status", [](UploaderScript&) {}, 0x4F, true, 0x48,
       [&](const Bytes&) { return bytesOf(other); }},
      {"three parts, the middle one missing", [](UploaderScript& s) { s.parts_held = {true, false, true}; }, 0x4F,
       false, 0x50, [](const Bytes& h) { return join({h, le16(3), {0x05}}); }},
      {"nine parts held", [](UploaderScript& s) { s.parts_held.assign(9, true); }, 0x4F, false, 0x50,
       [](const Bytes& h) { return join({h, le16(9), {0xFF, 0x01}}); }},
      {"one-part hash set", [](UploaderScript&) {}, 0x51, false, 0x52,
       [](const Bytes& h) { return join({h, le16(0)}); }},
      {"name answered", [](UploaderScript& s) { s.name = "other name.txt"; }, 0x58, false, 0x59,
       [](const Bytes& h) { return join({h, str16("other name.txt")}); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UploaderScript s = script("small.bin");
    row.set(s);
    // A fresh uploader per row, so no script setting or counter carries over into the next row.
    ScriptedUploader up(kUploaderIp, s);
    const Bytes hash = bytesOf(up.fileHash());
    CheckedPeer peer("127.0.0.6", kUploaderIp, up.port());
    greet(peer);
    peer.send(row.opcode, row.other_hash ? bytesOf(other) : hash);
    const Message m = peer.expect();
    EXPECT_EQ(m.opcode, row.answer);
    EXPECT_EQ(m.payload, row.payload(hash));
  }
}

TEST_F(ScriptedUploaderTest, BadHashSetDoesNotMatchTheFile) {
  UploaderScript s = script("large.bin");
  s.bad_hash_set = true;
  ScriptedUploader up(kUploaderIp, s);
  CheckedPeer peer("127.0.0.6", kUploaderIp, up.port());
  greet(peer);
  peer.send(0x51, bytesOf(up.fileHash()));
  const Message m = peer.expect();
  ASSERT_EQ(m.opcode, 0x52);
  // 16 + 2 + 32 = 50 bytes: the file hash, a count of 2, and two 16-byte part hashes at offsets 18
  // and 34.
  ASSERT_EQ(m.payload.size(), 16u + 2 + 32);
  // The file hash and the count stay correct; only the part hashes differ from the file.
  EXPECT_EQ(Bytes(m.payload.begin(), m.payload.begin() + 18), join({bytesOf(up.fileHash()), le16(2)}));
  EXPECT_NE(Bytes(m.payload.begin() + 18, m.payload.begin() + 34), md4(large_.data(), kPart));
  EXPECT_NE(Bytes(m.payload.begin() + 34, m.payload.end()), md4(large_.data() + kPart, 5000));
}

TEST_F(ScriptedUploaderTest, RefusedOrUnslottedRequestsGetNoAnswer) {
  ScriptedUploader up(kUploaderIp, script("small.bin"));
  const Bytes hash = bytesOf(up.fileHash());
  CheckedPeer peer("127.0.0.6", kUploaderIp, up.port());
  // Each probe is followed by a name request: its answer coming next shows that nothing
  // answered the probe.
  peer.send(0x01, helloPayload(15));
  peer.send(0x47, rangesPayload(up.fileHash(), 0, 100));  // no slot yet
  peer.send(0x58, hash);
  EXPECT_EQ(peer.expect().opcode, 0x59);
  // The 15-byte hello got no answer and was not counted.
  EXPECT_EQ(up.hellos(), 0);

  greet(peer);
  startUpload(peer);
  peer.send(0x56, {});  // cancelled: the slot is gone
  peer.send(0x47, rangesPayload(up.fileHash(), 0, 100));
  peer.send(0x58, hash);
  EXPECT_EQ(peer.expect().opcode, 0x59);
  EXPECT_EQ(up.bytesSent(), 0u);
  // Both refused requests were still recorded, because recording comes before the decision to
  // answer.
  EXPECT_EQ(up.requestedRanges(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 100}, {0, 100}}));
}

TEST_F(ScriptedUploaderTest, AcceptDelayLetsOtherAnswersGoFirst) {
  UploaderScript s = script("small.bin");
  s.accept_delay_ms = 300;
  ScriptedUploader up(kUploaderIp, s);
  CheckedPeer peer("127.0.0.6", kUploaderIp, up.port());
  greet(peer);
  // Both in one segment: the name request is read long before the delay ends.
  peer.send(join({frame(0x54), frame(0x58, bytesOf(up.fileHash()))}));
  EXPECT_EQ(peer.expect().opcode, 0x59);
  EXPECT_EQ(peer.expect().opcode, 0x55);
}

TEST_F(ScriptedUploaderTest, CorruptPartIsFlippedOnlyTheFirstTimes) {
  UploaderScript s = script("large.bin");
  s.corrupt_part = 1;
  s.corrupt_times = 1;
  ScriptedUploader up(kUploaderIp, s);
  CheckedPeer peer("127.0.0.6", kUploaderIp, up.port());
  greet(peer);
  startUpload(peer);
  Bytes flipped = dataPayload(up.fileHash(), large_, kPart - 10, kPart + 10);
  // Part 1 begins at kPart, 10 bytes into this range's data, and the data begins at payload offset
  // 24.
  flipped[24 + 10] ^= 0xFF;  // the part's first byte
  // corrupt_times is 1, so the second sending of the same range carries the file's true bytes.
  for (const Bytes& expected : {flipped, dataPayload(up.fileHash(), large_, kPart - 10, kPart + 10)}) {
    peer.send(0x47, rangesPayload(up.fileHash(), kPart - 10, kPart + 10));
    const Message m = peer.expect();
    EXPECT_EQ(m.opcode, 0x46);
    EXPECT_EQ(m.payload, expected);
    // Another request between the two: a range asked again right after it was sent is
    // taken as asked before it arrived, and not sent twice.
    peer.send(0x47, rangesPayload(up.fileHash(), 0, 10));
    EXPECT_EQ(peer.expect().payload, dataPayload(up.fileHash(), large_, 0, 10));
  }
}

TEST_F(ScriptedUploaderTest, RangeAskedAgainBeforeItArrivedIsNotSentTwice) {
  ScriptedUploader up(kUploaderIp, script("small.bin"));
  CheckedPeer peer("127.0.0.6", kUploaderIp, up.port());
  greet(peer);
  startUpload(peer);
  peer.send(0x47, rangesPayload(up.fileHash(), 0, 100));
  EXPECT_EQ(peer.expect().payload, dataPayload(up.fileHash(), small_, 0, 100));
  // The next request still lists [0, 100) (made before its data arrived) with a new range.
  peer.send(0x47, rangesPayload(up.fileHash(), 0, 100, 200, 300));
  // Only the new range comes. A resent [0, 100) would arrive first and fail this check.
  EXPECT_EQ(peer.expect().payload, dataPayload(up.fileHash(), small_, 200, 300));
}

TEST_F(ScriptedUploaderTest, OutOfRangeDataComesFirstAndOnce) {
  UploaderScript s = script("small.bin");
  s.out_of_range_data = true;
  ScriptedUploader up(kUploaderIp, s);
  CheckedPeer peer("127.0.0.6", kUploaderIp, up.port());
  greet(peer);
  startUpload(peer);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    peer.send(0x47, rangesPayload(up.fileHash(), 0, 100));
    Message m = peer.expect();
    ASSERT_EQ(m.opcode, 0x46);
    // start and end are the little-endian le32 fields at payload offsets 16 and 20.
    const uint32_t start = m.payload[16] | m.payload[17] << 8 | m.payload[18] << 16 | m.payload[19] << 24;
    const uint32_t end = m.payload[20] | m.payload[21] << 8 | m.payload[22] << 16 | m.payload[23] << 24;
    // Only the first 0x47 served gets the extra 0x46. In round 1, the first message is already the
    // data asked for.
    if (round == 0) {
      EXPECT_GE(start, 100u);  // outside [0, 100), and real bytes of the file
      ASSERT_LT(start, end);
      ASSERT_LE(end, small_.size());
      EXPECT_EQ(m.payload, dataPayload(up.fileHash(), small_, start, end));
      m = peer.expect();
    }
    EXPECT_EQ(m.payload, dataPayload(up.fileHash(), small_, 0, 100));
    peer.send(0x47, rangesPayload(up.fileHash(), 200, 300));  // a request between the two
    EXPECT_EQ(peer.expect().payload, dataPayload(up.fileHash(), small_, 200, 300));
  }
}

TEST_F(ScriptedUploaderTest, ReleasesTheSlotOnceAndAcceptsAgain) {
  UploaderScript s = script("small.bin");
  // With 10240-byte chunks, the total is 10240 after the first chunk, still below 15000. It is
  // 20480 after the second, which triggers the 0x57, followed by 0x55 since accept_delay_ms is 0.
  s.release_after_bytes = 15000;
  ScriptedUploader up(kUploaderIp, s);
  CheckedPeer peer("127.0.0.6", kUploaderIp, up.port());
  greet(peer);
  startUpload(peer);
  peer.send(0x47, rangesPayload(up.fileHash(), 0, 30000));
  EXPECT_EQ(peer.expect().payload, dataPayload(up.fileHash(), small_, 0, 10240));
  EXPECT_EQ(peer.expect().payload, dataPayload(up.fileHash(), small_, 10240, 20480));
  EXPECT_EQ(peer.expect().opcode, 0x57);
  EXPECT_EQ(peer.expect().opcode, 0x55);
  // Once only: the rest is served in full.
  peer.send(0x47, rangesPayload(up.fileHash(), 20480, 30000));
  EXPECT_EQ(peer.expect().payload, dataPayload(up.fileHash(), small_, 20480, 30000));
  peer.send(0x58, bytesOf(up.fileHash()));
  EXPECT_EQ(peer.expect().opcode, 0x59);
  EXPECT_EQ(up.bytesSent(), 30000u);
}

TEST_F(ScriptedUploaderTest, PartsNotHeldAreNeverSent) {
  UploaderScript s = script("large.bin");
  s.parts_held = {false, true};
  ScriptedUploader up(kUploaderIp, s);
  CheckedPeer peer("127.0.0.6", kUploaderIp, up.port());
  greet(peer);
  startUpload(peer);
  // The range touches part 0, which is not held. The uploader sends no data for it; it releases
  // the slot and accepts again.
  peer.send(0x47, rangesPayload(up.fileHash(), kPart - 10, kPart + 10));  // touches the first part
  EXPECT_EQ(peer.expect().opcode, 0x57);
  EXPECT_EQ(peer.expect().opcode, 0x55);
  peer.send(0x47, rangesPayload(up.fileHash(), kPart, kPart + 10));
  EXPECT_EQ(peer.expect().payload, dataPayload(up.fileHash(), large_, kPart, kPart + 10));
  // Only the 10 bytes of part 1 went out, none of part 0.
  EXPECT_EQ(up.bytesSent(), 10u);
}

TEST_F(ScriptedUploaderTest, DropsAnOversizedFrame) {
  ScriptedUploader up(kUploaderIp, script("small.bin"));
  CheckedPeer peer("127.0.0.6", kUploaderIp, up.port());
  // The frame's length field is just over 16 MiB. The uploader is expected to close the connection
  // without waiting for the body.
  peer.send(join({{0xE3}, le32(16 * 1024 * 1024 + 1), {0x58}}));
  EXPECT_TRUE(peer.closedByPeer());
}

TEST_F(ScriptedUploaderTest, StopsWhileAPeerDoesNotRead) {
  auto up = std::make_unique<ScriptedUploader>(kUploaderIp, script("large.bin"));
  CheckedPeer peer("127.0.0.6", kUploaderIp, up->port());
  greet(peer);
  startUpload(peer);
  // Unread data fills the socket buffers, so the serving thread blocks in a send and stays
  // blocked.
  peer.send(0x47, rangesPayload(up->fileHash(), 0, kPart));  // far more than the socket buffers hold
  up.reset();  // returns although the uploader's thread is blocked in a send
  // This yields the bytes read before the uploader closed the connection, or nothing if it never
  // closed within the wait.
  const std::optional<size_t> left = peer.drainUntilClosed();
  ASSERT_TRUE(left) << "the connection stays open";
  EXPECT_LT(*left, size_t(kPart));
}

// Against the real index server: the uploader gets a high ID, and a downloader that asks the
// server for sources of the file is given the uploader's address and port.
TEST_F(ScriptedUploaderTest, JoinsTheIndexAndIsListedAsSource) {
  const uint16_t index_port = freeServerPortPair("127.0.0.1");
  // 0 means no free port was found.
  ASSERT_NE(index_port, 0);
  // Its output goes to a file, which never fills up as an unread pipe would.
  ChildProcess::Options options;
  options.merge_errors = true;
  options.log_path = dir_->file("index.log");
  ChildProcess index({std::string(TN_BINARY_DIR) + "/indexd/trellis-index", "--bind", "127.0.0.1", "--port",
                      std::to_string(index_port), "--name", "Uploader Test Index"},
                     options);
  ASSERT_TRUE(index.started());
  // The test waits up to 20 s for "listening" in the log before any connection.
  ASSERT_TRUE(eventually([&] { return index.log().find("listening") != std::string::npos; },
                         std::chrono::seconds(20)))
      << index.log();

  ScriptedUploader up(kUploaderIp, script("small.bin"));
  // The ID assigned equals the uploader's own address, which is what makes it a high ID.
  EXPECT_EQ(up.joinIndex(ipv4("127.0.0.1"), index_port), kUploaderIp);
  const Bytes hash = bytesOf(up.fileHash());
  // One source, the uploader's address and port, follows the file hash.
  const Bytes listed = join({hash, {1}, {127, 0, 0, 5}, le16(up.port())});

  CheckedPeer client("127.0.0.6", ipv4("127.0.0.1"), index_port);
  ASSERT_TRUE(client.connected());
  // The asker logs in with ID 0 and port 0.
  client.send(0x01, join({Bytes(16, 0x22), le32(0), le16(0), le32(1), {0x02, 0x01, 0x00, 0x01}, str16("asker")}));
  // Other messages are skipped until the ID (0x40) arrives. Opcode 0 means expect() timed out, so
  // the test fails there.
  for (Message m = client.expect(); m.opcode != 0x40; m = client.expect()) ASSERT_NE(m.opcode, 0);
  client.send(0x19, hash);
  Message m = client.expect();
  // The test skips on to the sources answer (0x42), or stops at a timeout.
  for (; m.opcode != 0x42 && m.opcode != 0; m = client.expect()) {
  }
  EXPECT_EQ(m.payload, listed);

  // The same by datagram to the server's port + 4.
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in own{}, to{};
  own.sin_family = to.sin_family = AF_INET;
  own.sin_addr.s_addr = ipv4("127.0.0.6");
  to.sin_addr.s_addr = ipv4("127.0.0.1");
  to.sin_port = htons(uint16_t(index_port + 4));
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
  const Bytes ask = join({{0xE3, 0x9A}, hash});
  ASSERT_EQ(::sendto(udp, ask.data(), ask.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(ask.size()));
  pollfd p{udp, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  Bytes answer(1024);
  // A failed recv returns -1, which is clamped to 0. The answer is then empty and the comparison
  // below fails.
  answer.resize(size_t(std::max<ssize_t>(0, ::recv(udp, answer.data(), answer.size(), 0))));
  ::close(udp);
  // The datagram carries the same listing as the TCP answer, behind its own two-byte header.
  EXPECT_EQ(answer, join({{0xE3, 0x9B}, listed}));

  // The source found answers a hello with the server that gave its ID.
  CheckedPeer downloader("127.0.0.7", kUploaderIp, up.port());
  downloader.send(0x01, helloPayload());
  m = downloader.expect();
  ASSERT_EQ(m.opcode, 0x4C);
  ASSERT_GE(m.payload.size(), 6u);
  // The last six bytes of the hello answer now carry the index's address and port, where
  // AnswersADownloadersSequence saw zeros.
  EXPECT_EQ(Bytes(m.payload.end() - 6, m.payload.end()), join({{127, 0, 0, 1}, le16(index_port)}));
  EXPECT_EQ(up.hellos(), 1);

  index.signal(SIGTERM);
  index.wait(std::chrono::seconds(10));
}

}  // namespace
}  // namespace support
