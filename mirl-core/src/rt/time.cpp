/*
 * Sleeps park on a fake clock's own wait site or, on a real clock, await an Asio steady_timer on
 * the current executor. pending() parks on a fresh owner nobody ever wakes, so only a cancellation
 * ends it. Interval keeps its next due instant and reschedules it in take().
 */
#include "rt/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "rt/fake_time.hpp"
#include "rt/park.hpp"

namespace mirl_core::rt {

namespace asio = boost::asio;

namespace {

// Parks on nothing that anyone will ever wake.
struct Never : std::enable_shared_from_this<Never> {
    std::mutex mutex;
    detail::WaitQueue waiters;
};

}  // namespace

Awaitable<void> sleep_until(Clock clock, Instant deadline) {
    if (auto fake = clock.fake()) {
        auto* t = fake.get();
        // The wait is built before co_await, as rt/ requires; the fake clock wakes it once its
        // time reaches deadline.
        auto wait = detail::park(
            fake->site(), [t, deadline] { return t->now >= deadline; }, deadline);
        co_await std::move(wait);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable_t<Executor>{});
}

Awaitable<void> sleep(Clock clock, Duration duration) {
    auto deadline = clock.now() + duration;
    return sleep_until(std::move(clock), deadline);
}

Awaitable<void> sleep_until(Clock clock, std::optional<Instant> deadline) {
    if (deadline) {
        return sleep_until(std::move(clock), *deadline);
    }
    return pending();
}

Awaitable<void> pending() {
    // The shared owner stays alive in this frame while parked, so a cancellation can still reach
    // its queue.
    auto never = std::make_shared<Never>();
    auto wait =
        detail::park(detail::ParkSite{never, &never->mutex, &never->waiters}, [] { return false; });
    co_await std::move(wait);
}

Interval::Interval(Clock clock, Duration period, Instant first)
    : clock_(std::move(clock)), period_(period), next_(first) {}

Interval::Interval(Clock clock, Duration period)
    : clock_(std::move(clock)), period_(period), next_(clock_.now() + period) {}

Awaitable<void> Interval::wait() const {
    return sleep_until(clock_, next_);
}

Instant Interval::take() {
    auto due = next_;
    auto now = clock_.now();
    constexpr auto tolerance = std::chrono::milliseconds(5);
    // With a 1 s period and a tick due at 10.000 s: taken at 10.003 gives 11.000; taken at 10.200
    // gives 11.200.
    next_ = now > due + tolerance ? now + period_ : due + period_;
    return due;
}

Awaitable<Instant> Interval::tick() {
    co_await wait();
    co_return take();
}

void Interval::reset() {
    next_ = clock_.now() + period_;
}

}  // namespace mirl_core::rt
