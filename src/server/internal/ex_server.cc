#include "server/internal/ex_server.h"

#include <algorithm>
#include <vector>

#include "server/server_link.h"
#include "server/internal/server_packets.h"
#include "server/peer_gateway.h"
#include "u9min/threads/error.h"

ExServer::ExServer(socketpool& pool, ServerLink& link) : UDPAnnex(pool), link_(link) {}

void ExServer::sendTo(std::unique_ptr<UDPPacket> datagram) {
  if (datagram) send(std::move(datagram));
}

void ExServer::handleDatagram() {
  const u9_address* from = sender();
  if (!from || datagramLength() < 2) return;
  u9_memory_stream& in = datagram();
  if (read_8(in) != kPacketMarker) return;  // not ours: dropped silently
  uint8_t opcode = read_8(in);
  uint32_t ip = from->ip();
  uint16_t udp_port = from->port();
  try {
    switch (opcode) {
      case OP_UDP_STATUS_ANSWER:
        handleStatusAnswer(ip, udp_port);
        break;
      case OP_UDP_SEARCH_RESULT:
        handleSearchResult(ip, udp_port);
        break;
      case OP_UDP_FOUND_SOURCES:
        handleFoundSources(ip, udp_port);
        break;
      case OP_UDP_CALLBACK_FAILED: {
        const ClientRecord peer = ClientRecord::lowIdOf(read_32(in), ip, serverTcpPort(udp_port));
        link_.peers().callbackFailed(peer);
        link_.events().callbackFailed(peer);
        break;
      }
      default:
        log_printf("ExServer Unknown Msg: %d\n", opcode);
        break;
    }
  } catch (const u9_err& e) {
    // A datagram shorter than its message: nothing of it is used.
    log_printf("ExServer short datagram %d: %s\n", opcode, e.what());
  }
}

void ExServer::handleStatusAnswer(uint32_t ip, uint16_t udp_port) {
  u9_memory_stream& in = datagram();
  uint32_t challenge = read_32(in);
  uint32_t users = read_32(in);
  uint32_t files = read_32(in);
  // An answer within the clock's resolution is still an answer: it counts as 1 ms, so that
  // it clears the failures (a ping of 0 means "no answer") and a fast server on the same
  // network is never taken for dead. Under 2 ms the score stays that of an unmeasured one.
  uint32_t ping = std::max<uint32_t>(client_clock_ms() - challenge, 1);
  link_.serverList().updateStatus(ip, serverTcpPort(udp_port), ping, users, files);
}

void ExServer::handleSearchResult(uint32_t ip, uint16_t udp_port) {
  auto record = std::make_unique<FileRecord>();
  if (!record->fromNetwork(datagram())) return;  // unreadable: discarded
  // Taken only from a server the search in progress was extended to.
  link_.results().onSingleResult(std::move(record), ip, serverTcpPort(udp_port));
}

void ExServer::handleFoundSources(uint32_t ip, uint16_t udp_port) {
  MD4Hash file;
  std::vector<SourceAddress> sources;
  if (!readFoundSources(datagram(), file, sources)) return;
  // Sources are asked of listed servers only: an answer from anywhere else is not taken.
  if (!link_.serverList().contains(ip, serverTcpPort(udp_port))) return;
  link_.events().foundSources(file, sources, ip, serverTcpPort(udp_port));
}
