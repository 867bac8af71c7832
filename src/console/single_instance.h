// One client per base directory, and a second start that hands its link over instead of
// failing. The running client holds the directory's lock file (settings/base_lock.h) and
// listens on the Unix-domain socket "trellisnode.sock" beside it (mode 0600); a second
// `trellisnode` with the same directory finds the lock held, connects, forwards its link,
// asks the first to show itself and ends with status 1.
//
// The socket speaks lines of text, each answered "ok\n" once taken up:
//   "link TEXT\n"  the second's command line link, as it was typed; a link the client
//                  cannot take is answered "refused REASON\n" instead (the connection
//                  goes on)
//   "show\n"       show the client's page: opened in the browser unless it runs with --no-browser
//   "open\n"       open the client's page in the browser whatever its options (--open)
// The page is opened at a fresh one-time launch address, through kPageLaunchFileName.
// Anything else, a line longer than kMaxInstanceLine, more than kMaxInstanceLines lines, a
// connection older than kInstanceTimeout or one from another user ends the connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

// The owner-only page that sends the browser on to the running client's page (written by
// the web shell when the client is asked to show itself).
inline constexpr const char* kPageLaunchFileName = "page-open.html";
// The socket's name in the base directory.
inline constexpr const char* kInstanceSocketName = "trellisnode.sock";
// Longest request line, its line feed included.
inline constexpr size_t kMaxInstanceLine = 4096;
// Requests on one connection.
inline constexpr int kMaxInstanceLines = 4;
// Connections served at once; a further one closes the oldest.
inline constexpr size_t kMaxInstanceConnections = 8;
// Life of one connection, from its accept to its close.
inline constexpr std::chrono::milliseconds kInstanceTimeout{5000};

// The running client's end: a thread that accepts connections on the socket and passes each
// request to a hook. Owned by the console for the time the client runs; it is opened after
// the client holds the base directory's lock and closed before the client lets the lock go.
//
// Threads: open() and the destructor on the console's thread; run(), the connections and
// the hooks on the door's own thread. The hooks run one at a time and must not block for
// long (the link hook posts the link to the client's command runner). Every field is set
// before the thread starts and not changed after, so none needs a lock.
class InstanceDoor {
 public:
  struct Hooks {
    // "" when the link is taken up (its work is posted), else why it is refused.
    std::function<std::string(const std::string& link)> link;
    std::function<void(bool open)> show;  // open: "open", else "show"
  };

  // Listens on the socket in `base_dir`, replacing a stale one (a socket nobody answers
  // on, left by a client that was killed). Null, with the reason in `error`, when the
  // socket cannot be made or something else answers or sits under its name.
  // REQUIRES: this process holds the base directory's lock.
  static std::unique_ptr<InstanceDoor> open(const std::string& base_dir, Hooks hooks, std::string& error);

  // Stops the thread and removes the socket (only if it is still the one this door made).
  ~InstanceDoor();
  InstanceDoor(const InstanceDoor&) = delete;
  InstanceDoor& operator=(const InstanceDoor&) = delete;

 private:
  InstanceDoor(int listen_fd, int dir_fd, int wake_read, int wake_write, Hooks hooks);
  void run();

  const int listen_fd_;
  const int dir_fd_;     // the base directory (O_PATH): the socket is named relative to it
  const int wake_read_;  // readable once the destructor asks the thread to end
  const int wake_write_;
  const Hooks hooks_;
  dev_t socket_dev_ = 0;  // the socket file this door made: set before the thread starts
  ino_t socket_ino_ = 0;
  std::thread thread_;  // depends-on: every field above
};

// What a second start did.
enum class HandOverResult {
  kHanded,      // the running client took the link (if any) and was asked to show itself
  kNoAnswer,    // nobody listens on the socket (no client, or one still starting)
  kNotTakenUp,  // a client answered, but not with "ok" for every request in time
  kBadLink,     // the link does not fit in one request line: nothing was sent
  kRefused,     // the running client refused the link (it was still asked to show itself)
};

// Connects to the client running in `base_dir` and sends it `link` (unless empty), then
// "show" (or "open" with `open_page`). Never blocks longer than kInstanceTimeout. On
// kRefused, `why` (when given) holds the client's reason.
HandOverResult handOverToRunningClient(const std::string& base_dir, const std::string& link, bool open_page = false,
                                       std::string* why = nullptr);

// The console's start: when another process holds `base_dir`'s lock, hands `link` to it
// (waiting up to `starting_wait` for a client that is still starting to open its socket),
// says on the message sink what happened, and returns the exit status 1. None when the
// directory is free: this process is the one client and goes on to start.
std::optional<int> handOverIfRunning(const std::string& base_dir, const std::string& link, bool open_page,
                                     std::chrono::milliseconds starting_wait);
