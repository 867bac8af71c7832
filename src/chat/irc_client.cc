/*
 * Runs the chat over at most one IRC connection. An IrcConnectJob resolves the host and connects
 * on a pool worker, then gives the socket to the connection and the connection to the pool. Every
 * operation and listener callback follows one pattern: under lock_ it changes the chat and takes
 * the resulting Effects, the connection and the room name; after leaving the lock, apply sends the
 * bytes and raises the events. A replaced connection is detached before it is asked to close, and
 * callbacks from any connection other than connection_ return at once, so a stale attempt never
 * touches the chat.
 */
#include "chat/irc_client.h"

#include <algorithm>

#include "net/job.h"
#include "net/socket_pool.h"
#include "proxy/connector.h"

namespace {

// One connection attempt, on a worker task of the pool: the host look-up (by address when
// it is one, else by name; a proxy that resolves names gets the name), then a connect
// through the connector whose failure is told with the socket's error.
class IrcConnectJob : public Job {
 public:
  static constexpr int kSliceMs = 100;

  IrcConnectJob(std::shared_ptr<IrcConnection> connection) : connection_(std::move(connection)) {}
  // A job dropped before it ran (its pool went) ends its attempt.
  ~IrcConnectJob() override {
    if (connection_) connection_->connectFailed("");
  }

  void run(socketpool& pool) override {
    // Moving the pointer out first empties connection_, so the destructor reports a failure only
    // for a job whose run never started.
    std::shared_ptr<IrcConnection> connection = std::move(connection_);
    std::unique_ptr<u9_address> address = theConnector().resolve(connection->host().c_str());
    if (!address) {
      connection->connectFailed("Cannot find server");
      return;
    }
    address->set_port(uint16_t(connection->port()));
    std::unique_ptr<u9_socket> socket = theConnector().connect(*address, false);
    if (!socket) {
      connection->connectFailed("Cannot create a socket");
      return;
    }
    int ready = 0;
    // The wait is cut into kSliceMs slices so a pool stop request is noticed within 100 ms. A
    // limit of 10000 ms, for example, allows at most 100 waits. If the limit passes with no event,
    // ready stays 0.
    for (int waited = 0; ready == 0 && waited < Connector::kConnectLimitMs && !pool.stopRequested(); waited += kSliceMs) {
      ready = socket->wait(U9_WRITABLE | U9_ERROR_EVENT, kSliceMs);
    }
    const int error = socket->pending_error();
    // Only a plain writable result with no pending error counts as connected. A timeout (0), an
    // error event or combined flags all fail, and the message carries the socket error.
    if (ready != U9_WRITABLE || error != 0) {
      connection->connectFailed("Connection error " + std::to_string(error));
      return;
    }
    // The connection gets its socket before onConnected, whose ircConnected sends the USER and
    // NICK lines. The connection joins the pool, which serves it, only after that.
    socket->set_blocking(false);
    connection->setSocket(std::move(socket), pool);
    connection->onConnected();
    pool.add(connection);
  }

 private:
  std::shared_ptr<IrcConnection> connection_;
};

}  // namespace

IrcClient::IrcClient(std::string options_path, Events& events)
    : options_path_(std::move(options_path)), events_(events), chat_(loadIrcOptions(options_path_)) {}

IrcClient::~IrcClient() {
  std::shared_ptr<IrcConnection> old;
  IrcOptions options;
  {
    u9_lock_guard hold(lock_);
    old.swap(connection_);
    options = chat_.options();
  }
  if (old) {
    old->detach();
    old->requestClose();
  }
  saveIrcOptions(options_path_, options);
}

void IrcClient::apply(const std::shared_ptr<IrcConnection>& to, IrcChat::Effects& fx, const std::string& room) {
  // A null `to` sends nothing; the calls without a connection to write to pass null. fx.send is
  // moved out.
  if (to && !fx.send.empty()) to->sendText(std::move(fx.send));
  for (uint32_t window : fx.windows) events_.chatWindow(window);
  if (fx.room_changed) events_.chatRoom(room);
  if (fx.list_changed) events_.chatList();
}

void IrcClient::connect(socketpool& pool, const std::string& host, uint16_t port, const std::string& nick) {
  std::shared_ptr<IrcConnection> old;
  std::shared_ptr<IrcConnection> fresh = std::make_shared<IrcConnection>(host, port, this);
  IrcChat::Effects fx;
  std::string room;
  {
    u9_lock_guard hold(lock_);
    old.swap(connection_);
    // Windows left by an earlier connection close before the new attempt is announced. The nick is
    // set under the lock before the job is queued, so the NICK line sent on success carries it.
    if (chat_.isConnected()) chat_.closed("", fx);
    chat_.setNick(nick);
    chat_.show(0, "Connecting to '" + std::string(cutAtLineEnd(host)) + "' port " + std::to_string(port) + "...", fx);
    connection_ = fresh;
    state_ = State::kConnecting;
    room = chat_.room();
  }
  if (old) {
    old->detach();
    old->requestClose();
  }
  apply(nullptr, fx, room);
  // The job is queued only after the lock is left and the effects are applied. It holds `fresh`
  // even if a later connect replaces connection_; the identity checks in the callbacks then ignore
  // it.
  pool.queueJob(std::make_unique<IrcConnectJob>(fresh));
}

void IrcClient::disconnect() {
  std::shared_ptr<IrcConnection> old;
  IrcChat::Effects fx;
  std::string room;
  {
    u9_lock_guard hold(lock_);
    old.swap(connection_);
    if (chat_.isConnected()) chat_.closed("", fx);
    state_ = State::kNotConnected;
    room = chat_.room();
  }
  if (old) {
    old->detach();
    old->requestClose();
  }
  apply(nullptr, fx, room);
}

IrcClient::State IrcClient::state() const {
  u9_lock_guard hold(lock_);
  return state_;
}

void IrcClient::ircConnected(IrcConnection& from) {
  IrcChat::Effects fx;
  std::shared_ptr<IrcConnection> to;
  std::string room;
  {
    u9_lock_guard hold(lock_);
    // A callback from a connection that connect or disconnect has already replaced is dropped
    // here.
    if (connection_.get() != &from) return;
    state_ = State::kConnected;
    chat_.connected(fx);
    to = connection_;
    room = chat_.room();
  }
  apply(to, fx, room);
}

void IrcClient::ircLines(IrcConnection& from, std::vector<std::string>& lines) {
  IrcChat::Effects fx;
  std::shared_ptr<IrcConnection> to;
  std::string room;
  {
    u9_lock_guard hold(lock_);
    if (connection_.get() != &from) return;
    for (const std::string& line : lines) chat_.serverLine(line, fx);
    to = connection_;
    room = chat_.room();
  }
  apply(to, fx, room);
}

void IrcClient::ircClosed(IrcConnection& from, const std::string& why) {
  IrcChat::Effects fx;
  std::string room;
  {
    u9_lock_guard hold(lock_);
    if (connection_.get() != &from) return;
    connection_.reset();
    state_ = State::kNotConnected;
    // A failed attempt never reached connected(), so only its reason goes to the status window. An
    // empty reason shows nothing.
    if (chat_.isConnected()) {
      chat_.closed(why, fx);
    } else if (!why.empty()) {
      chat_.show(0, why, fx);
    }
    room = chat_.room();
  }
  apply(nullptr, fx, room);
}

bool IrcClient::input(std::string_view typed) {
  IrcChat::Effects fx;
  std::shared_ptr<IrcConnection> to;
  std::string room;
  {
    u9_lock_guard hold(lock_);
    chat_.input(typed, fx);
    to = connection_;
    room = chat_.room();
  }
  apply(to, fx, room);
  return !fx.beep;
}

bool IrcClient::setCurrent(uint32_t window) {
  IrcChat::Effects fx;
  std::string room;
  bool ok;
  {
    u9_lock_guard hold(lock_);
    ok = chat_.setCurrent(window, fx);
    room = chat_.room();
  }
  apply(nullptr, fx, room);
  return ok;
}

void IrcClient::onChat(const std::function<void(IrcChat&, IrcChat::Effects&)>& step) {
  IrcChat::Effects fx;
  std::shared_ptr<IrcConnection> to;
  {
    u9_lock_guard hold(lock_);
    step(chat_, fx);
    to = connection_;
  }
  apply(to, fx, "");
}

void IrcClient::listChannels() {
  onChat([&](IrcChat& chat, IrcChat::Effects& fx) { chat.listChannels(fx); });
}

void IrcClient::joinListed(std::string_view shown) {
  onChat([&](IrcChat& chat, IrcChat::Effects& fx) { chat.joinListed(shown, fx); });
}

void IrcClient::leaveCurrent() {
  onChat([&](IrcChat& chat, IrcChat::Effects& fx) { chat.leaveCurrent(fx); });
}

IrcOptions IrcClient::options() const {
  u9_lock_guard hold(lock_);
  return chat_.options();
}

bool IrcClient::setOptions(const IrcOptions& options) {
  {
    u9_lock_guard hold(lock_);
    chat_.setOptions(options);
  }
  return saveIrcOptions(options_path_, options);
}

// `first` is the number of the oldest kept line. With end 1200 and 500 lines kept, first is 700.
// from 1000 skips 300 lines and returns 200. A `from` of 700 or less returns all 500, and a `from`
// past the end returns none. An index outside the slots yields a closed, empty view.
IrcClient::WindowView IrcClient::viewLocked(uint32_t index, uint64_t from) const {
  WindowView view;
  view.index = index;
  if (index >= IrcChat::kMaxWindows) return view;
  const IrcChat::Window& w = chat_.windows()[index];
  view.open = w.open;
  view.channel = w.channel;
  view.title = w.name;
  view.end = chat_.linesShown(index);
  view.first = view.end - w.lines.size();
  const size_t skip = from > view.first ? size_t(std::min<uint64_t>(from - view.first, w.lines.size())) : 0;
  view.lines.assign(w.lines.begin() + ptrdiff_t(skip), w.lines.end());
  view.members = w.members;
  return view;
}

IrcClient::WindowView IrcClient::windowSince(uint32_t index, uint64_t from) const {
  u9_lock_guard hold(lock_);
  return viewLocked(index, from);
}

IrcClient::WindowView IrcClient::window(uint32_t index) const {
  u9_lock_guard hold(lock_);
  return viewLocked(index);
}

std::vector<IrcClient::WindowView> IrcClient::windows() const {
  u9_lock_guard hold(lock_);
  std::vector<WindowView> views;
  // Slots are walked in index order, so the status window, slot 0, comes first when open.
  for (uint32_t i = 0; i < IrcChat::kMaxWindows; ++i) {
    if (chat_.windows()[i].open) views.push_back(viewLocked(i));
  }
  return views;
}

uint32_t IrcClient::current() const {
  u9_lock_guard hold(lock_);
  return chat_.current();
}

std::string IrcClient::room() const {
  u9_lock_guard hold(lock_);
  return chat_.room();
}

std::vector<IrcChat::ListEntry> IrcClient::channelList() const {
  u9_lock_guard hold(lock_);
  return chat_.channelList();
}

std::string IrcClient::nick() const {
  u9_lock_guard hold(lock_);
  return chat_.nick();
}
