// Sockets on loopback only: every listener binds 127.0.0.1 with a port the OS picks.
#include "u9min/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "u9min/memory/memory_stream.h"
#include "u9min/test_streams.h"

namespace {

// Port 0 lets the OS choose a free port at bind, and the tests read the chosen one back with
// local_address.
const u9_address kLoopback("127.0.0.1", 0);

// A connected pair of stream sockets over loopback, both non-blocking.
struct socket_pair {
  u9_socket listener{U9_STREAM};
  u9_socket client{U9_STREAM};
  u9_socket server;

  // The connect is made before accept, and the listen queue holds the connection until accept
  // takes it. Blocking mode is dropped only once both ends exist.
  socket_pair() {
    EXPECT_TRUE(listener.bind(kLoopback));
    EXPECT_TRUE(listener.listen());
    auto at = listener.local_address();
    EXPECT_TRUE(client.connect(*at));
    EXPECT_TRUE(listener.accept(server));
    client.set_blocking(false);
    server.set_blocking(false);
  }
};

// Records each fraction that wait reports, in order.
class recording_progress : public u9_progress {
 public:
  void progress(double fraction) override { fractions.push_back(fraction); }
  std::vector<double> fractions;
};

// The port was bound but never listened on, so once probe is closed a connect to it normally meets
// a refusal.
uint16_t closed_port() {
  u9_socket probe(U9_STREAM);
  EXPECT_TRUE(probe.bind(kLoopback));
  return probe.local_address()->port();  // closed again when `probe` goes
}

}  // namespace

TEST(Address, EqualityIgnoresPort) {
  // Only the IP takes part in equality.
  EXPECT_TRUE(u9_address("10.0.0.1", 4661) == u9_address("10.0.0.1", 4662));
  EXPECT_FALSE(u9_address("10.0.0.1", 4661) == u9_address("10.0.0.2", 4661));
}

TEST(Address, PortAndTextForms) {
  u9_address a(uint32_t(0x0100007F), 4662);  // 127.0.0.1 as it travels
  EXPECT_EQ(a.port(), 4662);
  // 4662 is 0x1236, so the network form swaps its bytes to 0x3612.
  EXPECT_EQ(a.port_network(), uint16_t((4662 >> 8) | ((4662 & 0xFF) << 8)));
  EXPECT_EQ(a.text(), "127.0.0.1");
  u9_memory_stream s;
  a.text(s);
  EXPECT_EQ(bytes_of(s), "127.0.0.1");
  // set_host replaces the text form with the name.
  a.set_host("peer.example");
  EXPECT_EQ(a.text(), "peer.example");
  // The lowest byte of the integer is the first part of the dotted text.
  EXPECT_EQ(ip_text(0x04030201u), "1.2.3.4");
  u9_address dotted("192.168.7.9", 80);
  EXPECT_EQ(dotted.ip(), 0x0907A8C0u);
}

TEST(Resolve, ProxyResolvesNamesWithoutALookUp) {
  // With the proxy flag the name is kept as given and nothing is looked up, which leaves IP and
  // port at zero.
  auto a = resolve_host("files.example.invalid", true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ip(), 0u);
  EXPECT_EQ(a->port(), 0);
  EXPECT_EQ(a->text(), "files.example.invalid");
}

TEST(Resolve, DottedAndLocalNames) {
  auto dotted = resolve_host("127.0.0.3", false);
  ASSERT_TRUE(dotted);
  // Dotted text is converted without a look-up.
  EXPECT_EQ(dotted->ip(), 0x0300007Fu);
  auto local = resolve_host("localhost", false);  // answered from the hosts file
  ASSERT_TRUE(local);
  // The low byte holds the first octet, so any 127 address passes.
  EXPECT_EQ(local->ip() & 0xFF, 127u);
  // Empty and null names yield no address.
  EXPECT_EQ(resolve_host("", false), nullptr);
  EXPECT_EQ(resolve_host(nullptr, false), nullptr);
}

// Names under "invalid" are answered without a name server: no query leaves the machine.
TEST(Resolve, ReservedInvalidNamesAreNeverLookedUp) {
  // The match ignores case and a trailing dot and looks at the last label only. A name that merely
  // contains invalid, or ends in it without a dot before it, does not count.
  struct Row {
    const char* name;
    bool invalid;
  } rows[] = {{"invalid", true}, {"nowhere.invalid", true}, {"NOWHERE.Invalid.", true}, {"a.b.invalid", true},
              {"invalid.example.org", false}, {"notinvalid", false}, {"localhost", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(reserved_invalid_name(row.name), row.invalid);
    // Only reserved names are resolved here, since any other name could send a query.
    if (row.invalid) {
      EXPECT_EQ(resolve_host(row.name, false), nullptr);
    }
  }
}

TEST(HostInfo, NameAndAddresses) {
  // Only non-emptiness is checked, as the values depend on the machine.
  EXPECT_FALSE(local_host_name().empty());
  EXPECT_FALSE(local_host_addresses().empty());
}

TEST(HostInfo, ReverseLookUpOfLoopback) {
  // 127.0.0.1 is named by the hosts file, so no query leaves the machine.
  u9_address loopback("127.0.0.1", 0);
  EXPECT_FALSE(loopback.reverse_lookup().empty());
  u9_memory_stream s;
  // host_name writes the same name that reverse_lookup returns.
  EXPECT_TRUE(loopback.host_name(s));
  EXPECT_EQ(bytes_of(s), loopback.reverse_lookup());
}

TEST(StreamSocket, NonBlockingReadGivesZeroThenMinusOneAfterClose) {
  socket_pair p;
  char buffer[16];
  // Zero means nothing to read yet on a non-blocking socket, not the end of the stream.
  EXPECT_EQ(p.server.read(buffer, sizeof buffer), 0);
  EXPECT_EQ(p.client.write("ping", 4), 4);
  ASSERT_EQ(p.server.wait(U9_READABLE, 5000), U9_READABLE);
  EXPECT_EQ(p.server.read(buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  p.client.close();
  EXPECT_TRUE(p.client.closed());
  ASSERT_EQ(p.server.wait(U9_READABLE, 5000), U9_READABLE);
  // After the peer has closed, the read reports -1.
  EXPECT_EQ(p.server.read(buffer, sizeof buffer), -1);
}

TEST(StreamSocket, WriteToAClosedPeerFailsWithoutSignal) {
  // No library_start here: SIGPIPE keeps its default action, which would end the test.
  socket_pair p;
  p.server.close();
  std::string block(65536, 'x');
  int result = 0;
  // Writes can still be accepted while local buffers have room, so they go on until the closed
  // peer is noticed. A result of 0 means the buffer is full, and the wait gives it time to drain.
  // At most 1000 writes of 64 KiB are tried.
  for (int i = 0; i < 1000 && result >= 0; ++i) {
    result = p.client.write(block.data(), int(block.size()));
    if (result == 0) p.client.wait(U9_WRITABLE, 100);
  }
  EXPECT_EQ(result, -1);
}

TEST(StreamSocket, AddressesOfBothEnds) {
  socket_pair p;
  auto client_local = p.client.local_address();
  auto server_peer = p.server.peer_address();
  ASSERT_TRUE(client_local && server_peer);
  EXPECT_EQ(server_peer->ip(), 0x0100007Fu);
  // The server's view of its peer is the client's own end.
  EXPECT_EQ(server_peer->port(), client_local->port());
  EXPECT_EQ(p.client.peer_address()->port(), p.listener.local_address()->port());
  u9_socket unconnected(U9_STREAM);
  // An unconnected socket has no peer address.
  EXPECT_EQ(unconnected.peer_address(), nullptr);
}

TEST(StreamSocket, AcceptKeepsTheListenersNonBlockingMode) {
  u9_socket listener(U9_STREAM);
  ASSERT_TRUE(listener.bind(kLoopback));
  ASSERT_TRUE(listener.listen());
  listener.set_blocking(false);
  u9_socket nothing;
  // A non-blocking listener with nobody waiting fails at once instead of waiting.
  EXPECT_FALSE(listener.accept(nothing));  // no one waiting
  u9_socket client(U9_STREAM);
  ASSERT_TRUE(client.connect(*listener.local_address()));
  ASSERT_EQ(listener.wait(U9_READABLE, 5000), U9_READABLE);
  u9_socket accepted;
  ASSERT_TRUE(listener.accept(accepted));
  // The accepted socket takes the stream kind.
  EXPECT_EQ(accepted.kind(), U9_STREAM);
  char byte;
  EXPECT_EQ(accepted.read(&byte, 1), 0);  // would block: the accepted socket is non-blocking
}

TEST(StreamSocket, RefusedConnectIsAnErrorEvent) {
  u9_socket client(U9_STREAM);
  client.set_blocking(false);
  // A non-blocking connect returns true while the connection is in progress, and the refusal shows
  // only later.
  EXPECT_TRUE(client.connect(u9_address("127.0.0.1", closed_port())));
  // The wait reports only the error event, not writability, and the socket's pending error holds
  // the refusal.
  EXPECT_EQ(client.wait(U9_WRITABLE | U9_ERROR_EVENT, 5000), U9_ERROR_EVENT);
  EXPECT_EQ(client.pending_error(), ECONNREFUSED);
}

TEST(StreamSocket, WaitTimesOutAndReportsProgressPerSlice) {
  socket_pair p;
  // With nothing sent, the wait ends at its limit and returns 0.
  EXPECT_EQ(p.server.wait(U9_READABLE, 20), 0);
  recording_progress progress;
  EXPECT_EQ(p.server.wait(U9_READABLE, 250, &progress), 0);
  // Normally three reports (100, 200, 250 ms); a loaded machine may merge slices.
  ASSERT_FALSE(progress.fractions.empty());
  // The fractions must rise, and every one but the last must stay below 1.
  for (size_t i = 1; i < progress.fractions.size(); ++i) {
    EXPECT_GT(progress.fractions[i], progress.fractions[i - 1]);
    EXPECT_LT(progress.fractions[i - 1], 1.0);  // only the last report reaches the limit
  }
  EXPECT_GE(progress.fractions.back(), 1.0);
}

TEST(DatagramSocket, SendAndReceiveWithSource) {
  u9_socket a(U9_DATAGRAM), b(U9_DATAGRAM);
  ASSERT_TRUE(a.bind(kLoopback));
  ASSERT_TRUE(b.bind(kLoopback));
  a.set_blocking(false);
  char buffer[32];
  u9_address from;
  // Nothing has arrived yet, so 0 comes back without blocking.
  EXPECT_EQ(a.receive_from(buffer, sizeof buffer, from), 0);
  EXPECT_EQ(from.port(), 0);  // untouched when nothing arrived
  EXPECT_EQ(b.send_to("hello", 5, *a.local_address()), 5);
  ASSERT_EQ(a.wait(U9_READABLE, 5000), U9_READABLE);
  EXPECT_EQ(a.receive_from(buffer, sizeof buffer, from), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // The source is b's bound address.
  EXPECT_EQ(from.port(), b.local_address()->port());
  EXPECT_EQ(from.ip(), 0x0100007Fu);
}

TEST(SocketSet, SixtyFiveHandlesAreAllSelected) {
  std::vector<std::unique_ptr<u9_socket>> sockets;
  u9_socket sender(U9_DATAGRAM);
  u9_socket_set set;
  for (int i = 0; i < 65; ++i) {
    sockets.push_back(std::make_unique<u9_socket>(U9_DATAGRAM));
    ASSERT_TRUE(sockets.back()->bind(kLoopback));
    // add_to registers the socket from its own side, and the count below shows each one landed.
    sockets.back()->add_to(set, U9_READABLE);
    ASSERT_EQ(sender.send_to("x", 1, *sockets.back()->local_address()), 1);
  }
  EXPECT_EQ(set.count(U9_READABLE), 65u);
  // Datagrams on loopback are queued by the time send_to returns.
  EXPECT_EQ(set.select(5000), 65);
  // Each of the 65 handles got a datagram and must come back readable.
  for (const auto& s : sockets) {
    EXPECT_EQ(set.is_set(*s, U9_READABLE), U9_READABLE);
    // Writability was never asked for, so it is never reported.
    EXPECT_EQ(set.is_set(*s, U9_WRITABLE), 0);
  }
}

TEST(SocketSet, CountsListsAndReportsPerEvent) {
  socket_pair p;
  u9_socket idle(U9_DATAGRAM);
  ASSERT_TRUE(idle.bind(kLoopback));
  u9_socket_set set;
  set.add(p.server, U9_READABLE | U9_ERROR_EVENT);
  set.add(idle, U9_READABLE);
  set.add(p.client, U9_WRITABLE);
  set.add(p.client, U9_WRITABLE);  // once per list
  EXPECT_EQ(set.count(U9_READABLE), 2u);
  EXPECT_EQ(set.count(U9_WRITABLE), 1u);
  // A mask of several events counts each list: 2 readable, 1 writable and 1 error registration
  // make 4.
  EXPECT_EQ(set.count(U9_READABLE | U9_WRITABLE | U9_ERROR_EVENT), 4u);

  EXPECT_EQ(set.select(5000), 1);  // only the client's writability
  EXPECT_EQ(set.is_set(p.client, U9_WRITABLE), U9_WRITABLE);
  EXPECT_EQ(set.is_set(p.server, U9_READABLE), 0);

  ASSERT_EQ(p.client.write("a", 1), 1);
  ASSERT_EQ(p.server.wait(U9_READABLE, 5000), U9_READABLE);
  // Now the server is readable too, giving 2 ready registrations.
  EXPECT_EQ(set.select(5000), 2);
  // is_set answers only with events that occurred among those asked.
  EXPECT_EQ(set.is_set(p.server, U9_READABLE | U9_ERROR_EVENT), U9_READABLE);
  EXPECT_EQ(set.is_set(idle, U9_READABLE), 0);

  set.remove(p.client);
  EXPECT_EQ(set.count(U9_WRITABLE), 0u);
  // The server's byte is still unread, so the server alone is ready.
  EXPECT_EQ(set.select(5000), 1);
  EXPECT_EQ(set.is_set(p.client, U9_WRITABLE), 0);
  set.clear();
  EXPECT_EQ(set.count(U9_READABLE | U9_WRITABLE | U9_ERROR_EVENT), 0u);
  // An empty set returns 0 at once with a limit of 0.
  EXPECT_EQ(set.select(0), 0);
}

TEST(SocketSet, RegistrationsOutliveAWaitAndOnlyReadyHandlesAreReported) {
  // Many idle handles, one of them made ready after the other; the set is filled once.
  std::vector<std::unique_ptr<u9_socket>> sockets;
  u9_socket sender(U9_DATAGRAM);
  u9_socket_set set;
  for (int i = 0; i < 200; ++i) {
    sockets.push_back(std::make_unique<u9_socket>(U9_DATAGRAM));
    ASSERT_TRUE(sockets.back()->bind(kLoopback));
    set.add(*sockets.back(), U9_READABLE);
  }
  // A limit of 0 polls without waiting.
  EXPECT_EQ(set.select(0), 0);
  ASSERT_EQ(sender.send_to("x", 1, *sockets[17]->local_address()), 1);
  EXPECT_EQ(set.select(5000), 1);
  EXPECT_EQ(set.is_set(*sockets[17], U9_READABLE), U9_READABLE);
  // The neighbour is checked to show that only the ready handle is reported.
  EXPECT_EQ(set.is_set(*sockets[18], U9_READABLE), 0);
  // Level-triggered: a datagram still waiting is reported again.
  EXPECT_EQ(set.select(5000), 1);
  char byte;
  u9_address from;
  ASSERT_EQ(sockets[17]->receive_from(&byte, 1, from), 1);
  // Once the datagram is read, the handle is no longer reported.
  EXPECT_EQ(set.select(0), 0);
  EXPECT_EQ(set.is_set(*sockets[17], U9_READABLE), 0);
  // Adding an event to a registered handle widens it; a second add of the same is a no-op.
  set.add(*sockets[3], U9_WRITABLE);
  set.add(*sockets[3], U9_WRITABLE);
  EXPECT_EQ(set.count(U9_WRITABLE), 1u);
  EXPECT_EQ(set.select(5000), 1);
  // A bound datagram socket is writable at once, and is_set answers only writable even though
  // readable was asked for too.
  EXPECT_EQ(set.is_set(*sockets[3], U9_READABLE | U9_WRITABLE), U9_WRITABLE);
}

TEST(SocketSet, AHandleNumberReusedAfterCloseIsWatchedAsTheNewSocket) {
  u9_socket_set set;
  auto first = std::make_unique<u9_socket>(U9_DATAGRAM);
  ASSERT_TRUE(first->bind(kLoopback));
  const int handle = first->handle();
  set.add(*first, U9_READABLE);
  first->close();  // closed without being removed: its number comes back below
  u9_socket second(U9_DATAGRAM);
  // The OS hands out the lowest free number, so the new socket gets the closed one's handle.
  ASSERT_EQ(second.handle(), handle);
  ASSERT_TRUE(second.bind(kLoopback));
  set.add(second, U9_READABLE);
  u9_socket sender(U9_DATAGRAM);
  ASSERT_EQ(sender.send_to("x", 1, *second.local_address()), 1);
  EXPECT_EQ(set.select(5000), 1);
  EXPECT_EQ(set.is_set(second, U9_READABLE), U9_READABLE);
  set.remove(second);
  // One remove leaves nothing counted, so the stale registration and the new one were a single
  // entry.
  EXPECT_EQ(set.count(U9_READABLE), 0u);
  EXPECT_EQ(set.select(0), 0);
}

TEST(SocketSet, RefusedConnectShowsInTheErrorList) {
  u9_socket client(U9_STREAM);
  client.set_blocking(false);
  ASSERT_TRUE(client.connect(u9_address("127.0.0.1", closed_port())));
  u9_socket_set set;
  set.add(client, U9_WRITABLE | U9_ERROR_EVENT);
  ASSERT_EQ(set.select(5000), 1);
  // A refused connect is reported in the error list and not as writable.
  EXPECT_EQ(set.is_set(client, U9_ERROR_EVENT | U9_WRITABLE), U9_ERROR_EVENT);
}

TEST(Socket, CloseOnceAndCreationFlags) {
  u9_socket s(U9_STREAM);
  EXPECT_FALSE(s.creation_failed());
  EXPECT_FALSE(s.closed());
  s.close();
  // A second close does nothing.
  s.close();
  EXPECT_TRUE(s.closed());
  // A closed socket's handle is -1, and reads on it fail with -1.
  EXPECT_EQ(s.handle(), -1);
  char byte;
  EXPECT_EQ(s.read(&byte, 1), -1);
  u9_socket never;
  // A socket constructed without a kind starts out closed.
  EXPECT_TRUE(never.closed());
}
