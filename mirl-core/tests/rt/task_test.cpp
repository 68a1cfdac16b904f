/*
 * Tests JoinHandle and abort, mostly on a hand-polled io_context so that a task is certainly
 * parked after poll(). A table of WaitCase entries builds one Scene per kind of wait: a factory
 * for a coroutine that parks on the primitive, and a check that runs after the abort to show the
 * primitive still works. One parameterized test spawns, parks, aborts and then runs that check for
 * every entry. Further tests cover join outcomes, aborts during blocking calls, a swallowed
 * cancellation, aborts before start and after the end, dropped handles, a destroyed io_context and
 * concurrent aborts on the real Runtime.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt/blocking.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"

namespace mirl_core::rt {
namespace {

using namespace testing;

Awaitable<int> answer() {
    co_return 42;
}
Awaitable<void> nothing() {
    co_return;
}
// It awaits nothing() before throwing, so the exception is raised after a nested await rather than
// on entry.
Awaitable<int> fails() {
    co_await nothing();
    throw std::runtime_error("the disk is on fire");
}

TEST(Task, JoinGivesTheOutcome) {
    Driven d;
    auto value = spawn(d.ex, answer());
    auto empty = spawn(d.ex, nothing());
    auto failed = spawn(d.ex, fails());
    // One poll runs all three tasks to their end, since none of them waits on anything.
    d.poll();

    auto v = value.try_join();
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, 42);
    auto e = empty.try_join();
    ASSERT_TRUE(e);
    EXPECT_TRUE(*e);
    auto f = failed.try_join();
    ASSERT_TRUE(f && !*f);
    EXPECT_EQ(f->error().kind, TaskError::Kind::Failed);
    EXPECT_NE(f->error().message.find("the disk is on fire"), std::string::npos);

    // The outcome is taken once.
    auto again = value.try_join();
    // Once the outcome has been taken, try_join returns a present but failed Outcome, not nullopt.
    ASSERT_TRUE(again && !*again);
}

TEST(Task, NothingIsThereWhileItRuns) {
    Driven d;
    auto task = spawn(d.ex, pending());
    // try_join gives nullopt both before the first poll and while the task is parked. The abort
    // and poll at the end leave no task parked.
    EXPECT_FALSE(task.try_join());
    d.poll();
    EXPECT_FALSE(task.try_join());
    EXPECT_FALSE(task.is_finished());
    task.abort();
    d.poll();
}

// ---- Abort during a wait, for every kind of wait -------------------------

struct Scene {
    // Builds the coroutine that parks on the primitive; the test calls it once, when it spawns the
    // task.
    std::function<Awaitable<void>()> wait;
    // Runs after the abort. The default does nothing, for cases where reaching an Aborted outcome
    // is all there is to check.
    std::function<void(Driven&)> after = [](Driven&) {};
};

struct WaitCase {
    const char* name;
    // Takes the Driven so that a case can spawn helper tasks on the same executor, as
    // JoinOfAnotherTask does.
    Scene (*make)(Driven&);
};

Awaitable<void> recv_one(std::shared_ptr<QueueReceiver<int>> rx) {
    (void)co_await rx->recv();
}
Awaitable<void> take_lock(std::shared_ptr<AsyncMutex> m) {
    (void)co_await m->lock();
}
Awaitable<void> await_reply(std::shared_ptr<OnceReceiver<int>> rx) {
    (void)co_await rx->recv();
}
// Recurses before it sleeps, so the abort has to travel through nested coroutine frames: depth 5
// gives six frames of deep above the sleep.
Awaitable<void> deep(Clock clock, int depth) {
    if (depth == 0) {
        co_await sleep(clock, std::chrono::hours(1));
    } else {
        co_await deep(clock, depth - 1);
    }
}
// The receive runs under a 10-second timeout on a fake clock that never advances, so the task is
// parked on both the timer and the queue.
Awaitable<void> recv_under_limit(Clock clock, std::shared_ptr<QueueReceiver<int>> rx) {
    (void)co_await timeout(clock, std::chrono::seconds(10), rx->recv());
}

// Each primitive is held in a shared_ptr captured by both lambdas. It therefore outlives the
// factory call, and the waiting coroutine and the after-check see the same instance.
const WaitCase kWaits[] = {
    {"RealClockSleep",
     [](Driven&) { return Scene{[] { return sleep(Clock{}, std::chrono::hours(1)); }}; }},
    {"FakeClockSleep",
     [](Driven&) {
         auto clock = std::make_shared<FakeClock>();
         // The check expects the abort to have removed this sleep from the fake clock.
         return Scene{[clock] { return sleep(clock->clock(), std::chrono::seconds(1)); },
                      [clock](Driven&) { EXPECT_EQ(clock->sleepers(), 0u); }};
     }},
    {"QueueRecv",
     [](Driven&) {
         auto [tx, rx] = make_queue<int>();
         auto shared_rx = std::make_shared<QueueReceiver<int>>(std::move(rx));
         auto shared_tx = std::make_shared<QueueSender<int>>(std::move(tx));
         return Scene{[shared_rx] { return recv_one(shared_rx); },
                      [shared_rx, shared_tx](Driven&) {
                          // The aborted wait took nothing and left nothing behind.
                          EXPECT_TRUE(shared_tx->send(7));
                          auto got = shared_rx->try_recv();
                          ASSERT_TRUE(got);
                          EXPECT_EQ(*got, 7);
                      }};
     }},
    {"OneshotRecv",
     [](Driven&) {
         auto [tx, rx] = make_oneshot<int>();
         auto shared_rx = std::make_shared<OnceReceiver<int>>(std::move(rx));
         auto shared_tx = std::make_shared<OnceSender<int>>(std::move(tx));
         return Scene{[shared_rx] { return await_reply(shared_rx); },
                      [shared_rx, shared_tx](Driven&) {
                          // The sender can still deliver after the receiver's wait was aborted,
                          // and the value is then received.
                          EXPECT_TRUE(shared_tx->send(1));
                          auto got = shared_rx->try_recv();
                          ASSERT_TRUE(got);
                          EXPECT_EQ(*got, 1);
                      }};
     }},
    {"WatchChanged",
     [](Driven&) {
         auto [tx, rx] = make_watch<int>(0);
         auto shared_tx = std::make_shared<WatchSender<int>>(std::move(tx));
         auto shared_rx = std::make_shared<WatchReceiver<int>>(std::move(rx));
         // The inner coroutine takes the shared_ptr by value, so its frame keeps the receiver
         // alive while it is parked.
         return Scene{[shared_rx]() -> Awaitable<void> {
                          return [](auto r) -> Awaitable<void> {
                              (void)co_await r->changed();
                          }(shared_rx);
                      },
                      [shared_tx, shared_rx](Driven&) {
                          // After the abort, a new send still marks the receiver as changed.
                          shared_tx->send(5);
                          EXPECT_TRUE(shared_rx->has_changed());
                      }};
     }},
    {"Notified",
     [](Driven&) {
         auto notify = std::make_shared<Notify>();
         return Scene{[notify] { return notify->notified(); },
                      [notify](Driven& d) {
                          // The aborted waiter is out of the queue, so the
                          // notification is kept as a permit for the next one.
                          notify->notify_one();
                          auto next = spawn(d.ex, notify->notified());
                          d.poll();
                          EXPECT_TRUE(next.is_finished());
                      }};
     }},
    {"MutexLock",
     [](Driven&) {
         auto m = std::make_shared<AsyncMutex>();
         // The lock is taken up front and kept in a Guard, so take_lock parks waiting for it.
         auto held = std::make_shared<AsyncMutex::Guard>(*m->try_lock());
         return Scene{[m] { return take_lock(m); },
                      [m, held](Driven&) {
                          held->unlock();
                          // The cancelled waiter was not handed the lock.
                          EXPECT_TRUE(m->try_lock().has_value());
                      }};
     }},
    {"Select",
     [](Driven&) {
         auto clock = std::make_shared<FakeClock>();
         auto [tx, rx] = make_queue<int>();
         auto shared_rx = std::make_shared<QueueReceiver<int>>(std::move(rx));
         auto shared_tx = std::make_shared<QueueSender<int>>(std::move(tx));
         return Scene{[clock, shared_rx]() -> Awaitable<void> {
                          return [](auto c, auto r) -> Awaitable<void> {
                              (void)co_await select(r->ready(),
                                                    sleep(c->clock(), std::chrono::seconds(1)));
                          }(clock, shared_rx);
                      },
                      [clock, shared_tx](Driven&) {
                          // Both branches of the aborted select are gone: no sleeper is left on
                          // the clock, and the queue still accepts a send.
                          EXPECT_EQ(clock->sleepers(), 0u);
                          EXPECT_TRUE(shared_tx->send(1));
                      }};
     }},
    {"Timeout",
     [](Driven&) {
         auto clock = std::make_shared<FakeClock>();
         auto [tx, rx] = make_queue<int>();
         auto shared_rx = std::make_shared<QueueReceiver<int>>(std::move(rx));
         auto shared_tx = std::make_shared<QueueSender<int>>(std::move(tx));
         return Scene{[clock, shared_rx] { return recv_under_limit(clock->clock(), shared_rx); },
                      [clock, shared_tx](Driven&) { EXPECT_EQ(clock->sleepers(), 0u); }};
     }},
    {"NestedCoroutines",
     [](Driven&) {
         auto clock = std::make_shared<FakeClock>();
         return Scene{[clock] { return deep(clock->clock(), 5); },
                      [clock](Driven&) { EXPECT_EQ(clock->sleepers(), 0u); }};
     }},
    {"JoinOfAnotherTask",
     [](Driven& d) {
         // The joined task runs on the same executor and never ends by itself.
         auto inner = std::make_shared<JoinHandle<void>>(spawn(d.ex, pending()));
         return Scene{[inner]() -> Awaitable<void> {
                          return [](auto t) -> Awaitable<void> { (void)co_await t->join(); }(inner);
                      },
                      [inner](Driven& dd) {
                          // Aborting the joiner does not abort the joined.
                          EXPECT_FALSE(inner->is_finished());
                          // It is aborted and polled here so that no task is left parked.
                          inner->abort();
                          dd.poll();
                      }};
     }},
};

class AbortDuringWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(AbortDuringWait, EndsTheTaskAndLeavesThePrimitiveUsable) {
    Driven d;
    Scene scene = GetParam().make(d);
    auto task = spawn(d.ex, scene.wait());
    // After one poll the task must be parked in the scene's wait; otherwise the abort would not be
    // tested during a wait.
    d.poll();
    ASSERT_FALSE(task.is_finished()) << "the task should be waiting";

    task.abort();
    // A single poll is enough for the abort to end the task, because poll runs everything that can
    // run.
    d.poll();
    ASSERT_TRUE(task.is_finished());
    auto outcome = task.try_join();
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error().kind, TaskError::Kind::Aborted);
    // The check on the primitive runs only once the waiter is gone, and the last poll runs
    // anything the check spawned.
    scene.after(d);
    d.poll();
}

INSTANTIATE_TEST_SUITE_P(Waits, AbortDuringWait, ::testing::ValuesIn(kWaits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Task, AbortDuringABlockingCallEndsTheWaitNotTheCall) {
    Driven d;
    // A separate one-thread asio pool runs the blocking call on its own thread while the test
    // polls the Driven context here.
    boost::asio::thread_pool pool(1);
    std::latch release(1);
    std::atomic<bool> call_ended{false};
    auto task =
        spawn(d.ex, [](Executor p, std::latch* r, std::atomic<bool>* ended) -> Awaitable<int> {
            // The call stays blocked on the latch until the test releases it, so it is certainly
            // still running when the task is aborted.
            auto got = co_await run_blocking(p, [r, ended] {
                r->wait();
                ended->store(true);
                return 1;
            });
            // A failed call maps to -1; here the abort ends the task before this line runs.
            co_return got ? *got : -1;
        }(pool.get_executor(), &release, &call_ended));
    d.poll();
    ASSERT_FALSE(task.is_finished());

    task.abort();
    d.poll();
    auto outcome = task.try_join();
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error().kind, TaskError::Kind::Aborted);
    // The task has ended while the call is still blocked, so the abort did not wait for the call.
    EXPECT_FALSE(call_ended.load());

    release.count_down();  // the call runs to its end; its result is dropped
    // join waits for the pool's thread to finish the call, and the call sets the flag before it
    // returns.
    pool.join();
    EXPECT_TRUE(call_ended.load());
}

TEST(Task, AbortIsTerminal) {
    // A task that swallows the cancellation does not get to wait again.
    Driven d;
    bool caught = false;
    // The cancellation reaches the coroutine as a boost::system::system_error thrown by the
    // awaited pending(). The handler swallows it and the coroutine moves on to a one-hour sleep,
    // which the test expects to end at once as Aborted instead of parking.
    auto task = spawn(d.ex, [](bool* c) -> Awaitable<void> {
        try {
            co_await pending();
        } catch (const boost::system::system_error&) {
            *c = true;
        }
        co_await sleep(Clock{}, std::chrono::hours(1));
    }(&caught));
    d.poll();
    task.abort();
    d.poll();
    EXPECT_TRUE(caught);
    ASSERT_TRUE(task.is_finished());
    EXPECT_EQ(task.try_join()->error().kind, TaskError::Kind::Aborted);
}

TEST(Task, AbortBeforeTheFirstStepAndAfterTheEnd) {
    Driven d;
    // early is aborted before any poll, so answer() never runs and the task ends Aborted. late
    // runs to 42 first, and the abort after that leaves the result in place.
    auto early = spawn(d.ex, answer());
    early.abort();
    auto late = spawn(d.ex, answer());
    d.poll();
    late.abort();  // finished: nothing happens
    d.poll();

    auto e = early.try_join();
    ASSERT_TRUE(e && !*e);
    EXPECT_EQ(e->error().kind, TaskError::Kind::Aborted);
    auto l = late.try_join();
    ASSERT_TRUE(l && *l);
    EXPECT_EQ(**l, 42);
    // The abort handle taken from a task that ran to its end also reports finished.
    EXPECT_TRUE(late.abort_handle().is_finished());
}

TEST(Task, DroppingTheJoinHandleLeavesTheTaskRunning) {
    Driven d;
    auto [in_tx, in_rx] = make_queue<int>();
    auto [out_tx, out_rx] = make_queue<int>();
    {
        // The JoinHandle is destroyed at the end of this scope while the task is parked in
        // in.recv(). The task owns both queue ends it was given.
        auto task = spawn(d.ex, [](QueueReceiver<int> in, QueueSender<int> out) -> Awaitable<void> {
            auto v = co_await in.recv();
            out.send(*v * 2);
        }(std::move(in_rx), std::move(out_tx)));
        d.poll();
    }
    // Sending 21 wakes the task, which was left running, and it replies 21 * 2 = 42.
    in_tx.send(21);
    d.poll();
    auto got = out_rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 42);
}

TEST(Task, ATaskDestroyedWithItsContextEndsAsDropped) {
    std::optional<JoinHandle<int>> task;
    {
        // A local io_context that is never run, so the task never takes a step before the context
        // is destroyed.
        boost::asio::io_context io;
        task.emplace(spawn(io.get_executor(), answer()));
        // never run: destroying the context destroys the task unfinished
    }
    // Once the context's destruction has taken the unfinished task with it, the handle reports
    // finished, with the kind Dropped rather than Aborted.
    ASSERT_TRUE(task->is_finished());
    auto outcome = task->try_join();
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error().kind, TaskError::Kind::Dropped);
}

TEST(Task, ConcurrentAbortsFromSeveralThreads) {
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime);
    auto ex = (*runtime)->handle().executor;
    std::vector<JoinHandle<void>> tasks;
    std::vector<AbortHandle> aborts;
    // 200 pending tasks run on the real Runtime. Each abort handle is taken up front, so the
    // threads below abort the tasks without touching the JoinHandles.
    for (int i = 0; i < 200; ++i) {
        tasks.push_back(spawn(ex, pending()));
        aborts.push_back(tasks.back().abort_handle());
    }
    {
        // Two threads abort every task, one from the front and one from the back, so each task is
        // aborted twice and the threads cross in the middle. Both jthreads join at the end of this
        // scope.
        std::jthread a([&] {
            for (auto& h : aborts) {
                h.abort();
            }
        });
        std::jthread b([&] {
            for (auto it = aborts.rbegin(); it != aborts.rend(); ++it) {
                it->abort();
            }
        });
    }
    for (auto& t : tasks) {
        // Each wait is bounded by kLimit, and every task is expected to end Aborted just as a
        // single abort would leave it.
        EXPECT_TRUE(is_aborted(wait_task(t)));
    }
}

}  // namespace
}  // namespace mirl_core::rt
