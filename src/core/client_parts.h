// The parts of the client that plug into the core after it is built: the download
// manager, the upload pool, the background hasher and the collection view. The core
// calls them at the points of its start-up, load, save and shut-down; the command
// interpreter reads their lists through them. A part that is not plugged in is simply
// absent: its lists are empty and its steps are skipped.
// Each part is owned by whoever plugs it in, and must outlive the client's stop().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FileRecord;

// One row of the download view (vd, the web shell's) and the disk-space view (space).
struct DownloadInfo {
  std::string name;
  int status_id = 0;  // string-table id of the status text (1..14)
  uint32_t size_bytes = 0;
  uint32_t transferred_bytes = 0;
  uint32_t missing_bytes = 0;  // bytes still to be downloaded
  float speed_kbps = 0;
  float availability = 0;  // fraction 0..1 of the file that sources offer
  int priority = 1;        // 0 Low, 1 Normal, 2 High
  std::string hash_hex;    // the file hash, 32 lower-case hexadecimal digits
  int state_id = 0;        // string-table id of the state's own text (1..13), whatever the speed
  // Per part with bytes, in file order: 0 missing, 1 partly here, 2 held.
  std::vector<uint8_t> parts;
  // Per part, the known sources having it; empty while no source's part map is known.
  std::vector<uint32_t> part_sources;
};

// One source of a download (the web shell's source view).
struct DownloadSourceInfo {
  std::string name;        // the peer's user name, "" before its hello
  std::string state;       // the source state's text ("Unasked", "Transferring", ...)
  bool connected = false;  // holds a connection to the peer
  int32_t piece_wait_ms = 0;       // transferring: since its last data
  uint32_t first_request_end = 0;  // transferring: end of the oldest range asked; 0 none
  uint32_t client_id = 0;
  uint16_t port = 0;
  std::string file_name;  // the peer's name for the file, "" until it answered
};

// The download manager, with its worker and its list. (The peer connection list's idle
// tick runs with the EventLoop's periodic hooks, so the download worker need not drive it.)
class MD4Hash;

class DownloadService {
 public:
  virtual ~DownloadService() = default;
  // Start-up step: the worker starts (priority level 3).
  virtual void startWorker() = 0;
  // Load step: reads the partial downloads of the temporary directory and takes them up.
  // False when they could not be read (the core alerts with the "parts.met" path).
  virtual bool loadPartials() = 0;
  // Save step: each partial download's record into the temporary directory.
  virtual void saveRecords() = 0;
  // Shut-down step: the worker stops and the downloads are released.
  virtual void stop() = 0;
  // The downloads in list order.
  virtual std::vector<DownloadInfo> downloads() = 0;
  virtual size_t count() = 0;
  // The `m` command on the download at a 0-based position: 'c' cancel, 'p' pause,
  // 'r' resume (each posted to the EventLoop), 'l', 'n', 'h' priority. False when the
  // position is out of range or the option is none of these.
  virtual bool change(size_t index, char option) = 0;
  // The same on the download with this file hash (the remote-control door's requests);
  // false when no download has it.
  virtual bool change(const MD4Hash& hash, char option) = 0;
  // The details of the download at a 0-based position (its sources and their states), one
  // line each; empty when the position is out of range.
  virtual std::vector<std::string> details(size_t index) = 0;
  // The sources of the download with this file hash, in the download's order; empty when
  // no download has it.
  virtual std::vector<DownloadSourceInfo> sources(const MD4Hash& hash) = 0;
};

// One upload in progress (vu), and one assigned slot or waiting peer (vq).
struct UploadInfo {
  std::string file_name;
  std::string peer_name;
  float speed_kbps = 0;
  std::string hash_hex;  // the file's hash, 32 lower-case hexadecimal digits
  uint32_t client_id = 0;  // the peer's
  uint16_t port = 0;
};
struct QueueEntry {
  std::string user_name;
  uint32_t client_id = 0;
  uint32_t server_ip = 0;  // network order
};

// The upload pool: slots, uploads and the waiting queue.
class UploadService {
 public:
  virtual ~UploadService() = default;
  // The EventLoop's periodic tick, with the milliseconds since the previous one.
  virtual void tick(uint32_t elapsed_ms) = 0;
  // Shut-down step: slots, uploads and waiting entries are destroyed.
  virtual void stop() = 0;
  virtual std::vector<UploadInfo> uploads() = 0;
  // Both lists taken under the pool's one lock, so that they agree.
  virtual void queue(std::vector<QueueEntry>& slots, std::vector<QueueEntry>& waiting) = 0;
};

// The background hasher as the core drives it: walks the shared directories and (re)builds
// the shared-file list. The client brings its own (HasherWiring over a SharedFileHasher)
// unless one is plugged in.
class SharedFileHashing {
 public:
  virtual ~SharedFileHashing() = default;
  // Hands over a copy of the shared-directory list; a walk in progress is restarted. When
  // the walk ends the hasher calls Client::sharedFilesHashed() (its done flag), which opens
  // publishing.
  virtual void hash(std::vector<std::string> directories) = 0;
  virtual void stop() = 0;
};

// The collection the user selected in the shell, if any (the `p` command).
class CollectionSelection {
 public:
  virtual ~CollectionSelection() = default;
  virtual bool selected() = 0;
  // A copy of the entry at a 0-based position, or null.
  virtual std::unique_ptr<FileRecord> entry(size_t index) = 0;
};
