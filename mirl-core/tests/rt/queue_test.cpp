/*
 * Checks the queue from make_queue, unbounded without an argument and bounded with one: senders
 * can be copied and the queue ends only when the last copy goes, each side learns when the other
 * ends, close() refuses new items while queued ones stay readable, when_ready gives a one-time
 * callback to a consumer outside the runtime, ready() lets select wait on several queues, and
 * senders can read the backlog and take items back. The bounded tests wait with send_wait and also
 * cover try_send with its refusal reasons.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rt/clock.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace mirl_core::rt {
namespace {

using namespace testing;

// Collects items until recv yields none, which the tests bring about by dropping every sender.
Awaitable<std::vector<int>> drain(QueueReceiver<int> rx) {
    std::vector<int> got;
    for (;;) {
        auto item = co_await rx.recv();
        if (!item) {
            co_return got;
        }
        got.push_back(*item);
    }
}

TEST(Queue, DeliversInOrderAndClosesWhenTheLastSenderGoes) {
    Driven d;
    auto [tx, rx] = make_queue<int>();
    // A copy of the sender; the queue stays open while either copy exists.
    auto second = tx;
    auto receiver = spawn(d.ex, drain(std::move(rx)));
    tx.send(1);
    second.send(2);
    d.poll();
    tx.send(3);
    { auto gone = std::move(tx); }
    d.poll();
    EXPECT_FALSE(receiver.is_finished()) << "one sender is still there";
    second.send(4);
    { auto gone = std::move(second); }
    d.poll();
    EXPECT_EQ(receiver.try_join()->value(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(Queue, SendersLearnThatTheReceiverHasGone) {
    Driven d;
    auto [tx, rx] = make_queue<std::string>();
    auto watcher = spawn(d.ex, tx.closed());
    d.poll();
    EXPECT_FALSE(watcher.is_finished());
    EXPECT_TRUE(tx.send("kept"));
    { auto gone = std::move(rx); }
    d.poll();
    EXPECT_TRUE(watcher.is_finished());
    EXPECT_TRUE(tx.is_closed());
    // With the receiver gone, a send is refused and returns false, unlike the one before the drop.
    EXPECT_FALSE(tx.send("dropped"));
}

TEST(Queue, CloseRefusesNewItemsButKeepsQueuedOnes) {
    Driven d;
    auto [tx, rx] = make_queue<int>();
    auto watcher = spawn(d.ex, tx.closed());
    tx.send(1);
    rx.close();
    // close() from the receiver side also completes the senders' closed() wait.
    d.poll();
    EXPECT_TRUE(watcher.is_finished());
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), unexpected(TryRecvError::Closed));
}

TEST(Queue, WhenReadyRunsOnceForAConsumerOutsideTheRuntime) {
    auto [tx, rx] = make_queue<int>();
    int calls = 0;
    // inline_scheduler runs the callback inside the call that makes the queue ready, here send, so
    // calls can be checked right after it.
    rx.when_ready(inline_scheduler(), [&] { ++calls; });
    EXPECT_EQ(calls, 0);
    tx.send(1);
    EXPECT_EQ(calls, 1);
    tx.send(2);
    EXPECT_EQ(calls, 1) << "one call per registration";
    rx.when_ready(inline_scheduler(), [&] { ++calls; });
    EXPECT_EQ(calls, 2) << "items already queued: at once";
    EXPECT_EQ(rx.size(), 2u);

    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    // Registered on an empty, open queue: it fires when the last sender is dropped.
    rx.when_ready(inline_scheduler(), [&] { ++calls; });
    { auto gone = std::move(tx); }
    EXPECT_EQ(calls, 3) << "the end of the queue is news too";
    EXPECT_EQ(rx.try_recv(), unexpected(TryRecvError::Closed));
}

// A consumer that waits on two queues and a timer at once and takes items
// only after its branch won: nothing sent from several threads is lost.
Awaitable<int> consume_two(QueueReceiver<int> a, QueueReceiver<int> b, Clock clock, int expected) {
    // Each round waits for whichever comes first, an item on a, an item on b or a 50 µs timer, and
    // select returns its index. A closed queue is replaced by pending(), so its branch cannot win
    // again. After a queue's branch wins, it is drained with try_recv until Empty or Closed; the
    // loop ends after expected items or when both queues have closed.
    int total = 0;
    int count = 0;
    bool a_open = true;
    bool b_open = true;
    while (count < expected && (a_open || b_open)) {
        std::vector<Awaitable<void>> waits;
        waits.push_back(a_open ? a.ready() : pending());
        waits.push_back(b_open ? b.ready() : pending());
        waits.push_back(sleep(clock, std::chrono::microseconds(50)));
        auto which = co_await select(std::move(waits));
        auto& q = which == 0 ? a : b;
        // The timer won: nothing to take, only the loop condition to check again.
        if (which == 2) {
            continue;
        }
        for (;;) {
            auto item = q.try_recv();
            if (item) {
                total += *item;
                ++count;
            } else {
                // Closed comes only after every queued item is taken; that queue's branch is then
                // left out of later rounds.
                if (item.error() == TryRecvError::Closed) {
                    (which == 0 ? a_open : b_open) = false;
                }
                break;
            }
        }
    }
    co_return count;
}

TEST(Queue, NothingIsLostInMultiWayWaitsAcrossThreads) {
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime);
    auto [a_tx, a_rx] = make_queue<int>();
    auto [b_tx, b_rx] = make_queue<int>();
    // Four threads, two per queue, each send 1000 ones. The test keeps a_tx and b_tx, so neither
    // queue closes and the consumer stops on its count of 4000.
    constexpr int per_sender = 1000;
    auto consumer = spawn((*runtime)->handle().executor,
                          consume_two(std::move(a_rx), std::move(b_rx), Clock{}, 4 * per_sender));
    {
        std::vector<std::jthread> senders;
        for (auto* tx : {&a_tx, &a_tx, &b_tx, &b_tx}) {
            // Each thread copies its sender; the jthreads are joined as the block ends, before the
            // wait below.
            senders.emplace_back([tx = *tx] {
                for (int i = 0; i < per_sender; ++i) {
                    tx.send(1);
                }
            });
        }
    }
    auto outcome = wait_task(consumer);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, 4 * per_sender);
}

// A producer sees how far behind its consumer is and takes back what is
// no use any more; the rest keeps its order, and a sender waiting for room
// gets it.
TEST(Queue, SendersSeeTheBacklogAndTakeItemsBack) {
    // Capacity 4 is filled, so send_wait(5) has to wait.
    Driven d;
    auto [tx, rx] = make_queue<int>(4);
    for (int i = 1; i <= 4; ++i) {
        tx.send(i);
    }
    auto waiting = spawn(d.ex, tx.send_wait(5));
    d.poll();
    EXPECT_FALSE(waiting.is_finished());
    EXPECT_EQ(tx.size(), 4u);
    // take_if removes the matching items from the sender side and returns them in queue order; a
    // predicate that matches nothing returns an empty vector.
    EXPECT_EQ(tx.take_if([](int v) { return v % 2 == 0; }), (std::vector<int>{2, 4}));
    EXPECT_TRUE(tx.take_if([](int v) { return v > 100; }).empty());
    // The two removed items made room, so the waiting 5 goes in behind 1 and 3.
    d.poll();
    EXPECT_TRUE(waiting.try_join()->value());
    EXPECT_EQ(tx.size(), 3u);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), 3);
    EXPECT_EQ(rx.try_recv(), 5);
}

// ---------------------------------------------------------------------------
// With a capacity

Awaitable<int> send_all(QueueSender<int> tx, std::vector<int> items) {
    // Waits for room with send_wait and stops at the first refusal, returning how many items were
    // taken.
    int sent = 0;
    for (int i : items) {
        if (!co_await tx.send_wait(i)) {
            co_return sent;
        }
        ++sent;
    }
    co_return sent;
}

TEST(BoundedQueue, ASenderWaitsWhileTheQueueIsFull) {
    Driven d;
    // Capacity 2: the first poll queues 1 and 2 and the sender waits on 3; each later item needs
    // room made by try_recv.
    auto [tx, rx] = make_queue<int>(2);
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
    // No sender is left: the task's copy ended with it and the test's was just dropped.
    EXPECT_EQ(rx.try_recv(), unexpected(TryRecvError::Closed));
}

TEST(BoundedQueue, AWaitingSendFailsWhenTheReceiverGoes) {
    Driven d;
    auto [tx, rx] = make_queue<int>(1);
    auto sender = spawn(d.ex, send_all(tx, {1, 2}));
    auto watcher = spawn(d.ex, tx.closed());
    d.poll();
    EXPECT_FALSE(sender.is_finished());
    EXPECT_FALSE(watcher.is_finished());
    { auto gone = std::move(rx); }
    // Dropping the receiver fails the send waiting on 2, so send_all returns 1, and wakes the
    // closed() watcher.
    d.poll();
    EXPECT_EQ(sender.try_join()->value(), 1);
    EXPECT_TRUE(watcher.is_finished());
    EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedQueue, CloseRefusesNewItemsButKeepsQueuedOnes) {
    Driven d;
    auto [tx, rx] = make_queue<std::string>(4);
    auto first = spawn(d.ex, tx.send_wait("kept"));
    d.poll();
    EXPECT_TRUE(first.try_join()->value());
    rx.close();
    auto second = spawn(d.ex, tx.send_wait("refused"));
    d.poll();
    EXPECT_FALSE(second.try_join()->value());
    EXPECT_EQ(rx.try_recv(), "kept");
    EXPECT_EQ(rx.try_recv(), unexpected(TryRecvError::Closed));
}

TEST(BoundedQueue, RecvWaitsForItemsAndSeesTheEnd) {
    Driven d;
    auto [tx, rx] = make_queue<int>(1);
    auto receiver = spawn(d.ex, [](QueueReceiver<int> rx) -> Awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
            auto item = co_await rx.recv();
            if (!item) {
                co_return got;
            }
            got.push_back(*item);
        }
    }(std::move(rx)));
    // The sender is moved in, so the end of send_all closes the queue and ends the receive loop.
    auto sender = spawn(d.ex, send_all(std::move(tx), {1, 2, 3}));
    d.poll();
    EXPECT_EQ(receiver.try_join()->value(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(sender.try_join()->value(), 3);
}

// A send cancelled while it waits drops its item and leaves the queue usable
// for the other senders.
TEST(BoundedQueue, ACancelledSendLeavesOthersWaiting) {
    Driven d;
    auto [tx, rx] = make_queue<int>(1);
    auto filler = spawn(d.ex, tx.send_wait(1));
    auto cancelled = spawn(d.ex, tx.send_wait(2));
    auto waiting = spawn(d.ex, tx.send_wait(3));
    d.poll();
    // The slot is held by 1 while 2 and 3 wait in order; aborting 2 lets 3 take the slot freed by
    // try_recv.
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
    auto [tx, rx] = make_queue<int>(3);
    std::vector<JoinHandle<int>> senders;
    for (int s = 0; s < 4; ++s) {
        std::vector<int> items;
        for (int i = 0; i < 200; ++i) {
            items.push_back(s * 1000 + i);
        }
        senders.push_back(spawn((*runtime)->handle().executor, send_all(tx, items)));
    }
    { auto gone = std::move(tx); }
    // The test's sender was just dropped, so the queue ends only when all four send_all tasks
    // finish.
    auto receiver = spawn((*runtime)->handle().executor,
                          [](QueueReceiver<int> rx) -> Awaitable<std::vector<int>> {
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
        // v / 1000 is the sender and v % 1000 its index: 3042 must come after the last index seen
        // from sender 3; last starts at -1.
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
    for (auto& s : senders) {
        auto sent = wait_task(s);
        ASSERT_TRUE(sent && *sent);
        EXPECT_EQ(**sent, 200);
    }
}

// Without waiting, a full queue refuses the item and says so; room made by
// the receiver is usable at once, and a closed queue says Closed even when
// full.
TEST(BoundedQueue, NonWaitingSendsSayWhyTheyWereRefused) {
    auto [tx, rx] = make_queue<int>(2);
    EXPECT_EQ(rx.capacity(), std::optional<std::size_t>(2));
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.send(2));
    EXPECT_EQ(tx.try_send(3), unexpected(TrySendError::Full));
    // On a full bounded queue send does not wait: it returns false.
    EXPECT_FALSE(tx.send(3));
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx.try_recv(), 1);
    // Taking 1 freed a slot, which is usable at once.
    EXPECT_TRUE(tx.try_send(4));
    rx.close();
    // The queue is full again with 2 and 4, yet the refusal reads Closed.
    EXPECT_EQ(tx.try_send(5), unexpected(TrySendError::Closed));
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), 4);
    EXPECT_EQ(rx.try_recv(), unexpected(TryRecvError::Closed));

    auto [utx, urx] = make_queue<int>();
    // Without a capacity there is no limit to report, and 1000 try_sends all succeed.
    EXPECT_EQ(urx.capacity(), std::nullopt);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(utx.try_send(i));
    }
}

// A capacity of 0 would never take an item: it counts as 1.
TEST(BoundedQueue, CapacityIsAtLeastOne) {
    auto [tx, rx] = make_queue<int>(0);
    EXPECT_EQ(rx.capacity(), std::optional<std::size_t>(1));
    EXPECT_TRUE(tx.send(1));
    EXPECT_EQ(tx.try_send(2), unexpected(TrySendError::Full));
}

}  // namespace
}  // namespace mirl_core::rt
