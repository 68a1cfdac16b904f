// Latest-value cell: one sender publishes a value, any number of receivers read
// the current one and wait for the next. Every send raises the version and
// wakes every receiver, even when the new value equals the old. Receivers see
// the cell closed once the sender has gone and they have seen its last value.
//
//     auto [tx, rx] = rt::make_watch<std::optional<Session>>(std::nullopt);
//     for (;;) {
//         auto session = rx.get();            // marks this version as seen
//         ...
//         if (!co_await rx.changed()) break;  // the sender has gone
//     }
//
// changed() does not mark anything as seen, so losing it in a multi-way wait
// loses nothing; get() and wait_for() mark.
#pragma once

#include <boost/asio/error.hpp>
#include <cstddef>
#include <cstdint>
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
struct WatchState : std::enable_shared_from_this<WatchState<T>> {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    ~WatchState() { fire_all(waiters.take_all(), boost::asio::error::operation_aborted); }

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_gone = false;
    std::size_t receivers = 0;
    WaitQueue waiters;

    ParkSite site() { return {this->weak_from_this(), &mutex, &waiters}; }
};

// Waits until the version differs from `seen` or the sender is gone.
template <class T>
Awaitable<expected<void, Closed>> watch_changed(std::shared_ptr<WatchState<T>> state,
                                                std::uint64_t seen) {
    auto* s = state.get();
    auto wait = park(state->site(), [s, seen] { return s->version != seen || s->sender_gone; });
    co_await std::move(wait);
    std::lock_guard lock(state->mutex);
    if (state->version != seen) {
        co_return expected<void, Closed>{};
    }
    co_return unexpected(Closed{});
}

}  // namespace detail

template <class T>
class WatchReceiver {
  public:
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }
    WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_, other.seen_) {}
    WatchReceiver(WatchReceiver&& other) noexcept
        : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }
    }

    // A copy of the current value; marks it as seen.
    T get() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // A copy of the current value, leaving it unseen if it was.
    T peek() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // The version of the value last marked as seen: 0 for the cell's first
    // value, raised by every send.
    std::uint64_t seen_version() const { return seen_; }

    // A value newer than the last one marked as seen is there.
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->sender_gone;
    }

    // Waits for a value newer than the last one marked as seen (returns at once
    // when there is one). Closed when the sender has gone and nothing newer is
    // left to see.
    Awaitable<expected<void, Closed>> changed() const {
        return detail::watch_changed(state_, seen_);
    }

    // Waits until the current value satisfies `pred` (looked at first, so an
    // already matching value ends the wait at once), marks it as seen and
    // returns a copy. Closed when the sender goes before that. `pred` runs
    // under the cell's lock: keep it short. The receiver must outlive the wait.
    template <class Pred>
    Awaitable<expected<T, Closed>> wait_for(Pred pred) {
        for (;;) {
            std::uint64_t looked_at = 0;
            {
                std::lock_guard lock(state_->mutex);
                if (pred(std::as_const(state_->value))) {
                    seen_ = state_->version;
                    co_return state_->value;
                }
                if (state_->sender_gone) {
                    co_return unexpected(Closed{});
                }
                looked_at = state_->version;
            }
            auto wait = detail::watch_changed(state_, looked_at);
            (void)co_await std::move(wait);
        }
    }

  private:
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

template <class T>
class WatchSender {
  public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    // Replaces the value and wakes every receiver. Kept even while nobody
    // listens.
    void send(T value) {
        modify([&](T& current) { current = std::move(value); });
    }

    // Changes the value in place (under the cell's lock) and wakes every
    // receiver, as send does.
    template <class F>
    void modify(F&& change) {
        std::vector<detail::WaiterPtr> wake;
        {
            std::lock_guard lock(state_->mutex);
            change(state_->value);
            ++state_->version;
            wake = state_->waiters.take_all();
        }
        detail::fire_all(std::move(wake));
    }

    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const {
        std::uint64_t version = 0;
        {
            std::lock_guard lock(state_->mutex);
            version = state_->version;
        }
        return WatchReceiver<T>(state_, version);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

  private:
    void close() {
        if (!state_) {
            return;
        }
        auto state = std::exchange(state_, nullptr);
        std::vector<detail::WaiterPtr> wake;
        {
            std::lock_guard lock(state->mutex);
            state->sender_gone = true;
            wake = state->waiters.take_all();
        }
        detail::fire_all(std::move(wake));
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

// The first receiver has seen the initial value.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace mirl_core::rt
