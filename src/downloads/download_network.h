// DownloadNetwork: what the downloads ask of the rest of the client (the peer connection
// list, the server link, the EventLoop, the shared-file list and the background hasher).
// The client core implements it; a test implements it over its own loopback pieces.
// Called from the download worker, the completion thread (downloadFinished,
// downloadsChanged), the EventLoop and the socket-pool thread, sometimes with a download's
// lock held: an implementation takes only its own locks and never calls back into a
// download or the manager synchronously.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/md4_hash.h"

class ClientRecord;
class Connection;
class Download;
class FileRecord;
class PartFile;

// One server of the server list, as the active downloads ask it for sources.
struct SourceServer {
  uint32_t ip = 0;  // first octet in the low byte
  uint16_t port = 0;
  friend bool operator==(const SourceServer&, const SourceServer&) = default;
};

class DownloadNetwork {
 public:
  // Results of connectPeer (the peer connection list's codes).
  enum : int {
    kPeerConnected = 0,   // a connection exists; it is returned
    kPeerCalling = 1,     // a call is under way: the hello arrives later
    kPeerBothLowId = 2,   // no connection is possible
    kPeerRefused = 3,     // the peer is this client, or the call-back request failed
    kPeerLimit = 4,       // "maxCon" is reached
  };

  virtual ~DownloadNetwork() = default;

  // ---- peers ----
  // Finds or makes a connection to `peer` (its server address is in the record).
  virtual int connectPeer(const ClientRecord& peer, std::shared_ptr<Connection>* existing) = 0;
  // True while a call to `peer` is under way.
  virtual bool hasPendingCall(const ClientRecord& peer) = 0;
  // Open peer connections (for the "maxCon" rule).
  virtual size_t openPeerConnections() = 0;
  // A source gave up waiting for its call: forget it, and close a connection made for it
  // that has not said hello, so that it no longer counts against "maxCon".
  virtual void cancelCall(const ClientRecord& peer) = 0;
  // The peer's identity as the connection read it from the hello, or false when the
  // connection has not said hello.
  virtual bool peerOf(Connection& connection, ClientRecord& out) = 0;

  // ---- servers ----
  // The servers of the server list, in list order.
  virtual std::vector<SourceServer> servers() = 0;
  // Asks `server` for the sources of `file`: TCP 0x19 to the server in use, UDP 0x9A to
  // any other. False when nothing could be sent.
  virtual bool requestSources(const MD4Hash& file, const SourceServer& server) = 0;

  // ---- the EventLoop ----
  virtual void postRemove(std::shared_ptr<Download> download) = 0;  // event 11
  virtual void postDiskCheck() = 0;                                  // event 22
  virtual void postOffer(std::shared_ptr<Connection> connection) = 0;  // event 23
  // A peer connection that no download took goes back to the pool to be closed.
  virtual void giveBack(std::shared_ptr<Connection> connection) = 0;

  // ---- files ----
  // True when the shared-file list holds a file with this hash.
  virtual bool isShared(const MD4Hash& file) = 0;
  // Runs the part check of a loaded partial file on the background hasher; `done` gets
  // whether the file could be read (called on the hasher's thread).
  virtual void queuePartCheck(std::shared_ptr<PartFile> file, std::function<void(bool)> done) = 0;
  // The list of downloads changed (one was added, removed or finished).
  virtual void downloadsChanged() {}
  // A download finished into the incoming directory at `path`: the file is shared.
  virtual void downloadFinished(const FileRecord& record, const std::string& path) {}
};
