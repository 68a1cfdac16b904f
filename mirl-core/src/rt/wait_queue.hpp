// How the rt primitives put a wait to sleep and wake it again: the queue of
// parked waits and the callback form, which need no Asio. Not for use outside
// rt/.
//
// Every primitive keeps its state behind one plain mutex, with a WaitQueue of
// parked waits beside it. A wait checks its condition under that mutex and, when
// it does not hold, parks a Waiter in the queue in the same critical section, so
// a change made under the mutex can never slip between the check and the park
// (no lost wake-ups). Whoever changes the state takes the waiters it wants to
// wake out of the queue under the mutex and fires them after releasing it.
//
// g++ 12 destroys twice a braced temporary, or a lambda whose captures have
// destructors, written inside a co_await expression. Code here (and code
// using rt/) builds such values first and then awaits:
//     auto wait = park(ParkSite{...}, [s] { ... });
//     co_await std::move(wait);
//
// A parked coroutine is resumed on its own executor, never inside the waker's
// call. A cancellation (an abort of the task, or the losing branch of a
// multi-way wait) takes the waiter out of its queue and resumes the coroutine
// with operation_aborted; once a waiter has been taken out by a waker, the
// wake stands and the cancellation is a no-op.
#pragma once

#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "rt/types.hpp"

namespace mirl_core::rt::detail {

// One parked wait. `fire` is called exactly once, by whoever took the waiter
// out of its queue, outside the owner's mutex: with success for a wake, with
// operation_aborted when the wait was cancelled or its owner went away.
struct Waiter {
    std::move_only_function<void(boost::system::error_code)> fire;
    Instant deadline{};  // only the sleepers of a fake clock use it
};
using WaiterPtr = std::shared_ptr<Waiter>;

// FIFO of parked waits; every call is made under the owner's mutex. Queues are
// short (a handful of waiters), so removal is a linear search.
class WaitQueue {
  public:
    void push(WaiterPtr waiter);
    // Takes the waiter out; false when it had already been taken.
    bool remove(const Waiter* waiter);
    WaiterPtr pop();  // the oldest waiter, or null
    std::vector<WaiterPtr> take_all();
    std::vector<WaiterPtr> take_if(const std::function<bool(const Waiter&)>& pred);
    bool empty() const { return waiters_.empty(); }
    std::size_t size() const { return waiters_.size(); }

  private:
    std::deque<WaiterPtr> waiters_;
};

void fire_all(std::vector<WaiterPtr> waiters, boost::system::error_code ec = {});

// Where a wait parks. `owner` is the shared state that holds the mutex and the
// queue; a cancellation reaches them only while the owner is alive (a dying
// owner fires its waiters itself).
struct ParkSite {
    std::weak_ptr<void> owner;
    std::mutex* mutex;
    WaitQueue* queue;
    std::condition_variable* parked = nullptr;  // notified after each park, if set
};

// The error a wait is fired with when it was cancelled or its owner went away
// (Asio's operation_aborted).
boost::system::error_code aborted();

// The same for a consumer outside any coroutine: runs `on_ready` at once when
// `ready` holds, and otherwise parks it to be run by the waker (with no way to
// cancel it). `on_ready` must not block.
void park_callback(ParkSite site, std::function<bool()> ready, Job on_ready);

}  // namespace mirl_core::rt::detail
