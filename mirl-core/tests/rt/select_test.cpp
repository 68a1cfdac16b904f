/*
 * Tests select over several awaitables on a hand-polled context. The task's value is the index of
 * the wait that ended, and the losing waits are cancelled. Readiness waits leave their data in
 * place, waits that are ready together are picked at random, and an exception from any wait fails
 * the whole select.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "rt/clock.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"

namespace mirl_core::rt {
namespace {

using namespace testing;
using std::chrono::seconds;

TEST(Select, ReportsTheWaitThatEndedAndCancelsTheOthers) {
    Driven d;
    FakeClock clock;
    auto [tx, rx] = make_queue<int>();
    // pending() never ends and the fake sleep ends only when the clock is advanced, so only the
    // queue's readiness (index 0) can win.
    auto task = spawn(d.ex, select(rx.ready(), sleep(clock.clock(), seconds(1)), pending()));
    d.poll();
    EXPECT_FALSE(task.is_finished());
    tx.send(5);
    d.poll();
    ASSERT_TRUE(task.is_finished());
    EXPECT_EQ(task.try_join()->value(), 0u);
    EXPECT_EQ(clock.sleepers(), 0u) << "the losing sleep is gone";
    EXPECT_EQ(rx.try_recv(), 5) << "readiness took nothing";
}

TEST(Select, TakesWaitsThatCarryAResult) {
    Driven d;
    auto [session_tx, session_rx] = make_watch<int>(0);
    auto [reply_tx, reply_rx] = make_oneshot<int>();
    auto task = spawn(d.ex, select(pending(), session_rx.changed(), reply_rx.ready()));
    d.poll();
    session_tx.send(1);
    d.poll();
    EXPECT_EQ(task.try_join()->value(), 1u);
    EXPECT_TRUE(session_rx.has_changed()) << "the change is still there to be read";
}

TEST(Select, PicksAtRandomAmongWaitsReadyAtOnce) {
    Driven d;
    auto [tx, rx] = make_queue<int>();
    tx.send(1);
    FakeClock clock;
    std::set<std::size_t> winners;
    // ready() takes nothing, so the single queued item keeps indexes 0 and 2 ready in every round,
    // and a deadline of now keeps index 1 ready. Running 200 rounds makes it very unlikely that an
    // index is never picked by chance, and the loop stops once all three have won.
    for (int i = 0; i < 200 && winners.size() < 3; ++i) {
        auto task =
            spawn(d.ex, select(rx.ready(), sleep_until(clock.clock(), clock.now()), rx.ready()));
        d.poll();
        winners.insert(task.try_join()->value());
    }
    EXPECT_EQ(winners, (std::set<std::size_t>{0, 1, 2}));
}

Awaitable<void> fails_soon(Clock clock) {
    co_await sleep(clock, seconds(1));
    throw std::runtime_error("lost the connection");
}

TEST(Select, AFailingWaitFailsTheSelect) {
    Driven d;
    FakeClock clock;
    // The first wait throws after one fake second, and the select's task then ends with that
    // failure instead of an index.
    auto task = spawn(d.ex, select(fails_soon(clock.clock()), pending()));
    d.poll();
    clock.advance(seconds(1));
    d.poll();
    auto outcome = task.try_join();
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_NE(outcome->error().message.find("lost the connection"), std::string::npos);
}

}  // namespace
}  // namespace mirl_core::rt
