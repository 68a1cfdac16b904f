// Running a blocking call (SQLite, the keychain) on the runtime's blocking pool
// from a coroutine, and awaiting its result without blocking a worker.
//
//     auto read = rt::run_blocking(handle.blocking, [store] { return store->keys("outbox:"); });
//     rt::Outcome<Rows> rows = co_await std::move(read);
//
// (Build the call first, as above: g++ 12 destroys twice a lambda with
// non-trivial captures written inside the co_await expression itself.)
//
// When the awaiting task is aborted, the wait ends at once; the call itself
// runs to its end on the pool and its result is dropped. A call that throws
// ends as TaskError::Kind::Failed; one that the pool drops unrun (the runtime
// shut down first) as Dropped.
#pragma once

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "rt/async.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "util/expected.hpp"

namespace mirl_core::rt {

namespace detail {
void post_job(const Executor& executor, Job job);
}

template <class F, class R = std::invoke_result_t<F&>>
Awaitable<Outcome<R>> run_blocking(Executor pool, F call) {
    auto [tx, rx] = make_oneshot<Outcome<R>>();
    detail::post_job(pool, [tx = std::move(tx), call = std::move(call)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                call();
                tx.send(Outcome<R>{});
            } else {
                tx.send(Outcome<R>(call()));
            }
        } catch (...) {
            tx.send(unexpected(
                TaskError{TaskError::Kind::Failed,
                          "task failed: " + detail::describe(std::current_exception())}));
        }
    });
    auto got = co_await rx.recv();
    if (!got) {
        co_return unexpected(detail::dropped_error());
    }
    co_return std::move(*got);
}

}  // namespace mirl_core::rt
