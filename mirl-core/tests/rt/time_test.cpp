/*
 * Tests sleeps, Interval and timeout on a FakeClock that moves only when advance is called,
 * polling a hand-driven io_context after each step so the state between steps is fixed. One test
 * checks that a sleep on the real Clock ends. The Interval tests follow the deadline as ticks are
 * taken on time, late and after a reset. The timeout tests cover a result in time, a failure
 * before the deadline, a deadline that cancels the work, and a result that arrives exactly at the
 * deadline.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "rt/clock.hpp"
#include "rt/queue.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace mirl_core::rt {
namespace {

using namespace testing;
using std::chrono::seconds;

// Appends id once its sleep ends, so the vector records the order in which the sleeps woke.
Awaitable<void> sleep_and_note(Clock clock, Duration d, std::vector<int>* order, int id) {
    co_await sleep(clock, d);
    order->push_back(id);
}

TEST(FakeClock, SleepsEndWhenTimeIsAdvancedToTheirDeadlineEarliestFirst) {
    Driven d;
    FakeClock clock;
    auto start = clock.now();
    std::vector<int> order;
    // The tasks are spawned out of deadline order (3 s, 1 s, 2 s), so the wake order checks
    // sorting by deadline, not by spawn order.
    auto late = spawn(d.ex, sleep_and_note(clock.clock(), seconds(3), &order, 3));
    auto early = spawn(d.ex, sleep_and_note(clock.clock(), seconds(1), &order, 1));
    auto middle = spawn(d.ex, sleep_and_note(clock.clock(), seconds(2), &order, 2));
    d.poll();
    EXPECT_EQ(clock.sleepers(), 3u);

    // 999 ms is 1 ms short of the earliest deadline, so nothing wakes. The next advance reaches
    // 5999 ms, past all three deadlines at once, and they still wake earliest first.
    clock.advance(std::chrono::milliseconds(999));
    d.poll();
    EXPECT_TRUE(order.empty());
    clock.advance(seconds(5));
    d.poll();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(5999));
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClock, SleepUntilAPassedOrUnsetDeadline) {
    Driven d;
    FakeClock clock;
    // A deadline equal to now has already passed and ends on the first poll. An empty optional
    // means no deadline, so even a year's advance leaves that task parked until it is aborted.
    auto passed = spawn(d.ex, sleep_until(clock.clock(), clock.now()));
    auto unset = spawn(d.ex, sleep_until(clock.clock(), std::optional<Instant>{}));
    d.poll();
    EXPECT_TRUE(passed.is_finished());
    clock.advance(std::chrono::hours(24 * 365));
    d.poll();
    EXPECT_FALSE(unset.is_finished());
    unset.abort();
    d.poll();
}

TEST(Clock, RealSleepEnds) {
    Driven d;
    auto task = spawn(d.ex, sleep(Clock{}, std::chrono::milliseconds(1)));
    d.io.restart();
    // Real time must pass here, so run_for is used instead of poll. It returns as soon as the
    // context runs out of work, and kLimit only bounds a hang.
    d.io.run_for(kLimit);
    EXPECT_TRUE(task.is_finished());
    EXPECT_TRUE(task.try_join()->has_value());
}

// Awaits n ticks in a row and collects the Instant each tick returned.
Awaitable<std::vector<Instant>> ticks(Interval* interval, int n) {
    std::vector<Instant> got;
    for (int i = 0; i < n; ++i) {
        got.push_back(co_await interval->tick());
    }
    co_return got;
}

TEST(Interval, MissedTicksAreDelayedNotBurst) {
    Driven d;
    FakeClock clock;
    auto t0 = clock.now();
    Interval interval(clock.clock(), seconds(10));
    auto task = spawn(d.ex, ticks(&interval, 4));
    d.poll();

    // At t0+10 the first tick is on time, and the next deadline is one period later, at t0+20.
    clock.advance(seconds(10));  // on time
    d.poll();
    EXPECT_EQ(interval.deadline(), t0 + seconds(20));
    // At t0+45 the deadlines t0+20 and t0+30 have passed. One tick is delivered carrying its
    // deadline, t0+20, and the next deadline becomes 45 + 10 = t0+55, with no burst for t0+30 and
    // t0+40.
    clock.advance(seconds(35));  // now t0+45: two ticks missed
    d.poll();
    // One late tick, then the next a full period after it was taken.
    EXPECT_EQ(interval.deadline(), t0 + seconds(55));
    EXPECT_FALSE(task.is_finished());
    // At t0+54 the tick is not yet due. One more second reaches t0+55, the tick fires and the
    // deadline moves to t0+65.
    clock.advance(seconds(9));
    d.poll();
    EXPECT_FALSE(task.is_finished());
    clock.advance(seconds(1));
    d.poll();
    EXPECT_EQ(interval.deadline(), t0 + seconds(65));
    clock.advance(seconds(10));
    d.poll();

    auto got = task.try_join()->value();
    EXPECT_EQ(got, (std::vector<Instant>{t0 + seconds(10), t0 + seconds(20), t0 + seconds(55),
                                         t0 + seconds(65)}));
}

TEST(Interval, FirstTickAtAGivenInstantAndReset) {
    FakeClock clock;
    // The third argument makes the first deadline now, so take() returns that instant and the next
    // deadline is now + 25 s. reset, 3 s later, restarts the period from the current time.
    Interval interval(clock.clock(), seconds(25), clock.now());
    EXPECT_EQ(interval.take(), clock.now());
    EXPECT_EQ(interval.deadline(), clock.now() + seconds(25));
    clock.advance(seconds(3));
    interval.reset();
    EXPECT_EQ(interval.deadline(), clock.now() + seconds(25));
}

Awaitable<int> value_after(Clock clock, Duration d, int v) {
    co_await sleep(clock, d);
    co_return v;
}

Awaitable<int> fail_after(Clock clock, Duration d) {
    co_await sleep(clock, d);
    throw std::runtime_error("broken pipe");
}

// Sets the flag from its destructor, so track_end's flag turns true when that coroutine's frame is
// destroyed, including by cancellation.
struct Flag {
    bool* set;
    ~Flag() { *set = true; }
};

Awaitable<int> track_end(Clock clock, bool* ended) {
    Flag flag{ended};
    co_await sleep(clock, std::chrono::hours(1));
    co_return 0;
}

TEST(Timeout, ResultInTimeOrTimedOutWithTheWorkCancelled) {
    Driven d;
    FakeClock clock;
    bool work_ended = false;
    // Three 5 s timeouts: work that finishes at 1 s, work that sleeps an hour, and work that
    // throws at 2 s.
    auto in_time =
        spawn(d.ex, timeout(clock.clock(), seconds(5), value_after(clock.clock(), seconds(1), 7)));
    auto too_slow =
        spawn(d.ex, timeout(clock.clock(), seconds(5), track_end(clock.clock(), &work_ended)));
    auto failing =
        spawn(d.ex, timeout(clock.clock(), seconds(5), fail_after(clock.clock(), seconds(2))));
    d.poll();

    clock.advance(seconds(1));
    d.poll();
    ASSERT_TRUE(in_time.is_finished());
    EXPECT_EQ(in_time.try_join()->value(), 7);

    clock.advance(seconds(1));
    d.poll();
    ASSERT_TRUE(failing.is_finished()) << "a failure does not wait for the deadline";
    auto f = failing.try_join();
    ASSERT_FALSE(*f);
    EXPECT_NE(f->error().message.find("broken pipe"), std::string::npos);

    EXPECT_FALSE(too_slow.is_finished());
    // This advance reaches t0+5 and the deadline. The slow work gives unexpected(TimedOut), its
    // frame has been destroyed (so work_ended is set), and no sleep remains on the clock.
    clock.advance(seconds(3));
    d.poll();
    ASSERT_TRUE(too_slow.is_finished());
    EXPECT_EQ(too_slow.try_join()->value(), unexpected(TimedOut{}));
    EXPECT_TRUE(work_ended);
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Timeout, AResultArrivingWithTheDeadlineIsKept) {
    Driven d;
    FakeClock clock;
    auto task =
        spawn(d.ex, timeout(clock.clock(), seconds(1), value_after(clock.clock(), seconds(1), 3)));
    d.poll();
    clock.advance(seconds(1));
    d.poll();
    EXPECT_EQ(task.try_join()->value(), 3);
}

}  // namespace
}  // namespace mirl_core::rt
