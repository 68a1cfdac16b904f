// The vocabulary of the core's asynchronous layer: which executor type work
// runs on, what a coroutine returns, the monotonic time types, and the
// "scheduler" through which a consumer outside the runtime (the UI thread)
// receives continuations.
//
// Cancellation follows Asio: an aborted wait throws boost::system::system_error
// with boost::asio::error::operation_aborted out of the co_await. Code inside a
// task must let that exception through (or rethrow it); it is how an abort
// unwinds the task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

namespace mirl_core::rt {

using Executor = boost::asio::any_io_executor;

// What an asynchronous function of the core returns.
template <class T = void>
using Awaitable = boost::asio::awaitable<T, Executor>;

// Deadlines, back-off and time limits use the monotonic clock (wall-clock time
// is only for what is stored or sent).
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A piece of work handed to a scheduler.
using Job = std::move_only_function<void()>;

// Where a continuation runs: it is given a job and runs it later on a thread of
// its choosing (an Asio executor, the Qt main thread, ...). A scheduler that can
// no longer run jobs (its thread is gone) drops them.
using Scheduler = std::function<void(Job)>;

// A scheduler that posts jobs to an Asio executor.
Scheduler on(const Executor& executor);

// Runs the job at once on the thread that hands it over. Only for short,
// non-blocking continuations, and mostly for tests.
Scheduler inline_scheduler();

// The other end of a queue, cell or channel has gone.
struct Closed {
    bool operator==(const Closed&) const = default;
};

// Why a non-waiting receive found nothing.
enum class TryRecvError {
    Empty,   // nothing yet; the sending side is still there
    Closed,  // nothing, and nothing more will come
};

}  // namespace mirl_core::rt
