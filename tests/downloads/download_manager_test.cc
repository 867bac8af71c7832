// The download manager and its downloads against a scripted network: the events that make,
// pause and end downloads, the sources' path from unasked to transferring, the block choice
// (rarest first, no range asked twice), the checks of hash sets, data and parts, the disk
// check and the restart from the record files. Peer messages are fed as literal bodies;
// what the downloads send is read back from recording connections.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <sys/stat.h>

#include "downloads/download_manager.h"
#include "formats/md4.h"
#include "formats/md4_hash.h"
#include "net/connection.h"
#include "records/file_record.h"
#include "settings/preferences.h"
#include "settings/string_table.h"
#include "support/capture_sink.h"
#include "support/scratch_dir.h"
#include "support/wait.h"
#include "support/wire_bytes.h"

namespace {

namespace fs = std::filesystem;
using support::Bytes;
using support::join;
using support::le16;
using support::le32;

constexpr uint32_t kPart = 9728000;

Bytes md4(const uint8_t* data, size_t n) {
  Bytes out(16);
  MD4Context::digest(data, n, out.data());
  return out;
}

MD4Hash toHash(const Bytes& b) {
  MD4Hash h;
  std::memcpy(h.bytes, b.data(), 16);
  return h;
}

// A file's content with its part digests and file hash.
struct TestFile {
  TestFile(uint32_t size, uint32_t seed) : data(size) {
    std::mt19937 random(seed);
    for (auto& byte : data) byte = uint8_t(random());
    const uint32_t parts = size / kPart + 1;
    if (parts < 2) {
      hash = md4(data.data(), data.size());
      return;
    }
    Bytes all;
    for (uint32_t i = 0; i < parts; ++i) {
      const size_t start = size_t(i) * kPart;
      const size_t end = std::min<size_t>(start + kPart, size);
      Bytes digest = md4(data.data() + start, end - start);
      part_digests.push_back(digest);
      all.insert(all.end(), digest.begin(), digest.end());
    }
    hash = md4(all.data(), all.size());
  }
  Bytes data;
  Bytes hash;
  std::vector<Bytes> part_digests;
};

// A connection that keeps what is sent on it: opcode and body of each message.
class RecordingConnection : public Connection {
 public:
  explicit RecordingConnection(uint32_t ip, uint16_t port = 4662) : Connection(ip, port) {}
  struct Message {
    uint8_t opcode;
    Bytes body;  // after the opcode
  };
  // The messages sent so far, left in place.
  std::vector<Message> peek() {
    std::vector<Message> out = take();
    for (const Message& m : out) kept_.push_back(m);
    return out;
  }
  std::vector<Message> take() {
    std::vector<Message> out = std::move(kept_);
    kept_.clear();
    while (auto packet = popPacket()) {
      const uint8_t* b = packet->body().data();
      const uint32_t n = packet->body().length();
      out.push_back({b[0], Bytes(b + 1, b + n)});
    }
    return out;
  }

 private:
  std::vector<Message> kept_;  // peeked at, not taken yet
};

std::vector<uint8_t> opcodes(const std::vector<RecordingConnection::Message>& messages) {
  std::vector<uint8_t> out;
  for (const auto& m : messages) out.push_back(m.opcode);
  return out;
}

// The network as the downloads see it: every peer is reachable at once through a recording
// connection; posts are kept for the test to run.
class ScriptedNetwork : public DownloadNetwork {
 public:
  int connect_result = kPeerConnected;
  bool shared = false;
  std::vector<SourceServer> server_list{{0x0100007F, 4661}};
  std::vector<std::pair<MD4Hash, SourceServer>> source_requests;
  std::vector<std::shared_ptr<Download>> removed;
  int disk_checks = 0;
  std::vector<std::shared_ptr<Connection>> offered;
  std::map<uint32_t, std::shared_ptr<RecordingConnection>> connections;  // by client ID

  std::shared_ptr<RecordingConnection> connectionTo(uint32_t id) {
    auto& c = connections[id];
    if (!c) c = std::make_shared<RecordingConnection>(id);
    return c;
  }
  // With kPeerCalling each call makes a connection to a peer that stays silent: it counts
  // as open until the call is cancelled.
  std::vector<uint32_t> calls;      // client IDs called, in order
  std::vector<uint32_t> cancelled;  // calls given up, in order
  std::set<uint32_t> silent;        // open connections that said nothing
  size_t others_open = 0;           // connections of the rest of the client
  int connectPeer(const ClientRecord& peer, std::shared_ptr<Connection>* existing) override {
    if (connect_result == kPeerConnected && existing) *existing = connectionTo(peer.clientId());
    if (connect_result == kPeerCalling) {
      calls.push_back(peer.clientId());
      silent.insert(peer.clientId());
    }
    return connect_result;
  }
  bool hasPendingCall(const ClientRecord&) override { return false; }
  size_t openPeerConnections() override { return connections.size() + silent.size() + others_open; }
  void cancelCall(const ClientRecord& peer) override {
    cancelled.push_back(peer.clientId());
    silent.erase(peer.clientId());
  }
  bool peerOf(Connection& connection, ClientRecord& out) override {
    out.setClientId(connection.ip());
    out.setPort(4662);
    return true;
  }
  std::vector<SourceServer> servers() override { return server_list; }
  bool requestSources(const MD4Hash& file, const SourceServer& server) override {
    source_requests.emplace_back(file, server);
    return true;
  }
  void postRemove(std::shared_ptr<Download> d) override { removed.push_back(std::move(d)); }
  void postDiskCheck() override { ++disk_checks; }
  void postOffer(std::shared_ptr<Connection> c) override { offered.push_back(std::move(c)); }
  void giveBack(std::shared_ptr<Connection>) override {}
  bool isShared(const MD4Hash&) override { return shared; }
  void downloadsChanged() override { ++list_changes; }
  int list_changes = 0;
  void downloadFinished(const FileRecord&, const std::string& path) override {
    std::lock_guard<std::mutex> hold(finished_lock);
    finished.push_back(path);
  }
  std::mutex finished_lock;
  std::vector<std::string> finished;  // the paths of downloadFinished, guarded by finished_lock
  void queuePartCheck(std::shared_ptr<PartFile> file, std::function<void(bool)> done) override {
    done(file->checkParts());
  }
};

ClientRecord client(uint32_t id) {
  ClientRecord c;
  c.setClientId(id);
  c.setPort(4662);
  c.setServer(0x0100007F, 4661);
  return c;
}

// A high ID on loopback: 127.0.0.n.
uint32_t peerId(int n) { return 0x0000007Fu | uint32_t(n) << 24; }

class DownloadsTest : public ::testing::Test {
 protected:
  DownloadsTest() {
    fs::create_directories(dir.path() / "temp");
    fs::create_directories(dir.path() / "incoming");
    prefs.setTempDir((dir.path() / "temp").string());
    prefs.setIncomingDir((dir.path() / "incoming").string());
    manager.setFreeSpaceProbe([this] { return free_space; });
  }
  ~DownloadsTest() override { manager.stop(); }

  std::unique_ptr<FileRecord> record(const TestFile& file, const std::string& name) {
    auto r = std::make_unique<FileRecord>();
    r->setHash(toHash(file.hash));
    r->setOrAddSpecialString(SPECIAL_NAME, name.c_str());
    r->setOrAddSpecialInt(SPECIAL_SIZE, uint32_t(file.data.size()));
    r->setOrAddSpecialInt(SPECIAL_AVAILABILITY, 3);
    return r;
  }
  std::shared_ptr<Download> start(const TestFile& file, const std::string& name) {
    manager.startDownload(*record(file, name));
    return manager.find(toHash(file.hash));
  }
  // Passes far enough apart that the start token is free each time.
  void passes(int n) {
    for (int i = 0; i < n; ++i) manager.pass(600);
  }
  // One message from peer `id` in a receive pass of its own.
  static DownloadManager::Taken deliver(DownloadManager& m, ScriptedNetwork& net, uint32_t id, uint8_t opcode,
                                        const Bytes& body) {
    u9_memory_stream stream;
    if (!body.empty()) stream.write(body.data(), uint32_t(body.size()));
    stream.seek(0);
    const auto taken = m.peerMessage(net.connectionTo(id), [id] { return client(id); }, opcode, stream);
    m.receivePassDone(*net.connectionTo(id));
    return taken;
  }
  DownloadManager::Taken feed(uint32_t id, uint8_t opcode, const Bytes& body) {
    return deliver(manager, network, id, opcode, body);
  }
  // The 0x47 ranges of a request body (empty pairs left out).
  static std::vector<std::pair<uint32_t, uint32_t>> ranges(const Bytes& body) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    auto at = [&](size_t i) {
      uint32_t v;
      std::memcpy(&v, body.data() + 16 + 4 * i, 4);
      return v;
    };
    for (size_t i = 0; i < 3; ++i) {
      if (at(i) < at(i + 3)) out.emplace_back(at(i), at(i + 3));
    }
    return out;
  }
  Bytes sendingPart(const TestFile& file, uint32_t start, uint32_t end, bool corrupt = false) {
    Bytes data(file.data.begin() + start, file.data.begin() + end);
    if (corrupt) data[0] ^= 0xFF;
    return join({file.hash, le32(start), le32(end), data});
  }
  // Plays the uploader: each request replaces the ranges asked before (the outstanding ones
  // come again with the new ones); each range is answered whole, first range first, until
  // nothing more is asked. With `skip_repeat`, a listed range equal to the last one served
  // is dropped, as uploaders do with the duplicate of a request they answered. Returns the
  // ranges served.
  std::vector<std::pair<uint32_t, uint32_t>> serveOn(DownloadManager& m, ScriptedNetwork& net, uint32_t id,
                                                     const TestFile& file, int corrupt_part = -1,
                                                     bool skip_repeat = false) {
    std::vector<std::pair<uint32_t, uint32_t>> served;
    std::deque<std::pair<uint32_t, uint32_t>> pending;
    for (;;) {
      for (const auto& message : net.connectionTo(id)->take()) {
        if (message.opcode != 0x47) continue;
        pending.clear();
        for (auto r : ranges(message.body)) {
          if (!(skip_repeat && last_served[id] == r)) pending.push_back(r);
        }
      }
      if (pending.empty()) return served;
      auto [start, end] = pending.front();
      pending.pop_front();
      const bool corrupt = corrupt_part >= 0 && start / kPart == uint32_t(corrupt_part);
      if (corrupt) corrupt_part = -1;  // only once
      EXPECT_EQ(deliver(m, net, id, 0x46, sendingPart(file, start, end, corrupt)), DownloadManager::Taken::handled);
      served.emplace_back(start, end);
      last_served[id] = {start, end};
    }
  }
  std::vector<std::pair<uint32_t, uint32_t>> serve(uint32_t id, const TestFile& file, int corrupt_part = -1) {
    return serveOn(manager, network, id, file, corrupt_part);
  }
  // A second manager over the same directories, as after a restart.
  std::unique_ptr<DownloadManager> restarted(ScriptedNetwork& net) {
    auto m = std::make_unique<DownloadManager>(net, prefs);
    m->setFreeSpaceProbe([] { return 1ull << 40; });
    EXPECT_TRUE(m->loadPartials());
    return m;
  }
  // Answers only the ranges of the latest request whose index (0 to 2) is in `answer`, as
  // a source that leaves a range out; returns them.
  std::vector<std::pair<uint32_t, uint32_t>> serveOnly(uint32_t id, const TestFile& file, std::set<size_t> answer) {
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    for (const auto& m : network.connectionTo(id)->take()) {
      if (m.opcode == 0x47) asked = ranges(m.body);
    }
    std::vector<std::pair<uint32_t, uint32_t>> served;
    for (size_t i = 0; i < asked.size(); ++i) {
      if (!answer.count(i)) continue;
      feed(id, 0x46, sendingPart(file, asked[i].first, asked[i].second));
      served.push_back(asked[i]);
    }
    network.connectionTo(id)->take();
    return served;
  }
  Bytes hashSetOf(const TestFile& file) {
    Bytes set = join({file.hash, le16(uint16_t(file.part_digests.size()))});
    for (const Bytes& digest : file.part_digests) set = join({set, digest});
    return set;
  }
  // Brings a source of `file` to the transferring state: found, connected, part map, queue,
  // accepted.
  void transferring(const TestFile& file, uint32_t id, const Bytes& part_map) {
    manager.foundSources(toHash(file.hash), {client(id)});
    passes(1);
    network.connectionTo(id)->take();
    if (file.data.size() > kPart) feed(id, 0x50, join({file.hash, part_map}));
    feed(id, 0x55, {});
  }

  // A new download of a one-part `file` with peer `id` transferring: the download and the
  // ranges of the peer's first request.
  std::pair<std::shared_ptr<Download>, std::vector<std::pair<uint32_t, uint32_t>>> startedFrom(
      const TestFile& file, const std::string& name, uint32_t id) {
    auto d = start(file, name);
    passes(1);
    transferring(file, id, {});
    return {d, ranges(network.connectionTo(id)->take().back().body)};
  }

  std::map<uint32_t, std::pair<uint32_t, uint32_t>> last_served;  // by peer, of serveOn

  support::CaptureSink sink;
  // The file operations the manager uses instead of the standard ones: a new `Io` owned by
  // the fixture, so that it outlives the manager's last save.
  template <class Io>
  Io& useIo() {
    auto io = std::make_unique<Io>();
    Io& taken = *io;
    io_ = std::move(io);
    manager.context().io = &taken;
    return taken;
  }

  support::ScratchDir dir{"tn-dlmanager"};
  Preferences prefs;
  ScriptedNetwork network;
  std::unique_ptr<PartIo> io_;  // before the manager: destroyed after it
  DownloadManager manager{network, prefs};
  uint64_t free_space = 1ull << 40;
};

// ---------------------------------------------------------------- events

TEST_F(DownloadsTest, StartingDownloadsSaysWhatHappened) {
  TestFile file(5000, 1);
  auto d = start(file, "song.mp3");
  ASSERT_TRUE(d);
  EXPECT_TRUE(sink.has("Downloading: song.mp3"));
  EXPECT_EQ(d->status(), DownloadStatus::queued);
  // The record of a new download is on disk at once, without the Availability tag.
  const auto records = fs::directory_iterator(dir.path() / "temp");
  int met = 0;
  for (const auto& entry : records) met += entry.path().extension() == ".met";
  EXPECT_EQ(met, 1);
  EXPECT_EQ(d->file()->record().findSpecial(SPECIAL_AVAILABILITY), nullptr);

  manager.startDownload(*record(file, "song.mp3"));
  EXPECT_TRUE(sink.has("You are already downloading song.mp3."));
  EXPECT_EQ(manager.count(), 1u);

  TestFile other(6000, 2);
  network.shared = true;
  manager.startDownload(*record(other, "have.txt"));
  EXPECT_TRUE(sink.has("You already have have.txt."));
  EXPECT_EQ(manager.count(), 1u);
}

TEST_F(DownloadsTest, ABatchTakesEachFileInOrderWithItsMessageAndChecksTheListOnce) {
  TestFile a(5000, 11), b(6000, 12), listed(7000, 13), d(8000, 14);
  start(listed, "listed.bin");
  sink.clear();
  const int changes_before = network.list_changes;
  int disk_checks = 0;
  manager.setFreeSpaceProbe([&] {
    ++disk_checks;
    return free_space;
  });
  std::unique_ptr<FileRecord> empty = record(d, "empty.bin");
  empty->setOrAddSpecialInt(SPECIAL_SIZE, 0);
  std::vector<FileRecord> batch;
  batch.push_back(*record(a, "a.bin"));
  batch.push_back(*record(b, "b.bin"));
  batch.push_back(*record(a, "a again.bin"));  // a file twice in one batch
  batch.push_back(*record(listed, "listed.bin"));
  batch.push_back(*empty);
  batch.push_back(*record(d, "d.bin"));
  manager.startDownloads(batch);

  EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                              "Downloading: a.bin",
                              "Downloading: b.bin",
                              "You are already downloading a again.bin.",
                              "You are already downloading listed.bin.",
                              "Couldn't create temp file. Check temp directory in options.: empty.bin",
                              "Downloading: d.bin",
                          }));
  std::vector<std::string> names;
  for (const auto& download : manager.downloads()) names.push_back(download->snapshot().name);
  EXPECT_EQ(names, (std::vector<std::string>{"listed.bin", "a.bin", "b.bin", "d.bin"}));
  EXPECT_EQ(network.list_changes - changes_before, 1);
  EXPECT_EQ(disk_checks, 1);

  // A batch that starts nothing changes nothing.
  network.shared = true;
  TestFile e(9000, 15);
  manager.startDownloads(std::vector<FileRecord>{*record(e, "e.bin")});
  EXPECT_TRUE(sink.has("You already have e.bin."));
  EXPECT_EQ(network.list_changes - changes_before, 1);
  EXPECT_EQ(disk_checks, 1);
}

TEST_F(DownloadsTest, CancelWhileHashingIsRefused) {
  TestFile file(5000, 3);
  start(file, "a.bin");
  manager.stop();
  // A loaded download hashes first; the check here runs when the test lets it.
  struct HoldingNetwork : ScriptedNetwork {
    std::vector<std::function<void()>> checks;
    void queuePartCheck(std::shared_ptr<PartFile> file, std::function<void(bool)> done) override {
      checks.push_back([file, done] { done(file->checkParts()); });
    }
  } holding;
  DownloadManager second(holding, prefs);
  ASSERT_TRUE(second.loadPartials());
  auto d = second.find(toHash(file.hash));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status(), DownloadStatus::hashing);
  second.cancel(d);
  EXPECT_TRUE(sink.has("Can't cancel while hashing."));
  EXPECT_EQ(second.count(), 1u);
  ASSERT_EQ(holding.checks.size(), 1u);
  holding.checks[0]();
  EXPECT_EQ(d->status(), DownloadStatus::queued);
  second.cancel(d);
  EXPECT_EQ(holding.removed.size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir.path() / "temp"));
}

TEST_F(DownloadsTest, PauseResumeAndPriority) {
  TestFile file(5000, 4);
  auto d = start(file, "a.bin");
  passes(1);
  EXPECT_EQ(d->status(), DownloadStatus::active);
  EXPECT_STREQ(theStringTable().get(int(d->status())), "Looking...");
  manager.pause(d);
  EXPECT_EQ(d->status(), DownloadStatus::paused);
  EXPECT_TRUE(d->file()->paused());
  manager.resume(d);
  EXPECT_EQ(d->status(), DownloadStatus::queued);
  EXPECT_EQ(network.disk_checks, 1);
  d->setPriority(2);
  EXPECT_EQ(d->file()->priority(), 2u);
}

TEST_F(DownloadsTest, DiskSpaceGoesToTheHighPriorityDownloadFirst) {
  TestFile small(5000, 5), other(6000, 6);
  auto normal = start(small, "normal.bin");
  auto high = start(other, "high.bin");
  high->setPriority(2);
  passes(2);
  ASSERT_EQ(normal->status(), DownloadStatus::active);
  ASSERT_EQ(high->status(), DownloadStatus::active);
  free_space = 6000 + 100;  // room for the high one only
  manager.diskCheck();
  EXPECT_EQ(high->status(), DownloadStatus::active);
  EXPECT_EQ(normal->status(), DownloadStatus::diskFull);
  EXPECT_STREQ(theStringTable().get(normal->snapshot().status_id), "Insufficient Disk Space.");
  // A paused download ignores the check; the user's pause then resume brings it back.
  manager.pause(normal);
  manager.resume(normal);
  EXPECT_EQ(normal->status(), DownloadStatus::queued);
}

// A full temporary disk: whether the minute's check or a failed write stopped the download,
// the check after space was freed starts it again, and a record save that failed meanwhile
// left the last good record in place.
TEST_F(DownloadsTest, ADownloadStoppedForDiskSpaceResumesOnceThereIsRoom) {
  struct FullDisk : PartIo {
    std::atomic<bool> full{false};
    bool writeAt(int fd, const void* bytes, size_t n, uint64_t offset) override {
      return !full && PartIo::writeAt(fd, bytes, n, offset);
    }
    bool save(const std::string& path, const std::function<bool(u9_stream&)>& write) override {
      return !full && PartIo::save(path, write);
    }
  };
  FullDisk& io = useIo<FullDisk>();
  struct Row {
    const char* name;
    bool by_write;  // stopped by a failed write, not by the check
  };
  const Row rows[] = {{"stopped by the disk check", false}, {"stopped by a failed write", true}};
  uint32_t seed = 50;
  int peer = 2;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestFile file(500000, seed++);
    const uint32_t id = peerId(peer++);
    auto [d, asked] = startedFrom(file, "room" + std::to_string(seed) + ".bin", id);
    ASSERT_GE(asked.size(), 2u);
    feed(id, 0x46, sendingPart(file, asked[0].first, asked[0].second));
    ASSERT_TRUE(d->saveRecord());
    const fs::path record_path = d->file()->recordPath();
    const Bytes last_good = support::readFile(record_path);
    const uint64_t missing = d->file()->gaps().missingBytes();

    if (row.by_write) {
      io.full = true;
      feed(id, 0x46, sendingPart(file, asked[1].first, asked[1].second));
      EXPECT_FALSE(d->saveRecord());
    } else {
      free_space = 1000;
      manager.diskCheck();
    }
    ASSERT_EQ(d->status(), DownloadStatus::diskFull);
    EXPECT_EQ(support::readFile(record_path), last_good);
    EXPECT_EQ(d->file()->gaps().missingBytes(), missing);

    // Space freed: the next minute's check resumes it, and it downloads again.
    io.full = false;
    free_space = 1ull << 40;
    manager.pass(DownloadManager::kDiskCheckMs);
    passes(1);
    EXPECT_EQ(d->status(), DownloadStatus::active);
    network.connectionTo(id)->take();
    transferring(file, id, {});
    EXPECT_NE(network.connectionTo(id)->peek().size(), 0u);
    serve(id, file);
    passes(1);
    EXPECT_EQ(d->status(), DownloadStatus::done);
  }
}

TEST(StartToken, Rule) {
  struct Row {
    const char* name;
    float limit, peak, line, current;
    int transferring, age;
    bool token;
  } rows[] = {
      {"headroom above a tenth", 0, 20, 50, 44, 3, 1000, true},
      {"headroom below a tenth", 0, 20, 50, 46, 3, 1000, false},
      {"one source transferring, any rate", 0, 20, 50, 60, 1, 1000, true},
      {"within 500 ms of the last use", 0, 20, 50, 0, 1, 499, false},
      {"at 500 ms", 0, 20, 50, 0, 1, 500, true},
      {"a download limit is the ceiling", 100, 20, 50, 80, 3, 1000, true},
      {"a download limit reached", 100, 20, 50, 95, 3, 1000, false},
      {"nothing known: step 0.5", 0, 0, 0, 0, 2, 1000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(startTokenFor(row.limit, row.peak, row.line, row.current, row.transferring, row.age), row.token);
  }
}

// ---------------------------------------------------------------- sources and blocks

TEST_F(DownloadsTest, OnePartFileFromOneSourceLandsWholeInIncoming) {
  TestFile file(500000, 7);
  auto d = start(file, "one part.bin");
  passes(1);
  const uint32_t id = peerId(2);
  manager.foundSources(toHash(file.hash), {client(id)});
  passes(1);
  // Connected at once: the name is asked and, for a one-part file, the upload straight away.
  EXPECT_EQ(opcodes(network.connectionTo(id)->take()), (std::vector<uint8_t>{0x58, 0x54}));
  EXPECT_EQ(d->sources()[0].state, SourceState::onQueue);
  feed(id, 0x59, join({file.hash, support::str16("peer name.bin")}));
  feed(id, 0x55, {});
  EXPECT_EQ(d->sources()[0].state, SourceState::transferring);
  auto served = serve(id, file);
  // Blocks of at most pSize, in order, never overlapping.
  ASSERT_FALSE(served.empty());
  for (auto [s, e] : served) EXPECT_LE(e - s, prefs.blockSize.load());
  passes(1);
  EXPECT_EQ(d->status(), DownloadStatus::done);
  const fs::path landed = dir.path() / "incoming" / "one part.bin";
  ASSERT_TRUE(fs::exists(landed));
  EXPECT_EQ(support::readFile(landed), file.data);
  EXPECT_TRUE(fs::is_empty(dir.path() / "temp"));
}

TEST_F(DownloadsTest, TwoSourcesTakeDistinctRangesRarestFirst) {
  TestFile file(2 * kPart + 700000, 8);  // three parts
  auto d = start(file, "three.bin");
  passes(1);
  const uint32_t a = peerId(2), b = peerId(3);
  // A has every part; B only the second: the first and the third are rarer than the second.
  transferring(file, a, join({le16(0)}));
  transferring(file, b, join({le16(3), support::bytes({0x02})}));
  auto ra = ranges(network.connectionTo(a)->take().back().body);
  auto rb = ranges(network.connectionTo(b)->take().back().body);
  ASSERT_EQ(ra.size(), 3u);
  ASSERT_EQ(rb.size(), 3u);
  // A starts in a rare part (the first), B in the only part it has (the second).
  EXPECT_EQ(ra[0].first, 0u);
  for (auto r : rb) EXPECT_EQ(r.first / kPart, 1u);
  // No byte asked twice.
  std::vector<std::pair<uint32_t, uint32_t>> all(ra);
  all.insert(all.end(), rb.begin(), rb.end());
  std::sort(all.begin(), all.end());
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].second, all[i].first);
}

TEST_F(DownloadsTest, ThreePartFileWithHashSetAndACorruptedPart) {
  TestFile file(2 * kPart + 700000, 9);
  auto d = start(file, "corrupt.bin");
  passes(1);
  const uint32_t id = peerId(2);
  manager.foundSources(toHash(file.hash), {client(id)});
  passes(1);
  // Name, hash set and part map are asked on connecting.
  EXPECT_EQ(opcodes(network.connectionTo(id)->take()), (std::vector<uint8_t>{0x58, 0x51, 0x4F}));
  Bytes set = join({file.hash, le16(3), file.part_digests[0], file.part_digests[1], file.part_digests[2]});
  feed(id, 0x52, set);
  EXPECT_FALSE(d->file()->needsPartHashes());
  feed(id, 0x50, join({file.hash, le16(0)}));
  EXPECT_EQ(opcodes(network.connectionTo(id)->take()), (std::vector<uint8_t>{0x54}));
  feed(id, 0x55, {});
  // The second part arrives corrupted once: its check (on the worker's pass) fails, the
  // source that waits with nothing to ask is asked for it again at once, and the file ends
  // whole.
  auto served = serve(id, file, 1);
  passes(1);
  EXPECT_EQ(d->sources()[0].state, SourceState::transferring);
  auto again = serve(id, file);
  served.insert(served.end(), again.begin(), again.end());
  passes(1);
  EXPECT_TRUE(sink.has("Corruption found in corrupt.bin at 1")) << ::testing::PrintToString(sink.lines());
  uint64_t part1 = 0;
  for (auto [s, e] : served) part1 += s / kPart == 1 ? e - s : 0;
  EXPECT_EQ(part1, 2ull * kPart);
  EXPECT_EQ(d->status(), DownloadStatus::done);
  EXPECT_EQ(support::readFile(dir.path() / "incoming" / "corrupt.bin"), file.data);
}

// A part that fails its check after every byte arrived is asked again at once of the source
// that keeps its slot, in ranges the uploader does not take for repeats of those it served.
TEST_F(DownloadsTest, AFailedPartIsAskedAgainOfAnUploaderThatSkipsRepeats) {
  struct Row {
    const char* name;
    int corrupt_part;
  };
  const Row rows[] = {{"the last part", 2}, {"a middle part", 1}};
  uint32_t seed = 70;
  int peer = 2;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestFile file(2 * kPart + 500000, seed++);
    const std::string name = "again" + std::to_string(seed) + ".bin";
    auto d = start(file, name);
    passes(1);
    const uint32_t id = peerId(peer++);
    manager.foundSources(toHash(file.hash), {client(id)});
    passes(1);
    network.connectionTo(id)->take();
    feed(id, 0x52, hashSetOf(file));
    feed(id, 0x50, join({file.hash, le16(0)}));
    feed(id, 0x55, {});
    serveOn(manager, network, id, file, row.corrupt_part, true);
    passes(1);
    ASSERT_EQ(d->sources().size(), 1u);
    EXPECT_EQ(d->sources()[0].state, SourceState::transferring);
    auto again = serveOn(manager, network, id, file, -1, true);
    uint64_t part_again = 0;
    for (auto [s, e] : again) part_again += s / kPart == uint32_t(row.corrupt_part) ? e - s : 0;
    EXPECT_EQ(part_again, row.corrupt_part == 2 ? 500000u : kPart);
    passes(1);
    EXPECT_EQ(d->status(), DownloadStatus::done);
    EXPECT_EQ(support::readFile(dir.path() / "incoming" / name), file.data);
  }
}

TEST_F(DownloadsTest, HashSetsThatAreNotTheFilesAreRefused) {
  TestFile file(2 * kPart + 700000, 10);
  struct Row {
    const char* name;
    std::function<Bytes(const TestFile&)> body;
  } rows[] = {
      {"too few digests", [](const TestFile& f) { return join({f.hash, le16(2), f.part_digests[0], f.part_digests[1]}); }},
      {"digests of another file",
       [](const TestFile& f) { return join({f.hash, le16(3), f.part_digests[1], f.part_digests[0], f.part_digests[2]}); }},
  };
  auto d = start(file, "set.bin");
  passes(1);
  uint32_t n = 2;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t id = peerId(int(n++));
    manager.foundSources(toHash(file.hash), {client(id)});
    passes(1);
    network.connectionTo(id)->take();
    feed(id, 0x52, row.body(file));
    EXPECT_TRUE(d->file()->needsPartHashes());
    bool bad = false;
    for (const auto& s : d->sources()) bad = bad || (s.client_id == id && s.state == SourceState::bad);
    EXPECT_TRUE(bad);
  }
}

// One source's wrong hash set does not cost the download: the source is refused, and when
// the whole file then fails its check the file stays, another source is asked for the hash
// set on its next connection, and only the part that fails its check comes again.
TEST_F(DownloadsTest, AWrongHashSetLeavesTheDownloadToTheNextSource) {
  struct Row {
    const char* name;
    std::function<Bytes(const TestFile& file, const TestFile& other)> wrong_set;
  };
  const Row rows[] = {
      {"another file's hash",
       [this](const TestFile&, const TestFile& other) { return hashSetOf(other); }},
      {"digests of another file",
       [](const TestFile& f, const TestFile& other) {
         return join({f.hash, le16(3), other.part_digests[0], other.part_digests[1], other.part_digests[2]});
       }},
  };
  uint32_t seed = 60;
  int peer = 2;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestFile file(2 * kPart + 700000, seed++), other(2 * kPart + 5000, seed++);
    const std::string name = "set" + std::to_string(seed) + ".bin";
    auto d = start(file, name);
    passes(1);
    const uint32_t a = peerId(peer++), b = peerId(peer++);
    manager.foundSources(toHash(file.hash), {client(a), client(b)});
    passes(2);
    for (uint32_t id : {a, b}) {
      const auto asked = opcodes(network.connectionTo(id)->take());
      EXPECT_NE(std::find(asked.begin(), asked.end(), 0x51), asked.end());
    }
    feed(a, 0x52, row.wrong_set(file, other));
    bool a_refused = false;
    for (const auto& s : d->sources()) a_refused = a_refused || (s.client_id == a && s.state == SourceState::bad);
    EXPECT_TRUE(a_refused);
    EXPECT_TRUE(d->file()->needsPartHashes());

    // B leaves the hash set unanswered and sends the second part wrong.
    feed(b, 0x50, join({file.hash, le16(0)}));
    feed(b, 0x55, {});
    serve(b, file, 1);
    passes(1);
    ASSERT_NE(d->status(), DownloadStatus::corrupted);
    EXPECT_TRUE(fs::exists(d->file()->path()));

    // B is tried again and asked for the hash set on its new connection.
    passes(3);
    const auto again = opcodes(network.connectionTo(b)->take());
    ASSERT_NE(std::find(again.begin(), again.end(), 0x51), again.end()) << ::testing::PrintToString(again);
    feed(b, 0x52, hashSetOf(file));
    passes(1);
    EXPECT_TRUE(sink.has("Corruption found in " + name + " at 1")) << ::testing::PrintToString(sink.lines());
    EXPECT_EQ(d->file()->gaps().ranges(), (std::vector<GapRange>{{kPart, 2 * kPart}}));
    feed(b, 0x50, join({file.hash, le16(0)}));
    feed(b, 0x55, {});
    auto served = serve(b, file);
    for (auto [s, e] : served) EXPECT_EQ(s / kPart, 1u);
    passes(1);
    EXPECT_EQ(d->status(), DownloadStatus::done);
    EXPECT_EQ(support::readFile(dir.path() / "incoming" / name), file.data);
  }
}

TEST_F(DownloadsTest, DataOutsideTheRequestedRangesEndsTheSource) {
  TestFile file(500000, 11);
  auto d = start(file, "ranges.bin");
  passes(1);
  const uint32_t id = peerId(2);
  transferring(file, id, {});
  auto asked = ranges(network.connectionTo(id)->take().back().body);
  ASSERT_FALSE(asked.empty());
  struct Row {
    const char* name;
    uint32_t start, end;
  } rows[] = {
      {"past the asked ranges", asked.back().second, asked.back().second + 100},
      {"past the end of the file", 499000, 500100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t end = std::min<uint32_t>(row.end, 500000);
    Bytes body = join({file.hash, le32(row.start), le32(row.end), Bytes(row.end - row.start, 0xAA)});
    (void)end;
    feed(id, 0x46, body);
  }
  EXPECT_EQ(d->sources()[0].state, SourceState::bad);
  EXPECT_EQ(d->snapshot().transferred_bytes, 0u);
  EXPECT_EQ(d->file()->gaps().missingBytes(), 500000u);
}

// A range asked of a peer is taken from its start on, in messages of any size; a message
// that skips missing bytes of its range ends the source, so single-byte pieces cannot cut
// the gap list up.
TEST_F(DownloadsTest, DataMustContinueItsRangeFromTheFirstMissingByte) {
  struct Row {
    const char* name;
    std::vector<uint32_t> offsets;  // one-byte messages, from the first asked range's start
    uint32_t taken;                 // bytes received
    bool ended;
  };
  std::vector<uint32_t> in_order(3000);
  for (uint32_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
  const std::vector<Row> rows = {
      {"three thousand single bytes in order", in_order, 3000, false},
      {"the same byte again", {0, 1, 1, 0, 2}, 3, false},
      {"every other byte", {0, 2, 4, 6}, 1, true},
      {"the last byte of the range first", {UINT32_MAX}, 0, true},
  };
  uint32_t seed = 40;
  int peer = 2;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestFile file(500000, seed++);
    const uint32_t id = peerId(peer++);
    auto [d, asked] = startedFrom(file, "bytes" + std::to_string(seed) + ".bin", id);
    ASSERT_FALSE(asked.empty());
    const uint32_t first = asked[0].first;
    for (uint32_t offset : row.offsets) {
      const uint32_t at = offset == UINT32_MAX ? asked[0].second - 1 : first + offset;
      feed(id, 0x46, sendingPart(file, at, at + 1));
    }
    EXPECT_EQ(d->snapshot().transferred_bytes, row.taken);
    EXPECT_EQ(d->file()->gaps().missingBytes(), 500000u - row.taken);
    EXPECT_EQ(d->file()->gaps().count(), 1u);
    SourceState state = SourceState::unasked;
    for (const auto& s : d->sources()) state = s.client_id == id ? s.state : state;
    EXPECT_EQ(state == SourceState::bad, row.ended);
    manager.cancel(d);
  }
}

// The progress bar's view of a download: per part missing, partly here or held, and how
// many known sources have it; a source's row tells its connection, its oldest request and
// the peer's name for the file.
TEST_F(DownloadsTest, ThePartViewShowsWhatIsHeldAndWhoHasIt) {
  TestFile file(2 * kPart + 700000, 21);  // three parts
  auto d = start(file, "parts.bin");
  passes(1);
  PartView before = d->partView();
  EXPECT_EQ(before.parts, (std::vector<PartHeld>{PartHeld::missing, PartHeld::missing, PartHeld::missing}));
  EXPECT_TRUE(before.sources.empty()) << "no source's part map is known yet";

  const uint32_t id = peerId(2);
  transferring(file, id, join({le16(3), support::bytes({0x05})}));  // the first and the third part
  feed(id, 0x59, join({file.hash, support::str16("their name.bin")}));
  std::vector<SourceSnapshot> sources = d->sources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].state, SourceState::transferring);
  EXPECT_TRUE(sources[0].connected);
  EXPECT_EQ(sources[0].file_name, "their name.bin");
  EXPECT_EQ(d->partView().sources, (std::vector<uint32_t>{1, 0, 1}));

  // The first range of the first request arrives: its part is partly here, and the oldest
  // range still asked is the second.
  std::vector<std::pair<uint32_t, uint32_t>> asked;
  for (const auto& m : network.connectionTo(id)->take()) {
    if (m.opcode == 0x47) asked = ranges(m.body);
  }
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(d->sources()[0].first_request_end, asked[0].second);
  feed(id, 0x46, sendingPart(file, asked[0].first, asked[0].second));
  std::vector<PartHeld> partly(3, PartHeld::missing);
  partly[asked[0].first / kPart] = PartHeld::partly;
  EXPECT_EQ(d->partView().parts, partly);
  EXPECT_EQ(d->sources()[0].first_request_end, asked[1].second);

  // Everything the source has arrives: its two parts are held, the middle one is missing.
  serve(id, file);
  EXPECT_EQ(d->partView().parts, (std::vector<PartHeld>{PartHeld::held, PartHeld::missing, PartHeld::held}));
}

// A file of exactly one part size has a second, empty part on the network; the bar draws
// only the part with bytes.
TEST_F(DownloadsTest, ThePartViewLeavesOutTheEmptyLastPart) {
  TestFile file(kPart, 22);
  auto d = start(file, "exact.bin");
  EXPECT_EQ(d->partView().parts, (std::vector<PartHeld>{PartHeld::missing}));
}

TEST_F(DownloadsTest, NoSuchFileAndSlotReleased) {
  TestFile file(500000, 12);
  auto d = start(file, "queue.bin");
  passes(1);
  const uint32_t a = peerId(2), b = peerId(3);
  transferring(file, a, {});
  EXPECT_EQ(d->snapshot().transferring, 1u);
  feed(a, 0x57, {});
  EXPECT_EQ(d->sources()[0].state, SourceState::onQueue);
  EXPECT_EQ(d->snapshot().transferring, 0u);
  manager.foundSources(toHash(file.hash), {client(b)});
  passes(1);
  feed(b, 0x48, file.hash);
  EXPECT_EQ(d->sources()[1].state, SourceState::bad);
  passes(1);  // bad sources leave at the next tick
  EXPECT_EQ(d->sources().size(), 1u);
}

TEST_F(DownloadsTest, ConnectionLeftByOneDownloadGoesToAnotherQueuedWithTheSamePeer) {
  TestFile one(500000, 21), two(400000, 22);
  auto first = start(one, "first.bin");
  auto second = start(two, "second.bin");
  first->setPriority(2);
  passes(1);
  const uint32_t id = peerId(2);
  manager.foundSources(toHash(one.hash), {client(id)});
  manager.foundSources(toHash(two.hash), {client(id)});
  passes(2);
  network.connectionTo(id)->take();
  ASSERT_EQ(first->sources()[0].state, SourceState::onQueue);
  ASSERT_EQ(second->sources()[0].state, SourceState::onQueue);
  // The peer's one grant goes to the high-priority download; the other stays queued.
  feed(id, 0x55, {});
  ASSERT_EQ(first->sources()[0].state, SourceState::transferring);
  serve(id, one);
  passes(1);
  EXPECT_EQ(first->status(), DownloadStatus::done);
  // The end of the download goes out once the worker checked the file.
  EXPECT_EQ(opcodes(network.connectionTo(id)->take()), std::vector<uint8_t>{0x49});
  EXPECT_EQ(second->sources()[0].state, SourceState::onQueue);

  // The connection that the finished download left comes back as an offer: the queued
  // source asks again on it (the peer forgets its grant once the connection closes).
  EXPECT_TRUE(manager.offerConnection(network.connectionTo(id), client(id)));
  EXPECT_EQ(opcodes(network.connectionTo(id)->take()), std::vector<uint8_t>{0x54});
  feed(id, 0x55, {});
  EXPECT_EQ(second->sources()[0].state, SourceState::transferring);
  serve(id, two);
  passes(1);
  EXPECT_EQ(second->status(), DownloadStatus::done);
  EXPECT_EQ(support::readFile(dir.path() / "incoming" / "second.bin"), two.data);
}

TEST_F(DownloadsTest, StaleOfferOfAConnectionInUseKeepsItOpen) {
  TestFile file(500000, 23);
  auto d = start(file, "taken.bin");
  passes(1);
  const uint32_t id = peerId(2);
  transferring(file, id, {});
  ASSERT_EQ(d->sources()[0].state, SourceState::transferring);
  // Posted when another download let the connection go, handled after this one took the
  // peer's grant on it: taken (false would close it).
  EXPECT_TRUE(manager.offerConnection(network.connectionTo(id), client(id)));
  EXPECT_EQ(d->sources()[0].state, SourceState::transferring);
}

TEST_F(DownloadsTest, SilentSourceReturnsToUnaskedAndFreesItsRanges) {
  TestFile file(500000, 13);
  auto d = start(file, "silent.bin");
  passes(1);
  const uint32_t id = peerId(2);
  transferring(file, id, {});
  network.connectionTo(id)->take();
  network.connect_result = DownloadNetwork::kPeerLimit;  // it is not tried again at once
  manager.pass(Source::kDataWaitMs + 1);
  EXPECT_EQ(d->sources()[0].state, SourceState::unasked);
  for (const GapCount& e : d->gapCounter().entries()) EXPECT_LT(e.count, kGapRequested);
}

TEST_F(DownloadsTest, ServersAreAskedForSourcesAtMostEveryTwentyMinutes) {
  TestFile file(5000, 14);
  start(file, "ask.bin");
  // One source that is never tried (every connection is taken): the download has a source.
  network.others_open = 1000;
  manager.foundSources(toHash(file.hash), {client(peerId(2))});
  passes(3);
  ASSERT_EQ(network.source_requests.size(), 1u);
  EXPECT_EQ(network.source_requests[0].second, (SourceServer{0x0100007F, 4661}));
  manager.pass(Download::kServerAskMs - 3 * 600);  // 600 ms short of twenty minutes since the ask
  EXPECT_EQ(network.source_requests.size(), 1u);
  passes(3);
  EXPECT_EQ(network.source_requests.size(), 2u);
}

// The minutes (from the download's start) at which each server was asked, by the server's
// port, with `step_ms` passes for `total_ms`.
std::map<uint16_t, std::vector<double>> askMinutes(DownloadManager& manager, ScriptedNetwork& network,
                                                       uint32_t step_ms, uint32_t total_ms,
                                                       const std::function<void(uint32_t)>& at = {}) {
  std::map<uint16_t, std::vector<double>> out;
  size_t seen = network.source_requests.size();
  for (uint32_t now = 0; now <= total_ms; now += step_ms) {
    if (at) at(now);
    manager.pass(step_ms);
    for (; seen < network.source_requests.size(); ++seen) {
      out[network.source_requests[seen].second.port].push_back(double(now + step_ms) / 60000.0);
    }
  }
  return out;
}

TEST_F(DownloadsTest, DownloadWithoutSourcesAsksEveryServerAfterOneTwoFourEightAndSixteenMinutes) {
  const SourceServer own{0x0100007F, 4661}, other{0x0100007F, 4671};
  network.server_list = {own, other};
  TestFile file(5000, 31);
  start(file, "none.bin");
  const auto asks = askMinutes(manager, network, 1000, 75 * 60000);
  // Asked at once, then after 1, 2, 4, 8 and 16 minutes, then every twenty: both the server
  // in use and the other one (by datagram, in the client).
  for (const SourceServer& server : {own, other}) {
    const auto& minutes = asks.at(server.port);
    ASSERT_EQ(minutes.size(), 8u) << server.port;
    const std::vector<double> gaps = {1, 2, 4, 8, 16, 20, 20};
    for (size_t i = 0; i < gaps.size(); ++i) {
      EXPECT_NEAR(minutes[i + 1] - minutes[i], gaps[i], 0.05) << "after ask " << i + 1 << " of " << server.port;
    }
  }
}

TEST_F(DownloadsTest, SourcesEndTheShortScheduleAndLosingThemStartsItAgain) {
  TestFile file(5000, 32);
  start(file, "some.bin");
  network.others_open = 1000;  // sources are never tried: they stay
  const auto asks = askMinutes(manager, network, 1000, 50 * 60000, [&](uint32_t now) {
    if (now == 2 * 60000) manager.foundSources(toHash(file.hash), {client(peerId(2))});
  });
  // At once, after a minute, then (with a source from minute 2) twenty minutes apart.
  const auto& minutes = asks.at(network.server_list[0].port);
  ASSERT_GE(minutes.size(), 3u);
  EXPECT_NEAR(minutes[1] - minutes[0], 1, 0.05);
  EXPECT_NEAR(minutes[2] - minutes[1], 20, 0.05);
}

TEST_F(DownloadsTest, LoginMakesADownloadWithoutSourcesAskThatServerAtOnce) {
  TestFile without(5000, 33), with(5000, 34);
  start(without, "without.bin");
  start(with, "with.bin");
  network.others_open = 1000;
  manager.foundSources(toHash(with.hash), {client(peerId(2))});
  passes(5);
  ASSERT_EQ(network.source_requests.size(), 2u);
  manager.pass(30000);  // half a minute: neither is due
  const size_t before = network.source_requests.size();
  manager.serverLoggedIn(network.server_list[0]);
  passes(2);
  ASSERT_EQ(network.source_requests.size(), before + 1);
  EXPECT_EQ(network.source_requests.back().first, toHash(without.hash));
}

TEST_F(DownloadsTest, ServerKnownOnlyAfterTheDownloadBecameActiveIsAsked) {
  network.server_list.clear();
  TestFile file(5000, 16);
  auto d = start(file, "later.bin");
  passes(3);
  ASSERT_EQ(d->status(), DownloadStatus::active);
  EXPECT_TRUE(network.source_requests.empty());
  network.server_list = {{0x0200007F, 4661}};
  passes(9);  // the list is looked at again every five seconds
  ASSERT_EQ(network.source_requests.size(), 1u);
  EXPECT_EQ(network.source_requests[0].second, (SourceServer{0x0200007F, 4661}));
  passes(3);
  EXPECT_EQ(network.source_requests.size(), 1u);
}

// ---------------------------------------------------------------- restart

TEST_F(DownloadsTest, RestartResumesFromTheRecord) {
  TestFile file(2 * kPart + 700000, 15);
  {
    auto d = start(file, "resume.bin");
    passes(1);
    const uint32_t id = peerId(2);
    manager.foundSources(toHash(file.hash), {client(id)});
    passes(1);
    network.connectionTo(id)->take();
    feed(id, 0x52, join({file.hash, le16(3), file.part_digests[0], file.part_digests[1], file.part_digests[2]}));
    feed(id, 0x50, join({file.hash, le16(3), support::bytes({0x01})}));  // only the first part
    feed(id, 0x55, {});
    serve(id, file);
    passes(1);
    EXPECT_TRUE(d->file()->partVerified(0));
    manager.stop();
  }
  // A second manager, as after a restart (the first one's record stays as it was saved
  // when the first part was checked).
  ScriptedNetwork network2;
  auto restart = restarted(network2);
  auto d = restart->find(toHash(file.hash));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status(), DownloadStatus::queued);
  EXPECT_EQ(d->file()->gaps().missingBytes(), uint64_t(file.data.size() - kPart));
  EXPECT_FALSE(d->file()->needsPartHashes());
}

// A link planted in place of a data file before a restart: the download is not loaded as
// running, and nothing a peer sends reaches the link's target.
TEST_F(DownloadsTest, ALinkPlantedBeforeARestartIsNotWrittenThrough) {
  TestFile file(500000, 16);
  const fs::path target = dir.path() / "precious";
  support::writeFile(target, support::text("not to be touched"));
  std::string data;
  {
    auto d = start(file, "linked.bin");
    passes(1);
    data = d->file()->path();
    const uint32_t id = peerId(2);
    transferring(file, id, {});
    serveOnly(id, file, {0});
    ASSERT_TRUE(d->saveRecord());
    manager.stop();
  }
  fs::remove(data);
  fs::create_symlink(target, data);
  ScriptedNetwork network2;
  auto restart = restarted(network2);
  auto d = restart->find(toHash(file.hash));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status(), DownloadStatus::errorLoading);
  restart->foundSources(toHash(file.hash), {client(peerId(3))});
  for (int i = 0; i < 3; ++i) restart->pass(600);
  deliver(*restart, network2, peerId(3), 0x55, {});
  deliver(*restart, network2, peerId(3), 0x46, sendingPart(file, 0, 10240));
  EXPECT_EQ(support::readFile(target), support::text("not to be touched"));
  EXPECT_TRUE(fs::is_symlink(data));
}

// ---------------------------------------------------------------- holes, restarts, threads

// A source that leaves the middle block of its first request out: the download holds a
// hole inside its first part, after received bytes on both sides.
class HolesTest : public DownloadsTest {
 protected:
  TestFile file{kPart + 500000, 31};
  const uint32_t id = peerId(2);

  std::shared_ptr<Download> downloadWithAHole(DownloadManager& m) {
    m.startDownload(*record(file, "holes.bin"));
    auto d = m.find(toHash(file.hash));
    m.pass(600);
    m.foundSources(toHash(file.hash), {client(id)});
    m.pass(600);
    network.connectionTo(id)->take();
    feed(id, 0x52, hashSetOf(file));
    feed(id, 0x50, join({file.hash, le16(0)}));
    feed(id, 0x55, {});
    const auto served = serveOnly(id, file, {0, 2});
    EXPECT_EQ(served.size(), 2u);
    EXPECT_LT(served[0].second, served[1].first) << "a hole between them";
    return d;
  }
  // The source serves whatever it is asked until the download is done.
  void finishFrom(DownloadManager& m, const std::shared_ptr<Download>& d) {
    for (int round = 0; round < 5 && d->status() != DownloadStatus::done; ++round) {
      serve(id, file);
      m.pass(600);
    }
    ASSERT_EQ(d->status(), DownloadStatus::done);
    EXPECT_EQ(support::readFile(dir.path() / "incoming" / "holes.bin"), file.data);
  }
};

TEST_F(HolesTest, RestartWithAHoleInsideAPartFinishes) {
  {
    auto d = downloadWithAHole(manager);
    manager.shutdown();
    EXPECT_EQ(d->file()->gaps().count(), 2u);
  }
  ScriptedNetwork network2;
  auto restart = restarted(network2);
  DownloadManager& second = *restart;
  auto d = second.find(toHash(file.hash));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->status(), DownloadStatus::queued);
  EXPECT_EQ(d->file()->gaps().count(), 2u);
  second.pass(600);
  second.foundSources(toHash(file.hash), {client(id)});
  second.pass(600);
  network2.connectionTo(id)->take();
  // The part map is known again from the peer; its grant starts the transfer.
  deliver(second, network2, id, 0x50, join({file.hash, le16(0)}));
  deliver(second, network2, id, 0x55, {});
  ASSERT_EQ(d->sources()[0].state, SourceState::transferring);
  // The first request asks for the hole, not for "nothing left".
  auto asked = network2.connectionTo(id)->peek();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().opcode, 0x47);
  EXPECT_EQ(ranges(asked.back().body).front().first, prefs.blockSize.load());
  for (int round = 0; round < 5 && d->status() != DownloadStatus::done; ++round) {
    serveOn(second, network2, id, file);
    second.pass(600);
  }
  ASSERT_EQ(d->status(), DownloadStatus::done);
  EXPECT_EQ(support::readFile(dir.path() / "incoming" / "holes.bin"), file.data);
  second.shutdown();
}

TEST_F(HolesTest, PauseAndResumeWithAHoleInsideAPartFinishes) {
  auto d = downloadWithAHole(manager);
  manager.pause(d);
  EXPECT_EQ(d->status(), DownloadStatus::paused);
  manager.resume(d);
  passes(2);  // active again, then the source is tried
  ASSERT_EQ(d->sources().size(), 1u);
  EXPECT_EQ(opcodes(network.connectionTo(id)->take()).back(), 0x54);
  feed(id, 0x55, {});
  ASSERT_EQ(d->sources()[0].state, SourceState::transferring);
  finishFrom(manager, d);
}

// The part checks, the flushes and the record saves run on the worker; the thread that
// delivers peer messages only writes.
class ThreadRecordingIo : public PartIo {
 public:
  bool writeAt(int fd, const void* bytes, size_t n, uint64_t offset) override {
    note("write");
    return PartIo::writeAt(fd, bytes, n, offset);
  }
  bool readAt(int fd, void* out, size_t n, uint64_t offset, bool for_hash) override {
    note(for_hash ? "hash" : "read");
    return PartIo::readAt(fd, out, n, offset, for_hash);
  }
  bool sync(int fd) override {
    note("sync");
    return PartIo::sync(fd);
  }
  bool save(const std::string& path, const std::function<bool(u9_stream&)>& write) override {
    note("save");
    return PartIo::save(path, write);
  }
  std::set<std::thread::id> threadsOf(const std::string& op) {
    std::lock_guard hold(lock_);
    return calls_[op];
  }
  void forget() {
    std::lock_guard hold(lock_);
    calls_.clear();
  }

 private:
  void note(const char* op) {
    std::lock_guard hold(lock_);
    calls_[op].insert(std::this_thread::get_id());
  }
  std::mutex lock_;
  std::map<std::string, std::set<std::thread::id>> calls_;
};

TEST_F(DownloadsTest, ThePeerThreadNeitherHashesNorFlushes) {
  ThreadRecordingIo& io = useIo<ThreadRecordingIo>();
  TestFile file(2 * kPart + 300000, 33);
  auto d = start(file, "threads.bin");
  passes(1);
  const uint32_t id = peerId(2);
  manager.foundSources(toHash(file.hash), {client(id)});
  passes(1);
  network.connectionTo(id)->take();
  io.forget();
  // From here this thread plays the socket pool; the manager's worker runs its passes.
  ASSERT_TRUE(manager.start());
  feed(id, 0x52, hashSetOf(file));
  feed(id, 0x50, join({file.hash, le16(0)}));
  feed(id, 0x55, {});
  ASSERT_TRUE(support::eventually([&] {
    serve(id, file);
    return d->status() == DownloadStatus::done;
  }));
  manager.stop();
  EXPECT_EQ(support::readFile(dir.path() / "incoming" / "threads.bin"), file.data);
  const auto self = std::this_thread::get_id();
  EXPECT_TRUE(io.threadsOf("write").count(self));
  EXPECT_FALSE(io.threadsOf("hash").empty()) << "the parts were hashed on arrival";
  for (const char* op : {"hash", "sync", "save"}) {
    SCOPED_TRACE(op);
    EXPECT_FALSE(io.threadsOf(op).count(self));
  }
}

// Events still queued when the client stops hold downloads after their manager is gone.
TEST_F(DownloadsTest, DownloadsHeldByQueuedEventsOutliveTheirManager) {
  TestFile file(600000, 34);
  std::vector<std::shared_ptr<Download>> queued;
  {
    DownloadManager doomed(network, prefs);
    doomed.setFreeSpaceProbe([] { return 1ull << 40; });
    doomed.startDownload(*record(file, "queued.bin"));
    auto d = doomed.find(toHash(file.hash));
    doomed.pass(600);
    doomed.foundSources(toHash(file.hash), {client(peerId(2))});
    doomed.pass(600);
    deliver(doomed, network, peerId(2), 0x55, {});
    ASSERT_EQ(d->sources()[0].state, SourceState::transferring);
    EXPECT_EQ(doomed.context().transferring.load(), 1);
    queued.push_back(d);  // as an event of the loop holds it
    doomed.shutdown();
    EXPECT_EQ(doomed.context().transferring.load(), 0);
  }
  queued.clear();  // the last reference goes after the manager: nothing of it is touched
}

// Ranges completed within one receive pass make one request, sent after all of them: it
// never lists a range whose bytes were already there (an uploader would send it again).
TEST_F(DownloadsTest, OneRequestPerReceivePassAfterAllItsData) {
  TestFile file(3000000, 35);
  auto d = start(file, "batch.bin");
  passes(1);
  const uint32_t id = peerId(2);
  manager.foundSources(toHash(file.hash), {client(id)});
  passes(1);
  network.connectionTo(id)->take();
  feed(id, 0x55, {});
  auto first = ranges(network.connectionTo(id)->take().back().body);
  ASSERT_EQ(first.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    u9_memory_stream stream;
    const Bytes body = sendingPart(file, first[i].first, first[i].second);
    stream.write(body.data(), uint32_t(body.size()));
    stream.seek(0);
    manager.peerMessage(network.connectionTo(id), [id] { return client(id); }, 0x46, stream);
  }
  EXPECT_TRUE(network.connectionTo(id)->take().empty()) << "nothing asked while the pass runs";
  manager.receivePassDone(*network.connectionTo(id));
  auto sent = network.connectionTo(id)->take();
  ASSERT_EQ(opcodes(sent), std::vector<uint8_t>{0x47});
  auto next = ranges(sent[0].body);
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0], first[2]);
  for (auto r : next) EXPECT_GE(r.first, first[1].second);
  // A pass with no completed range asks nothing.
  manager.receivePassDone(*network.connectionTo(id));
  EXPECT_TRUE(network.connectionTo(id)->take().empty());
}

// A source whose connection another part of the client closed (or the peer let go) is not
// lost: it is tried again, on a new connection, up to a few closes in a row without data.
TEST_F(DownloadsTest, SourceWhoseConnectionClosedIsTriedAgain) {
  TestFile file(3000000, 36);
  auto d = start(file, "again.bin");
  passes(1);
  const uint32_t id = peerId(2);
  manager.foundSources(toHash(file.hash), {client(id)});
  passes(1);
  feed(id, 0x55, {});
  ASSERT_EQ(d->sources()[0].state, SourceState::transferring);
  auto closeAndRetry = [&] {
    network.connectionTo(id)->take();
    manager.connectionClosed(*network.connectionTo(id), false);
    passes(1);
  };
  auto survives = [&] {
    ASSERT_EQ(d->sources().size(), 1u);
    // Tried again at once: connected, asked for the upload, granted.
    EXPECT_EQ(d->sources()[0].state, SourceState::onQueue);
    feed(id, 0x55, {});
    ASSERT_EQ(d->sources()[0].state, SourceState::transferring);
  };
  for (int close = 0; close < Source::kMaxCloses; ++close) {
    closeAndRetry();
    survives();
  }
  // Data in between: the count starts again.
  auto asked = ranges(network.connectionTo(id)->take().back().body);
  feed(id, 0x46, sendingPart(file, asked[0].first, asked[0].second));
  for (int close = 0; close < Source::kMaxCloses; ++close) {
    closeAndRetry();
    survives();
  }
  closeAndRetry();
  EXPECT_TRUE(d->sources().empty()) << "a peer that keeps closing without data is dropped";
}

// One low-ID number behind two servers on one address is two sources: both are called, the
// hello of the one behind the second server is taken by its own source only, and a call-back
// failure behind the first server makes only the first source bad.
TEST_F(DownloadsTest, OneLowIdBehindTwoServersOnOneAddressIsTwoSources) {
  TestFile file(3000000, 37);
  auto d = start(file, "lantern.bin");
  passes(1);
  network.connect_result = DownloadNetwork::kPeerCalling;
  const ClientRecord first = client(7);  // behind 127.0.0.1:4661
  ClientRecord second = client(7);
  second.setServer(0x0100007F, 4662);
  manager.foundSources(toHash(file.hash), {first, second, second});
  passes(2);
  EXPECT_EQ(network.calls, (std::vector<uint32_t>{7, 7}));
  const auto states = [&] {
    std::vector<std::pair<SourceState, bool>> out;  // state, connected
    for (const SourceSnapshot& s : d->sources()) out.emplace_back(s.state, s.connected);
    return out;
  };
  using State = std::pair<SourceState, bool>;
  ASSERT_EQ(states(), (std::vector<State>{{SourceState::waitingForConnection, false},
                                          {SourceState::waitingForConnection, false}}));

  manager.peerIdentified(network.connectionTo(7), second);
  EXPECT_EQ(states(), (std::vector<State>{{SourceState::waitingForConnection, false}, {SourceState::onQueue, true}}));
  manager.callbackFailed(ClientRecord::lowIdOf(7, 0x0100007F, 4661));
  EXPECT_EQ(states(), (std::vector<State>{{SourceState::bad, false}, {SourceState::onQueue, true}}));
}

// ---------------------------------------------------------------- silent sources

class SilentSourcesTest : public DownloadsTest {
 protected:
  SilentSourcesTest() { network.connect_result = DownloadNetwork::kPeerCalling; }

  // Source IDs of the download in list order, each with its state.
  std::vector<std::pair<uint32_t, SourceState>> order(const Download& d) {
    std::vector<std::pair<uint32_t, SourceState>> out;
    for (const SourceSnapshot& s : d.sources()) out.emplace_back(s.client_id, s.state);
    return out;
  }
  // The peer `id` answers the hello on its connection.
  void hello(uint32_t id) {
    network.silent.erase(id);
    manager.peerIdentified(network.connectionTo(id), client(id));
  }
};

// A source that lets the hello go unanswered gives its connection up after the hello wait
// and waits behind the untried ones; one that answered keeps the timers of its state.
TEST_F(SilentSourcesTest, SourceSilentPastTheHelloWaitGoesBehindTheUntriedOnes) {
  TestFile file(5000, 40);
  auto d = start(file, "silent.bin");
  passes(1);
  const uint32_t a = peerId(2), b = peerId(3), c = peerId(4);
  manager.foundSources(toHash(file.hash), {client(a), client(b)});
  passes(2);  // a is called, then b 600 ms later
  ASSERT_EQ(network.calls, (std::vector<uint32_t>{a, b}));
  manager.pass(20000);
  hello(b);
  ASSERT_EQ(d->sources()[1].state, SourceState::onQueue);

  manager.pass(Source::kHelloWaitMs - 20000 - 600);  // a has waited the whole hello wait
  EXPECT_EQ(d->sources()[0].state, SourceState::waitingForConnection);
  EXPECT_TRUE(network.cancelled.empty());

  manager.foundSources(toHash(file.hash), {client(c)});
  manager.pass(1);
  // a's call ended (its connection closed) and c, never tried, was called before a again.
  EXPECT_EQ(network.cancelled, std::vector<uint32_t>{a});
  EXPECT_EQ(order(*d), (std::vector<std::pair<uint32_t, SourceState>>{
                           {b, SourceState::onQueue}, {c, SourceState::waitingForConnection}, {a, SourceState::unasked}}));
  passes(1);
  EXPECT_EQ(network.calls, (std::vector<uint32_t>{a, b, c, a}));

  // b said hello: the hello wait is not its timer any more.
  manager.pass(Source::kQueueWaitMs - Source::kHelloWaitMs - 1200);
  EXPECT_EQ(d->sources()[0].state, SourceState::onQueue);
  EXPECT_EQ(std::count(network.cancelled.begin(), network.cancelled.end(), b), 0);
}

// Each try of a silent source costs it one hello wait; once its waits add up to the
// connection wait it is dropped.
TEST_F(SilentSourcesTest, SourceSilentAtEveryTryIsRemovedAfterTheConnectionWait) {
  TestFile file(5000, 41);
  auto d = start(file, "never.bin");
  passes(1);
  const uint32_t a = peerId(2);
  manager.foundSources(toHash(file.hash), {client(a)});
  const int tries = Source::kConnectWaitMs / Source::kHelloWaitMs;
  for (int i = 0; i < tries && !d->sources().empty(); ++i) {
    manager.pass(600);  // called
    manager.pass(Source::kHelloWaitMs);
    manager.pass(1);  // one past the wait
  }
  EXPECT_TRUE(d->sources().empty());
  EXPECT_EQ(network.calls.size(), size_t(tries));
  EXPECT_EQ(network.cancelled.size(), size_t(tries));
  EXPECT_TRUE(network.silent.empty());
}

// However many sources were tried before, the last connections under "maxCon" go only to
// sources never tried.
TEST_F(SilentSourcesTest, SourcesTriedBeforeLeaveConnectionsForUntriedOnes) {
  prefs.maxConnections = 8;  // two kept for untried sources
  TestFile file(5000, 42);
  auto d = start(file, "crowded.bin");
  passes(1);
  const uint32_t a = peerId(2), b = peerId(3);
  manager.foundSources(toHash(file.hash), {client(a)});
  passes(1);
  network.others_open = 5;  // a would make 6 of 8
  manager.pass(Source::kHelloWaitMs + 1);
  ASSERT_EQ(network.cancelled, std::vector<uint32_t>{a});
  passes(3);
  EXPECT_EQ(network.calls, std::vector<uint32_t>{a});
  network.others_open = 4;  // 5 of 8: a may go again
  passes(1);
  EXPECT_EQ(network.calls, (std::vector<uint32_t>{a, a}));

  manager.foundSources(toHash(file.hash), {client(b)});
  network.others_open = 5;  // with a's connection: b makes 7 of 8
  passes(1);
  EXPECT_EQ(network.calls, (std::vector<uint32_t>{a, a, b}));
  EXPECT_EQ(d->sources()[1].state, SourceState::waitingForConnection);
}

// ---------------------------------------------------------------- pause and completion threads

// Pause saves the record (a flush of the data file, then the record and its directory)
// after the download's lock is let go: another thread that takes the lock meanwhile, as
// the socket-pool thread and the worker do, goes on at once.
TEST_F(DownloadsTest, PauseSavesTheRecordOutsideTheDownloadsLock) {
  struct ProbingIo : PartIo {
    std::shared_ptr<Download> probed;
    int saves = 0;
    bool lock_taken_during_save = true;
    bool save(const std::string& path, const std::function<bool(u9_stream&)>& write) override {
      if (probed) {
        ++saves;
        // A lock held by this thread keeps the other one waiting until pause returns.
        auto other = std::async(std::launch::async, [d = probed] { return d->status(); });
        lock_taken_during_save = lock_taken_during_save && other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      }
      return PartIo::save(path, write);
    }
  } io;
  manager.context().io = &io;
  TestFile file(600000, 41);
  auto d = start(file, "paused.bin");
  passes(1);
  io.probed = d;
  manager.pause(d);
  io.probed.reset();
  EXPECT_EQ(io.saves, 1);
  EXPECT_TRUE(io.lock_taken_during_save);
  EXPECT_EQ(d->status(), DownloadStatus::paused);
  std::vector<FoundRecord> found = PartFile::loadAll(prefs.tempDir(), *d);
  ASSERT_EQ(found.size(), 1u);
  auto reloaded = std::make_shared<Download>(manager.context(), prefs.tempDir());
  EXPECT_EQ(reloaded->load(found[0]), PartLoad::paused) << "the record saved says paused";
}

// Holds the flush of one data file (the first step of its completion) until released.
class HeldFlushIo : public PartIo {
 public:
  void hold(const std::string& path) {
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    std::lock_guard<std::mutex> guard(lock_);
    held_ = info.st_ino;
  }
  bool holding() {
    std::lock_guard<std::mutex> guard(lock_);
    return holding_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      released_ = true;
    }
    changed_.notify_all();
  }
  bool sync(int fd) override {
    struct stat info;
    if (::fstat(fd, &info) == 0) {
      std::unique_lock<std::mutex> guard(lock_);
      if (held_ != 0 && info.st_ino == held_) {
        holding_ = true;
        changed_.wait(guard, [this] { return released_; });
      }
    }
    return PartIo::sync(fd);
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  ino_t held_ = 0;         // guarded by lock_
  bool holding_ = false;   // guarded by lock_
  bool released_ = false;  // guarded by lock_
};

// The manager's threads run; download A's completion is held at its flush while B goes on.
class HeldCompletionTest : public DownloadsTest {
 protected:
  HeldCompletionTest() { manager.context().io = &io; }
  ~HeldCompletionTest() override {
    io.release();
    manager.shutdown();  // before io goes: the threads use it
  }
  // A one-part download from peer `id`, all its bytes served once the threads run and its
  // completion held at its flush.
  std::shared_ptr<Download> heldCompletion(const TestFile& file, const std::string& name, uint32_t id) {
    auto d = start(file, name);
    passes(1);
    transferring(file, id, {});
    io.hold(d->file()->path());
    return d;
  }

  HeldFlushIo io;
};

TEST_F(HeldCompletionTest, TheWorkerChecksOtherDownloadsWhileACompletionRuns) {
  TestFile a(700000, 42);
  TestFile b(kPart + 1000, 43);
  const uint32_t ida = peerId(2), idb = peerId(3);
  auto da = heldCompletion(a, "a.bin", ida);
  auto db = start(b, "b.bin");
  passes(1);
  manager.foundSources(toHash(b.hash), {client(idb)});
  passes(1);
  network.connectionTo(idb)->take();
  feed(idb, 0x52, hashSetOf(b));
  feed(idb, 0x50, join({b.hash, le16(0)}));
  feed(idb, 0x55, {});
  // From here this thread plays the socket pool.
  ASSERT_TRUE(manager.start());
  serve(ida, a);
  ASSERT_TRUE(support::eventually([&] { return io.holding(); }));
  EXPECT_EQ(da->status(), DownloadStatus::completing);
  EXPECT_TRUE(support::eventually([&] {
    serve(idb, b);
    return db->file()->partVerified(0) && db->file()->partVerified(1);
  })) << "the worker checks B's parts while A's completion waits";
  io.release();
  ASSERT_TRUE(support::eventually([&] {
    return da->status() == DownloadStatus::done && db->status() == DownloadStatus::done;
  }));
  EXPECT_EQ(support::readFile(dir.path() / "incoming" / "a.bin"), a.data);
  EXPECT_EQ(support::readFile(dir.path() / "incoming" / "b.bin"), b.data);
}

// A cancel while the completion runs is refused as while hashing: the download still ends
// done and shared, its file whole in the incoming directory and nothing left behind.
TEST_F(HeldCompletionTest, CancelDuringTheCompletionIsRefused) {
  TestFile a(700000, 44);
  const uint32_t ida = peerId(2);
  auto da = heldCompletion(a, "a.bin", ida);
  ASSERT_TRUE(manager.start());
  serve(ida, a);
  ASSERT_TRUE(support::eventually([&] { return io.holding(); }));
  manager.cancel(da);
  EXPECT_EQ(sink.count("Can't cancel while hashing."), 1u);
  EXPECT_TRUE(network.removed.empty());
  io.release();
  ASSERT_TRUE(support::eventually([&] { return da->status() == DownloadStatus::done; }));
  manager.shutdown();
  EXPECT_EQ(support::readFile(dir.path() / "incoming" / "a.bin"), a.data);
  EXPECT_TRUE(fs::is_empty(dir.path() / "temp"));
  std::lock_guard<std::mutex> hold(network.finished_lock);
  EXPECT_EQ(network.finished, std::vector<std::string>{(dir.path() / "incoming" / "a.bin").string()});
}

// Once the completion has ended, cancel is taken again (here after a failed move, which
// the disk check would retry): the files go and no completion follows.
TEST_F(DownloadsTest, CancelAfterAFailedMoveEndsTheDownload) {
  TestFile a(700000, 45);
  auto d = start(a, "a.bin");
  passes(1);
  transferring(a, peerId(2), {});
  fs::remove(dir.path() / "incoming");
  serve(peerId(2), a);
  passes(2);
  ASSERT_EQ(d->status(), DownloadStatus::completing);
  ASSERT_TRUE(sink.has(d->file()->path() + " could not be moved to " + (dir.path() / "incoming" / "a.bin").string()));
  fs::create_directory(dir.path() / "incoming");
  EXPECT_TRUE(d->cancel());
  EXPECT_EQ(network.removed.size(), 1u);
  manager.diskCheck();
  passes(2);
  EXPECT_TRUE(fs::is_empty(dir.path() / "incoming"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "temp"));
}

}  // namespace
