/*
 * Implements the wait queue that parked waiters sit in, and the two ways to park on it: a
 * coroutine (park) or a callback (park_callback). Each waiter holds a fire callback. park checks
 * `ready` under the site's mutex. If it is false, park queues a waiter whose fire posts the
 * coroutine's completion handler, and puts a CancelHook in the coroutine's cancellation slot.
 * Wakers take waiters out of the queue under the mutex, and the hook removes its waiter under the
 * same mutex, so whichever takes the waiter out first decides whether the wait ends normally or as
 * aborted.
 */
#include "rt/park.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

namespace mirl_core::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

void WaitQueue::push(WaiterPtr waiter) {
    waiters_.push_back(std::move(waiter));
}

// Linear search by identity. A false result means a waker already took the waiter out, and
// CancelHook relies on it to let that wake stand.
bool WaitQueue::remove(const Waiter* waiter) {
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [waiter](const WaiterPtr& w) { return w.get() == waiter; });
    if (it == waiters_.end()) {
        return false;
    }
    waiters_.erase(it);
    return true;
}

// FIFO: the waiter queued earliest comes out first; null when none waits.
WaiterPtr WaitQueue::pop() {
    if (waiters_.empty()) {
        return nullptr;
    }
    auto first = std::move(waiters_.front());
    waiters_.pop_front();
    return first;
}

// stable_partition keeps relative order on both sides, so for [a, b, c] with `pred` true only for
// b, the queue keeps [a, c] and b is returned.
std::vector<WaiterPtr> WaitQueue::take_if(const std::function<bool(const Waiter&)>& pred) {
    std::vector<WaiterPtr> taken;
    auto keep = std::stable_partition(waiters_.begin(), waiters_.end(),
                                      [&](const WaiterPtr& w) { return !pred(*w); });
    taken.assign(std::make_move_iterator(keep), std::make_move_iterator(waiters_.end()));
    waiters_.erase(keep, waiters_.end());
    return taken;
}

std::vector<WaiterPtr> WaitQueue::take_all() {
    std::vector<WaiterPtr> all(std::make_move_iterator(waiters_.begin()),
                               std::make_move_iterator(waiters_.end()));
    waiters_.clear();
    return all;
}

void fire_all(std::vector<WaiterPtr> waiters, error_code ec) {
    for (auto& w : waiters) {
        w->fire(ec);
    }
}

namespace {

// Sits in the waiting coroutine's cancellation slot while it is parked. The
// slot is emitted on the coroutine's own executor (a task's strand), and the
// coroutine's resumption clears it, so the hook never outlives the wait it
// belongs to.
struct CancelHook {
    std::weak_ptr<void> owner;
    std::mutex* mutex;
    WaitQueue* queue;
    std::weak_ptr<Waiter> waiter;

    void operator()(asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) {
            return;
        }
        // The raw mutex and queue pointers are used only while the owner is held here. When the
        // owner or the waiter is already gone, there is nothing left to cancel.
        auto keep = owner.lock();
        auto w = waiter.lock();
        if (!keep || !w) {
            return;
        }
        {
            std::lock_guard lock(*mutex);
            if (!queue->remove(w.get())) {
                return;  // already woken: the wake stands
            }
        }
        // Resumes the coroutine later, on its executor: resuming it here would
        // clear the slot this hook lives in while it runs.
        w->fire(asio::error::operation_aborted);
    }
};

template <class Handler>
void post_completion(Handler handler, error_code ec) {
    // The handler runs later on its associated executor, never inside the call that fires it.
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
}

}  // namespace

error_code aborted() {
    return asio::error::operation_aborted;
}

Awaitable<void> throw_if_cancelled() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

Awaitable<void> park(ParkSite site, std::function<bool()> ready, Instant deadline) {
    // A cancellation that came before the wait throws here, without queuing anything.
    co_await throw_if_cancelled();
    {
        std::lock_guard lock(*site.mutex);
        // Fast path: the condition already holds, so no waiter is made.
        if (ready()) {
            co_return;
        }
    }
    // Runs during the co_await below, while `site` and `ready` in this frame are still alive.
    auto initiate = [&site, &ready, deadline](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(*site.mutex);
        // State may have changed since the first check, so it is checked again under the lock.
        // Posting keeps the completion off the initiating call's stack.
        if (ready()) {
            lock.unlock();
            post_completion(std::move(handler), error_code{});
            return;
        }
        // The queue owns the waiter and the hook holds only a weak reference, so once a waker
        // takes it, the hook finds nothing to remove.
        auto waiter = std::make_shared<Waiter>();
        waiter->fire = [h = std::move(handler)](error_code ec) mutable {
            post_completion(std::move(h), ec);
        };
        waiter->deadline = deadline;
        site.queue->push(waiter);
        // Without a connected slot, the wait can end only when a waker fires it.
        if (slot.is_connected()) {
            slot.template emplace<CancelHook>(site.owner, site.mutex, site.queue, waiter);
        }
        if (site.parked) {
            site.parked->notify_all();
        }
    };
    // With use_awaitable, a non-zero error_code is thrown as system_error, which is how a
    // cancelled wait surfaces as operation_aborted.
    co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(error_code)>(
        initiate, asio::use_awaitable_t<Executor>{});
}

// No cancellation here. The job runs inline when `ready` already holds; otherwise it runs whenever
// the waiter is fired, and the error code, even operation_aborted, is ignored.
void park_callback(ParkSite site, std::function<bool()> ready, Job on_ready) {
    {
        std::lock_guard lock(*site.mutex);
        if (!ready()) {
            auto waiter = std::make_shared<Waiter>();
            waiter->fire = [job = std::move(on_ready)](error_code) mutable { job(); };
            site.queue->push(std::move(waiter));
            return;
        }
    }
    on_ready();
}

}  // namespace mirl_core::rt::detail
