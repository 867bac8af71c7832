/*
 * Runs every IRC operation on the runner's thread through runHere, which waits for the job to
 * finish. This is why the lambdas can capture locals by reference and why the answering operations
 * can return a value set inside the job. The three event overrides pass the chat's changes
 * straight on to the notifier.
 */
#include "core/chat_wiring.h"

#include "core/user_interface.h"
#include "settings/preferences.h"

ChatWiring::ChatWiring(Preferences& prefs, UserInterface& notifier, socketpool& pool, const std::string& base_dir)
    : prefs_(prefs), notifier_(notifier), pool_(pool), irc_(std::make_unique<IrcClient>(base_dir + "/irc.dat", *this)) {}

ChatWiring::~ChatWiring() { stop(); }

bool ChatWiring::start() { return runner_.start(); }

void ChatWiring::stop() {
  // The runner is shut down first; the disconnect that follows runs on the caller's own thread.
  runner_.shutdown();
  irc_->disconnect();
}

bool ChatWiring::runHere(const std::function<void()>& job) { return runner_.runAndWait(job); }

std::string ChatWiring::connect() {
  const std::string host = prefs_.ircServer();
  if (host.empty()) return "Set the chat server first.";
  const uint16_t port = uint16_t(prefs_.ircPort.load());
  // A false from runHere is reported as the client not running.
  if (!runHere([&] { irc_->connect(pool_, host, port, prefs_.userName()); })) return "The client is not running.";
  return "";
}

void ChatWiring::disconnect() {
  runHere([&] { irc_->disconnect(); });
}

bool ChatWiring::input(const std::string& typed) {
  bool accepted = false;
  // accepted stays false when the job does not run, so a stopped chat counts as a refusal.
  runHere([&] { accepted = irc_->input(typed); });
  return accepted;
}

bool ChatWiring::setCurrent(uint32_t window) {
  bool ok = false;
  runHere([&] { ok = irc_->setCurrent(window); });
  return ok;
}

void ChatWiring::listChannels() {
  runHere([&] { irc_->listChannels(); });
}

void ChatWiring::joinListed(const std::string& shown) {
  runHere([&] { irc_->joinListed(shown); });
}

void ChatWiring::leaveCurrent() {
  runHere([&] { irc_->leaveCurrent(); });
}

std::string ChatWiring::setSettings(const std::string& host, uint32_t port, const IrcOptions& options) {
  // The length 5 puts the NUL among the rejected characters; a plain literal would end before it.
  if (host.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos) return "The server is a host name or an address.";
  // The port is held in a uint32_t but later cast to uint16_t, so 0 and anything above 0xFFFF are
  // refused here.
  if (port == 0 || port > 0xFFFF) return "The port is a number from 1 to 65535.";
  std::string error;
  runHere([&] {
    prefs_.setIrcServer(host);
    prefs_.ircPort = port;
    if (!prefs_.save()) error = "Error saving: " + prefs_.paths().pref();
    // Both saves are attempted; when both fail, this later message replaces the preferences one.
    if (!irc_->setOptions(options)) error = "Error saving: irc.dat";
  });
  return error;
}

void ChatWiring::chatWindow(uint32_t window) { notifier_.chatWindow(window); }
void ChatWiring::chatRoom(const std::string& room) { notifier_.chatRoom(room); }
void ChatWiring::chatList() { notifier_.chatList(); }
