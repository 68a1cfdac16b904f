/*
 * Implements AsyncMutex on a shared MutexState. lock() takes the free lock at once, and otherwise
 * queues the task on waiters. unlock pops the oldest waiter and wakes it while `locked` stays
 * true, clearing `locked` only when nobody waits. Guards hold the state through a shared_ptr, so a
 * guard can outlive its AsyncMutex.
 */
#include "rt/mutex.hpp"

#include <boost/asio/error.hpp>
#include <mutex>
#include <utility>

#include "rt/park.hpp"

namespace mirl_core::rt {

namespace detail {

struct MutexState : std::enable_shared_from_this<MutexState> {
    std::mutex mutex;
    bool locked = false;
    WaitQueue waiters;

    // Takes the lock when it is free and nobody queues for it.
    bool try_take() {
        // Refusing whenever anyone is queued keeps a newcomer, including try_lock, from overtaking
        // queued tasks.
        if (locked || !waiters.empty()) {
            return false;
        }
        locked = true;
        return true;
    }
};

namespace {

Awaitable<AsyncMutex::Guard> lock_state(std::shared_ptr<MutexState> state) {
    // `s` stays valid because this frame holds `state` until the Guard takes it over.
    auto* s = state.get();
    // A wake means unlock() handed the lock over: it stays locked for us.
    auto wait =
        park(ParkSite{state, &state->mutex, &state->waiters}, [s] { return s->try_take(); });
    co_await std::move(wait);
    co_return AsyncMutex::Guard(std::move(state));
}

}  // namespace
}  // namespace detail

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // Releases any lock this guard held before adopting the other's, so assigning over a held
        // guard does not leave the mutex locked forever.
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (!state_) {
        return;
    }
    auto state = std::exchange(state_, nullptr);
    detail::WaiterPtr next;
    {
        std::lock_guard lock(state->mutex);
        // A popped waiter inherits the lock, so `locked` stays true and the waiter is fired
        // outside the state mutex. With no waiter, `locked` clears for the next lock() or
        // try_lock().
        next = state->waiters.pop();
        if (!next) {
            state->locked = false;
        }
    }
    if (next) {
        next->fire({});
    }
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

AsyncMutex::~AsyncMutex() {
    std::vector<detail::WaiterPtr> wake;
    {
        std::lock_guard lock(state_->mutex);
        wake = state_->waiters.take_all();
    }
    detail::fire_all(std::move(wake), boost::asio::error::operation_aborted);
}

Awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    return detail::lock_state(state_);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (!state_->try_take()) {
        return std::nullopt;
    }
    return Guard(state_);
}

}  // namespace mirl_core::rt
