// IndexService: what the index server does with each message, apart from the sockets. It
// keeps the sessions (one per TCP connection), the client IDs, the file index and the user
// directory, answers TCP messages through each session's output and datagrams through a
// datagram output. The network layer (IndexServer) feeds it; tests drive it directly.
//
// Threads: every public operation takes lock_ for its whole run, so the socket-pool thread,
// the connect-back probes and the housekeeping may call it concurrently. Outputs are called
// under lock_; they only queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client_ids.h"
#include "file_index.h"
#include "formats/md4_hash.h"
#include "formats/meta.h"
#include "formats/packet.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/threads/threads.h"

// Where the service sends one session's messages (the TCP connection's send queue).
class SessionOutput {
 public:
  virtual ~SessionOutput() = default;
  virtual void send(std::unique_ptr<Packet> packet) = 0;
};

// Where the service sends datagrams (the UDP annex's send queue).
class DatagramOutput {
 public:
  virtual ~DatagramOutput() = default;
  // False when the datagram was refused (the answers to its address are over their
  // bound); the service then sends that address nothing more for the request.
  virtual bool send(std::unique_ptr<UDPPacket> packet) = 0;
};

struct PeerServer {
  uint32_t ip = 0;  // network order
  uint16_t port = 0;
};

struct IndexConfig {
  std::string name = "Trellis index";
  std::string description;
  std::string message;  // the welcome message; none when empty
  std::vector<PeerServer> peers;
  MD4Hash server_hash;
  uint16_t port = 4661;
  uint32_t max_results = 200;
  // Results of one datagram search: each goes out as a datagram of its own.
  uint32_t max_udp_results = 20;
  uint32_t max_sources = 255;
  uint32_t max_users = 200;
  // A search expression beyond any of these is refused without being run: its bytes (read
  // before anything is built), its terms, and its depth (a single term is depth 1).
  uint32_t max_search_bytes = 4096;
  uint32_t max_search_terms = 64;
  uint32_t max_search_depth = 32;
  // The work one user search may do, in the units of FileIndex::Limits::max_work: per
  // logged-in session, FileIndex::kExamineWork and FileIndex::kNodeWork per node.
  uint64_t max_user_search_work = 10000000;
  uint32_t login_timeout_ms = 60000;
  // A logged-in client is sent the users and files (0x34) again when they changed, at most
  // once in this time; 0 sends at every pass that finds a change.
  uint32_t status_push_ms = 60000;
  // A login record whose tags need more bytes is refused (the tags are kept per client).
  uint32_t max_login_tag_bytes = 4096;
  FileIndex::Limits limits;
};

class IndexService {
 public:
  // What the caller must do after a message.
  // What the bounds on requests did.
  struct Counts {
    uint64_t searches_refused = 0;    // expressions over a bound, not run
    uint64_t searches_cut = 0;        // searches stopped by their work budget
    uint64_t udp_results_cut = 0;     // datagram results left out by max_udp_results
    uint64_t udp_answers_refused = 0; // datagram answers the output refused
  };

  struct Outcome {
    bool drop = false;         // close the connection; `reason` says why
    std::string reason;
    bool probe = false;        // try to connect to (probe_ip, probe_port), then finishLogin
    uint32_t probe_ip = 0;
    uint16_t probe_port = 0;
  };

  explicit IndexService(const IndexConfig& config);
  IndexService(const IndexService&) = delete;
  IndexService& operator=(const IndexService&) = delete;
  ~IndexService();

  // A new connection from `ip` (network order) reaching the server at `local_ip`; `out`
  // must stay valid until closeSession. Returns the session key.
  uint32_t openSession(uint32_t ip, uint32_t local_ip, SessionOutput* out, uint32_t now_ms);
  // The connection ended: the client's files, sources and low ID go.
  void closeSession(uint32_t key);

  // One TCP message; `body` stands after the opcode. Never throws.
  Outcome handleMessage(uint32_t key, uint8_t opcode, u9_memory_stream& body);
  // The connect-back probe of a login ended. Sends the login answers.
  // Returns false when the session must be dropped (no low ID left).
  bool finishLogin(uint32_t key, bool reachable);

  // One datagram from (ip, port); `data` starts with the marker byte. Answers go to `out`.
  // Returns false (and logs) when the datagram was malformed.
  bool handleDatagram(uint32_t ip, uint16_t port, const uint8_t* data, uint32_t size, DatagramOutput& out);

  // Sessions that sent nothing valid within the login timeout of connecting.
  std::vector<uint32_t> overdueSessions(uint32_t now_ms) const;
  // A housekeeping pass at `now_ms`: each logged-in client whose last status (0x34)
  // differs from the counts now, and got it status_push_ms or more ago, is sent them. A
  // status sent between passes (the login's, a 0x14 answer) counts from the next pass.
  // Returns the number of clients sent their status.
  size_t pushStatus(uint32_t now_ms);

  uint32_t userCount() const;
  uint32_t fileCount() const;
  // The client ID of a session, 0 while it has none.
  uint32_t clientId(uint32_t key) const;
  size_t indexMemoryBytes() const;
  Counts counts() const;
  const IndexConfig& config() const { return config_; }

 private:
  struct Session;

  // The operations below run under lock_.
  Outcome handleLocked(Session& s, uint8_t opcode, u9_memory_stream& body) REQUIRES(lock_);
  Outcome login(Session& s, u9_memory_stream& body) REQUIRES(lock_);
  Outcome publish(Session& s, u9_memory_stream& body) REQUIRES(lock_);
  Outcome search(Session& s, u9_memory_stream& body) REQUIRES(lock_);
  Outcome sources(Session& s, u9_memory_stream& body) REQUIRES(lock_);
  Outcome searchUsers(Session& s, u9_memory_stream& body) REQUIRES(lock_);
  Outcome callback(Session& s, u9_memory_stream& body) REQUIRES(lock_);
  void sendStatus(Session& s) REQUIRES(lock_);
  void sendIdentity(Session& s) REQUIRES(lock_);
  void sendServerList(Session& s) REQUIRES(lock_);
  bool finishLoginLocked(Session& s, bool reachable) REQUIRES(lock_);
  // The (ID, port) list of the sources of `hash`, at most `max`,
  // without session `skip` and without clients that have no ID yet.
  void writeSources(u9_stream& out, const MD4Hash& hash, uint32_t skip, uint32_t max) REQUIRES(lock_);
  // The logged-in session holding low ID `id`, or null.
  Session* lowIdHolder(uint32_t id) REQUIRES(lock_);
  // Reads a search tree; null when it is malformed or over a bound (`refused` tells
  // which: the bounds are counted, and a refused tree is answered as matching nothing).
  std::unique_ptr<SearchNode> readSearch(u9_memory_stream& body, bool& refused) REQUIRES(lock_);
  // Runs a file search within the work budget, counting a cut.
  bool searchFiles(const SearchNode& root, uint32_t max,
                   const std::function<void(const FileIndex::FileView&)>& emit) REQUIRES(lock_);

  const IndexConfig config_;
  mutable u9_mutex lock_;
  std::unordered_map<uint32_t, std::unique_ptr<Session>> sessions_ GUARDED_BY(lock_);
  std::unordered_map<uint32_t, uint32_t> low_ids_ GUARDED_BY(lock_);  // low ID -> key
  ClientIdAllocator ids_ GUARDED_BY(lock_);
  FileIndex files_ GUARDED_BY(lock_);
  uint32_t next_key_ GUARDED_BY(lock_) = 1;
  uint32_t logged_in_ GUARDED_BY(lock_) = 0;
  Counts counts_ GUARDED_BY(lock_);
};
