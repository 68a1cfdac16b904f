// Asynchronous mutex, held across waits (the session lock, the refresh lock).
// Waiting tasks get the lock strictly in the order they asked for it: unlock
// hands it straight to the oldest waiter, so a newcomer never overtakes the
// queue. A waiter that is cancelled leaves the queue without taking the lock.
// Use a plain std::mutex for short sections that never wait.
#pragma once

#include <memory>
#include <optional>

#include "rt/async.hpp"

namespace mirl_core::rt {

namespace detail {
struct MutexState;
}

class AsyncMutex {
  public:
    // Ownership of the lock; unlocks when dropped.
    class Guard {
      public:
        Guard() = default;
        explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        ~Guard() { unlock(); }

        void unlock();

      private:
        std::shared_ptr<detail::MutexState> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    // Tasks still waiting are woken with operation_aborted.
    ~AsyncMutex();

    Awaitable<Guard> lock();
    std::optional<Guard> try_lock();

  private:
    std::shared_ptr<detail::MutexState> state_;
};

}  // namespace mirl_core::rt
