// The Asio side of Future<T>: awaiting one inside a task, and making one from
// a task or a one-shot reply.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "rt/async.hpp"
#include "rt/future.hpp"
#include "rt/oneshot.hpp"
#include "rt/park.hpp"
#include "rt/task.hpp"
#include "util/expected.hpp"

namespace mirl_core::rt {

// Awaits the result from any executor.
template <class T>
Awaitable<T> get(Future<T> future) {
    auto cell = std::move(future).release_cell();
    co_await detail::wait_done(cell);
    co_return detail::take_completed(*cell);
}

// The future of a task's outcome: its value, or `on_broken(TaskError)` when it
// ended without one. Abort the task through an AbortHandle taken before.
template <class T, class OnBroken>
Future<T> future_of(JoinHandle<T> task, OnBroken on_broken) {
    static_assert(std::is_invocable_r_v<T, OnBroken&, const TaskError&>,
                  "on_broken must make a T of a TaskError");
    auto cell = std::make_shared<detail::OnceCell<T>>();
    auto shared_task = std::make_shared<JoinHandle<T>>(std::move(task));
    // Runs on the thread that finishes the task, right after it has.
    shared_task->when_finished([shared_task, cell, on_broken = std::move(on_broken)]() mutable {
        auto outcome = shared_task->try_join();
        if (outcome && *outcome) {
            cell->put(std::move(**outcome));
        } else if (outcome) {
            cell->put(on_broken(outcome->error()));
        } else {
            cell->put(on_broken(detail::dropped_error()));
        }
    });
    return Future<T>(std::move(cell));
}

// Starts `work` as a task on `executor` and returns its future.
template <class T, class OnBroken>
Future<T> spawn_future(const Executor& executor, Awaitable<T> work, OnBroken on_broken) {
    return future_of(spawn(executor, std::move(work)), std::move(on_broken));
}

// The future of a one-shot reply: `map` turns what arrives (the value, or
// Closed when the replying side went without answering) into the result.
template <class R, class Map>
auto future_of(OnceReceiver<R> reply, Map map)
    -> Future<std::invoke_result_t<Map&, expected<R, Closed>>> {
    using T = std::invoke_result_t<Map&, expected<R, Closed>>;
    auto cell = std::make_shared<detail::OnceCell<T>>();
    auto shared_reply = std::make_shared<OnceReceiver<R>>(std::move(reply));
    shared_reply->when_ready([shared_reply, cell, map = std::move(map)]() mutable {
        auto got = shared_reply->try_recv();
        if (got) {
            cell->put(map(expected<R, Closed>(std::move(*got))));
        } else {
            cell->put(map(expected<R, Closed>(unexpected(Closed{}))));
        }
    });
    return Future<T>(std::move(cell));
}

}  // namespace mirl_core::rt
