#include "support/scripted_uploader.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "formats/meta_tag.h"
#include "formats/packet.h"
#include "records/client_record.h"
#include "records/file_record.h"
#include "u9min/memory/bool_array.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/threads/error.h"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// The body a peer may announce; a frame above it ends the connection.
constexpr uint32_t kMaxBody = 16u * 1024 * 1024;
// Hash, start and end in front of the data of a 0x46.
constexpr uint32_t kDataHead = 16 + 4 + 4;
constexpr uint32_t kDefaultChunk = 10240;
// How long joinIndex waits for each answer of the index server.
constexpr auto kIndexAnswerTime = std::chrono::seconds(30);
constexpr const char* kOwnName = "trellis uploader";
constexpr uint32_t kOwnVersion = 59;

uint32_t le32At(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

sockaddr_in addressOf(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;  // already in network order
  a.sin_port = htons(port);
  return a;
}

// Writes all of header and body with one call where the socket takes it; false when the
// connection fails first. Never raises SIGPIPE.
bool sendFrame(int fd, const uint8_t* header, const uint8_t* body, size_t body_bytes) {
  iovec parts[2] = {{const_cast<uint8_t*>(header), kPacketHeaderSize}, {const_cast<uint8_t*>(body), body_bytes}};
  iovec* next = parts;
  int left = 2;
  while (left > 0) {
    msghdr m{};
    m.msg_iov = next;
    m.msg_iovlen = size_t(left);
    const ssize_t put = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t done = size_t(put);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

bool sendPacket(int fd, const Packet& p) { return sendFrame(fd, p.header(), p.body().data(), p.bodyLength()); }

// A packet of `opcode` and `payload` bytes.
bool sendMessage(int fd, uint8_t opcode, const uint8_t* payload = nullptr, uint32_t count = 0) {
  Packet p(1 + count);
  write_8(p.body(), opcode);
  if (count) p.body().write(payload, count);
  return sendPacket(fd, p);
}

// Reads exactly `count` bytes; with a deadline, gives up when it passes. False on the end of
// the stream, a failure or the deadline.
bool recvAll(int fd, uint8_t* out, size_t count, std::optional<Clock::time_point> deadline) {
  while (count > 0) {
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, int(std::min<long long>(left, 1000)));
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
    }
    const ssize_t got = ::recv(fd, out, count, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    count -= size_t(got);
  }
  return true;
}

// The next frame. False on a broken stream, a wrong marker, a body of 0 bytes or above
// kMaxBody (the body is allocated only after that check), or the deadline.
template <typename Frame>
bool readFrame(int fd, Frame& frame, std::optional<Clock::time_point> deadline = std::nullopt) {
  uint8_t header[kPacketHeaderSize];
  if (!recvAll(fd, header, sizeof header, deadline)) return false;
  const uint32_t length =
      uint32_t(header[1]) | uint32_t(header[2]) << 8 | uint32_t(header[3]) << 16 | uint32_t(header[4]) << 24;
  if (header[0] != 0xE3 || length == 0 || length > kMaxBody) return false;
  uint8_t opcode = 0;
  if (!recvAll(fd, &opcode, 1, deadline)) return false;
  frame.opcode = opcode;
  frame.payload.resize(length - 1);
  return recvAll(fd, frame.payload.data(), frame.payload.size(), deadline);
}

// A stream that reads `bytes` (which must outlive it): such a stream reads up to the
// furthest position reached, so move to the end and back.
std::unique_ptr<u9_memory_stream> readerOf(std::vector<uint8_t>& bytes) {
  auto s = std::make_unique<u9_memory_stream>(bytes.data(), uint32_t(bytes.size()));
  s->seek(uint32_t(bytes.size()));
  s->seek(0);
  return s;
}

MD4Hash hashAt(const std::vector<uint8_t>& payload) { return MD4Hash(payload.data()); }

ClientRecord ownRecord(const MD4Hash& user_hash, uint32_t id, uint16_t port) {
  ClientRecord r;
  r.setUserHash(user_hash);
  r.setClientId(id);
  r.setPort(port);
  r.setOrAddSpecialString(SPECIAL_NAME, kOwnName);
  r.setOrAddSpecialInt(SPECIAL_PORT, port);
  r.setOrAddSpecialInt(SPECIAL_VERSION, kOwnVersion);
  return r;
}

}  // namespace

// One connection's state; lives on the connection's thread.
class ScriptedUploader::Session {
 public:
  Session(ScriptedUploader& up, int fd) : up_(up), fd_(fd) {}

  // Serves until the peer leaves, the stream breaks or the uploader stops. Between two data
  // messages the peer's messages are read, so that a new request replaces the ranges being
  // served, as an uploader does.
  void run() {
    while (!up_.stopping_) {
      int timeout_ms = -1;
      if (sending()) {
        timeout_ms = 0;
      } else if (accept_due_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*accept_due_ - Clock::now()).count();
        timeout_ms = int(std::clamp<long long>(left, 0, 1000));
      }
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, timeout_ms);
      if (up_.stopping_ || (r < 0 && errno != EINTR)) return;
      if (accept_due_ && Clock::now() >= *accept_due_) {
        accept_due_.reset();
        accepted_ = true;
        completed_.clear();
        if (!sendMessage(fd_, 0x55)) return;
      }
      if (r > 0) {
        Frame frame;
        if (!readFrame(fd_, frame) || !handle(frame)) return;
        continue;
      }
      if (sending() && !sendChunk()) return;
    }
  }

 private:
  // False when the connection is to end.
  bool handle(Frame& f) {
    {
      u9_lock_guard hold(up_.lock_);
      up_.opcodes_.push_back(f.opcode);
    }
    switch (f.opcode) {
      case 0x01:
        return hello(f.payload);
      case 0x58:
        if (f.payload.size() < 16) return true;
        if (!servesFile(f.payload)) return noSuchFile(f.payload);
        return fileName();
      case 0x4F:
        if (f.payload.size() < 16) return true;
        if (!servesFile(f.payload)) return noSuchFile(f.payload);
        return fileStatus();
      case 0x51:
        if (f.payload.size() < 16) return true;
        if (!servesFile(f.payload)) return noSuchFile(f.payload);
        return hashSet();
      case 0x54:
        if (!accepted_ && !accept_due_) scheduleAccept();
        return true;
      case 0x47:
        return requestParts(f.payload);
      case 0x56:
      case 0x49:
        // The transfer ends: ranges need a new 0x54 first.
        accepted_ = false;
        accept_due_.reset();
        ranges_.clear();
        return true;
      default:
        return true;
    }
  }

  bool servesFile(const std::vector<uint8_t>& payload) const {
    return !up_.script_.no_such_file && hashAt(payload) == up_.file_hash_;
  }

  bool noSuchFile(const std::vector<uint8_t>& payload) { return sendMessage(fd_, 0x48, payload.data(), 16); }

  // Accepted only with the hash length 16 and a record that reads; otherwise unanswered.
  bool hello(std::vector<uint8_t>& payload) {
    if (payload.empty() || payload[0] != 16) return true;
    try {
      auto in = readerOf(payload);
      read_8(*in);
      ClientRecord peer;
      if (!peer.fromNetwork(*in)) return true;
      read_32(*in);  // the peer's server: nothing to do with it here
      read_16(*in);
    } catch (const u9_err&) {
      return true;
    }
    uint32_t server_ip;
    uint16_t server_port;
    {
      u9_lock_guard hold(up_.lock_);
      ++up_.hellos_;
      server_ip = up_.server_ip_;
      server_port = up_.server_port_;
    }
    const ClientRecord own = ownRecord(up_.user_hash_, up_.own_id_, up_.own_port_);
    Packet p(1 + own.byteSize() + 6);
    write_8(p.body(), 0x4C);
    own.toNetwork(p.body());
    write_32(p.body(), server_ip);
    write_16(p.body(), server_port);
    p.seal();
    return sendPacket(fd_, p);
  }

  bool fileName() {
    Packet p(1 + 16 + 2 + uint32_t(up_.answer_name_.size()));
    write_8(p.body(), 0x59);
    p.body().write(up_.file_hash_.bytes, 16);
    write_string(p.body(), up_.answer_name_.c_str());
    return sendPacket(fd_, p);
  }

  bool fileStatus() {
    const auto& held = up_.script_.parts_held;
    BoolArray bits(int32_t(std::min<size_t>(held.size(), 0xFFFF)));
    for (int32_t i = 0; i < bits.size(); ++i) bits.set(i, held[size_t(i)]);
    Packet p(1 + 16 + bits.byte_size());
    write_8(p.body(), 0x50);
    p.body().write(up_.file_hash_.bytes, 16);
    bits.write(p.body());
    return sendPacket(fd_, p);
  }

  bool hashSet() {
    std::vector<MD4Hash> hashes = up_.part_hashes_;
    if (up_.script_.bad_hash_set) {
      // A one-part file has no set: a wrong set then is one hash where none belongs.
      if (hashes.empty()) hashes.push_back(up_.file_hash_);
      for (MD4Hash& h : hashes) h.bytes[0] ^= 0xFF;
    }
    Packet p(1 + 16 + 2 + 16 * uint32_t(hashes.size()));
    write_8(p.body(), 0x52);
    p.body().write(up_.file_hash_.bytes, 16);
    write_16(p.body(), uint16_t(hashes.size()));
    for (const MD4Hash& h : hashes) p.body().write(h.bytes, 16);
    return sendPacket(fd_, p);
  }

  void scheduleAccept() { accept_due_ = Clock::now() + std::chrono::milliseconds(up_.script_.accept_delay_ms); }

  // Gives the slot back: 0x57, then 0x55 again after the accept delay.
  bool release() {
    accepted_ = false;
    ranges_.clear();
    scheduleAccept();
    return sendMessage(fd_, 0x57);
  }

  bool requestParts(const std::vector<uint8_t>& payload) {
    if (payload.size() < 16 + 24) return true;
    uint32_t starts[3], ends[3];
    for (int i = 0; i < 3; ++i) {
      starts[i] = le32At(payload, 16 + 4 * size_t(i));
      ends[i] = le32At(payload, 28 + 4 * size_t(i));
    }
    up_.noteRanges(starts, ends);
    if (!servesFile(payload)) return noSuchFile(payload);
    // Without a slot the request is not served, as an uploader ignores it.
    if (!accepted_) return true;

    if (up_.script_.out_of_range_data && !up_.out_of_range_sent_.exchange(true)) {
      if (auto gap = unrequested(starts, ends); gap && !up_.sendData(fd_, gap->first, gap->second)) return false;
    }
    // The request replaces the ranges being served. A range already sent that every request
    // since has still listed is not sent again: the peer made those requests before the
    // data reached it. A range that a request left out and a later one asks again is wanted
    // again (a part that failed its check).
    std::set<std::pair<uint32_t, uint32_t>> listed;
    for (int i = 0; i < 3; ++i) {
      if (starts[i] < ends[i]) listed.emplace(starts[i], ends[i]);
    }
    std::erase_if(completed_, [&listed](const auto& range) { return !listed.count(range); });
    ranges_.clear();
    for (int i = 0; i < 3; ++i) {
      const uint32_t start = starts[i], end = ends[i];
      if (start >= end || end > up_.file_size_) continue;  // empty, or no such bytes
      if (completed_.count({start, end})) continue;
      ranges_.emplace_back(start, end);
    }
    if (!ranges_.empty() && (position_ < ranges_.front().first || position_ >= ranges_.front().second)) {
      position_ = ranges_.front().first;
    }
    return true;
  }

  bool sending() const { return accepted_ && !ranges_.empty(); }

  // One data message of the first range; false when the connection is to end.
  bool sendChunk() {
    const auto [start, end] = ranges_.front();
    if (!holds(start, end)) return release();  // as when reading the data fails
    if (position_ < start || position_ >= end) position_ = start;
    const uint32_t n = std::min(up_.chunk_bytes_, end - position_);
    if (!up_.sendData(fd_, position_, n)) return false;
    position_ += n;
    const uint32_t limit = up_.script_.release_after_bytes;
    if (limit > 0 && up_.bytes_sent_ >= limit && !up_.released_.exchange(true)) return release();
    if (position_ >= end) {
      completed_.insert(ranges_.front());
      ranges_.pop_front();
      if (!ranges_.empty()) position_ = ranges_.front().first;
    }
    return true;
  }

  // Whether the script holds every part that [start, end) touches.
  bool holds(uint32_t start, uint32_t end) const {
    const auto& held = up_.script_.parts_held;
    if (held.empty()) return true;
    for (uint32_t part = start / kPartSize; part <= (end - 1) / kPartSize; ++part) {
      if (part >= held.size() || !held[part]) return false;
    }
    return true;
  }

  // Up to one chunk of file bytes that none of the ranges covers, or none when they cover
  // the whole file.
  std::optional<std::pair<uint32_t, uint32_t>> unrequested(const uint32_t starts[3], const uint32_t ends[3]) const {
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    for (int i = 0; i < 3; ++i) {
      if (starts[i] < ends[i]) asked.emplace_back(starts[i], std::min(ends[i], up_.file_size_));
    }
    std::sort(asked.begin(), asked.end());
    uint32_t at = 0;
    for (const auto& [start, end] : asked) {
      if (start > at) return std::make_pair(at, std::min(up_.chunk_bytes_, start - at));
      at = std::max(at, end);
    }
    if (at < up_.file_size_) return std::make_pair(at, std::min(up_.chunk_bytes_, up_.file_size_ - at));
    return std::nullopt;
  }

  ScriptedUploader& up_;
  const int fd_;
  bool accepted_ = false;                     // 0x55 sent and the transfer not ended
  std::deque<std::pair<uint32_t, uint32_t>> ranges_;  // being served, first range first
  uint32_t position_ = 0;                             // next byte to send of the first range
  // Ranges sent in this upload, with the number of requests read when each was finished.
  std::set<std::pair<uint32_t, uint32_t>> completed_;  // sent, and listed by every request since
  std::optional<Clock::time_point> accept_due_;  // when to send 0x55
};

ScriptedUploader::ScriptedUploader(uint32_t ip, UploaderScript script)
    : ip_(ip),
      script_(std::move(script)),
      chunk_bytes_(script_.chunk_bytes == 0 ? kDefaultChunk : std::min(script_.chunk_bytes, kMaxBody - 1 - kDataHead)) {
  if ((ip_ & 0xFF) != 127) throw std::runtime_error("ScriptedUploader: not a loopback address");
  answer_name_ = script_.name;
  if (answer_name_.empty()) answer_name_ = script_.path.substr(script_.path.find_last_of('/') + 1);

  PartHashList parts;
  try {
    file_hash_.hashFileOrRaise(script_.path.c_str(), kPartBlocks, parts);
  } catch (const u9_err& e) {
    throw std::runtime_error("ScriptedUploader: " + script_.path + ": " + e.what());
  }
  for (const auto& part : parts) part_hashes_.push_back(*part);
  file_fd_ = ::open(script_.path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (file_fd_ < 0 || ::fstat(file_fd_, &info) != 0 || uint64_t(info.st_size) > 0xFFFFFFFFull) {
    if (file_fd_ >= 0) ::close(file_fd_);
    throw std::runtime_error("ScriptedUploader: cannot open " + script_.path);
  }
  file_size_ = uint32_t(info.st_size);

  std::random_device random;
  for (uint8_t& b : user_hash_.bytes) b = uint8_t(random());

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = addressOf(ip_, 0);  // the system picks the port: nobody can take it first
  socklen_t length = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    const std::string why = std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(file_fd_);
    throw std::runtime_error("ScriptedUploader: cannot listen: " + why);
  }
  port_ = ntohs(a.sin_port);
  own_id_ = ip_;
  own_port_ = port_;
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

ScriptedUploader::~ScriptedUploader() {
  {
    u9_lock_guard hold(lock_);
    stopping_ = true;
    stopped_.notify_all();
  }
  const uint8_t byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  accept_thread_.join();  // no connection is added after this
  std::list<std::unique_ptr<Peer>> peers;
  {
    u9_lock_guard hold(lock_);
    // Wakes threads blocked in poll, recv or send; their descriptors stay open until joined.
    for (auto& peer : peers_) ::shutdown(peer->fd, SHUT_RDWR);
    peers.swap(peers_);
  }
  for (auto& peer : peers) {
    peer->thread.join();
    ::close(peer->fd);
  }
  closeIndex();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::close(file_fd_);
}

void ScriptedUploader::acceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;  // answers go out at once, not after the peer's delayed ACK
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    serveConnection(fd);
  }
}

void ScriptedUploader::reapEnded() {
  std::list<std::unique_ptr<Peer>> ended;
  {
    u9_lock_guard hold(lock_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      auto next = std::next(it);
      if ((*it)->ended) ended.splice(ended.end(), peers_, it);
      it = next;
    }
  }
  for (auto& peer : ended) {
    peer->thread.join();
    ::close(peer->fd);
  }
}

void ScriptedUploader::serve(Peer& peer) {
  Session(*this, peer.fd).run();
  ::shutdown(peer.fd, SHUT_RDWR);  // the peer sees the end now; the descriptor closes at reaping
  peer.ended = true;
}

bool ScriptedUploader::pace(uint32_t bytes) {
  if (script_.rate_bytes_per_s == 0) return !stopping_;
  u9_unique_lock hold(lock_);
  const auto now = Clock::now();
  const auto start = std::max(now, next_send_);
  next_send_ = start + std::chrono::nanoseconds(uint64_t(bytes) * 1000000000ull / script_.rate_bytes_per_s);
  stopped_.wait_until(hold, start, [this] { return stopping_.load(); });
  return !stopping_;
}

bool ScriptedUploader::sendData(int fd, uint32_t start, uint32_t count) {
  if (!pace(count)) return false;
  Packet p(1 + kDataHead + count);
  write_8(p.body(), 0x46);
  p.body().write(file_hash_.bytes, 16);
  write_32(p.body(), start);
  write_32(p.body(), start + count);
  uint8_t* data = p.body().data() + 1 + kDataHead;
  for (uint32_t done = 0; done < count;) {
    const ssize_t got = ::pread(file_fd_, data + done, count - done, off_t(start) + done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // the file shrank or failed: end the connection
    done += uint32_t(got);
  }
  if (script_.corrupt_part >= 0) {
    const uint64_t flip_at = uint64_t(script_.corrupt_part) * kPartSize;
    if (flip_at >= start && flip_at < uint64_t(start) + count) {
      u9_lock_guard hold(lock_);
      if (corrupt_sent_ < script_.corrupt_times) data[flip_at - start] ^= 0xFF;
      ++corrupt_sent_;
    }
  }
  // Counted before the send, so that a peer that has read the data never sees it uncounted.
  bytes_sent_ += count;
  return sendPacket(fd, p);
}

void ScriptedUploader::noteRanges(const uint32_t starts[3], const uint32_t ends[3]) {
  u9_lock_guard hold(lock_);
  for (int i = 0; i < 3; ++i) {
    if (starts[i] < ends[i]) ranges_.emplace_back(starts[i], ends[i]);
  }
}

uint32_t ScriptedUploader::joinIndex(uint32_t index_ip, uint16_t index_port) {
  closeIndex();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // From the uploader's own address: the server checks that address at the port we give.
  sockaddr_in own = addressOf(ip_, 0);
  sockaddr_in server = addressOf(index_ip, index_port);
  const auto deadline = [] { return std::optional(Clock::now() + kIndexAnswerTime); };
  Frame frame;
  uint32_t id = 0;
  bool published = false;
  uint16_t announced = port_;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
    if (script_.firewalled) {
      // A port of this address where nothing listens: the server's check fails there.
      const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in any = addressOf(ip_, 0);
      socklen_t length = sizeof any;
      if (probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
          ::getsockname(probe, reinterpret_cast<sockaddr*>(&any), &length) == 0) {
        announced = ntohs(any.sin_port);
      }
      if (probe >= 0) ::close(probe);
    }
    const ClientRecord login = ownRecord(user_hash_, 0, announced);
    Packet hello(1 + login.byteSize());
    write_8(hello.body(), 0x01);
    login.toNetwork(hello.body());
    if (sendPacket(fd, hello)) {
      for (auto until = deadline(); readFrame(fd, frame, until);) {
        if (frame.opcode == 0x40 && frame.payload.size() >= 4) {
          id = le32At(frame.payload, 0);
          break;
        }
      }
    }
    if (id != 0) {
      FileRecordList files;
      {
        auto record = std::make_unique<FileRecord>();
        record->setHash(file_hash_);
        record->setOrAddSpecialString(SPECIAL_NAME, answer_name_.c_str());
        record->setOrAddSpecialInt(SPECIAL_SIZE, file_size_);
        u9_lock_guard hold(files.lock());
        files.append(std::move(record));
      }
      Packet publish(1 + files.byteSize());
      write_8(publish.body(), 0x15);
      files.toNetwork(publish.body());
      publish.seal();
      // The server handles one client's messages in order: its answer to this source
      // request says that the publication has been taken.
      if (sendPacket(fd, publish) && sendMessage(fd, 0x19, file_hash_.bytes, 16)) {
        for (auto until = deadline(); readFrame(fd, frame, until);) {
          if (frame.opcode == 0x42 && frame.payload.size() >= 16 && hashAt(frame.payload) == file_hash_) {
            published = true;
            break;
          }
        }
      }
    }
  }
  if (!published) {
    ::close(fd);
    return 0;
  }
  if (script_.firewalled) {
    own_id_ = id;
    own_port_ = announced;
  }
  {
    u9_lock_guard hold(lock_);
    server_ip_ = index_ip;
    server_port_ = index_port;
  }
  u9_lock_guard hold(index_lock_);
  index_fd_ = fd;
  index_thread_ = std::thread([this, fd] { readIndex(fd); });
  return id;
}

void ScriptedUploader::readIndex(int fd) {
  // Keeps the connection drained: the server's later messages (status, callback requests
  // of low-ID clients) need no answer from an uploader with a high ID.
  Frame frame;
  while (!stopping_ && readFrame(fd, frame)) {
    if (frame.opcode == 0x35 && frame.payload.size() >= 6 && script_.firewalled) {
      callBack(le32At(frame.payload, 0), uint16_t(frame.payload[4] | frame.payload[5] << 8));
    }
  }
}

void ScriptedUploader::callBack(uint32_t ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in own = addressOf(ip_, 0);
  sockaddr_in caller = addressOf(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&caller), sizeof caller) != 0) {
    ::close(fd);
    return;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  uint32_t server_ip;
  uint16_t server_port;
  {
    u9_lock_guard hold(lock_);
    server_ip = server_ip_;
    server_port = server_port_;
  }
  const ClientRecord self = ownRecord(user_hash_, own_id_, own_port_);
  Packet hello(1 + 1 + self.byteSize() + 6);
  write_8(hello.body(), 0x01);
  write_8(hello.body(), 16);
  self.toNetwork(hello.body());
  write_32(hello.body(), server_ip);
  write_16(hello.body(), server_port);
  hello.seal();
  if (!sendPacket(fd, hello)) {
    ::close(fd);
    return;
  }
  serveConnection(fd);
}

void ScriptedUploader::serveConnection(int fd) {
  reapEnded();
  auto peer = std::make_unique<Peer>();
  peer->fd = fd;
  Peer& ref = *peer;
  u9_lock_guard hold(lock_);
  ++connections_;
  peers_.push_back(std::move(peer));
  ref.thread = std::thread([this, &ref] { serve(ref); });
}

int ScriptedUploader::liveConnections() const {
  u9_lock_guard hold(lock_);
  int live = 0;
  for (const auto& peer : peers_) live += !peer->ended;
  return live;
}

void ScriptedUploader::closeIndex() {
  u9_lock_guard hold(index_lock_);
  if (index_fd_ < 0) return;
  ::shutdown(index_fd_, SHUT_RDWR);
  index_thread_.join();
  ::close(index_fd_);
  index_fd_ = -1;
}

std::vector<std::pair<uint32_t, uint32_t>> ScriptedUploader::requestedRanges() const {
  u9_lock_guard hold(lock_);
  return ranges_;
}

int ScriptedUploader::connections() const {
  u9_lock_guard hold(lock_);
  return connections_;
}

int ScriptedUploader::hellos() const {
  u9_lock_guard hold(lock_);
  return hellos_;
}

std::vector<uint8_t> ScriptedUploader::opcodesReceived() const {
  u9_lock_guard hold(lock_);
  return opcodes_;
}

}  // namespace support
