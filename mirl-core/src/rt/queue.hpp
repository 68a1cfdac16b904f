// Multi-producer queue: any number of senders (copies), one receiver. Items
// arrive in the order each sender sent them. Either end learns when the other
// has gone:
//   - the receiver sees Closed once every sender is gone and the queue is
//     drained;
//   - a send fails (returns false, dropping the item) once the receiver is gone
//     or has closed the queue, and `closed()` waits for that moment.
//
// Unbounded unless made with a capacity. On a bounded queue at most `capacity`
// items wait: send() and try_send() never wait and refuse an item while the
// queue is full, send_wait() waits for room, so a producer that outruns its
// consumer is either told at once or held back instead of piling up items.
// On an unbounded queue the three are the same and never wait.
//
// recv() takes the item when it wakes; in a multi-way wait use ready() and then
// try_recv(), which lose nothing when their branch does not win. A receiver
// outside the runtime (the UI thread) uses when_ready(). A send_wait()
// cancelled while it waits for room drops its item.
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

// Why a non-waiting send did not queue its item.
enum class TrySendError {
    Full,    // a bounded queue holds `capacity` items
    Closed,  // the receiver has gone or closed the queue
};

namespace detail {

template <class T>
struct QueueState : std::enable_shared_from_this<QueueState<T>> {
    explicit QueueState(std::optional<std::size_t> cap)
        : capacity(cap ? std::optional<std::size_t>(*cap == 0 ? 1 : *cap) : std::nullopt) {}
    ~QueueState() {
        fire_all(receive_waiters.take_all(), boost::asio::error::operation_aborted);
        fire_all(space_waiters.take_all(), boost::asio::error::operation_aborted);
        fire_all(gone_waiters.take_all(), boost::asio::error::operation_aborted);
    }

    std::mutex mutex;
    std::deque<T> items;
    const std::optional<std::size_t> capacity;  // none: unbounded
    std::size_t senders = 1;
    bool receiver_gone = false;  // dropped or closed: no more items accepted
    WaitQueue receive_waiters;   // wait for an item or for the last sender to go
    WaitQueue space_waiters;     // senders wait for room or for the receiver to go
    WaitQueue gone_waiters;      // senders wait for the receiver to go

    ParkSite receive_site() { return {this->weak_from_this(), &mutex, &receive_waiters}; }
    ParkSite space_site() { return {this->weak_from_this(), &mutex, &space_waiters}; }
    ParkSite gone_site() { return {this->weak_from_this(), &mutex, &gone_waiters}; }
    bool receivable() const { return !items.empty() || senders == 0 || receiver_gone; }
    bool has_room() const { return !capacity || items.size() < *capacity; }
    bool sendable() const { return receiver_gone || has_room(); }

    // Queues the item unless the queue is closed or full; `item` is left
    // untouched then, to be destroyed by the caller outside the lock.
    expected<void, TrySendError> try_put(T& item) {
        std::vector<WaiterPtr> wake;
        {
            std::lock_guard lock(mutex);
            if (receiver_gone) {
                return unexpected(TrySendError::Closed);
            }
            if (!has_room()) {
                return unexpected(TrySendError::Full);
            }
            items.push_back(std::move(item));
            wake = receive_waiters.take_all();
        }
        fire_all(std::move(wake));
        return {};
    }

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
                if (capacity) {
                    wake = space_waiters.take_all();
                }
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
Awaitable<bool> queue_send_wait(std::shared_ptr<QueueState<T>> state, T item) {
    auto* s = state.get();
    for (;;) {
        auto put = s->try_put(item);
        if (put) {
            co_return true;
        }
        if (put.error() == TrySendError::Closed) {
            co_return false;  // `item` is destroyed outside the lock
        }
        auto wait = park(s->space_site(), [s] { return s->sendable(); });
        co_await std::move(wait);
    }
}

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
    // receiver has gone or closed the queue, or a bounded queue is full.
    bool send(T item) const { return try_send(std::move(item)).has_value(); }

    // As send(), saying why an item was refused.
    expected<void, TrySendError> try_send(T item) const { return state_->try_put(item); }

    // Queues the item, first waiting for room while a bounded queue is full.
    // False, dropping the item, when the receiver has gone or closed the queue,
    // also while it waits.
    Awaitable<bool> send_wait(T item) const {
        return detail::queue_send_wait(state_, std::move(item));
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

    // Waits until the receiver has gone or closed the queue.
    Awaitable<void> closed() const { return detail::queue_gone(state_); }

    // Items waiting for the receiver: how far behind it is.
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    // Takes back every waiting item for which `pred` holds, in their order;
    // the others keep theirs. For a producer whose consumer fell too far
    // behind to catch up item by item. `pred` runs under the queue's lock.
    template <class Pred>
    std::vector<T> take_if(Pred pred) const {
        std::vector<T> taken;
        std::vector<detail::WaiterPtr> wake;
        {
            std::lock_guard lock(state_->mutex);
            std::deque<T> kept;
            for (auto& item : state_->items) {
                if (pred(std::as_const(item))) {
                    taken.push_back(std::move(item));
                } else {
                    kept.push_back(std::move(item));
                }
            }
            state_->items.swap(kept);
            if (!taken.empty() && state_->capacity) {
                wake = state_->space_waiters.take_all();
            }
        }
        detail::fire_all(std::move(wake));
        return taken;
    }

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

    // Refuses further sends (waiting ones fail); what is already queued can
    // still be received.
    void close() { state_->close_receiving(); }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    // None for an unbounded queue.
    std::optional<std::size_t> capacity() const { return state_->capacity; }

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

// An unbounded queue.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
    auto state = std::make_shared<detail::QueueState<T>>(std::nullopt);
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

// A queue holding at most `capacity` items (at least one).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace mirl_core::rt
