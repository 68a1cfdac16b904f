// The shared state behind a one-shot hand-over: the one-shot cell, a task's
// outcome and a Future all sit on it. Not for use outside rt/.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rt/types.hpp"
#include "rt/wait_queue.hpp"
#include "util/expected.hpp"

namespace mirl_core::rt::detail {

// At most one value travels from the sending side to the receiving side.
// `done` turns true exactly once: when the value arrives, or when the sending
// side goes without one. A value that arrives after the receiver has gone is
// dropped at once.
template <class T>
struct OnceCell : std::enable_shared_from_this<OnceCell<T>> {
    std::mutex mutex;
    std::optional<T> value;
    bool done = false;
    bool receiver_gone = false;
    WaitQueue waiters;                // the receiving side waits for `done`
    WaitQueue closed_waiters;         // the sending side waits for `receiver_gone`
    std::condition_variable done_cv;  // for threads that block on the outcome

    ~OnceCell() {
        // Nothing normally waits here any more (a waiter holds a handle, and the
        // handles finish the cell before they go); whatever does is not left asleep.
        fire_all(waiters.take_all(), aborted());
        fire_all(closed_waiters.take_all(), aborted());
    }

    ParkSite receive_site() { return {this->weak_from_this(), &mutex, &waiters}; }
    ParkSite closed_site() { return {this->weak_from_this(), &mutex, &closed_waiters}; }

    // Stores the value; false, dropping it, when a value was already given or
    // the receiver has gone. Takes an rvalue so that no temporary copy is made
    // (g++ 12 warns about moving an expected<void, E> it cannot see through).
    [[gnu::noinline]] bool put(T&& v) {
        std::vector<WaiterPtr> wake;
        {
            std::lock_guard lock(mutex);
            if (done || receiver_gone) {
                done = true;
                return false;  // the caller destroys `v`, outside the lock
            }
            value.emplace(std::move(v));
            done = true;
            wake = waiters.take_all();
        }
        done_cv.notify_all();
        fire_all(std::move(wake));
        return true;
    }

    // The sending side goes; without a value given, the receiver sees Closed.
    void finish() {
        std::vector<WaiterPtr> wake;
        {
            std::lock_guard lock(mutex);
            if (done) {
                return;
            }
            done = true;
            wake = waiters.take_all();
        }
        done_cv.notify_all();
        fire_all(std::move(wake));
    }

    void drop_receiver() {
        std::optional<T> dropped;
        std::vector<WaiterPtr> wake;
        {
            std::lock_guard lock(mutex);
            receiver_gone = true;
            dropped = std::move(value);
            value.reset();
            wake = closed_waiters.take_all();
        }
        fire_all(std::move(wake));
    }

    bool is_done() {
        std::lock_guard lock(mutex);
        return done;
    }

    bool is_receiver_gone() {
        std::lock_guard lock(mutex);
        return receiver_gone;
    }

    // Takes the value once the sending side is done; Empty before.
    expected<T, TryRecvError> try_take() {
        std::lock_guard lock(mutex);
        if (!done) {
            return unexpected(TryRecvError::Empty);
        }
        if (!value) {
            return unexpected(TryRecvError::Closed);
        }
        expected<T, TryRecvError> out(std::move(*value));
        value.reset();
        return out;
    }
};

}  // namespace mirl_core::rt::detail
