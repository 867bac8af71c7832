// UserInterface: what the client core tells its front ends (the console, the web shell).
// Every operation has an empty default, so a front end overrides only what it shows. Any
// number of front ends listen at once (Client::addInterface); each gets every call.
//
// Threads: called on the socket-pool thread (server and peer messages), the EventLoop
// (connect, search, downloads), the download worker and the hasher, and on any thread
// that prints a status message, with none of the core's list locks held. An
// implementation serialises itself and must not block for long: it records what changed
// and shows it on its own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class UserInterface {
 public:
  // How a status message was raised: a plain report, an error report, one shown only in
  // verbose mode, or one of the UDP side.
  enum class StatusKind : uint8_t { kNormal, kError, kVerbose, kUdp };

  virtual ~UserInterface() = default;

  // A status message as formatted (a trailing "\n" is part of the text).
  virtual void statusMessage(const std::string& text, StatusKind kind) {}
  // Logged in to a server (its name, the dotted address when it has none); again when
  // the server's identity gives its name.
  virtual void connected(const std::string& server_name) {}
  // The server connection in use ended.
  virtual void disconnected() {}
  virtual void serverCounts(uint32_t users, uint32_t files) {}
  // A search is being extended to this server.
  virtual void searchExtended(const std::string& server_name) {}
  // The search results were replaced or grew: the view reads them again.
  virtual void searchRefresh() {}
  // One result (its 0-based position in the results list) changed.
  virtual void searchItem(size_t index, bool flag) {}
  // The download list or a download's state changed (added, removed, progress).
  virtual void downloadAdded() {}
  virtual void downloadRemoved() {}
  virtual void downloadsRefresh() {}
  // An upload slot was taken, changed (speed, queue) or freed.
  virtual void uploadAdded() {}
  virtual void uploadChanged() {}
  virtual void uploadRemoved() {}
  // The shared-files view's progress text (the hasher's current file).
  virtual void sharedFilesText(const std::string& text) {}
  // The friend list changed.
  virtual void friendsRefresh() {}
  // A message session shows a text: `session` numbers the session.
  virtual void peerMessage(uint32_t session, const std::string& text) {}
  // A message session was opened or closed, or its connection state changed.
  virtual void peerState(uint32_t session) {}
  // A browsed client's file list arrived (Client::browsedFiles).
  virtual void peerFilesRefresh() {}
  // The ad pages were fetched again.
  virtual void adRefresh() {}
  // The chat: a window's lines, members or title changed (window 0 is the status window).
  virtual void chatWindow(uint32_t window) {}
  // The chat's current room changed (the page's setRoom).
  virtual void chatRoom(const std::string& room) {}
  // The chat's channel list changed.
  virtual void chatList() {}
};
