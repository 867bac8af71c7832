#include "records/server_record.h"

#include <algorithm>
#include <limits>

#include "formats/server_opcodes.h"
#include "u9min/socket.h"
#include "u9min/threads/error.h"

namespace {

constexpr const char* kUsersTag = "users";
constexpr const char* kFilesTag = "files";

}  // namespace

ServerRecord::ServerRecord(uint32_t ip, uint16_t port) : ip_(ip), port_(port) {}

ServerRecord::ServerRecord(const ServerRecord& other) : Meta() { copyFrom(other); }

ServerRecord& ServerRecord::operator=(const ServerRecord& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

void ServerRecord::copyFrom(const Meta& other) {
  Meta::copyFrom(other);
  if (auto* record = dynamic_cast<const ServerRecord*>(&other)) {
    hash_ = record->hash_;
    ip_ = record->ip_;
    port_ = record->port_;
    ping_ = record->ping_;
    failures_ = record->failures_;
    preference_ = record->preference_;
    score_ = record->score_;
    probe_timer_ms_ = record->probe_timer_ms_;
  }
}

bool ServerRecord::toDisk(u9_stream& s) const {
  // The failure count persists as tag "history", brought up to date in what is written.
  // The record itself is left as it is: the list is saved whenever the user changes it,
  // and its views must not change with the moment of a save.
  Meta written;
  written.copyFrom(*this);
  written.setOrAddSpecialInt(SPECIAL_HISTORY, failures_);
  try {
    // The ip value holds the first octet in its low byte, so little-endian order puts the
    // octets on the stream first octet first.
    write_32(s, ip_);
    write_16(s, uint16_t(port_));
  } catch (const u9_err&) {
    return false;
  }
  return written.toDisk(s);
}

bool ServerRecord::fromDisk(u9_stream& s) {
  try {
    ip_ = read_32(s);
    port_ = read_16(s);
  } catch (const u9_err&) {
    return false;
  }
  if (!Meta::fromDisk(s)) return false;
  refreshFromTags();
  return true;
}

bool ServerRecord::toNetwork(u9_stream& s) const {
  try {
    if (s.write(hash_.bytes, 16) != 16) return false;
    // The ip value holds the first octet in its low byte, so little-endian order puts the
    // octets on the stream first octet first.
    write_32(s, ip_);
    write_16(s, uint16_t(port_));
  } catch (const u9_err&) {
    return false;
  }
  return Meta::toNetwork(s);
}

bool ServerRecord::fromNetwork(u9_stream& s) {
  try {
    readAll(s, hash_.bytes, 16);
    ip_ = read_32(s);
    port_ = read_16(s);
  } catch (const u9_err&) {
    return false;
  }
  if (!Meta::fromNetwork(s)) return false;
  refreshFromTags();
  return true;
}

uint32_t ServerRecord::byteSize() const { return Meta::byteSize() + kRecordHeadBytes; }

void ServerRecord::refreshFromTags() {
  preference_ = getInt(MetaTag::wireName(SPECIAL_PREF));
  failures_ = getInt(MetaTag::wireName(SPECIAL_HISTORY));
  setOrAddSpecialInt(SPECIAL_PING, 0);
  setUsersFiles(0, 0);
  recomputeScore();
}

void ServerRecord::recomputeScore() {
  // Every measured server sorts above every unmeasured one (score 0): high before normal
  // before low, and the shorter ping first within a preference.
  if (ping_ < 2) {
    score_ = 0;
    return;
  }
  uint64_t base;
  if (preference_ == 0) {
    base = 2000000;
  } else if (preference_ == 2) {
    base = 1000000;
  } else {
    base = uint64_t(preference_) * 3000000;
  }
  // A ping longer than base + 100000 (a very late or forged answer) would wrap below 0;
  // it keeps the lowest measured score instead.
  int64_t score = int64_t(base) + 100000 - int64_t(ping_);
  score = std::clamp<int64_t>(score, 1, std::numeric_limits<uint32_t>::max());
  score_ = uint32_t(score);
}

void ServerRecord::setPing(uint32_t ping_ms) {
  if (ping_ms != 0) {
    failures_ = 0;
    setOrAddSpecialInt(SPECIAL_HISTORY, 0);
  }
  ping_ = ping_ms;
  recomputeScore();
  setOrAddSpecialInt(SPECIAL_PING, ping_ms);
}

void ServerRecord::setUsersFiles(uint32_t users, uint32_t files) {
  setOrAddTag(kUsersTag, &users, TAG_INT);
  setOrAddTag(kFilesTag, &files, TAG_INT);
}

void ServerRecord::setPreference(uint32_t preference) {
  preference_ = preference;
  setOrAddSpecialInt(SPECIAL_PREF, preference);
  recomputeScore();
}

uint32_t ServerRecord::users() const { return getInt(kUsersTag); }
uint32_t ServerRecord::files() const { return getInt(kFilesTag); }

std::string ServerRecord::displayName() const {
  char name[256] = "";
  getString(MetaTag::wireName(SPECIAL_NAME), name, sizeof name);
  if (name[0] == 0) return addressText();
  return name;
}

std::string ServerRecord::description() const {
  char text[256] = "";
  getString(MetaTag::wireName(SPECIAL_DESCRIPTION), text, sizeof text);
  return text;
}

std::string ServerRecord::addressText() const { return ip_text(ip_); }
