// The coroutine side of parking: a task waits on a site of rt/wait_queue.hpp
// until its condition holds or it is cancelled. Not for use outside rt/.
#pragma once

#include <functional>
#include <memory>

#include "rt/async.hpp"
#include "rt/once_cell.hpp"
#include "rt/wait_queue.hpp"

namespace mirl_core::rt::detail {

// Waits until `ready` (run under the site's mutex) returns true, or until a
// waker fires the parked waiter. Primitives that hand something over (a lock,
// a permit) let `ready` take it and treat a wake as the hand-over; the others
// re-check their state after the wait. Throws operation_aborted when cancelled,
// also when the cancellation came before the wait started.
// `deadline` is stored in the parked waiter for owners that wake by time.
Awaitable<void> park(ParkSite site, std::function<bool()> ready, Instant deadline = {});

// Throws operation_aborted when the calling coroutine has been cancelled.
Awaitable<void> throw_if_cancelled();

// Waits for a once cell's sending side to be done.
template <class T>
Awaitable<void> wait_done(std::shared_ptr<OnceCell<T>> cell) {
    auto* c = cell.get();
    auto wait = park(cell->receive_site(), [c] { return c->done; });
    co_await std::move(wait);
}

// Waits for a once cell's receiver to go.
template <class T>
Awaitable<void> wait_receiver_gone(std::shared_ptr<OnceCell<T>> cell) {
    auto* c = cell.get();
    auto wait = park(cell->closed_site(), [c] { return c->receiver_gone; });
    co_await std::move(wait);
}

}  // namespace mirl_core::rt::detail
