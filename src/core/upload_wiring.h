// UploadWiring: where the upload pool meets the rest of the client. It owns the UploadPool,
// gives it the bytes of the files it may serve (UploadSource: a shared file from its path,
// a partial download only from its verified parts), hands it the peer messages of the
// upload side (0x54, 0x47, 0x49, 0x56) and the peer connections' events, and gives the
// command interpreter its lists (UploadService).
//
// Owned by the client core, made in its start() after the download wiring, whose manager
// must outlive it. Threads: peer traffic on the socket-pool thread, tick() on the EventLoop,
// the views on any thread; the pool carries its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/client_parts.h"
#include "share/upload_pool.h"
#include "share/upload_source.h"

class DownloadManager;
class FileRecord;
class FileRecordList;
class KnownFileList;
class PeerConnection;
class PeerConnectionList;
class Preferences;
class u9_memory_stream;

class UploadWiring : public UploadService, public UploadSource {
 public:
  // REQUIRES: every argument outlives the wiring.
  UploadWiring(Preferences& prefs, PeerConnectionList& peers, FileRecordList& shared, KnownFileList& known,
               DownloadManager& downloads);
  ~UploadWiring() override;
  UploadWiring(const UploadWiring&) = delete;
  UploadWiring& operator=(const UploadWiring&) = delete;

  UploadPool& pool() { return pool_; }

  // ---- peer traffic (from the client's PeerEvents) ----
  void peerIdentified(PeerConnection& connection, uint8_t opcode);
  void peerClosed(PeerConnection& connection);
  // An upload runs on the connection, or its peer holds a slot.
  bool usesConnection(PeerConnection& connection) { return pool_.usesConnection(connection); }
  void callFailed(PeerConnection& connection);
  void callbackFailed(const ClientRecord& peer);
  // False: drop the connection. `handled` tells whether the message was one of the upload
  // side's.
  bool peerMessage(PeerConnection& connection, uint8_t opcode, u9_memory_stream& body, bool& handled);

  // ---- UploadSource ----
  // A shared file is served only while the file at its path is the one that was hashed (or
  // found known) for the shared-file list: not a link, the same device, inode, size and
  // modification time. Otherwise the request is answered as for a file not shared, and,
  // unless the file merely could not be opened now (permissions, out of descriptors), the
  // file leaves the shared-file list and its known record loses its modification time, so
  // that the next walk of the shared directories (a change of them, or the next start)
  // hashes what the path holds then.
  std::unique_ptr<UploadFile> open(const MD4Hash& hash) override;

  // ---- UploadService ----
  void tick(uint32_t elapsed_ms) override;
  void stop() override;
  std::vector<UploadInfo> uploads() override;
  void queue(std::vector<QueueEntry>& slots, std::vector<QueueEntry>& waiting) override;

 private:
  // Takes the shared file of `record` (same hash and path) off the shared-file list, has
  // the next walk read it again, and tells the user.
  void unshare(const FileRecord& record);

  FileRecordList& shared_;
  KnownFileList& known_;
  DownloadManager& downloads_;
  UploadPool pool_;  // last: it goes first, before what it reads from
};
