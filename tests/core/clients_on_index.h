// A fixture for end-to-end tests of several clients in one process, all logged in to one
// real index server on loopback: each client has its own home, peer port and identity.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "server/loopback.h"
#include "server/server_link.h"
#include "support/capture_sink.h"

namespace client_test {

// `n` bytes of a fixed pseudo-random sequence: the same seed gives the same bytes.
inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  std::mt19937 random(seed);
  for (auto& b : out) b = uint8_t(random());
  return out;
}

class ClientsOnIndex : public ::testing::Test {
 protected:
  using Lines = std::vector<std::string>;

  void SetUp() override {
    index = std::make_unique<server_test::IndexServerProcess>(dotted(ownLoopbackAddress()), "Home");
    ASSERT_TRUE(index->start());
  }

  // Every client is stopped before any is destroyed: each records the process-wide message
  // sink while it lives, and the threads of one must not print into another's sink as it
  // goes. They then go in the reverse order of their start, so each sink puts back the one
  // it replaced.
  void TearDown() override {
    for (auto& client : clients_) client->stop();
    while (!clients_.empty()) clients_.pop_back();
  }

  // A started, loaded client, owned by the fixture.
  RunningClient* startClient(const std::string& name) {
    const uint32_t bind_ip = ownLoopbackAddress();
    return startClient(name, bind_ip, support::freeTcpPort(bind_ip));
  }
  // The same on the loopback address `bind_ip` with the peer port `port` (a test that takes
  // the port first, so that the door cannot open, gets a client with a low ID).
  RunningClient* startClient(const std::string& name, uint32_t bind_ip, uint16_t port) {
    const std::string home = (dir.path() / name).string();
    std::filesystem::create_directories(home);
    writePrefs(home, port, name);
    // Each client has its own identity: two clients of one process must not share one.
    prefs.push_back(std::make_unique<Preferences>());
    clients_.push_back(std::make_unique<RunningClient>(home, true, nullptr, prefs.back().get(), bind_ip));
    EXPECT_TRUE(clients_.back()->loaded());
    return clients_.back().get();
  }
  void connect(RunningClient& client) { connect(client, *index); }
  // Lists `server` and logs in to it (the first server the client lists).
  void connect(RunningClient& client, const server_test::IndexServerProcess& server) {
    client.run("n " + server.ipText() + " " + std::to_string(server.port()));
    client.run("c 1");
    ASSERT_TRUE(server_test::eventually([&] { return client.client().serverLink().isLoggedIn(); }));
  }
  size_t sharedCount(RunningClient& client) {
    FileRecordList& shared = client.client().sharedFiles();
    u9_lock_guard hold(shared.lock());
    return shared.count();
  }
  // The lines one command prints on `client`: its own output, whichever client's sink is
  // the process-wide one. Each line keeps its end of line.
  Lines command(RunningClient& client, const std::string& line) {
    support::CaptureSink out({.install = false});
    CommandContext cx{out, nullptr};
    client.interpreter().dispatch(line.c_str(), cx);
    return out.take();
  }

  support::ScratchDir dir;
  std::unique_ptr<server_test::IndexServerProcess> index;
  std::vector<std::unique_ptr<Preferences>> prefs;  // depends-on: declared before the clients

 private:
  std::vector<std::unique_ptr<RunningClient>> clients_;  // in the order of their start
};

}  // namespace client_test
