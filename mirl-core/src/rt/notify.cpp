/*
 * Implements Notify on a shared NotifyState that holds one permit flag and a waiter queue.
 * notify_one wakes the oldest waiter or sets the permit. notified() takes a stored permit at once,
 * otherwise it parks. notify_waiters fires everything queued and leaves the permit alone.
 */
#include "rt/notify.hpp"

#include <boost/asio/error.hpp>
#include <mutex>

#include "rt/park.hpp"

namespace mirl_core::rt {

namespace detail {

struct NotifyState : std::enable_shared_from_this<NotifyState> {
    std::mutex mutex;
    bool permit = false;
    WaitQueue waiters;
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() {
    std::vector<detail::WaiterPtr> wake;
    {
        std::lock_guard lock(state_->mutex);
        wake = state_->waiters.take_all();
    }
    detail::fire_all(std::move(wake), boost::asio::error::operation_aborted);
}

void Notify::notify_one() {
    detail::WaiterPtr first;
    {
        std::lock_guard lock(state_->mutex);
        first = state_->waiters.pop();
        if (!first) {
            // Setting an already true permit changes nothing, so two notify_one calls with nobody
            // waiting leave one permit.
            state_->permit = true;
        }
    }
    if (first) {
        first->fire({});
    }
}

void Notify::notify_waiters() {
    std::vector<detail::WaiterPtr> wake;
    {
        std::lock_guard lock(state_->mutex);
        wake = state_->waiters.take_all();
    }
    // Fired outside the lock. A task that calls notified() again after waking joins the now empty
    // queue and is not woken by this call.
    detail::fire_all(std::move(wake));
}

Awaitable<void> Notify::notified() {
    auto* s = state_.get();
    // exchange reads and clears the permit in one step, so only one waiter can take a stored
    // permit.
    return detail::park({state_, &state_->mutex, &state_->waiters}, [s] {
        // A wake hands the notification over directly; only a stored permit
        // is taken here.
        return std::exchange(s->permit, false);
    });
}

}  // namespace mirl_core::rt
