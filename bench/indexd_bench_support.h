// What the index server's benchmarks share: synthetic file names and queries, a
// non-blocking loopback client, latency summaries and heap readings.
#pragma once

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "file_index.h"
#include "index_protocol.h"
#include "index_server.h"
#include "net/connection.h"
#include "u9min/socket.h"

namespace indexd_bench {

constexpr int kClients = 1000;
constexpr int kFilesPerClient = 1000;
constexpr int kSearches = 10000;
constexpr int kVocabulary = 30000;

using Clock = std::chrono::steady_clock;

inline size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Synthetic words and names.
class Corpus {
 public:
  Corpus() : rng_(20240601) {
    static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ber", "dan", "fel",
                                             "gor", "hin", "jul", "kor", "lim", "mon", "nor", "pal", "quin", "ros",
                                             "sel", "tur", "vor", "wen", "xa", "yel", "zor", "a", "e", "i", "o", "u"};
    std::uniform_int_distribution<int> count(2, 4);
    std::uniform_int_distribution<size_t> syllable(0, std::size(kSyllables) - 1);
    while (words_.size() < kVocabulary) {
      std::string w;
      for (int n = count(rng_); n > 0; --n) w += kSyllables[syllable(rng_)];
      if (w.size() >= 3) words_.push_back(w);
    }
    // Zipf weights 1/rank.
    std::vector<double> weights(words_.size());
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / double(i + 1);
    zipf_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }

  const std::string& word() { return words_[zipf_(rng_)]; }

  std::unique_ptr<Meta> file(uint32_t n) {
    static const char* const kKinds[][3] = {{"mp3", "Audio", "mp3"}, {"avi", "Video", "avi"},
                                            {"jpg", "Image", "jpg"}, {"pdf", "Doc", "pdf"}};
    std::uniform_int_distribution<int> words(3, 6);
    std::string name;
    for (int i = words(rng_); i > 0; --i) {
      std::string w = word();
      if (rng_() % 3 == 0) w[0] = char(w[0] - 'a' + 'A');
      name += (name.empty() ? "" : (rng_() % 4 ? " " : "_")) + w;
    }
    const auto& kind = kKinds[n % 4];
    name += " (" + std::to_string(1960 + n % 60) + ")." + kind[0];
    auto m = std::make_unique<Meta>();
    m->setOrAddSpecialString(SPECIAL_NAME, name.c_str());
    m->setOrAddSpecialInt(SPECIAL_SIZE, 100000 + uint32_t(rng_() % 700000000));
    m->setOrAddSpecialString(SPECIAL_TYPE, kind[1]);
    m->setOrAddSpecialString(SPECIAL_FORMAT, kind[2]);
    return m;
  }

  // One to three words: as and-ed words (the search forms) or as a phrase in the name
  // (the command interpreter's `s`).
  std::unique_ptr<SearchNode> query() {
    const int n = 1 + int(rng_() % 3);
    if (rng_() % 2) {
      std::unique_ptr<SearchNode> root = std::make_unique<SN_String>(word().c_str());
      for (int i = 1; i < n; ++i) {
        root = std::make_unique<SN_Boolean>(SEARCH_AND, std::move(root), std::make_unique<SN_String>(word().c_str()));
      }
      return root;
    }
    std::string text = word();
    for (int i = 1; i < n; ++i) text += " " + word();
    return std::make_unique<SN_TagString>(text.c_str(), MetaTag::wireName(SPECIAL_NAME));
  }

  MD4Hash hash(uint32_t n) {
    MD4Hash h;
    for (int i = 0; i < 4; ++i) {
      const uint32_t v = uint32_t(rng_());
      for (int b = 0; b < 4; ++b) h.bytes[i * 4 + b] = uint8_t(v >> (8 * b));
    }
    for (int b = 0; b < 4; ++b) h.bytes[b] = uint8_t(n >> (8 * b));  // distinct per file
    return h;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::discrete_distribution<size_t> zipf_;
};

struct LatencySummary {
  double median_us = 0;
  double p99_us = 0;
};

inline LatencySummary summarize(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[size_t(double(us.size()) * 0.99)]};
}


// A blocking-free client connection: frames go out through a byte queue, frames coming in
// are cut from a byte buffer.
class BenchClient {
 public:
  bool connect(uint32_t local_ip, uint16_t port) {
    if (!socket_.create(U9_STREAM) || !socket_.bind(u9_address(local_ip, 0))) return false;
    if (!socket_.connect(u9_address(textToIp("127.0.0.1"), port))) return false;
    socket_.set_blocking(false);
    return true;
  }

  void queue(uint8_t opcode, const u9_memory_stream& payload) {
    std::unique_ptr<Packet> p = makePacket(opcode, payload);
    out_.insert(out_.end(), p->header(), p->header() + kPacketHeaderSize);
    out_.insert(out_.end(), p->body().data(), p->body().data() + p->bodyLength());
  }

  // Queues bytes as they are (a frame's start, a partial frame).
  void queueRaw(const std::vector<uint8_t>& bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

  // Writes what it can; true when everything queued has gone.
  bool flush() {
    while (sent_ < out_.size()) {
      const int n = socket_.write(out_.data() + sent_, int(std::min<size_t>(out_.size() - sent_, 1 << 20)));
      if (n < 0) broken_ = true;
      if (n <= 0) return false;
      sent_ += size_t(n);
    }
    std::vector<uint8_t>().swap(out_);  // a client's whole publish list: give it back
    sent_ = 0;
    return true;
  }

  // Reads what has come; returns the opcodes of the frames completed.
  std::vector<uint8_t> poll() {
    std::vector<uint8_t> done;
    uint8_t buffer[65536];
    for (;;) {
      const int n = socket_.read(buffer, sizeof buffer);
      if (n < 0) broken_ = true;
      if (n <= 0) break;
      in_.insert(in_.end(), buffer, buffer + n);
    }
    size_t at = 0;
    while (in_.size() - at >= kPacketHeaderSize) {
      const uint32_t length = uint32_t(in_[at + 1]) | uint32_t(in_[at + 2]) << 8 | uint32_t(in_[at + 3]) << 16 |
                              uint32_t(in_[at + 4]) << 24;
      if (in_.size() - at < kPacketHeaderSize + length) break;
      done.push_back(in_[at + kPacketHeaderSize]);
      at += kPacketHeaderSize + length;
    }
    in_.erase(in_.begin(), in_.begin() + long(at));
    return done;
  }

  // Waits for a frame with `opcode`; false when the connection broke first.
  bool await(uint8_t opcode) {
    for (;;) {
      for (uint8_t op : poll()) {
        if (op == opcode) return true;
      }
      if (broken_) return false;
      socket_.wait(U9_READABLE, 1000);
    }
  }

  u9_socket& socket() { return socket_; }
  // The server closed the connection (a write or read failed).
  bool broken() const { return broken_; }
  size_t pending() const { return out_.size() - sent_; }

 private:
  u9_socket socket_;
  bool broken_ = false;
  std::vector<uint8_t> out_;
  size_t sent_ = 0;
  std::vector<uint8_t> in_;
};


}  // namespace indexd_bench
