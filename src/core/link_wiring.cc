/*
 * Connects the server link, the peer connection list and the EventLoop. bind() stores the three
 * parts, registers this object as the link's actions, and installs loop handlers that turn each
 * event back into a call on the link, plus an idle hook. The LinkActions methods only post events,
 * so the link's work runs on the loop; the PeerGateway and ServerGateway methods call their part
 * directly. Before bind(), every method does nothing, and the two queries answer nullopt and
 * false.
 */
#include "core/link_wiring.h"

#include <functional>
#include <string>
#include <utility>

#include "core/event_loop.h"
#include "records/file_record.h"
#include "server/search.h"
#include "server/server_link.h"
#include "share/peer_connection.h"
#include "share/peer_connection_list.h"

void LinkWiring::bind(ServerLink& link, PeerConnectionList& peers, EventLoop& loop) {
  link_ = &link;
  peers_ = &peers;
  loop_ = &loop;
  link.setActions(this);
  auto on = [&loop](EventCode code, EventLoop::Handler handler) { loop.setHandler(code, std::move(handler)); };
  // Yields a pointer to the argument's string, or null when the argument holds none, so a file
  // event without a path is ignored.
  auto path = [](EventArgument& argument) { return argument.get<std::string>(); };
  on(EventCode::kConnect, [&link](EventArgument& argument) {
    // With a ServerAddress the link connects to that server; a bare kConnect, which connect()
    // posts when given no server, lets the link choose one.
    if (auto* server = argument.get<ServerAddress>()) {
      link.connectTo(server->ip, server->port);
    } else {
      link.connectAny();
    }
  });
  on(EventCode::kDisconnect, [&link](EventArgument&) { link.disconnect(); });
  on(EventCode::kTryNext, [&link](EventArgument&) { link.tryNext(); });
  on(EventCode::kGetStats, [&link](EventArgument&) { link.getServerStats(); });
  // Builds one handler for each pair of flags. An argument that holds no Search, or an empty
  // pointer, is dropped.
  auto search = [&link](bool users, bool extend) {
    return [&link, users, extend](EventArgument& argument) {
      auto* search = argument.get<std::shared_ptr<Search>>();
      if (!search || !*search) return;
      if (extend) {
        link.extendToNext(*search, users);
      } else {
        link.sendSearch(*search, users);
      }
    };
  };
  on(EventCode::kSendSearch, search(false, false));
  on(EventCode::kSendUserSearch, search(true, false));
  on(EventCode::kExtendSearch, search(false, true));
  on(EventCode::kExtendUserSearch, search(true, true));
  on(EventCode::kPublish, [&link](EventArgument&) { link.publish(); });
  on(EventCode::kPublishOne, [&link](EventArgument& argument) {
    // The record is moved out of the event's argument into publishOne().
    if (auto* file = argument.get<std::unique_ptr<FileRecord>>()) link.publishOne(std::move(*file));
  });
  on(EventCode::kLoadFilter, [&link, path](EventArgument& argument) {
    if (auto* file = path(argument)) link.results().filter().load(*file);
  });
  on(EventCode::kImportServers, [&link, path](EventArgument& argument) {
    if (auto* file = path(argument)) link.serverList().importFile(*file);
  });
  // Each idle pass hands the same elapsed time to the link's tick and auto-connect, then to the
  // peers.
  loop.addIdleHook([&link, &peers](uint32_t elapsed_ms) {
    link.tick(elapsed_ms);
    link.autoConnect(elapsed_ms);
    // Idle peer connections are closed and stale calls forgotten whether or not a download
    // manager runs.
    peers.tick(elapsed_ms);
  });
}

void LinkWiring::connect(std::optional<ServerAddress> server) {
  if (!loop_) return;
  if (server) {
    loop_->post(EventCode::kConnect, EventArgument(*server));
  } else {
    loop_->post(EventCode::kConnect);
  }
}

void LinkWiring::tryNext() {
  if (loop_) loop_->post(EventCode::kTryNext);
}

void LinkWiring::publish() {
  if (loop_) loop_->post(EventCode::kPublish);
}

void LinkWiring::search(std::shared_ptr<Search> search, bool users, bool extend) {
  if (!loop_) return;
  // For example, users = true and extend = false posts kSendUserSearch, whose handler, built by
  // search(true, false), calls sendSearch(*search, true).
  EventCode code = extend ? (users ? EventCode::kExtendUserSearch : EventCode::kExtendSearch)
                          : (users ? EventCode::kSendUserSearch : EventCode::kSendSearch);
  loop_->post(code, EventArgument(std::move(search)));
}

void LinkWiring::callPeer(const ClientRecord& peer) {
  if (peers_) peers_->connect(peer);
}

void LinkWiring::callbackFailed(const ClientRecord& peer) {
  if (peers_) peers_->callbackFailed(peer);
}

void LinkWiring::clientIdChanged(uint32_t client_id, uint32_t server_ip) {
  if (peers_) peers_->broadcast(PeerConnection::makeIdChange(client_id, server_ip));
}

std::optional<ServerGateway::Server> LinkWiring::currentServer() {
  if (!link_) return std::nullopt;
  // Only the address and the port of the link's current server are passed on.
  if (auto server = link_->currentServer()) return Server{server->ip, server->port};
  return std::nullopt;
}

bool LinkWiring::requestCallback(uint32_t ip, uint16_t port, uint32_t client_id) {
  return link_ && link_->requestCallback(ip, port, client_id);
}
