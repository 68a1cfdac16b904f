/*
 * Checks Future: spawn_future runs an Awaitable on an executor and turns any TaskError into the
 * result type through a given function, then() hands the result to a Scheduler, future_of wraps a
 * JoinHandle or a oneshot receiver, and wait, wait_for, is_ready and rt::get read the outcome.
 * Driven executors are polled by hand, while Consumer plays a thread that runs its own io_context.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "rt/future.hpp"
#include "rt/future_await.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace mirl_core::rt {
namespace {

using namespace testing;
using Result = expected<int, std::string>;

// Maps a task's failure into Result; the prefix lets the tests tell such failures from the
// "closed" error that after_item gives.
Result broken(const TaskError& e) {
    return unexpected("broken: " + e.message);
}

// Waits for one item; the receiver is shared so that two futures can wait on the same queue.
Awaitable<Result> after_item(std::shared_ptr<QueueReceiver<int>> rx) {
    auto item = co_await rx->recv();
    co_return item ? Result(*item) : Result(unexpected(std::string("closed")));
}

Awaitable<Result> throws() {
    co_await sleep(Clock{}, std::chrono::milliseconds(0));
    // Thrown from inside the running task; the tests expect it back as a failure whose message
    // carries "bad answer".
    throw std::runtime_error("bad answer");
}

// A stand-in for the UI thread: an io_context run by the test itself.
struct Consumer {
    boost::asio::io_context io{1};
    std::thread::id thread = std::this_thread::get_id();
    Scheduler scheduler() { return on(io.get_executor()); }
    // Runs the io_context in 10 ms slices until done is set or kLimit passes; restart is needed
    // before each run because an earlier run may have stopped the context for lack of work.
    void run_until(const bool& done) {
        auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(std::chrono::milliseconds(10));
        }
    }
};

TEST(Future, ContinuationRunsOnceOnTheConsumersScheduler) {
    // Declared first, so it outlives the runtime's threads that post to it.
    Consumer ui;
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime);
    auto ex = (*runtime)->handle().executor;
    auto [tx, rx] = make_queue<int>();
    auto future =
        spawn_future(ex, after_item(std::make_shared<QueueReceiver<int>>(std::move(rx))), broken);
    EXPECT_FALSE(future.is_ready());

    int calls = 0;
    std::optional<Result> got;
    std::thread::id ran_on;
    bool done = false;
    // Registered before any item exists, so the task ends on a runtime thread and the call must
    // travel through ui's scheduler, whose loop runs it on the test's thread.
    std::move(future).then(ui.scheduler(), [&](Result r) {
        ++calls;
        got = r;
        ran_on = std::this_thread::get_id();
        done = true;
    });
    tx.send(7);
    ui.run_until(done);
    // One more poll after done: a second, late call would show up in calls.
    ui.io.restart();
    ui.io.poll();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, Result(7));
    EXPECT_EQ(ran_on, ui.thread);
}

TEST(Future, ContinuationAttachedAfterCompletionStillGoesThroughTheScheduler) {
    Driven d;
    auto future = spawn_future(
        d.ex, []() -> Awaitable<Result> { co_return 1; }(), broken);
    d.poll();
    ASSERT_TRUE(future.is_ready());
    std::vector<Job> queued;
    std::optional<Result> got;
    // Here the scheduler is a function that stores jobs: though the future is already ready,
    // then() queues the continuation instead of calling it.
    std::move(future).then([&](Job j) { queued.push_back(std::move(j)); },
                           [&](Result r) { got = r; });
    EXPECT_FALSE(got) << "not run inside then()";
    ASSERT_EQ(queued.size(), 1u);
    queued[0]();
    EXPECT_EQ(got, Result(1));
}

TEST(Future, ABrokenTaskStillCompletesTheFuture) {
    Driven d;
    // Three ways a task ends without a value: it throws, it is aborted, or its executor is
    // destroyed before running it.
    auto failed = spawn_future(d.ex, throws(), broken);

    auto [tx, rx] = make_queue<int>();
    auto task = spawn(d.ex, after_item(std::make_shared<QueueReceiver<int>>(std::move(rx))));
    auto abort = task.abort_handle();
    auto aborted = future_of(std::move(task), broken);

    std::optional<Future<Result>> dropped;
    {
        boost::asio::io_context never_run;
        // never_run is destroyed at the end of this block with the task still posted and never
        // run, so this future sees the task dropped.
        dropped.emplace(spawn_future(never_run.get_executor(), throws(), broken));
    }

    abort.abort();
    d.io.restart();
    d.io.run_for(kLimit / 4);  // returns as soon as both tasks have ended

    ASSERT_TRUE(failed.wait_for(std::chrono::seconds(0)));
    EXPECT_EQ(std::move(failed).wait(),
              Result(unexpected(std::string("broken: task failed: bad answer"))));
    ASSERT_TRUE(aborted.is_ready());
    EXPECT_EQ(std::move(aborted).wait(),
              Result(unexpected(std::string("broken: task was cancelled"))));
    ASSERT_TRUE(dropped->is_ready());
    EXPECT_EQ(std::move(*dropped).wait(),
              Result(unexpected(std::string("broken: task was dropped by its runtime"))));
}

TEST(Future, DroppingItDoesNotStopTheWork) {
    Driven d;
    auto [in_tx, in_rx] = make_queue<int>();
    auto [out_tx, out_rx] = make_queue<int>();
    {
        auto future = spawn_future(
            d.ex,
            [](QueueReceiver<int> in, QueueSender<int> out) -> Awaitable<Result> {
                auto v = co_await in.recv();
                out.send(*v + 1);
                co_return *v;
            }(std::move(in_rx), std::move(out_tx)),
            broken);
        // The future is destroyed here while its task still waits on in_rx; the task keeps running
        // and answers the item sent afterwards.
        d.poll();
    }
    in_tx.send(1);
    d.poll();
    EXPECT_EQ(out_rx.try_recv(), 2);
}

TEST(Future, AwaitedFromAnotherExecutorAndBlockedOn) {
    // A coroutine running elsewhere (the test's own context) awaits one of
    // the futures; that context outlives the runtime's threads.
    Driven elsewhere;
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime);
    auto ex = (*runtime)->handle().executor;
    auto [tx, rx] = make_queue<int>();
    auto shared_rx = std::make_shared<QueueReceiver<int>>(std::move(rx));
    auto first = spawn_future(ex, after_item(shared_rx), broken);
    // Both futures wait on one receiver, so which of them gets 10 and which 20 is not fixed; the
    // check compares the two as a set.
    auto second = spawn_future(ex, after_item(shared_rx), broken);

    auto awaiting = spawn(elsewhere.ex, rt::get(std::move(first)));
    // Nothing has been sent yet, so wait_for times out and returns false.
    EXPECT_FALSE(second.wait_for(std::chrono::milliseconds(1)));
    tx.send(10);
    tx.send(20);
    elsewhere.io.run_for(kLimit / 4);
    ASSERT_TRUE(awaiting.is_finished());
    auto a = awaiting.try_join()->value();
    auto b = std::move(second).wait();
    EXPECT_EQ(std::set<int>({a.value(), b.value()}), std::set<int>({10, 20}));
}

TEST(Future, OfAOneShotReplyAndReady) {
    auto [tx, rx] = make_oneshot<int>();
    // The mapping sees either the value or Closed; a sender dropped without sending gives -1.
    auto answered = future_of(std::move(rx), [](expected<int, Closed> r) { return r ? *r : -1; });
    EXPECT_FALSE(answered.is_ready());
    tx.send(4);
    EXPECT_EQ(std::move(answered).wait(), 4);

    auto [tx2, rx2] = make_oneshot<int>();
    auto unanswered =
        future_of(std::move(rx2), [](expected<int, Closed> r) { return r ? *r : -1; });
    { auto gone = std::move(tx2); }
    EXPECT_EQ(std::move(unanswered).wait(), -1);

    // ready builds an already completed future, so wait returns at once.
    EXPECT_EQ(Future<int>::ready(9).wait(), 9);
}

}  // namespace
}  // namespace mirl_core::rt
