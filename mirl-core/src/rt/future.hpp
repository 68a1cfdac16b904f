// Future<T>: what every asynchronous call of the core's facade returns.
//
//   - The work it stands for has already started when the call returns.
//   - It completes exactly once, with a T. When the task behind it dies
//     (aborted, threw, or destroyed with its runtime), the future still
//     completes: with the T that the creator's `on_broken` makes of the
//     TaskError (e.g. "Mirl stopped before this finished").
//   - Dropping it does not stop the work; the result is then dropped.
//   - The consumer takes the result in one of three ways: attach a
//     continuation that runs through a scheduler of its choosing (the desktop
//     posts it to the Qt main thread), co_await it from any executor, or block
//     a thread on it (tests, quit).
//
//     auto stopped = [](const rt::TaskError&) { return Result(unexpected(stopped_error())); };
//     rt::Future<Result> f = rt::spawn_future(core_executor, do_work(), stopped);
//     std::move(f).then(post_to_ui_thread, [](Result r) { ... });
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "rt/async.hpp"
#include "rt/once_cell.hpp"
#include "rt/oneshot.hpp"
#include "rt/park.hpp"
#include "rt/task.hpp"
#include "util/expected.hpp"

namespace mirl_core::rt {

namespace detail {

// A Future's cell always receives a value (its feeder maps every failure to
// one), so a completed cell without a value is a broken invariant.
[[noreturn]] inline void future_without_value() {
    std::fputs("a future completed without a value\n", stderr);
    std::abort();
}

template <class T>
T take_completed(OnceCell<T>& cell) {
    auto got = cell.try_take();
    if (!got) {
        future_without_value();
    }
    return std::move(*got);
}

}  // namespace detail

template <class T>
class Future {
  public:
    explicit Future(std::shared_ptr<detail::OnceCell<T>> cell) : cell_(std::move(cell)) {}
    Future(Future&&) noexcept = default;
    Future& operator=(Future&& other) noexcept {
        if (this != &other) {
            release();
            cell_ = std::move(other.cell_);
        }
        return *this;
    }
    ~Future() { release(); }

    // A future that is complete from the start.
    static Future ready(T value) {
        auto cell = std::make_shared<detail::OnceCell<T>>();
        cell->put(std::move(value));
        return Future(std::move(cell));
    }

    bool is_ready() const { return cell_->is_done(); }

    // Runs `fn` with the result, through `where`, once it is there (handed to
    // `where` right away when it already is). When `where` drops the job (its
    // thread is gone), `fn` never runs.
    template <class F>
    void then(Scheduler where, F fn) && {
        auto cell = std::exchange(cell_, nullptr);
        auto* c = cell.get();
        detail::park_callback(
            c->receive_site(), [c] { return c->done; },
            [cell, where = std::move(where), fn = std::move(fn)]() mutable {
                where([cell = std::move(cell), fn = std::move(fn)]() mutable {
                    fn(detail::take_completed(*cell));
                });
            });
    }

    template <class F>
    void then(const Executor& executor, F fn) && {
        std::move(*this).then(on(executor), std::move(fn));
    }

    // Awaits the result from any executor.
    Awaitable<T> get() && { return get_cell(std::exchange(cell_, nullptr)); }

    // Blocks the calling thread until the result is there or `limit` has
    // passed; takes nothing. Never call it on a thread the work itself needs.
    bool wait_for(Duration limit) const {
        std::unique_lock lock(cell_->mutex);
        return cell_->done_cv.wait_for(lock, limit, [this] { return cell_->done; });
    }

    // Blocks the calling thread until the result is there and takes it.
    T wait() && {
        auto cell = std::exchange(cell_, nullptr);
        {
            std::unique_lock lock(cell->mutex);
            cell->done_cv.wait(lock, [&] { return cell->done; });
        }
        return detail::take_completed(*cell);
    }

  private:
    static Awaitable<T> get_cell(std::shared_ptr<detail::OnceCell<T>> cell) {
        co_await detail::wait_done(cell);
        co_return detail::take_completed(*cell);
    }

    void release() {
        if (cell_) {
            std::exchange(cell_, nullptr)->drop_receiver();
        }
    }

    std::shared_ptr<detail::OnceCell<T>> cell_;
};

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
