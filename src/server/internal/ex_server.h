// ExServer: the datagram exchange with any server of the list, at the server's TCP port
// + 4: status probes and their answers, searches extended to other servers and their
// single results, source requests and answers, call-back requests and their failures.
// Owned by the ServerLink, shared with the socket pool.
// Threads: handleDatagram on the socket-pool thread; sendTo from any thread (it only
// queues).
#pragma once

#include <memory>

#include "formats/packet.h"
#include "net/udp_annex.h"

class ServerLink;

class ExServer : public UDPAnnex {
 public:
  ExServer(socketpool& pool, ServerLink& link);

  // Queues one datagram (its address is in the packet).
  void sendTo(std::unique_ptr<UDPPacket> datagram);

 protected:
  void handleDatagram() override;

 private:
  void handleStatusAnswer(uint32_t ip, uint16_t udp_port);
  void handleSearchResult(uint32_t ip, uint16_t udp_port);
  void handleFoundSources(uint32_t ip, uint16_t udp_port);

  ServerLink& link_;
};
