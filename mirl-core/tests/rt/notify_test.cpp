/*
 * Checks Notify: notify_one with no waiter keeps one permit for the next wait, waiters wake in the
 * order they began, notify_waiters wakes only those already waiting, destroying it fails the
 * waiting tasks, and two tasks on a threaded runtime pass a turn 5000 times each without stalling.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"

namespace mirl_core::rt {
namespace {

using namespace testing;

Awaitable<void> record(Notify* n, std::vector<int>* order, int id) {
    co_await n->notified();
    order->push_back(id);
}

TEST(Notify, ANotificationBeforeTheWaitIsKeptButPermitsDoNotAddUp) {
    Driven d;
    Notify n;
    // Two notifications before any wait store a single permit: the first task takes it and the
    // second waits for the third notify_one.
    n.notify_one();
    n.notify_one();
    std::vector<int> order;
    auto first = spawn(d.ex, record(&n, &order, 1));
    auto second = spawn(d.ex, record(&n, &order, 2));
    d.poll();
    EXPECT_TRUE(first.is_finished());
    EXPECT_FALSE(second.is_finished());
    n.notify_one();
    d.poll();
    EXPECT_TRUE(second.is_finished());
}

TEST(Notify, NotifyOneWakesTheLongestWaiting) {
    Driven d;
    Notify n;
    std::vector<int> order;
    std::vector<JoinHandle<void>> tasks;
    for (int id = 1; id <= 3; ++id) {
        tasks.push_back(spawn(d.ex, record(&n, &order, id)));
        // Polling after each spawn fixes the waiting order as 1, 2, 3.
        d.poll();
    }
    for (int i = 0; i < 3; ++i) {
        n.notify_one();
        d.poll();
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Notify, NotifyWaitersWakesEveryoneAndLeavesNoPermit) {
    Driven d;
    Notify n;
    std::vector<int> order;
    auto a = spawn(d.ex, record(&n, &order, 1));
    auto b = spawn(d.ex, record(&n, &order, 2));
    d.poll();
    n.notify_waiters();
    d.poll();
    EXPECT_EQ(order.size(), 2u);
    auto late = spawn(d.ex, record(&n, &order, 3));
    d.poll();
    // notify_waiters left no permit, so the later waiter stays blocked; it is aborted so no task
    // is left waiting when the test ends.
    EXPECT_FALSE(late.is_finished());
    late.abort();
    d.poll();
}

TEST(Notify, DestroyingItWakesItsWaiters) {
    Driven d;
    auto n = std::make_unique<Notify>();
    std::vector<int> order;
    auto waiting = spawn(d.ex, record(n.get(), &order, 1));
    d.poll();
    n.reset();
    d.poll();
    ASSERT_TRUE(waiting.is_finished());
    // The waiting task ends as Failed and never reaches its push_back.
    EXPECT_EQ(waiting.try_join()->error().kind, TaskError::Kind::Failed);
    EXPECT_TRUE(order.empty());
}

// Two tasks hand a turn back and forth; a single lost wake-up would stall them.
Awaitable<void> ping(Notify* mine, Notify* theirs, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        co_await mine->notified();
        theirs->notify_one();
    }
}

TEST(Notify, NoLostWakeUpsAcrossThreads) {
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime);
    auto ex = (*runtime)->handle().executor;
    Notify a, b;
    constexpr int rounds = 5000;
    auto pa = spawn(ex, ping(&a, &b, rounds));
    auto pb = spawn(ex, ping(&b, &a, rounds));
    // Starts the exchange: pa can take this permit even if it has not begun waiting yet, and then
    // passes the turn to pb through b.
    a.notify_one();
    auto ra = wait_task(pa);
    auto rb = wait_task(pb);
    EXPECT_TRUE(ra && *ra);
    EXPECT_TRUE(rb && *rb);
}

}  // namespace
}  // namespace mirl_core::rt
