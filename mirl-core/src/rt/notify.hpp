// Notification: wakes tasks that wait for "something happened", without a
// value.
//   - notify_one() wakes the longest waiting task, or, when none waits, leaves
//     one permit that the next notified() takes at once (permits do not add
//     up), so a notification sent just before the wait is not lost;
//   - notify_waiters() wakes every task waiting at that moment and leaves no
//     permit.
// A notification handed to a waiter that is cancelled in the same moment (the
// losing branch of a multi-way wait) is used up; loops that re-check their
// state after every wake do not mind.
#pragma once

#include <memory>

#include "rt/async.hpp"

namespace mirl_core::rt {

namespace detail {
struct NotifyState;
}

class Notify {
  public:
    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;
    // Tasks still waiting are woken with operation_aborted.
    ~Notify();

    void notify_one();
    void notify_waiters();
    Awaitable<void> notified();

  private:
    std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace mirl_core::rt
