// ServerRecord: one known index server with the figures that order the connect attempts
// (preference, last ping, unanswered probes, users and files last reported).
// A record is a tag list (`Meta`) plus plain fields; the fields that persist are mirrored
// into tags ("ping", "history", "pref", "users", "files"). A record has no lock of its own:
// records in a ServerList are guarded by the list's lock; copies belong to their holder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "formats/meta.h"
#include "formats/md4_hash.h"

class ServerRecord : public Meta {
 public:
  // A server is probed when its probe timer passes this; new and loaded servers start at
  // it so that they are probed at the next idle pass.
  static constexpr int32_t kProbePeriodMs = 1800000;

  ServerRecord() = default;
  ServerRecord(uint32_t ip, uint16_t port);
  // Deep copy: fields and tags.
  ServerRecord(const ServerRecord& other);
  ServerRecord& operator=(const ServerRecord& other);

  // Disk form: ip (4, first octet first), port (u16), tags. Network form: 16-byte server
  // hash, ip, port, tags. After either read the fields are refreshed from the tags:
  // preference from "pref", failures from "history"; "ping", "users" and "files" are set
  // to 0 and the score recomputed (so it stays 0 until a probe is answered).
  bool toDisk(u9_stream& s) const override;
  bool fromDisk(u9_stream& s) override;
  bool toNetwork(u9_stream& s) const override;
  bool fromNetwork(u9_stream& s) override;
  uint32_t byteSize() const override;  // the tag list's size + 22
  // Tags, and the fields too when `other` is a ServerRecord.
  void copyFrom(const Meta& other) override;

  // A non-zero ping clears the failures; every call recomputes the score and sets tag "ping".
  void setPing(uint32_t ping_ms);
  void setUsersFiles(uint32_t users, uint32_t files);
  void setPreference(uint32_t preference);

  uint32_t ip() const { return ip_; }
  uint16_t port() const { return uint16_t(port_); }
  void setAddress(uint32_t ip, uint16_t port) { ip_ = ip; port_ = port; }
  bool sameServer(uint32_t ip, uint16_t port) const { return ip_ == ip && port_ == port; }
  uint32_t ping() const { return ping_; }
  uint32_t failures() const { return failures_; }
  void setFailures(uint32_t failures) { failures_ = failures; }
  uint32_t preference() const { return preference_; }
  uint32_t score() const { return score_; }
  int32_t probeTimer() const { return probe_timer_ms_; }
  void setProbeTimer(int32_t ms) { probe_timer_ms_ = ms; }
  uint32_t users() const;
  uint32_t files() const;
  const MD4Hash& hash() const { return hash_; }

  // The "Name" tag, or the dotted address when the server has none.
  std::string displayName() const;
  // The "Description" tag ("" when absent).
  std::string description() const;
  std::string addressText() const;  // "a.b.c.d"

 private:
  void refreshFromTags();
  void recomputeScore();

  MD4Hash hash_;             // network form only; zero for records read from disk
  uint32_t ip_ = 0;          // network order: first octet in the low byte
  uint32_t port_ = 0;        // TCP port; the server's UDP port is port_ + 4
  uint32_t ping_ = 0;        // ms of the last answered probe; 0 = none
  uint32_t failures_ = 0;    // probes since the last answer (tag "history")
  uint32_t preference_ = 0;  // 0 normal, 1 high, 2 low (tag "pref")
  uint32_t score_ = 0;       // ordering value, see recomputeScore()
  int32_t probe_timer_ms_ = 0;
};
