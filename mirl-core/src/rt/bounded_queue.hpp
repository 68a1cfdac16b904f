// Bounded multi-producer queue: any number of senders (copies), one receiver,
// at most `capacity` items waiting. A send waits while the queue is full, so a
// producer that outruns its consumer is held back instead of piling up items.
// Otherwise it behaves like rt/queue.hpp:
//   - the receiver sees Closed once every sender is gone and the queue is
//     drained;
//   - a send fails (returns false, dropping the item) once the receiver is gone
//     or has closed the queue, also while it waits for room, and `closed()`
//     waits for that moment.
//
// A send cancelled while it waits for room drops its item. In a multi-way wait
// use the receiver's ready() and then try_recv(), which lose nothing when their
// branch does not win.
#pragma once

#include <boost/asio/error.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rt/async.hpp"
#include "rt/park.hpp"
#include "util/expected.hpp"

namespace mirl_core::rt {

namespace detail {

template <class T>
struct BoundedState : std::enable_shared_from_this<BoundedState<T>> {
    explicit BoundedState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    ~BoundedState() {
        fire_all(receive_waiters.take_all(), boost::asio::error::operation_aborted);
        fire_all(space_waiters.take_all(), boost::asio::error::operation_aborted);
        fire_all(gone_waiters.take_all(), boost::asio::error::operation_aborted);
    }

    std::mutex mutex;
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_gone = false;  // dropped or closed: no more items accepted
    WaitQueue receive_waiters;   // wait for an item or for the last sender to go
    WaitQueue space_waiters;     // senders wait for room or for the receiver to go
    WaitQueue gone_waiters;      // senders wait for the receiver to go

    ParkSite receive_site() { return {this->weak_from_this(), &mutex, &receive_waiters}; }
    ParkSite space_site() { return {this->weak_from_this(), &mutex, &space_waiters}; }
    ParkSite gone_site() { return {this->weak_from_this(), &mutex, &gone_waiters}; }
    bool receivable() const { return !items.empty() || senders == 0 || receiver_gone; }
    bool sendable() const { return receiver_gone || items.size() < capacity; }

    expected<T, TryRecvError> try_take() {
        std::vector<WaiterPtr> wake;
        std::optional<T> got;
        bool ended = false;
        {
            std::lock_guard lock(mutex);
            if (!items.empty()) {
                got.emplace(std::move(items.front()));
                items.pop_front();
                // Every waiting sender re-checks; one cancelled in the same
                // moment must not leave the others asleep.
                wake = space_waiters.take_all();
            } else {
                ended = senders == 0 || receiver_gone;
            }
        }
        fire_all(std::move(wake));
        if (got) {
            return std::move(*got);
        }
        return unexpected(ended ? TryRecvError::Closed : TryRecvError::Empty);
    }

    void close_receiving() {
        std::vector<WaiterPtr> wake;
        {
            std::lock_guard lock(mutex);
            if (receiver_gone) {
                return;
            }
            receiver_gone = true;
            wake = gone_waiters.take_all();
            for (auto& w : space_waiters.take_all()) {
                wake.push_back(std::move(w));
            }
            for (auto& w : receive_waiters.take_all()) {
                wake.push_back(std::move(w));
            }
        }
        fire_all(std::move(wake));
    }
};

template <class T>
Awaitable<bool> bounded_send(std::shared_ptr<BoundedState<T>> state, T item) {
    auto* s = state.get();
    for (;;) {
        std::vector<WaiterPtr> wake;
        bool sent = false;
        {
            std::lock_guard lock(s->mutex);
            if (s->receiver_gone) {
                co_return false;  // `item` is destroyed outside the lock
            }
            if (s->items.size() < s->capacity) {
                s->items.push_back(std::move(item));
                wake = s->receive_waiters.take_all();
                sent = true;
            }
        }
        if (sent) {
            fire_all(std::move(wake));
            co_return true;
        }
        auto wait = park(s->space_site(), [s] { return s->sendable(); });
        co_await std::move(wait);
    }
}

template <class T>
Awaitable<void> bounded_ready(std::shared_ptr<BoundedState<T>> state) {
    auto* s = state.get();
    auto wait = park(state->receive_site(), [s] { return s->receivable(); });
    co_await std::move(wait);
}

template <class T>
Awaitable<expected<T, Closed>> bounded_recv(std::shared_ptr<BoundedState<T>> state) {
    for (;;) {
        auto got = state->try_take();
        if (got) {
            co_return std::move(*got);
        }
        if (got.error() == TryRecvError::Closed) {
            co_return unexpected(Closed{});
        }
        co_await bounded_ready(state);
    }
}

template <class T>
Awaitable<void> bounded_gone(std::shared_ptr<BoundedState<T>> state) {
    auto* s = state.get();
    auto wait = park(state->gone_site(), [s] { return s->receiver_gone; });
    co_await std::move(wait);
}

}  // namespace detail

template <class T>
class BoundedSender {
  public:
    explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> state)
        : state_(std::move(state)) {}
    BoundedSender(const BoundedSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    BoundedSender(BoundedSender&& other) noexcept : state_(std::move(other.state_)) {}
    BoundedSender& operator=(BoundedSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BoundedSender() {
        if (!state_) {
            return;
        }
        std::vector<detail::WaiterPtr> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) {
                wake = state_->receive_waiters.take_all();
            }
        }
        detail::fire_all(std::move(wake));
    }

    // Queues the item, first waiting for room while the queue is full. False,
    // dropping the item, when the receiver has gone or closed the queue.
    Awaitable<bool> send(T item) const { return detail::bounded_send(state_, std::move(item)); }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

    // Waits until the receiver has gone or closed the queue.
    Awaitable<void> closed() const { return detail::bounded_gone(state_); }

  private:
    std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class BoundedReceiver {
  public:
    explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> state)
        : state_(std::move(state)) {}
    BoundedReceiver(BoundedReceiver&&) noexcept = default;
    BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~BoundedReceiver() { release(); }

    // Waits for the next item; Closed when every sender is gone (or the queue
    // was closed) and nothing is left.
    Awaitable<expected<T, Closed>> recv() { return detail::bounded_recv(state_); }

    // Waits until try_recv() would find an item or Closed; takes nothing.
    Awaitable<void> ready() { return detail::bounded_ready(state_); }

    expected<T, TryRecvError> try_recv() { return state_->try_take(); }

    // For a receiver outside any coroutine: runs `job` once, through `where`,
    // as soon as try_recv() would find an item or Closed (right away when it
    // already would). Drain with try_recv() in the job, then call again.
    void when_ready(Scheduler where, Job job) {
        auto* s = state_.get();
        detail::park_callback(
            state_->receive_site(), [s] { return s->receivable(); },
            [where = std::move(where), job = std::move(job)]() mutable { where(std::move(job)); });
    }

    // Refuses further sends (waiting ones fail); what is already queued can
    // still be received.
    void close() { state_->close_receiving(); }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    std::size_t capacity() const { return state_->capacity; }

  private:
    void release() {
        if (!state_) {
            return;
        }
        auto state = std::exchange(state_, nullptr);
        state->close_receiving();
        std::deque<T> dropped;
        {
            std::lock_guard lock(state->mutex);
            dropped.swap(state->items);
        }
        // The items are destroyed here, outside the lock.
    }

    std::shared_ptr<detail::BoundedState<T>> state_;
};

// A queue holding at most `capacity` items (at least one).
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::BoundedState<T>>(capacity);
    return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace mirl_core::rt
