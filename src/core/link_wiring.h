// LinkWiring: where the server link, the peer connection list and the EventLoop meet. It
// gives the server link what it asks of the peers (PeerGateway) and of the loop
// (LinkActions), gives the peer list what it asks of the servers (ServerGateway), and
// registers the loop's handlers of the link's events (connect, searches, publishing,
// filter load, server import) and its idle work (probes, auto-connect, idle peers).
//
// Owned by the client core (or a test rig that wires the same parts). bind() once, before
// the loop starts; the three parts it binds must outlive it and every call through it.
// Threads: the interfaces are called from any thread; they only post or forward.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "server/link_actions.h"
#include "server/peer_gateway.h"
#include "share/server_gateway.h"

class EventLoop;
class PeerConnectionList;
class ServerLink;

class LinkWiring : public LinkActions, public PeerGateway, public ServerGateway {
 public:
  LinkWiring() = default;
  LinkWiring(const LinkWiring&) = delete;
  LinkWiring& operator=(const LinkWiring&) = delete;

  // REQUIRES: the loop is not running. Registers the link's event handlers and idle work.
  void bind(ServerLink& link, PeerConnectionList& peers, EventLoop& loop);

  // LinkActions: each becomes an event of the loop.
  void connect(std::optional<ServerAddress> server) override;
  void tryNext() override;
  void publish() override;
  void search(std::shared_ptr<Search> search, bool users, bool extend) override;

  // PeerGateway, over the peer connection list.
  void callPeer(const ClientRecord& peer) override;
  void callbackFailed(const ClientRecord& peer) override;
  void clientIdChanged(uint32_t client_id, uint32_t server_ip) override;

  // ServerGateway, over the server link.
  std::optional<Server> currentServer() override;
  bool requestCallback(uint32_t ip, uint16_t port, uint32_t client_id) override;

 private:
  ServerLink* link_ = nullptr;
  PeerConnectionList* peers_ = nullptr;
  EventLoop* loop_ = nullptr;
};
