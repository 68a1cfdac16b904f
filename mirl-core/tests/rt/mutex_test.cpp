/*
 * Checks AsyncMutex: waiters get the lock first come first served, an aborted waiter drops out of
 * the queue, a guard keeps the lock across suspensions and frees it when its task is aborted, and
 * tasks on a threaded runtime never interleave inside the lock.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "rt/clock.hpp"
#include "rt/mutex.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace mirl_core::rt {
namespace {

using namespace testing;

// The guard lives until the coroutine ends, so the lock passes on only as the coroutine finishes.
Awaitable<void> take_and_note(AsyncMutex* m, std::vector<int>* order, int id) {
    auto guard = co_await m->lock();
    order->push_back(id);
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
    Driven d;
    AsyncMutex m;
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    std::vector<int> order;
    std::vector<JoinHandle<void>> waiters;
    for (int id = 1; id <= 5; ++id) {
        waiters.push_back(spawn(d.ex, take_and_note(&m, &order, id)));
        d.poll();  // each one is queued before the next asks
    }
    // The third gives up while waiting; the others keep their places.
    waiters[2].abort();
    d.poll();

    held->unlock();
    // A newcomer asking after the release does not overtake the queue.
    EXPECT_FALSE(m.try_lock());
    waiters.push_back(spawn(d.ex, take_and_note(&m, &order, 6)));
    d.poll();
    // 3 was aborted while waiting and never ran; 6 asked last and comes last.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 5, 6}));
    EXPECT_TRUE(m.try_lock());
}

Awaitable<void> hold_across_a_sleep(AsyncMutex* m, Clock clock, std::vector<int>* order, int id) {
    auto guard = co_await m->lock();
    order->push_back(id);
    co_await sleep(clock, std::chrono::seconds(1));
    // Pushed before the guard ends, so -id marks the sleep ending while the lock is still held.
    order->push_back(-id);
}

TEST(AsyncMutex, IsHeldAcrossWaits) {
    Driven d;
    AsyncMutex m;
    FakeClock clock;
    std::vector<int> order;
    auto first = spawn(d.ex, hold_across_a_sleep(&m, clock.clock(), &order, 1));
    auto second = spawn(d.ex, hold_across_a_sleep(&m, clock.clock(), &order, 2));
    d.poll();
    // The second task waits for the lock, so only 1 is recorded until the clock moves.
    EXPECT_EQ(order, (std::vector<int>{1}));
    // The first sleep ends: task 1 records -1 and frees the lock, task 2 takes it, records 2 and
    // sleeps; the next advance ends that sleep.
    clock.advance(std::chrono::seconds(1));
    d.poll();
    clock.advance(std::chrono::seconds(1));
    d.poll();
    EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2}));
}

TEST(AsyncMutex, GuardReleasesWhenTheTaskIsAborted) {
    Driven d;
    AsyncMutex m;
    FakeClock clock;
    std::vector<int> order;
    auto holder = spawn(d.ex, hold_across_a_sleep(&m, clock.clock(), &order, 1));
    d.poll();
    EXPECT_FALSE(m.try_lock());
    // Aborting during the sleep destroys the task with its guard, which frees the lock.
    holder.abort();
    d.poll();
    EXPECT_TRUE(m.try_lock());
}

// Mutual exclusion under real threads: the counter is a plain int, touched
// only under the lock, with a wait inside the critical section.
Awaitable<void> bump(AsyncMutex* m, int* counter, int times) {
    for (int i = 0; i < times; ++i) {
        auto guard = co_await m->lock();
        int seen = *counter;
        // Another task reading between this read and the write would lose an increment, so 8 tasks
        // of 100 reach 800 only under exclusion.
        co_await sleep(Clock{}, std::chrono::microseconds(1));
        *counter = seen + 1;
    }
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime);
    auto handle = (*runtime)->handle();
    AsyncMutex m;
    int counter = 0;
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(spawn(handle.executor, bump(&m, &counter, 100)));
    }
    for (auto& t : tasks) {
        auto outcome = wait_task(t);
        ASSERT_TRUE(outcome && *outcome);
    }
    EXPECT_EQ(counter, 800);
}

}  // namespace
}  // namespace mirl_core::rt
