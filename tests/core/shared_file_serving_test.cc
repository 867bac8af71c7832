// What an upload serves, end to end: a client on loopback hashes its shared directory, then
// another client (a raw peer speaking the protocol byte by byte) asks it for files. Only the
// file that was hashed goes out under its hash: a shared file replaced by a symbolic link
// to a file outside the shared directories, rewritten in place, or replaced by another file
// of the same size is answered as a file not shared (0x48) and leaves the shared-file list;
// one rewritten while it is being uploaded ends its upload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include "clients_on_index.h"
#include "core/client.h"
#include "support/raw_peer.h"

using namespace client_test;
namespace fs = std::filesystem;

namespace {

using support::le16;
using support::le32;
using support::PeerMessage;
using support::RawPeer;
using support::str16;

constexpr uint32_t kFileBytes = 50000;       // several data messages of 10240 bytes
constexpr uint32_t kModified = 1000000000;   // 2001-09-09, seconds since 1970

// `n` bytes that differ for each seed.
Bytes content(uint32_t n, uint32_t seed) { return randomBytes(n, seed); }

void setModified(const fs::path& path, uint32_t seconds) {
  timeval times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Overwrites the file's bytes where they are (same inode, same size), as an editor that
// saves in place does; the modification time becomes `seconds`.
void rewriteInPlace(const fs::path& path, const Bytes& data, uint32_t seconds) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
  ::close(fd);
  setModified(path, seconds);
}

Bytes bytesOf(const MD4Hash& hash) { return Bytes(hash.bytes, hash.bytes + 16); }

// A block request (0x47): the file hash, the three starts, the three ends.
Bytes blockRequest(const MD4Hash& hash, uint32_t start, uint32_t end) {
  return join({bytesOf(hash), le32(start), le32(0), le32(0), le32(end), le32(0), le32(0)});
}

class SharedFileServing : public ::testing::Test {
 protected:
  SharedFileServing() {
    fs::create_directory(shared_);
    for (const char* name : {"kept.bin", "linked.bin", "rewritten.bin", "replaced.bin", "written later.bin"}) {
      writeFile(shared_ / name, content(kFileBytes, seed(name)));
      setModified(shared_ / name, kModified);
    }
    // Not shared: what a link put in a shared file's place would give away.
    writeFile(dir_.path() / "private.bin", content(kFileBytes, 99));
    writeFile(dir_.path() / "share.dat", join({le16(uint16_t(shared_.string().size())), text(shared_.string())}));
    writePrefs(dir_.path().string(), support::freeTcpPort(ownLoopbackAddress()), "sharer");
    client_ = std::make_unique<RunningClient>(dir_.path().string());
    // Room for a slot for every peer of the test, whatever the measured rates.
    client_->run("dumax 0 600");
  }

  static uint32_t seed(const std::string& name) { return uint32_t(std::hash<std::string>()(name)); }

  // The shared files by name, with their hashes.
  std::map<std::string, MD4Hash> shared() {
    std::map<std::string, MD4Hash> out;
    FileRecordList& files = client_->client().sharedFiles();
    u9_lock_guard hold(files.lock());
    for (const auto& item : files.items()) {
      const auto& file = static_cast<const FileRecord&>(*item);
      out[file.name()] = file.hash();
    }
    return out;
  }

  // A new peer from a loopback address of its own that has said hello and holds an upload
  // slot (0x55 received).
  std::unique_ptr<RawPeer> grantedPeer(uint8_t id) {
    const uint32_t own = ownLoopbackAddress();
    auto peer = std::make_unique<RawPeer>(dotted(own), client_->bindIp(), client_->client().prefs().port());
    EXPECT_TRUE(peer->connected());
    // Hello: hash length, user hash, ID (its address), port, tags Name, Port, Version, no server.
    const Bytes hello = join({{16}, Bytes(16, id), le32(own), le16(4662), le32(3), {0x02, 0x01, 0x00, 0x01},
                              str16("raw peer"), {0x03, 0x01, 0x00, 0x0F}, le32(4662), {0x03, 0x01, 0x00, 0x11},
                              le32(59), le32(0), le16(0)});
    EXPECT_TRUE(peer->send(0x01, hello));
    EXPECT_EQ(next(*peer).opcode, 0x4C);
    EXPECT_TRUE(peer->send(0x54, {}));
    EXPECT_EQ(next(*peer).opcode, 0x55);
    return peer;
  }

  static PeerMessage next(RawPeer& peer) {
    std::optional<PeerMessage> m = peer.receive();
    EXPECT_TRUE(m) << "no message";
    return m.value_or(PeerMessage{});
  }

  // The data message (0x46) for [start, end) of `data` under `hash`.
  static PeerMessage data(const MD4Hash& hash, const Bytes& data, uint32_t start, uint32_t end) {
    return {0x46, join({bytesOf(hash), le32(start), le32(end), Bytes(data.begin() + start, data.begin() + end)})};
  }

  ScratchDir dir_;
  fs::path shared_ = dir_.path() / "shared";
  std::unique_ptr<RunningClient> client_;
};

TEST_F(SharedFileServing, OnlyTheFileThatWasHashedIsServed) {
  const std::map<std::string, MD4Hash> hashed = shared();
  ASSERT_EQ(hashed.size(), 5u);
  const MD4Hash kept = hashed.at("kept.bin");

  struct Row {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> change;
  } rows[] = {
      {"replaced by a link to a file of the same size that is not shared", "linked.bin",
       [&](const fs::path& path) {
         fs::remove(path);
         fs::create_symlink(dir_.path() / "private.bin", path);
       }},
      {"rewritten in place, same size, a new modification time", "rewritten.bin",
       [&](const fs::path& path) { rewriteInPlace(path, content(kFileBytes, 98), kModified + 60); }},
      {"replaced by another file of the same size and time", "replaced.bin",
       [&](const fs::path& path) {
         const fs::path other = dir_.path() / "other.bin";
         writeFile(other, content(kFileBytes, 97));
         setModified(other, kModified);
         fs::rename(other, path);
       }},
  };
  uint8_t id = 0x20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MD4Hash hash = hashed.at(row.file);
    row.change(shared_ / row.file);
    std::unique_ptr<RawPeer> peer = grantedPeer(id++);
    ASSERT_TRUE(peer->send(0x47, blockRequest(hash, 0, 10240)));
    // Answered as a file not shared, with nothing of it sent before: the next message on
    // the connection is already the answer to the next request.
    EXPECT_EQ(next(*peer), (PeerMessage{0x48, bytesOf(hash)}));
    ASSERT_TRUE(peer->send(0x47, blockRequest(kept, 0, 10240)));
    EXPECT_EQ(next(*peer), data(kept, content(kFileBytes, seed("kept.bin")), 0, 10240));
    EXPECT_EQ(shared().count(row.file), 0u);
    EXPECT_TRUE(client_->sink().waitFor((shared_ / row.file).string() +
                                        " is no longer shared: it changed since it was hashed."));
  }
  EXPECT_EQ(shared().size(), 2u);  // kept.bin, written later.bin

  // The next walk of the shared directories hashes what the paths hold now, even the file
  // of the known name, size and time; the link is not followed.
  client_->sink().take();
  client_->client().changeSharedDirectories({shared_.string()});
  ASSERT_TRUE(client_->sink().waitFor("Done loading shared files."));
  const std::map<std::string, MD4Hash> rehashed = shared();
  EXPECT_EQ(rehashed.count("linked.bin"), 0u);
  ASSERT_EQ(rehashed.count("rewritten.bin"), 1u);
  EXPECT_FALSE(rehashed.at("rewritten.bin") == hashed.at("rewritten.bin"));
  ASSERT_EQ(rehashed.count("replaced.bin"), 1u);
  EXPECT_FALSE(rehashed.at("replaced.bin") == hashed.at("replaced.bin"));
  // Files the walk found known, or hashed anew, are served as they are now.
  std::unique_ptr<RawPeer> peer = grantedPeer(id++);
  ASSERT_TRUE(peer->send(0x47, blockRequest(kept, 40960, kFileBytes)));
  EXPECT_EQ(next(*peer), data(kept, content(kFileBytes, seed("kept.bin")), 40960, kFileBytes));
  const MD4Hash rewritten = rehashed.at("rewritten.bin");
  ASSERT_TRUE(peer->send(0x47, blockRequest(rewritten, 0, 10240)));
  // The drained upload of the other file ends first, and the peer's turn comes at once.
  EXPECT_EQ(next(*peer).opcode, 0x57);
  EXPECT_EQ(next(*peer).opcode, 0x57);
  EXPECT_EQ(next(*peer).opcode, 0x55);
  EXPECT_EQ(next(*peer), data(rewritten, content(kFileBytes, 98), 0, 10240));
}

TEST_F(SharedFileServing, AFileRewrittenDuringItsUploadEndsTheUpload) {
  const MD4Hash hash = shared().at("written later.bin");
  const Bytes before = content(kFileBytes, seed("written later.bin"));
  std::unique_ptr<RawPeer> peer = grantedPeer(0x30);
  ASSERT_TRUE(peer->send(0x47, blockRequest(hash, 0, 10240)));
  EXPECT_EQ(next(*peer), data(hash, before, 0, 10240));

  rewriteInPlace(shared_ / "written later.bin", content(kFileBytes, 96), kModified + 60);
  // The next block is not sent from the new content: the upload ends and the peer goes back
  // to the queue (0x57 twice), where a slot is free for it at once.
  ASSERT_TRUE(peer->send(0x47, blockRequest(hash, 10240, 20480)));
  EXPECT_EQ(next(*peer).opcode, 0x57);
  EXPECT_EQ(next(*peer).opcode, 0x57);
  EXPECT_EQ(next(*peer).opcode, 0x55);
  // Asked again, the file is one this client no longer shares.
  ASSERT_TRUE(peer->send(0x47, blockRequest(hash, 10240, 20480)));
  EXPECT_EQ(next(*peer), (PeerMessage{0x48, bytesOf(hash)}));
  EXPECT_EQ(shared().count("written later.bin"), 0u);
}

}  // namespace
