// Sleeps, intervals and time limits on an injectable Clock (rt/clock.hpp).
// All of them end with operation_aborted when the waiting task is cancelled.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rt/async.hpp"
#include "rt/clock.hpp"
#include "rt/select.hpp"
#include "util/expected.hpp"

namespace mirl_core::rt {

Awaitable<void> sleep(Clock clock, Duration duration);
Awaitable<void> sleep_until(Clock clock, Instant deadline);
// An unset deadline never comes: waits until cancelled.
Awaitable<void> sleep_until(Clock clock, std::optional<Instant> deadline);
// Waits until cancelled.
Awaitable<void> pending();

// A tick every `period`. A tick taken more than 5 ms late moves the following
// ones: the next one comes a full period after the late one was taken, so a
// task that fell behind gets no burst of ticks to catch up.
class Interval {
  public:
    // The first tick is due at `first`.
    Interval(Clock clock, Duration period, Instant first);
    // The first tick is due one period from now.
    Interval(Clock clock, Duration period);

    Instant deadline() const { return next_; }

    // Waits until the next tick is due; takes nothing, so it can be a branch
    // of a multi-way wait. Follow it with take().
    Awaitable<void> wait() const;
    // Consumes the due tick: returns when it was due and schedules the next.
    Instant take();
    // wait() then take().
    Awaitable<Instant> tick();
    // The next tick is due one period from now.
    void reset();

  private:
    Clock clock_;
    Duration period_;
    Instant next_;
};

struct TimedOut {
    bool operator==(const TimedOut&) const = default;
};

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
Awaitable<void> store_result(std::optional<Stored<T>>* out, Awaitable<T> work) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        out->emplace();
    } else {
        out->emplace(co_await std::move(work));
    }
}

}  // namespace detail

// Runs `work` under a time limit; when the deadline comes first, `work` is
// cancelled (and has ended) before TimedOut is returned. A result that arrives
// in the same moment as the deadline is kept. Failures of `work` propagate.
template <class T>
Awaitable<expected<T, TimedOut>> timeout_at(Clock clock, Instant deadline, Awaitable<T> work) {
    std::optional<detail::Stored<T>> out;
    std::vector<Awaitable<void>> branches;
    branches.push_back(detail::store_result<T>(&out, std::move(work)));
    branches.push_back(sleep_until(std::move(clock), deadline));
    (void)co_await detail::first_of(std::move(branches), false);
    if (!out) {
        co_return unexpected(TimedOut{});
    }
    if constexpr (std::is_void_v<T>) {
        co_return expected<void, TimedOut>{};
    } else {
        co_return std::move(*out);
    }
}

template <class T>
Awaitable<expected<T, TimedOut>> timeout(Clock clock, Duration limit, Awaitable<T> work) {
    auto deadline = clock.now() + limit;
    return timeout_at(std::move(clock), deadline, std::move(work));
}

}  // namespace mirl_core::rt
