/*
 * Checks the oneshot channel: a value sent before or after the receiver waits arrives, a sender is
 * spent by its one send, each side learns when the other is dropped, and a sender carried inside a
 * queue item is closed when that queue's receiver goes away.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"

namespace mirl_core::rt {
namespace {

using namespace testing;

// Gives the value, or Closed when the sender is dropped without sending.
Awaitable<expected<std::string, Closed>> receive(OnceReceiver<std::string> rx) {
    co_return co_await rx.recv();
}

TEST(Oneshot, ValueSentBeforeOrAfterTheWait) {
    Driven d;
    auto [early_tx, early_rx] = make_oneshot<std::string>();
    // Sending before anyone waits succeeds, and the value stays in the channel until received.
    EXPECT_TRUE(early_tx.send("early"));
    auto early = spawn(d.ex, receive(std::move(early_rx)));

    auto [late_tx, late_rx] = make_oneshot<std::string>();
    auto late = spawn(d.ex, receive(std::move(late_rx)));
    d.poll();
    EXPECT_FALSE(late.is_finished());
    EXPECT_TRUE(late_tx.send("late"));
    EXPECT_FALSE(late_tx.send("again")) << "a sender is spent by its send";
    d.poll();

    EXPECT_EQ(early.try_join()->value().value(), "early");
    EXPECT_EQ(late.try_join()->value().value(), "late");
}

TEST(Oneshot, ReceiverSeesADroppedSender) {
    Driven d;
    auto [tx, rx] = make_oneshot<std::string>();
    auto waiting = spawn(d.ex, receive(std::move(rx)));
    d.poll();
    ASSERT_FALSE(waiting.is_finished());
    { auto gone = std::move(tx); }
    d.poll();
    auto got = waiting.try_join();
    ASSERT_TRUE(got && *got);
    // Dropping the sender without a value ends the wait with Closed instead of leaving it pending.
    EXPECT_EQ(**got, unexpected(Closed{}));
}

TEST(Oneshot, ReplyDroppedWithTheQueueThatCarriedIt) {
    // A command that carries a reply and is never handled (its queue's
    // receiver went away) lets the asker know instead of leaving it waiting.
    Driven d;
    auto [commands_tx, commands_rx] = make_queue<OnceSender<std::string>>();
    auto [reply_tx, reply_rx] = make_oneshot<std::string>();
    auto asker = spawn(d.ex, receive(std::move(reply_rx)));
    ASSERT_TRUE(commands_tx.send(std::move(reply_tx)));
    d.poll();
    { auto gone = std::move(commands_rx); }
    // Dropping the queue's receiver destroys the reply sender still queued in it, so the asker's
    // receive ends with Closed.
    d.poll();
    auto got = asker.try_join();
    ASSERT_TRUE(got && *got);
    EXPECT_FALSE(**got);
}

TEST(Oneshot, SenderSeesADroppedReceiver) {
    Driven d;
    auto [tx, rx] = make_oneshot<int>();
    // Shared so that the watcher task and the test use the same sender.
    auto shared_tx = std::make_shared<OnceSender<int>>(std::move(tx));
    auto watcher = spawn(d.ex, [](std::shared_ptr<OnceSender<int>> s) -> Awaitable<void> {
        co_await s->closed();
    }(shared_tx));
    d.poll();
    EXPECT_FALSE(watcher.is_finished());
    EXPECT_FALSE(shared_tx->is_closed());
    { auto gone = std::move(rx); }
    d.poll();
    EXPECT_TRUE(watcher.is_finished());
    EXPECT_TRUE(shared_tx->is_closed());
    // Once the receiver is gone, send returns false.
    EXPECT_FALSE(shared_tx->send(1));
}

TEST(Oneshot, TryRecvReportsEachState) {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_EQ(rx.try_recv(), unexpected(TryRecvError::Empty));
    EXPECT_FALSE(rx.is_ready());
    tx.send(3);
    EXPECT_TRUE(rx.is_ready());
    EXPECT_EQ(rx.try_recv(), 3);
    // A value can be taken once: afterwards try_recv reports Closed, as it does for a sender
    // dropped without sending.
    EXPECT_EQ(rx.try_recv(), unexpected(TryRecvError::Closed));

    auto [tx2, rx2] = make_oneshot<int>();
    { auto gone = std::move(tx2); }
    EXPECT_EQ(rx2.try_recv(), unexpected(TryRecvError::Closed));
}

}  // namespace
}  // namespace mirl_core::rt
