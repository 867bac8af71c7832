/*
 * Checks how EventHub hands published events to its subscribed streams. A stream's first read
 * returns the text it subscribed with, followed by each event published since then, each framed by
 * EventHub::eventText. A stream whose unread bytes pass kMaxQueuedBytes is dropped. At
 * kMaxSubscribers, a new subscription evicts the stream that has read least, or the oldest if all
 * read alike, and calls the wake hook. close() ends pending and later reads and refuses new
 * subscriptions.
 */
#include "webshell/event_hub.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using std::chrono::milliseconds;

TEST(EventHub, EachStreamStartsWithItsOwnStateAndThenGetsEveryEvent) {
  EventHub hub;
  auto a = hub.subscribe("A0");
  hub.publish("status", "{\"text\":\"one\"}");
  auto b = hub.subscribe("B0");
  hub.publish("status", "{\"text\":\"two\"}");
  EXPECT_EQ(hub.next(*a, milliseconds(0)),
            "A0" + EventHub::eventText("status", "{\"text\":\"one\"}") + EventHub::eventText("status", "{\"text\":\"two\"}"));
  EXPECT_EQ(hub.next(*b, milliseconds(0)), "B0" + EventHub::eventText("status", "{\"text\":\"two\"}"));
  // With nothing queued, a short wait yields an empty string rather than nullopt, because the
  // stream is still open.
  EXPECT_EQ(hub.next(*a, milliseconds(1)), "");
}

TEST(EventHub, AStreamThatStopsReadingIsDroppedNotBuffered) {
  EventHub hub;
  auto slow = hub.subscribe("");
  auto quick = hub.subscribe("");
  const std::string big(1 << 20, 'x');
  // Publishes 1 MiB at a time until more than kMaxQueuedBytes have gone out; quick drains every
  // event and slow never reads, so only slow passes the cap.
  for (size_t sent = 0; sent <= EventHub::kMaxQueuedBytes; sent += big.size()) {
    hub.publish("view", big);
    ASSERT_TRUE(hub.next(*quick, milliseconds(0)).has_value());
  }
  EXPECT_EQ(hub.next(*slow, milliseconds(0)), std::nullopt);
  EXPECT_EQ(hub.dropped(), 1u);
  EXPECT_EQ(hub.subscribers(), 1u);
}

TEST(EventHub, ANewStreamTakesThePlaceOfTheOneThatReadsLeastAndCloseEndsThem) {
  EventHub hub;
  int wakes = 0;
  hub.setWake([&] { ++wakes; });
  std::vector<std::shared_ptr<EventHub::Subscriber>> open;
  for (size_t i = 0; i < EventHub::kMaxSubscribers; ++i) open.push_back(hub.subscribe(""));
  hub.publish("status", "{}");
  // Every stream reads but the third: a new one takes its place, not the owner's oldest.
  for (size_t i = 0; i < open.size(); ++i) {
    if (i != 2) {
      ASSERT_TRUE(hub.next(*open[i], milliseconds(0)).has_value());
    }
  }
  const int before = wakes;
  auto fresh = hub.subscribe("");
  ASSERT_NE(fresh, nullptr);
  EXPECT_GT(wakes, before);  // the server learns that a stream is gone
  EXPECT_EQ(hub.next(*open[2], milliseconds(0)), std::nullopt);
  EXPECT_EQ(hub.subscribers(), EventHub::kMaxSubscribers);
  // All read alike: the oldest goes.
  ASSERT_NE(hub.subscribe(""), nullptr);
  EXPECT_EQ(hub.next(*open[0], milliseconds(0)), std::nullopt);
  EXPECT_TRUE(hub.next(*open[1], milliseconds(0)).has_value());

  std::thread waiter([&] { EXPECT_EQ(hub.next(*open[1], milliseconds(60000)), std::nullopt); });
  hub.close();
  waiter.join();
  EXPECT_EQ(hub.subscribe(""), nullptr);
}

}  // namespace
