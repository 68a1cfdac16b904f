/*
 * Implements Clock::now and FakeClock. A Clock without fake state reads the steady clock;
 * otherwise it reads the FakeTime it shares with its FakeClock, under that state's mutex. advance
 * moves that time forward and wakes the sleepers that are due.
 */
#include "rt/clock.hpp"

#include <algorithm>
#include <mutex>

#include "rt/fake_time.hpp"

namespace mirl_core::rt {

Instant Clock::now() const {
    if (!fake_) {
        return std::chrono::steady_clock::now();
    }
    std::lock_guard lock(fake_->mutex);
    return fake_->now;
}

// The start is 24 hours past Instant{}, so a test computing now() minus 1h still gets 23h past the
// epoch.
FakeClock::FakeClock() : FakeClock(Instant{} + std::chrono::hours(24)) {}

FakeClock::FakeClock(Instant start) : time_(std::make_shared<detail::FakeTime>()) {
    time_->now = start;
}

Instant FakeClock::now() const {
    return clock().now();
}

void FakeClock::advance(Duration step) {
    std::vector<detail::WaiterPtr> due;
    {
        std::lock_guard lock(time_->mutex);
        time_->now += step;
        auto now = time_->now;
        // Due waiters are taken out under the lock but fired after it is released, so no wake-up
        // runs while this mutex is held.
        due = time_->sleepers.take_if([now](const detail::Waiter& w) { return w.deadline <= now; });
    }
    // With deadlines at 1s and 3s and a 5s advance, the 1s sleeper fires first. stable_sort keeps
    // take_if's order for equal deadlines.
    std::stable_sort(due.begin(), due.end(),
                     [](const detail::WaiterPtr& a, const detail::WaiterPtr& b) {
                         return a->deadline < b->deadline;
                     });
    detail::fire_all(std::move(due));
}

std::size_t FakeClock::sleepers() const {
    std::lock_guard lock(time_->mutex);
    return time_->sleepers.size();
}

bool FakeClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(time_->mutex);
    // Returns false only when fewer than `count` sleepers are parked once `limit` runs out.
    return time_->parked.wait_for(lock, limit, [&] { return time_->sleepers.size() >= count; });
}

}  // namespace mirl_core::rt
