/*
 * Tests the Runtime on its real threads. Each test starts a runtime, spawns coroutines on its
 * executor and sends calls to its blocking pool, then blocks the test thread in wait_task, bounded
 * by kLimit, to read the outcomes. The Where helpers record a thread's name and id and whether
 * current_runtime() is set there, so a test can compare the worker thread, the blocking thread and
 * the test thread. Later tests cover EnterGuard's scope, exceptions thrown by blocking calls,
 * shutdown of waiting tasks and futures, shutdown during a running blocking call, and dropping the
 * runtime from inside one of its own tasks.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "rt/blocking.hpp"
#include "rt/future.hpp"
#include "rt/future_await.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace mirl_core::rt {
namespace {

using namespace testing;

// Reads the calling thread's name through pthread. The buffer starts zeroed, so if nothing is
// written the result is an empty string.
std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

struct Where {
    std::string name;
    std::thread::id id;
    bool in_runtime = false;
};

// Takes a snapshot of whichever thread runs it; in_runtime is true when current_runtime() has a
// value on that thread.
Where here() {
    return {thread_name(), std::this_thread::get_id(), current_runtime().has_value()};
}

// Records first where the coroutine itself runs, then where the run_blocking closure runs. The
// second Where comes back inside the blocking call's result, and value() unwraps it.
Awaitable<std::pair<Where, Where>> worker_and_blocking(Executor pool) {
    Where worker = here();
    auto blocking = co_await run_blocking(pool, [] { return here(); });
    co_return std::pair{worker, blocking.value()};
}

TEST(Runtime, RunsTasksAndBlockingCallsOnItsOwnNamedThreads) {
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime) << runtime.error();
    auto handle = (*runtime)->handle();

    // handle.blocking is passed as the pool, so the closure runs on the blocking pool while the
    // coroutine runs on the executor.
    auto task = spawn(handle.executor, worker_and_blocking(handle.blocking));
    auto outcome = wait_task(task);
    // wait_task gives nullopt when the limit passes, and the inner Outcome is false if the task
    // failed, so both must hold before unpacking.
    ASSERT_TRUE(outcome && *outcome);
    auto [worker, blocking] = **outcome;
    // Both threads are expected to carry the runtime's name and see it as current, yet to be
    // different threads. Neither may be the test thread, which stays outside any runtime.
    EXPECT_EQ(worker.name, "mirl-core");
    EXPECT_EQ(blocking.name, "mirl-core");
    EXPECT_TRUE(worker.in_runtime);
    EXPECT_TRUE(blocking.in_runtime);
    EXPECT_NE(worker.id, blocking.id);
    EXPECT_NE(worker.id, std::this_thread::get_id());
    EXPECT_FALSE(current_runtime().has_value());
}

TEST(Runtime, EnterGuardSetsTheCurrentRuntimeForItsScope) {
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime);
    ASSERT_FALSE(current_runtime());
    {
        // The guard makes this runtime current on the test thread only while the guard lives; the
        // thread has no current runtime before or after this scope.
        EnterGuard enter((*runtime)->handle());
        auto current = current_runtime();
        ASSERT_TRUE(current);
        EXPECT_TRUE(current->executor == (*runtime)->handle().executor);
    }
    EXPECT_FALSE(current_runtime());
}

TEST(Runtime, BlockingCallFailuresAreOutcomes) {
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime);
    auto handle = (*runtime)->handle();
    auto task = spawn(handle.executor, [](Executor pool) -> Awaitable<Outcome<int>> {
        // The thrown exception does not fail the task. run_blocking's Outcome<int> carries it, so
        // the task succeeds and its value is a failed call of kind Failed whose message contains
        // the text.
        co_return co_await run_blocking(pool, []() -> int { throw std::runtime_error("locked"); });
    }(handle.blocking));
    auto outcome = wait_task(task);
    ASSERT_TRUE(outcome && *outcome);
    auto call = **outcome;
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().kind, TaskError::Kind::Failed);
    EXPECT_NE(call.error().message.find("locked"), std::string::npos);
}

TEST(Runtime, ShutdownAbortsWaitingTasksAndBreaksTheirFutures) {
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime);
    auto handle = (*runtime)->handle();
    // The sleep uses a fake clock that is never advanced, so time can never end it.
    // wait_for_sleepers confirms the coroutine is parked in the sleep before shutdown runs.
    FakeClock clock;
    auto waiting = spawn(handle.executor, pending());
    auto future = spawn_future(
        handle.executor,
        [](Clock c) -> Awaitable<int> {
            co_await sleep(c, std::chrono::hours(1));
            co_return 1;
        }(clock.clock()),
        [](const TaskError& e) { return e.kind == TaskError::Kind::Aborted ? -1 : -2; });
    ASSERT_TRUE(clock.wait_for_sleepers(1, kLimit));

    (*runtime)->shutdown();

    // The limit is zero because shutdown is expected to have ended both tasks by the time it
    // returns.
    EXPECT_TRUE(is_aborted(wait_task(waiting, std::chrono::milliseconds(0))));
    ASSERT_TRUE(future.wait_for(std::chrono::seconds(0)));
    EXPECT_EQ(std::move(future).wait(), -1);
    (*runtime)->shutdown();  // idempotent
}

TEST(Runtime, ShutdownWaitsForARunningBlockingCall) {
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime);
    auto handle = (*runtime)->handle();
    // The latch lets the test reset the runtime only after the blocking call has begun, so the
    // reset meets a call in progress.
    std::latch started(1);
    std::atomic<bool> finished{false};
    auto task = spawn(handle.executor,
                      [](Executor pool, std::latch* s, std::atomic<bool>* f) -> Awaitable<void> {
                          (void)co_await run_blocking(pool, [s, f] {
                              s->count_down();
                              std::this_thread::sleep_for(std::chrono::milliseconds(50));
                              f->store(true);
                          });
                      }(handle.blocking, &started, &finished));
    started.wait();
    // Resetting the unique_ptr destroys the runtime. The checks below expect this to wait out the
    // 50 ms call and to abort the task that awaited it.
    runtime->reset();
    // The call was not cut short (a database write must not be torn), and it
    // ended before the runtime's threads were joined.
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(is_aborted(wait_task(task, std::chrono::milliseconds(0))));
}

TEST(Runtime, CanBeDroppedFromOneOfItsOwnTasks) {
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime);
    // The runtime is shared with the task. After the test drops its own copy, the coroutine's
    // parameter is the last owner, so the reset inside the task destroys the runtime from one of
    // its own threads.
    auto shared = std::make_shared<std::unique_ptr<Runtime>>(std::move(*runtime));
    std::promise<void> dropped;
    auto done = dropped.get_future();
    auto task = spawn(
        (*shared)->handle().executor,
        [](std::shared_ptr<std::unique_ptr<Runtime>> rt, std::promise<void>* d) -> Awaitable<void> {
            co_await sleep(Clock{}, std::chrono::milliseconds(1));
            rt->reset();  // shut down from inside: must neither hang nor crash
            d->set_value();
            co_await sleep(Clock{}, std::chrono::milliseconds(1));
        }(shared, &dropped));
    shared.reset();
    // The promise is set right after the inner reset returns, so a ready future shows that the
    // reset did not hang.
    ASSERT_EQ(done.wait_for(kLimit), std::future_status::ready);
    // The task's coroutine is destroyed with the runtime's remains.
    auto outcome = wait_task(task);
    // The task never finishes its second sleep, so its outcome is expected to be an error.
    ASSERT_TRUE(outcome && !*outcome);
}

}  // namespace
}  // namespace mirl_core::rt
