// A controller's requests with a command thread behind them: command lines run there, the
// requests after one wait for it, and every answer keeps the order of the requests.
#include "core/control_requests.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/command_runner.h"
#include "settings/message_sink.h"
#include "support/gate.h"
#include "support/wait.h"
#include "support/wire_bytes.h"
#include "u9min/file/stream.h"

namespace {

using support::Bytes;

// Actions that note where each ran. The command "slow" prints a line, waits at its gate
// until the test opens it, and prints another.
class NotingActions : public ControlActions {
 public:
  void stop() override {}
  void command(const std::string& line, MessageSink& out) override {
    note("command " + line);
    out.print("%s started", line.c_str());
    if (line == "slow") slow.pass();
    out.print("%s done", line.c_str());
  }
  void connect(uint32_t, uint16_t) override {}
  void disconnect() override {}
  void search(std::shared_ptr<Search>, bool) override {}
  void extendSearch(std::shared_ptr<Search>, bool) override {}
  void serverStats() override { note("stats"); }
  void downloadResult(const MD4Hash&) override {}
  void downloadFile(std::unique_ptr<FileRecord>) override {}
  void changeDownload(const MD4Hash&, char) override {}
  void setPriority(const MD4Hash&, int) override {}
  void removeServer(uint32_t, uint16_t) override {}
  void addServer(uint32_t, uint16_t) override {}
  void setServerPreference(uint32_t, uint16_t, uint32_t) override {}
  void writeServers(u9_stream& out) override { write_32(out, 0); }
  void writeFriends(u9_stream& out) override { write_32(out, 0); }
  void writeSharedDirectories(u9_stream& out) override { write_16(out, 0); }
  void writeSharedFiles(u9_stream& out) override { write_32(out, 0); }
  void writeOptions(u9_stream& out) override {
    note("options");
    write_16(out, 59);
  }

  // "what@thread": the thread is "caller" (the test's) or "runner".
  std::vector<std::string> notes() {
    std::lock_guard<std::mutex> hold(lock_);
    return notes_;
  }
  support::Gate slow;
  std::thread::id caller = std::this_thread::get_id();
  CommandRunner* runner = nullptr;

 private:
  void note(const std::string& what) {
    const bool on_runner = runner && runner->onRunnerThread();
    const std::string where = std::this_thread::get_id() == caller ? "caller" : on_runner ? "runner" : "elsewhere";
    std::lock_guard<std::mutex> hold(lock_);
    notes_.push_back(what + "@" + where);
  }

  std::mutex lock_;
  std::vector<std::string> notes_;  // guarded by lock_
};

class DeferredRequests : public ::testing::Test {
 protected:
  DeferredRequests() {
    actions_.runner = &runner_;
    EXPECT_TRUE(runner_.start());
  }
  ~DeferredRequests() override {
    actions_.slow.open();
    runner_.shutdown();
  }

  // The opcode and the text (of 0xB4 and 0xB5) of each reply, in the order sent.
  std::vector<std::string> replies() {
    std::lock_guard<std::mutex> hold(lock_);
    return replies_;
  }
  bool handle(uint8_t opcode, const Bytes& payload = {}) {
    u9_memory_stream body;
    if (!payload.empty()) body.write(payload.data(), uint32_t(payload.size()));
    body.seek(0);
    const bool taken = requests_.handle(opcode, body);
    EXPECT_EQ(body.position(), payload.size()) << "the request was not taken whole";
    return taken;
  }
  // Waits until the backlog has been carried out and handle() runs requests itself again.
  void settle() {
    ASSERT_TRUE(support::eventually([&] { return requests_.backlog() == 0; }));
    // Queued behind the job that took the last request, which ends the backlog.
    ASSERT_TRUE(runner_.runAndWait([] {}));
  }

  NotingActions actions_;
  CommandRunner runner_;
  std::mutex lock_;
  std::vector<std::string> replies_;  // guarded by lock_
  ControlRequests requests_{
      actions_,
      [this](std::unique_ptr<Packet> packet) {
        u9_stream& body = packet->body();
        body.seek(0);
        const uint8_t opcode = read_8(body);
        std::string entry = std::to_string(opcode);
        if (opcode == control_op::kPrint || opcode == control_op::kAlert) {
          u9_string text = read_string(body);
          entry += " " + std::string(text.c_str(), text.length());
        }
        std::lock_guard<std::mutex> hold(lock_);
        replies_.push_back(entry);
      },
      nullptr, [this](std::function<void()> job) { return runner_.post(std::move(job)); }};
};

TEST_F(DeferredRequests, ACommandRunsOnTheRunnerAndTheRequestsAfterItWaitTheirTurn) {
  // Before any command, a request runs at once on the caller's thread.
  ASSERT_TRUE(handle(control_op::kServerStats));
  EXPECT_EQ(actions_.notes(), std::vector<std::string>{"stats@caller"});

  ASSERT_TRUE(handle(control_op::kCommand, support::str16("slow")));
  ASSERT_TRUE(handle(control_op::kServerStats));
  ASSERT_TRUE(handle(control_op::kCommand, support::str16("vd")));
  ASSERT_TRUE(handle(control_op::kOptions));
  // handle() returned while the command still runs; nothing after it has run, and its
  // output is held until it is done.
  ASSERT_TRUE(actions_.slow.waitReached());
  EXPECT_EQ(actions_.notes(), (std::vector<std::string>{"stats@caller", "command slow@runner"}));
  EXPECT_EQ(requests_.backlog(), 3u);
  EXPECT_EQ(replies(), std::vector<std::string>{});

  actions_.slow.open();
  settle();
  EXPECT_EQ(actions_.notes(), (std::vector<std::string>{"stats@caller", "command slow@runner", "stats@runner",
                                                        "command vd@runner", "options@runner"}));
  EXPECT_EQ(replies(), (std::vector<std::string>{"180 slow started", "180 slow done", "180 vd started",
                                                 "180 vd done", "199"}));
  // The backlog is over: requests run at once again.
  ASSERT_TRUE(handle(control_op::kServerStats));
  EXPECT_EQ(actions_.notes().back(), "stats@caller");
  EXPECT_EQ(requests_.droppedRequests(), 0u);
}

TEST_F(DeferredRequests, AQueuedRequestWhosePayloadDoesNotReadIsDroppedAndTheRestGoOn) {
  ASSERT_TRUE(handle(control_op::kCommand, support::str16("slow")));
  ASSERT_TRUE(handle(control_op::kPause, Bytes(5, 0x01)));  // a hash is 16 bytes
  ASSERT_TRUE(handle(control_op::kServerStats));
  actions_.slow.open();
  settle();
  EXPECT_EQ(requests_.droppedRequests(), 1u);
  EXPECT_EQ(actions_.notes(), (std::vector<std::string>{"command slow@runner", "stats@runner"}));
}

TEST_F(DeferredRequests, AControllerThatOutrunsItsCommandsFillsTheBacklogAndIsToBeDropped) {
  struct Row {
    const char* name;
    size_t requests;
    size_t payload_bytes;
  };
  const std::vector<Row> rows = {
      {"too many requests", ControlRequests::kMaxBacklog, 0},
      {"too many bytes", 2, ControlRequests::kMaxBacklogBytes / 2 + 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NotingActions actions;
    CommandRunner runner;
    ASSERT_TRUE(runner.start());
    actions.runner = &runner;
    ControlRequests requests(
        actions, [](std::unique_ptr<Packet>) {}, nullptr,
        [&runner](std::function<void()> job) { return runner.post(std::move(job)); });
    auto send = [&requests](uint8_t opcode, const Bytes& payload) {
      u9_memory_stream body;
      if (!payload.empty()) body.write(payload.data(), uint32_t(payload.size()));
      body.seek(0);
      return requests.handle(opcode, body);
    };
    ASSERT_TRUE(send(control_op::kCommand, support::str16("slow")));
    ASSERT_TRUE(actions.slow.waitReached());
    const Bytes payload(row.payload_bytes, 0);
    for (size_t i = 0; i + 1 < row.requests; ++i) ASSERT_TRUE(send(control_op::kNothing, payload));
    EXPECT_FALSE(requests.backlogFull());
    // The last one that fits, then one too many.
    ASSERT_TRUE(send(control_op::kNothing, row.payload_bytes ? Bytes() : payload));
    EXPECT_FALSE(requests.backlogFull());
    ASSERT_TRUE(send(control_op::kServerStats, payload));
    EXPECT_TRUE(requests.backlogFull());
    EXPECT_EQ(requests.backlog(), row.requests);
    actions.slow.open();
    runner.shutdown();
    for (const std::string& note : actions.notes()) EXPECT_NE(note.rfind("stats", 0), 0u) << note;
  }
}

TEST_F(DeferredRequests, ACommandTheRunnerRefusesIsDroppedAndLaterRequestsRunAtOnce) {
  runner_.shutdown();
  ASSERT_TRUE(handle(control_op::kCommand, support::str16("vd")));
  ASSERT_TRUE(handle(control_op::kServerStats));
  EXPECT_EQ(actions_.notes(), std::vector<std::string>{"stats@caller"});
  EXPECT_EQ(requests_.backlog(), 0u);
  EXPECT_EQ(replies(), std::vector<std::string>{});
}

}  // namespace
