/*
 * Tests the watch channel, in which a sender holds one current value and each receiver tracks
 * which version of it has been read. The shared helper `follow` records the value at start and
 * after each wake-up, and it ends when `changed()` reports that the sender is gone. Each test
 * compares that recorded sequence, or the result of `wait_for`, against what the sends should
 * produce. All tests but the last poll a `Driven` executor by hand, so each send's effect is
 * checked in a fixed order. The last test uses a real runtime and a sending thread.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "rt/watch.hpp"

namespace mirl_core::rt {
namespace {

using namespace testing;

// Reads the current value first, then reads again after each successful `changed()`. Starting from
// 1 and then sending 1 and 2, it returns {1, 1, 2}. It returns once `changed()` yields false,
// which only happens when the sender is gone.
Awaitable<std::vector<int>> follow(WatchReceiver<int> rx) {
    std::vector<int> seen;
    for (;;) {
        // `get()` marks the value as seen, as the ReadingMarks test shows, so the following
        // `changed()` waits for a send made after this read.
        seen.push_back(rx.get());
        if (!co_await rx.changed()) {
            co_return seen;
        }
    }
}

TEST(Watch, EverySendWakesEveryReceiverEvenWithAnEqualValue) {
    Driven d;
    auto [tx, rx] = make_watch<int>(1);
    auto a = spawn(d.ex, follow(rx));
    auto b = spawn(d.ex, follow(tx.subscribe()));
    d.poll();
    // There are three receivers: `rx`, still held by the test, the copy passed into `a`, and the
    // subscription given to `b`.
    EXPECT_EQ(tx.receiver_count(), 3u);

    // Sending the value the channel already holds still wakes both followers, which is where the
    // second 1 in `expected` comes from.
    tx.send(1);
    d.poll();
    tx.send(2);
    d.poll();
    { auto gone = std::move(tx); }
    // The scoped move above destroys the sender, which closes the channel. This poll lets both
    // followers see `changed()` return false and finish.
    d.poll();

    std::vector<int> expected{1, 1, 2};
    EXPECT_EQ(a.try_join()->value(), expected);
    EXPECT_EQ(b.try_join()->value(), expected);
}

TEST(Watch, AValueSentJustBeforeTheSenderGoesIsStillSeen) {
    Driven d;
    auto [tx, rx] = make_watch<int>(0);
    auto follower = spawn(d.ex, follow(rx));
    d.poll();
    // The send and the sender's destruction happen with no poll in between. The follower must
    // still read 7 before it learns of the close.
    tx.send(7);
    { auto gone = std::move(tx); }
    d.poll();
    EXPECT_EQ(follower.try_join()->value(), (std::vector<int>{0, 7}));
    // `rx` is never moved into the follower; the test keeps it, and it also reports the close.
    EXPECT_TRUE(rx.is_closed());
}

TEST(Watch, ReadingMarksSeenPeekingDoesNot) {
    auto [tx, rx] = make_watch<std::string>("a");
    // The value given to `make_watch` counts as already seen.
    EXPECT_FALSE(rx.has_changed());
    tx.send("b");
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.peek(), "b");
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.get(), "b");
    EXPECT_FALSE(rx.has_changed());

    auto copy = rx;  // a copy has seen what the original had seen
    EXPECT_FALSE(copy.has_changed());
    // `modify` edits the held value in place and counts as a change for every receiver, the copy
    // included.
    tx.modify([](std::string& v) { v += "c"; });
    EXPECT_TRUE(copy.has_changed());
    EXPECT_EQ(tx.get(), "bc");
}

Awaitable<expected<std::optional<std::string>, Closed>> wait_for_user(
    WatchReceiver<std::optional<std::string>> rx, std::string user) {
    // The predicate captures `user` by reference, which is sound here because `user` lives in the
    // coroutine frame for as long as the await. The result is the matching value, or `Closed` if
    // the sender goes first.
    co_return co_await rx.wait_for([&](const std::optional<std::string>& v) { return v == user; });
}

TEST(Watch, WaitForLooksAtTheCurrentValueFirstAndEndsWhenTheSenderGoes) {
    Driven d;
    auto [tx, rx] = make_watch<std::optional<std::string>>(std::string("u1"));
    auto at_once = spawn(d.ex, wait_for_user(rx, "u1"));
    auto later = spawn(d.ex, wait_for_user(rx, "u2"));
    auto never = spawn(d.ex, wait_for_user(rx, "u3"));
    d.poll();
    // The current value "u1" already matches, so `at_once` finishes on the first poll without any
    // send.
    EXPECT_TRUE(at_once.is_finished());
    EXPECT_FALSE(later.is_finished());

    // `nullopt` matches none of the awaited users, so `later` wakes, checks the value and keeps
    // waiting.
    tx.send(std::nullopt);
    d.poll();
    EXPECT_FALSE(later.is_finished());
    tx.send(std::string("u2"));
    d.poll();
    ASSERT_TRUE(later.is_finished());
    EXPECT_EQ(later.try_join()->value().value(), std::optional<std::string>("u2"));

    { auto gone = std::move(tx); }
    d.poll();
    // "u3" was never sent, so dropping the sender ends `never` with `Closed` rather than a value.
    EXPECT_EQ(never.try_join()->value(), unexpected(Closed{}));
}

TEST(Watch, TheLastValueIsAlwaysSeenAcrossThreads) {
    // No lost wake-up: however sends and waits interleave, the follower ends
    // having seen the final value.
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime);
    auto [tx, rx] = make_watch<int>(0);
    // `rx` is moved into the follower, so only the follower is left waiting on the channel.
    auto follower = spawn((*runtime)->handle().executor, follow(std::move(rx)));
    {
        // The `jthread` joins at the end of this block, so all 2000 sends finish before
        // `wait_task`. The lambda owns the sender, so the channel can only close once the thread
        // is done with it, and `follow` cannot return before that.
        std::jthread sender([tx = std::move(tx)]() mutable {
            for (int i = 1; i <= 2000; ++i) {
                tx.send(i);
            }
        });
    }
    auto outcome = wait_task(follower);
    ASSERT_TRUE(outcome && *outcome);
    const auto& seen = **outcome;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 2000);
    // The follower may skip any number of intermediate sends, but the values it reads never go
    // backward.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

}  // namespace
}  // namespace mirl_core::rt
