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
//     posts it to the Qt main thread), co_await it from any executor
//     (rt::get, in rt/future_await.hpp), or block a thread on it (tests, quit).
//
//     auto stopped = [](const rt::TaskError&) { return Result(unexpected(stopped_error())); };
//     rt::Future<Result> f = rt::spawn_future(core_executor, do_work(), stopped);
//     std::move(f).then(post_to_ui_thread, [](Result r) { ... });
//
// This header is the consumer half and includes no Asio: the desktop builds
// against it. Making futures and awaiting them is in rt/future_await.hpp.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "rt/once_cell.hpp"
#include "rt/types.hpp"
#include "rt/wait_queue.hpp"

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

    // Gives up the shared state, for rt/future_await.hpp only.
    std::shared_ptr<detail::OnceCell<T>> release_cell() && { return std::exchange(cell_, nullptr); }

  private:
    void release() {
        if (cell_) {
            std::exchange(cell_, nullptr)->drop_receiver();
        }
    }

    std::shared_ptr<detail::OnceCell<T>> cell_;
};

}  // namespace mirl_core::rt
