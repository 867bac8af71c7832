// The readers of the peer messages that carry files, fed arbitrary bodies as a peer
// connection's packet receiver hands them over. The first input byte is the opcode; the rest
// is the body after it, given to the reader of that opcode (other opcodes are ignored).
// A reader must never raise nor read past the body; what it takes must build back into the
// bytes it was read from (part maps up to their padding bits, which are not kept).
#include <cstring>

#include "formats/peer_messages.h"
#include "formats/peer_opcodes.h"

#include "fuzz_support.h"

namespace {

// Whether the packet's body is exactly `n` bytes equal to `bytes`.
bool bodyIs(const Packet& packet, const uint8_t* bytes, size_t n) {
  return packet.bodyLength() == n && std::memcmp(packet.body().data(), bytes, n) == 0;
}

// A stream over the body of `packet` after its opcode, as a receiver would hand it over.
void bodyAfterOpcode(const Packet& packet, u9_memory_stream& out) {
  out.write(packet.body().data() + 1, packet.bodyLength() - 1);
  out.seek(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size - 1 > kMaxPacketBody) return 0;
  const uint8_t opcode = data[0];
  const uint32_t length = uint32_t(size - 1);
  u9_memory_stream body;
  inputStream(data + 1, length, body);

  switch (opcode) {
    case OP_FILE_REQUEST:
    case OP_NO_SUCH_FILE:
    case OP_FILE_NAME_REQUEST:
    case OP_HASH_SET_REQUEST:
    case OP_END_OF_DOWNLOAD: {
      MD4Hash file;
      if (!readFileHash(body, file)) break;
      FUZZ_CHECK(body.position() == 16);
      FUZZ_CHECK(bodyIs(*makeFileHashMessage(opcode, file), data, 1 + 16));
      break;
    }
    case OP_FILE_STATUS: {
      FileStatus status;
      if (!readFileStatus(body, status)) break;
      auto packet = makeFileStatus(status.file, status.parts);
      FUZZ_CHECK(packet->bodyLength() == 1 + body.position());
      FUZZ_CHECK(std::memcmp(packet->body().data(), data, 1 + 16 + 2) == 0);
      u9_memory_stream again;
      bodyAfterOpcode(*packet, again);
      FileStatus reread;
      FUZZ_CHECK(readFileStatus(again, reread) && reread.file == status.file && reread.parts == status.parts);
      break;
    }
    case OP_HASH_SET: {
      HashSet set;
      if (!readHashSet(body, set)) break;
      FUZZ_CHECK(set.parts.size() * 16 <= length);
      FUZZ_CHECK(bodyIs(*makeHashSet(set.file, set.parts), data, 1 + body.position()));
      hashSetMatches(set, uint32_t(set.parts.size()));
      break;
    }
    case OP_REQUEST_PARTS: {
      PartRequest request;
      if (!readPartRequest(body, request)) break;
      FUZZ_CHECK(body.position() == 40);
      FUZZ_CHECK(bodyIs(*makePartRequest(request.file, request.start, request.end), data, 1 + 40));
      break;
    }
    case OP_SENDING_PART: {
      SendingPart part;
      if (!readSendingPart(body, part)) break;
      FUZZ_CHECK(part.start < part.end);
      FUZZ_CHECK(part.data == body.data() + 24 && body.position() == 24 + (part.end - part.start));
      FUZZ_CHECK(bodyIs(*makeSendingPart(part.file, part.start, part.end, part.data), data, 1 + body.position()));
      break;
    }
    case OP_FILE_NAME: {
      FileName name;
      if (!readFileName(body, name)) break;
      FUZZ_CHECK(name.name.size() <= kMaxPeerFileName);
      FUZZ_CHECK(bodyIs(*makeFileName(name.file, name.name), data, 1 + body.position()));
      break;
    }
    default:
      break;
  }
  FUZZ_CHECK(body.position() <= length);
  return 0;
}
