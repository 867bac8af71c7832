// ScriptedUploader: the uploading side of the peer protocol as a loopback TCP server, for the
// download tests and benchmarks while the client cannot upload to itself. It serves one file
// and answers each peer message as its script says, faults included (a missing file, a wrong
// hash set, a corrupted part, data outside the ranges asked for, a released slot), and
// records what the downloader asked, so that tests can assert on both sides.
//
// Threads: one accept thread, one thread per accepted connection (blocking sockets), and one
// that reads the index server's connection after joinIndex. Every public operation may be
// called from any thread; the destructor stops and joins them all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "formats/md4_hash.h"
#include "u9min/threads/threads.h"

namespace support {

struct UploaderScript {
  std::string path;               // the file served, read with pread; below 4 GiB
  std::string name;               // name answered to 0x58 ("" answers the path's last component)
  std::vector<bool> parts_held;   // empty: 0x50 with 0 bits (the whole file); else one bit per
                                  // part, and data of a part not held is never sent
  bool no_such_file = false;      // answers 0x48 to 0x4F/0x58/0x51/0x47
  bool bad_hash_set = false;      // 0x52 carries part hashes that do not match the file
  int corrupt_part = -1;          // the first byte of this part is sent flipped...
  int corrupt_times = 1;          // ...the first N times it is sent
  uint32_t accept_delay_ms = 0;   // 0x54 answered with 0x55 after this long
  bool out_of_range_data = false; // the first 0x47 served gets one 0x46 outside its ranges first
  uint32_t chunk_bytes = 10240;   // data bytes per 0x46 (0: 10240)
  uint32_t release_after_bytes = 0;  // >0: once this many data bytes have been sent, send 0x57
                                     // once and re-accept (0x55) after accept_delay_ms
  uint32_t rate_bytes_per_s = 0;  // data rate of the whole uploader; 0 = unlimited
  bool firewalled = false;        // logs in to the index with a port where nothing listens, so
                                  // that it gets a low ID; answers callback requests (0x35) by
                                  // connecting to the caller and saying hello (0x01)
};

class ScriptedUploader {
 public:
  // Listens on `ip` (a 127.x.y.z address in network order, first octet in the low byte) at a
  // port the system picks, and hashes the file by parts. Throws std::runtime_error when the
  // address is not loopback, the file cannot be read or hashed, or nothing can listen.
  ScriptedUploader(uint32_t ip, UploaderScript script);
  // Stops every thread and closes every socket, also mid-transfer.
  ~ScriptedUploader();
  ScriptedUploader(const ScriptedUploader&) = delete;
  ScriptedUploader& operator=(const ScriptedUploader&) = delete;

  uint32_t ip() const { return ip_; }
  uint16_t port() const { return port_; }
  uint32_t fileSize() const { return file_size_; }
  const MD4Hash& fileHash() const { return file_hash_; }
  const std::vector<MD4Hash>& partHashes() const { return part_hashes_; }  // empty: one part
  const MD4Hash& userHash() const { return user_hash_; }

  // Logs in to the index server at (index_ip, index_port) from this uploader's address with
  // its own record (ID 0, its port, tags Name/Port/Version), waits for the ID (0x40),
  // publishes the file (0x15: hash, Name, Size) and returns once the server has taken the
  // publication (its answer to a source request that follows it). The connection then stays
  // open until the uploader ends; a later call replaces it. Returns the assigned client ID,
  // 0 on failure (no connection, no ID or no answer within 30 s).
  uint32_t joinIndex(uint32_t index_ip, uint16_t index_port);

  // What happened, for assertions, each recorded before the uploader answers it:
  // - ranges: every non-empty (start < end) pair of every 0x47, in arrival order;
  // - bytes: file data of the 0x46 messages handed to the sockets;
  // - connections: accepted ones, an index server's reachability check included;
  // - hellos: 0x01 messages accepted and answered;
  // - opcodes: of every frame received on the peer connections, in arrival order.
  std::vector<std::pair<uint32_t, uint32_t>> requestedRanges() const;
  uint64_t bytesSent() const { return bytes_sent_.load(); }
  int connections() const;
  // Connections whose serving thread still runs (a peer that died is counted until the
  // thread noticed and stopped sending).
  int liveConnections() const;
  int hellos() const;
  std::vector<uint8_t> opcodesReceived() const;

 private:
  // Calls back the client at (ip, port) as the index server asked (0x35).
  void callBack(uint32_t ip, uint16_t port);
  // A connected socket (accepted, or made by a call-back) gets a thread of its own.
  void serveConnection(int fd);
  struct Peer {  // one accepted connection; its thread only reads and writes `fd`
    int fd = -1;
    std::thread thread;
    std::atomic<bool> ended{false};
  };
  struct Frame {
    uint8_t opcode = 0;
    std::vector<uint8_t> payload;  // after the opcode
  };
  class Session;  // one connection's protocol state, on its thread

  void acceptLoop();
  void serve(Peer& peer);
  void readIndex(int fd);
  // Joins and closes the connections whose threads have ended.
  void reapEnded();
  void closeIndex();

  // Blocks until `bytes` more data bytes may go out at the script's rate; false when the
  // uploader stops first.
  bool pace(uint32_t bytes);
  // Sends [start, start + count) of the file as one 0x46 on `fd`.
  bool sendData(int fd, uint32_t start, uint32_t count);
  void noteRanges(const uint32_t starts[3], const uint32_t ends[3]);

  const uint32_t ip_;
  const UploaderScript script_;
  const uint32_t chunk_bytes_;
  std::string answer_name_;
  int file_fd_ = -1;
  uint32_t file_size_ = 0;
  MD4Hash file_hash_;
  std::vector<MD4Hash> part_hashes_;
  MD4Hash user_hash_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  // The identity said in hellos: (ip, listening port), or (low ID, announced port) once a
  // firewalled uploader has joined an index server.
  std::atomic<uint32_t> own_id_{0};
  std::atomic<uint16_t> own_port_{0};
  int wake_[2] = {-1, -1};  // a byte on wake_[1] ends the accept loop
  std::thread accept_thread_;  // depends-on: listen_fd_, wake_

  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<bool> out_of_range_sent_{false};
  std::atomic<bool> released_{false};

  mutable u9_mutex lock_;
  std::condition_variable_any stopped_;  // signalled under lock_ when stopping_ is set
  std::list<std::unique_ptr<Peer>> peers_ GUARDED_BY(lock_);
  std::vector<std::pair<uint32_t, uint32_t>> ranges_ GUARDED_BY(lock_);
  std::vector<uint8_t> opcodes_ GUARDED_BY(lock_);
  int connections_ GUARDED_BY(lock_) = 0;
  int hellos_ GUARDED_BY(lock_) = 0;
  int corrupt_sent_ GUARDED_BY(lock_) = 0;  // times the corrupted byte has gone out
  std::chrono::steady_clock::time_point next_send_ GUARDED_BY(lock_);  // rate pacing
  uint32_t server_ip_ GUARDED_BY(lock_) = 0;  // the index joined, for the hello answer
  uint16_t server_port_ GUARDED_BY(lock_) = 0;

  // Only joinIndex and the destructor touch these (joinIndex is not called concurrently
  // with itself).
  u9_mutex index_lock_;
  int index_fd_ GUARDED_BY(index_lock_) = -1;
  std::thread index_thread_ GUARDED_BY(index_lock_);
};

}  // namespace support
