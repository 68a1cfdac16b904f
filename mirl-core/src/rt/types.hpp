// The plain vocabulary of the core's asynchronous layer, for code that hands
// work to the runtime or takes results from it without touching Asio (the
// desktop sees only these and the consumer half of Future).
#pragma once

#include <chrono>
#include <functional>

namespace mirl_core::rt {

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
