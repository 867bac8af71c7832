// DownloadWiring's own part checks (no checker set): they run off the caller's thread, and
// stop() or the wiring's end waits for the one in progress, whose result is told before.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/download_wiring.h"
#include "downloads/downloads_fixture.h"
#include "downloads/part_file.h"
#include "downloads/record_bytes.h"
#include "records/file_record.h"
#include "server/peer_gateway.h"
#include "server/server_link.h"
#include "settings/preferences.h"
#include "share/peer_connection_list.h"
#include "support/gate.h"

using namespace downloads_test;

namespace {

class NoPeers : public PeerGateway {
 public:
  void callPeer(const ClientRecord&) override {}
  void callbackFailed(const ClientRecord&) override {}
  void clientIdChanged(uint32_t, uint32_t) override {}
};

// The check's reads hold at the gate until the test opens it; the thread that read is kept.
class GatedIo : public PartIo {
 public:
  bool readAt(int fd, void* out, size_t n, uint64_t offset, bool for_hash) override {
    if (for_hash) {
      {
        std::lock_guard hold(lock_);
        reader_ = std::this_thread::get_id();
      }
      gate.pass();
    }
    return PartIo::readAt(fd, out, n, offset, for_hash);
  }
  std::thread::id reader() {
    std::lock_guard hold(lock_);
    return reader_;
  }
  support::Gate gate;

 private:
  std::mutex lock_;
  std::thread::id reader_;  // guarded by lock_
};

// What a check told its caller, if anything.
class Told {
 public:
  std::function<void(bool)> callback() {
    return [this](bool ok) {
      std::lock_guard hold(lock_);
      result_ = ok;
    };
  }
  std::optional<bool> result() {
    std::lock_guard hold(lock_);
    return result_;
  }

 private:
  std::mutex lock_;
  std::optional<bool> result_;  // guarded by lock_
};

class PartCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefs.load(dirs.root().string());
    // A film download whose first part has arrived whole: its check reads that part.
    file = std::make_shared<PartFile>(owner, dirs.temp().string(), io);
    PartRecord request;
    request.setHash(MD4Hash(hex(kFilmHash).data()));
    request.partHashes() = {MD4Hash(hex(kPartA).data()), MD4Hash(hex(kPartB).data())};
    request.setOrAddSpecialString(SPECIAL_NAME, "film.avi");
    request.setOrAddSpecialInt(SPECIAL_SIZE, kFilmSize);
    ASSERT_TRUE(file->create(request));
    owner->gapCounter().finish(0, kFilmSize);
    const Bytes part = filled(9728000, 'A');
    ASSERT_EQ(file->write(0, uint32_t(part.size()), part.data()), PartWrite::written);
    file->received(0, uint32_t(part.size()));
  }

  // Queues the check, sees it run on another thread while the caller is back, lets it go,
  // then ends the wiring by `end`: the check has told its result by the time that returns.
  void checkThenEnd(const std::function<void()>& end) {
    Told told;
    wiring->queuePartCheck(file, told.callback());
    ASSERT_TRUE(io.gate.waitReached());
    EXPECT_NE(io.reader(), std::this_thread::get_id());
    EXPECT_FALSE(told.result().has_value());
    io.gate.open();
    end();
    EXPECT_EQ(told.result(), std::optional<bool>(true));
    EXPECT_TRUE(file->partVerified(0));
  }

  ScratchDirs dirs;
  std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
  GatedIo io;
  std::shared_ptr<PartFile> file;
  Preferences prefs;
  PeerConnectionList peers{prefs};
  NoPeers gateway;
  ServerLink link{prefs, gateway};
  FileRecordList shared;
  std::unique_ptr<DownloadWiring> wiring = std::make_unique<DownloadWiring>(prefs, peers, link, shared);
};

TEST_F(PartCheckTest, StopWaitsForTheCheckInProgressAndDropsLaterOnes) {
  checkThenEnd([this] { wiring->stop(); });
  Told late;
  wiring->queuePartCheck(file, late.callback());
  wiring.reset();
  EXPECT_FALSE(late.result().has_value());
}

TEST_F(PartCheckTest, TheWiringsEndWaitsForTheCheckInProgress) {
  checkThenEnd([this] { wiring.reset(); });
}

}  // namespace
