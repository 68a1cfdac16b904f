// The monotonic clock that deadlines, back-off, throttles and time limits are
// measured on, injectable so that tests move time by hand instead of sleeping.
//
// Code takes a Clock (a cheap, copyable handle) and sleeps on it through
// rt/time.hpp. A default-constructed Clock is the system's steady clock. A
// FakeClock's time stands still until the test advances it; advancing wakes
// every sleep whose deadline has come, earliest first.
//
//     rt::FakeClock fake;
//     auto task = rt::spawn(ex, retry_with_backoff(fake.clock()));
//     ASSERT_TRUE(fake.wait_for_sleepers(1, 5s));   // the task is sleeping now
//     fake.advance(2s);                              // ... and wakes up
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "rt/async.hpp"

namespace mirl_core::rt {

namespace detail {
struct FakeTime;
}

class Clock {
  public:
    Clock() = default;  // the system's monotonic clock

    Instant now() const;

    // For rt/time.cpp.
    const std::shared_ptr<detail::FakeTime>& fake() const { return fake_; }

  private:
    friend class FakeClock;
    explicit Clock(std::shared_ptr<detail::FakeTime> fake) : fake_(std::move(fake)) {}

    std::shared_ptr<detail::FakeTime> fake_;
};

class FakeClock {
  public:
    // Starts a day after the steady clock's epoch, so that subtracting short
    // durations stays meaningful.
    FakeClock();
    explicit FakeClock(Instant start);

    Clock clock() const { return Clock(time_); }
    Instant now() const;

    // Moves time forward and wakes every sleep whose deadline is now reached.
    void advance(Duration step);

    // Sleeps parked on this clock right now.
    std::size_t sleepers() const;

    // Blocks the calling thread until at least `count` sleeps are parked on
    // this clock, or until `limit` of real time has passed; true on success.
    // Lets a test advance time only once the code under test is asleep.
    bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) const;

  private:
    std::shared_ptr<detail::FakeTime> time_;
};

}  // namespace mirl_core::rt
