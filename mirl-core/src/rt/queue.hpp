// Unbounded multi-producer queue: any number of senders (copies), one
// receiver. Sending never waits. Items arrive in the order each sender sent
// them. Either end learns when the other has gone:
//   - the receiver sees Closed once every sender is gone and the queue is
//     drained;
//   - a send fails (returns false, dropping the item) once the receiver is gone
//     or has closed the queue, and `closed()` waits for that moment.
//
// recv() takes the item when it wakes; in a multi-way wait use ready() and then
// try_recv(), which lose nothing when their branch does not win. A receiver
// outside the runtime (the UI thread) uses when_ready().
#pragma once

#include <boost/asio/error.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "rt/async.hpp"
#include "rt/park.hpp"
#include "util/expected.hpp"

namespace mirl_core::rt {

namespace detail {

template <class T>
struct QueueState : std::enable_shared_from_this<QueueState<T>> {
    ~QueueState() {
        fire_all(receive_waiters.take_all(), boost::asio::error::operation_aborted);
        fire_all(gone_waiters.take_all(), boost::asio::error::operation_aborted);
    }

    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_gone = false;  // dropped or closed: no more items accepted
    WaitQueue receive_waiters;   // wait for an item or for the last sender to go
    WaitQueue gone_waiters;      // senders wait for the receiver to go

    ParkSite receive_site() { return {this->weak_from_this(), &mutex, &receive_waiters}; }
    ParkSite gone_site() { return {this->weak_from_this(), &mutex, &gone_waiters}; }
    bool receivable() const { return !items.empty() || senders == 0 || receiver_gone; }

    expected<T, TryRecvError> try_take() {
        std::lock_guard lock(mutex);
        if (!items.empty()) {
            expected<T, TryRecvError> out(std::move(items.front()));
            items.pop_front();
            return out;
        }
        if (senders == 0 || receiver_gone) {
            return unexpected(TryRecvError::Closed);
        }
        return unexpected(TryRecvError::Empty);
    }

    void close_receiving() {
        std::vector<WaiterPtr> wake;
        std::vector<WaiterPtr> wake_receiver;
        {
            std::lock_guard lock(mutex);
            if (receiver_gone) {
                return;
            }
            receiver_gone = true;
            wake = gone_waiters.take_all();
            wake_receiver = receive_waiters.take_all();
        }
        fire_all(std::move(wake));
        fire_all(std::move(wake_receiver));
    }
};

template <class T>
Awaitable<void> queue_ready(std::shared_ptr<QueueState<T>> state) {
    auto* s = state.get();
    auto wait = park(state->receive_site(), [s] { return s->receivable(); });
    co_await std::move(wait);
}

template <class T>
Awaitable<expected<T, Closed>> queue_recv(std::shared_ptr<QueueState<T>> state) {
    for (;;) {
        auto got = state->try_take();
        if (got) {
            co_return std::move(*got);
        }
        if (got.error() == TryRecvError::Closed) {
            co_return unexpected(Closed{});
        }
        co_await queue_ready(state);
    }
}

template <class T>
Awaitable<void> queue_gone(std::shared_ptr<QueueState<T>> state) {
    auto* s = state.get();
    auto wait = park(state->gone_site(), [s] { return s->receiver_gone; });
    co_await std::move(wait);
}

}  // namespace detail

template <class T>
class QueueSender {
  public:
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    QueueSender(const QueueSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~QueueSender() {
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

    // Queues the item without waiting. False, dropping the item, when the
    // receiver has gone or closed the queue.
    bool send(T item) const {
        std::vector<detail::WaiterPtr> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) {
                return false;  // `item` is destroyed outside the lock
            }
            state_->items.push_back(std::move(item));
            wake = state_->receive_waiters.take_all();
        }
        detail::fire_all(std::move(wake));
        return true;
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

    // Waits until the receiver has gone or closed the queue.
    Awaitable<void> closed() const { return detail::queue_gone(state_); }

  private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
  public:
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state)
        : state_(std::move(state)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~QueueReceiver() { release(); }

    // Waits for the next item; Closed when every sender is gone (or the queue
    // was closed) and nothing is left.
    Awaitable<expected<T, Closed>> recv() { return detail::queue_recv(state_); }

    // Waits until try_recv() would find an item or Closed; takes nothing.
    Awaitable<void> ready() { return detail::queue_ready(state_); }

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

    // Refuses further sends; what is already queued can still be received.
    void close() { state_->close_receiving(); }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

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
        // The items are destroyed here, outside the lock: an item may hold
        // the sending end of a reply, whose receiver then wakes.
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace mirl_core::rt
