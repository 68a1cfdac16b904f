/*
 * Checks the queue from make_bounded_queue: a full queue makes co_await send wait, dropping or
 * closing the receiver refuses sends while queued items stay readable, a cancelled waiting send
 * gives up its place, and items sent from many threads all arrive in each sender's order. Most
 * tests drive a Driven executor by hand, so each d.poll() lets the spawned tasks run as far as
 * they can; the last one uses a started Runtime and blocks in wait_task.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rt/bounded_queue.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"

namespace mirl_core::rt {
namespace {

using namespace testing;

// Sends the items one by one and returns how many were taken; the first refused send ends it, so a
// test can read how far a sender got before the receiver went. The sender is taken by value, so
// this copy keeps the queue open until the coroutine ends.
Awaitable<int> send_all(BoundedSender<int> tx, std::vector<int> items) {
    int sent = 0;
    for (int i : items) {
        if (!co_await tx.send(i)) {
            co_return sent;
        }
        ++sent;
    }
    co_return sent;
}

TEST(BoundedQueue, ASenderWaitsWhileTheQueueIsFull) {
    Driven d;
    // Capacity 2 and four items: the first poll queues 1 and 2, and the sender then waits on 3.
    auto [tx, rx] = make_bounded_queue<int>(2);
    auto sender = spawn(d.ex, send_all(tx, {1, 2, 3, 4}));
    d.poll();
    EXPECT_FALSE(sender.is_finished());
    EXPECT_EQ(rx.size(), 2u);

    EXPECT_EQ(rx.try_recv(), 1);
    d.poll();
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_FALSE(sender.is_finished());

    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), 3);
    d.poll();
    EXPECT_EQ(sender.try_join()->value(), 4);
    EXPECT_EQ(rx.try_recv(), 4);
    EXPECT_EQ(rx.try_recv(), unexpected(TryRecvError::Empty));
    { auto gone = std::move(tx); }
    // The sender's own copy ended with its task; dropping the test's copy leaves no sender, so the
    // queue now reports Closed instead of Empty.
    EXPECT_EQ(rx.try_recv(), unexpected(TryRecvError::Closed));
}

TEST(BoundedQueue, AWaitingSendFailsWhenTheReceiverGoes) {
    Driven d;
    auto [tx, rx] = make_bounded_queue<int>(1);
    auto sender = spawn(d.ex, send_all(tx, {1, 2}));
    auto watcher = spawn(d.ex, tx.closed());
    d.poll();
    EXPECT_FALSE(sender.is_finished());
    EXPECT_FALSE(watcher.is_finished());
    { auto gone = std::move(rx); }
    // The receiver's end wakes the send waiting on 2, which yields false so send_all returns 1,
    // and completes the closed() watcher.
    d.poll();
    EXPECT_EQ(sender.try_join()->value(), 1);
    EXPECT_TRUE(watcher.is_finished());
    EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedQueue, CloseRefusesNewItemsButKeepsQueuedOnes) {
    Driven d;
    auto [tx, rx] = make_bounded_queue<std::string>(4);
    auto first = spawn(d.ex, tx.send("kept"));
    d.poll();
    EXPECT_TRUE(first.try_join()->value());
    rx.close();
    auto second = spawn(d.ex, tx.send("refused"));
    d.poll();
    EXPECT_FALSE(second.try_join()->value());
    EXPECT_EQ(rx.try_recv(), "kept");
    EXPECT_EQ(rx.try_recv(), unexpected(TryRecvError::Closed));
}

TEST(BoundedQueue, RecvWaitsForItemsAndSeesTheEnd) {
    Driven d;
    auto [tx, rx] = make_bounded_queue<int>(1);
    auto receiver = spawn(d.ex, [](BoundedReceiver<int> rx) -> Awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
            auto item = co_await rx.recv();
            if (!item) {
                co_return got;
            }
            got.push_back(*item);
        }
    }(std::move(rx)));
    // The sender is moved in, so when send_all finishes its copy is the last one and its end
    // closes the queue, letting the receive loop return.
    auto sender = spawn(d.ex, send_all(std::move(tx), {1, 2, 3}));
    d.poll();
    EXPECT_EQ(receiver.try_join()->value(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(sender.try_join()->value(), 3);
}

// A send cancelled while it waits drops its item and leaves the queue usable
// for the other senders.
TEST(BoundedQueue, ACancelledSendLeavesOthersWaiting) {
    Driven d;
    auto [tx, rx] = make_bounded_queue<int>(1);
    auto filler = spawn(d.ex, tx.send(1));
    auto cancelled = spawn(d.ex, tx.send(2));
    auto waiting = spawn(d.ex, tx.send(3));
    // One slot: 1 fills it, while 2 and 3 wait in that order; aborting 2 lets 3 take the slot once
    // 1 is read, and 2 is never received.
    d.poll();
    cancelled.abort();
    d.poll();
    EXPECT_TRUE(cancelled.is_finished());
    EXPECT_EQ(rx.try_recv(), 1);
    d.poll();
    EXPECT_TRUE(waiting.try_join()->value());
    EXPECT_EQ(rx.try_recv(), 3);
}

TEST(BoundedQueue, ManySendersOnThreadsLoseNothing) {
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime);
    auto [tx, rx] = make_bounded_queue<int>(3);
    std::vector<JoinHandle<int>> senders;
    for (int s = 0; s < 4; ++s) {
        std::vector<int> items;
        for (int i = 0; i < 200; ++i) {
            items.push_back(s * 1000 + i);
        }
        senders.push_back(spawn((*runtime)->handle().executor, send_all(tx, items)));
    }
    { auto gone = std::move(tx); }
    // The test's sender was dropped just before, so the queue ends only after all four send_all
    // tasks finish and the receive loop can return.
    auto receiver = spawn((*runtime)->handle().executor,
                          [](BoundedReceiver<int> rx) -> Awaitable<std::vector<int>> {
                              std::vector<int> got;
                              for (;;) {
                                  auto item = co_await rx.recv();
                                  if (!item) {
                                      co_return got;
                                  }
                                  got.push_back(*item);
                              }
                          }(std::move(rx)));
    auto got = wait_task(receiver);
    ASSERT_TRUE(got && *got);
    ASSERT_EQ((*got)->size(), 800u);
    // Each sender's items arrive in its order.
    std::vector<int> last(4, -1);
    for (int v : **got) {
        // v / 1000 names the sender and v % 1000 its index: 2017 is sender 2's item 17, which must
        // exceed the last index seen from sender 2; last starts at -1, so each index 0 passes.
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
    for (auto& s : senders) {
        auto sent = wait_task(s);
        ASSERT_TRUE(sent && *sent);
        EXPECT_EQ(**sent, 200);
    }
}

}  // namespace
}  // namespace mirl_core::rt
