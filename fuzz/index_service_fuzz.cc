// The index server's request handling fed arbitrary messages from fake clients, with no
// network. Three sessions start each run: one logged in with a high ID, one with a low ID
// (it offered no port), one connected but not logged in; one file is published. The input
// is then a run of steps, each [selector][length][body]: the selector picks the session
// and a TCP message (each client-to-server opcode, or raw stream bytes cut into frames by
// the server's frame receiver), a datagram (each client-to-server UDP opcode, with the
// output refusing answers while a selector bit says so), the end of a pending login
// probe, or a session closing and another opening. The server's bounds are set small, so
// that refused expressions and cut searches are reached.
// Every answer must be a message the client reads whole: TCP answers and datagrams are read
// back with the client's own record readers, and datagrams fit the client's buffer; the
// frame receiver never holds much more than the bytes that came.
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "formats/server_opcodes.h"
#include "frame_receiver.h"
#include "index_protocol.h"
#include "index_service.h"
#include "net/udp_annex.h"
#include "server/search.h"
#include "server/internal/server_packets.h"
#include "records/server_record.h"

#include "fuzz_support.h"

namespace {

constexpr uint8_t kMessageOpcodes[] = {
    OP_LOGIN,       OP_GET_SERVER_LIST, OP_PUBLISH,          OP_SEARCH,
    OP_GET_SOURCES, OP_SEARCH_USERS,    OP_CALLBACK_REQUEST, OP_GET_STATS,
};
constexpr uint8_t kDatagramOpcodes[] = {OP_UDP_STATUS_REQUEST, OP_UDP_SEARCH, OP_UDP_GET_SOURCES,
                                        OP_UDP_CALLBACK_REQUEST, OP_UDP_SEARCH_USERS};
constexpr uint32_t kLocalIp = 0x0100007F;  // 127.0.0.1

bool atEnd(u9_memory_stream& in) { return stream_bytes_left(in) == 0; }

// Whether the client reads a server-to-client message whole (`in` after the opcode); TCP
// and UDP opcodes differ, so one reader serves both.
bool clientReads(uint8_t opcode, u9_memory_stream& in) {
  try {
    switch (opcode) {
      case OP_SERVER_MESSAGE:
        read_string(in);
        return atEnd(in);
      case OP_ID_CHANGE:
      case OP_CALLBACK_FAILED:
      case OP_UDP_CALLBACK_FAILED:
        read_32(in);
        return atEnd(in);
      case OP_CALLBACK_REQUESTED:
        read_32(in);
        read_16(in);
        return atEnd(in);
      case OP_SERVER_STATUS:
        read_32(in);
        read_32(in);
        return atEnd(in);
      case OP_UDP_STATUS_ANSWER:
        read_32(in);
        read_32(in);
        read_32(in);
        return atEnd(in);
      case OP_SERVER_IDENTITY: {
        ServerRecord record;
        return record.fromNetwork(in) && atEnd(in);
      }
      case OP_SERVER_LIST: {
        const uint8_t count = read_8(in);
        return stream_bytes_left(in) == count * kAddressBytes;
      }
      case OP_SEARCH_RESULTS: {
        FileRecordList list;
        if (!list.fromNetwork(in)) return false;
        read_8(in);  // more results
        return atEnd(in);
      }
      case OP_UDP_SEARCH_RESULT: {
        FileRecord record;
        return record.fromNetwork(in) && atEnd(in);
      }
      case OP_USER_LIST: {
        ClientRecordList list;
        return list.fromNetwork(in) && atEnd(in);
      }
      case OP_FOUND_SOURCES:
      case OP_UDP_FOUND_SOURCES: {
        MD4Hash file;
        std::vector<SourceAddress> sources;
        return readFoundSources(in, file, sources) && atEnd(in);
      }
      default:
        return false;
    }
  } catch (const u9_err&) {
    return false;
  }
}

// A fake client's connection: every message the service sends it is read back at once.
class CheckingSession : public SessionOutput {
 public:
  void send(std::unique_ptr<Packet> packet) override {
    u9_memory_stream& body = packet->body();
    FUZZ_CHECK(body.length() >= 1 && body.length() == packet->bodyLength());
    u9_memory_stream in(body.data(), body.length());
    makeReadable(in);
    const uint8_t opcode = read_8(in);
    FUZZ_CHECK(clientReads(opcode, in));
  }
};

class CheckingDatagrams : public DatagramOutput {
 public:
  // While set, every datagram is refused, as the server's limiter refuses an address.
  bool refusing = false;

  bool send(std::unique_ptr<UDPPacket> packet) override {
    u9_memory_stream& body = packet->body();
    FUZZ_CHECK(body.length() >= 2 && body.length() <= UDPAnnex::kBufferBytes);
    u9_memory_stream in(body.data(), body.length());
    makeReadable(in);
    FUZZ_CHECK(read_8(in) == kPacketMarker);
    const uint8_t opcode = read_8(in);
    FUZZ_CHECK(clientReads(opcode, in));
    return !refusing;
  }
};

std::vector<uint8_t> loginRecord(uint8_t hash_byte, uint16_t port, const char* name) {
  Meta tags;
  tags.setOrAddSpecialString(SPECIAL_NAME, name);
  tags.setOrAddSpecialInt(SPECIAL_PORT, port);
  u9_memory_stream s;
  MD4Hash hash;
  hash.bytes[0] = hash_byte;
  s.write(hash.bytes, 16);
  write_32(s, 0);
  write_16(s, port);
  tags.toNetwork(s);
  return std::vector<uint8_t>(s.data(), s.data() + s.length());
}

std::vector<uint8_t> publishOne() {
  Meta tags;
  tags.setOrAddSpecialString(SPECIAL_NAME, "alpha song.mp3");
  const uint32_t size = 4000000;
  tags.setOrAddSpecial(SPECIAL_SIZE, &size);
  u9_memory_stream s;
  write_32(s, 1);
  MD4Hash hash;
  hash.bytes[0] = 0xF1;
  s.write(hash.bytes, 16);
  write_32(s, 0);
  write_16(s, 0);
  tags.toNetwork(s);
  return std::vector<uint8_t>(s.data(), s.data() + s.length());
}

IndexService::Outcome deliver(IndexService& service, uint32_t key, uint8_t opcode, const uint8_t* bytes,
                              size_t size) {
  std::vector<uint8_t> copy(bytes, bytes + size);
  u9_memory_stream body(copy.data(), uint32_t(copy.size()));
  makeReadable(body);
  return service.handleMessage(key, opcode, body);
}

IndexConfig fuzzConfig() {
  IndexConfig config;
  config.message = "Welcome";
  config.peers = {{0x0900007F, 4661}};
  config.max_results = 20;
  config.max_users = 20;
  config.limits.max_files_per_client = 50;
  config.limits.compact_min_dead = 4;
  // Small bounds, so that refusals and cut searches are reached often.
  config.max_udp_results = 3;
  config.max_search_bytes = 160;
  config.max_search_terms = 8;
  config.max_search_depth = 6;
  config.max_user_search_work = 100;
  config.limits.max_work = 400;
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  static const IndexConfig config = fuzzConfig();
  std::array<CheckingSession, 3> outputs;
  CheckingDatagrams datagrams;
  IndexService service(config);
  const std::array<uint32_t, 3> ips = {0x0200007F, 0x0300007F, 0x0400007F};
  std::array<uint32_t, 3> keys;
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = service.openSession(ips[i], kLocalIp, &outputs[i], 0);

  const std::vector<uint8_t> high = loginRecord(0xA1, 4662, "alpha user");
  FUZZ_CHECK(deliver(service, keys[0], OP_LOGIN, high.data(), high.size()).probe);
  FUZZ_CHECK(service.finishLogin(keys[0], true));
  const std::vector<uint8_t> low = loginRecord(0xB2, 0, "beta user");
  FUZZ_CHECK(!deliver(service, keys[1], OP_LOGIN, low.data(), low.size()).drop);
  const std::vector<uint8_t> file = publishOne();
  FUZZ_CHECK(!deliver(service, keys[0], OP_PUBLISH, file.data(), file.size()).drop);
  FUZZ_CHECK(service.fileCount() == 1);

  // Raw bytes (action 13) go through the server's frame receiver as a client's stream.
  FrameReceiver frame;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t selector = data[at];
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    const uint8_t* body = data + at + 2;
    at += 2 + length;
    const size_t session = (selector >> 4 & 3) % keys.size();
    const uint32_t key = keys[session];
    const uint8_t action = selector & 15;
    if (action < 8) {
      deliver(service, key, kMessageOpcodes[action], body, length);
    } else if (action < 13) {
      datagrams.refusing = (selector & 0x40) != 0;
      std::vector<uint8_t> datagram = {kPacketMarker, kDatagramOpcodes[action - 8]};
      datagram.insert(datagram.end(), body, body + length);
      service.handleDatagram(ips[session], 4672, datagram.data(), uint32_t(datagram.size()), datagrams);
    } else if (action == 13) {
      size_t used = 0;
      while (used < length) {
        size_t took = 0;
        const FrameReceiver::Result r = frame.take(body + used, length - used, took);
        used += took;
        // The buffer follows the bytes that came, never the length announced.
        FUZZ_CHECK(frame.heldBytes() <= 5 + std::min<size_t>(frame.bodyLength(),
                                                             frame.bodyCount() + FrameReceiver::kMaxStepBytes));
        if (r == FrameReceiver::Pending) break;
        if (r == FrameReceiver::Done) {
          FUZZ_CHECK(frame.bodyCount() == frame.bodyLength() && frame.bodyLength() >= 1);
          deliver(service, key, frame.body()[0], frame.body() + 1, frame.bodyLength() - 1);
        }
        frame.reset();
      }
    } else if (action == 14) {
      service.finishLogin(key, selector & 0x40);
    } else {
      service.closeSession(key);
      keys[session] = service.openSession(ips[session], kLocalIp, &outputs[session], 0);
    }
    FUZZ_CHECK(service.userCount() <= keys.size());
  }
  for (uint32_t key : keys) service.closeSession(key);
  FUZZ_CHECK(service.userCount() == 0 && service.fileCount() == 0);
  return 0;
}
