// One-shot cell: one value from one sender to one receiver, e.g. a reply to a
// command. The receiver learns when the sender went without sending (the
// replying task died or dropped the reply), and the sender can tell when the
// receiver no longer wants the value.
//
//     auto [reply_tx, reply_rx] = rt::make_oneshot<Answer>();
//     commands.send(Stop{std::move(reply_tx)});
//     auto answer = co_await reply_rx.recv();   // Closed if the reply was dropped
//
// For a reply that carries nothing, use std::monostate.
#pragma once

#include <memory>
#include <utility>

#include "rt/async.hpp"
#include "rt/once_cell.hpp"
#include "rt/park.hpp"
#include "util/expected.hpp"

namespace mirl_core::rt {

template <class T>
class OnceSender {
  public:
    explicit OnceSender(std::shared_ptr<detail::OnceCell<T>> cell) : cell_(std::move(cell)) {}
    OnceSender(OnceSender&&) noexcept = default;
    OnceSender& operator=(OnceSender&& other) noexcept {
        if (this != &other) {
            release();
            cell_ = std::move(other.cell_);
        }
        return *this;
    }
    ~OnceSender() { release(); }

    // Hands the value over and spends the sender. False when the receiver has
    // gone or the sender was already spent; the value is then dropped.
    bool send(T value) {
        if (!cell_) {
            return false;
        }
        auto cell = std::move(cell_);
        return cell->put(std::move(value));
    }

    // The receiver has gone (or the sender is spent).
    bool is_closed() const { return !cell_ || cell_->is_receiver_gone(); }

    // Waits until the receiver has gone.
    Awaitable<void> closed() const {
        if (!cell_) {
            return detail::throw_if_cancelled();
        }
        return detail::wait_receiver_gone(cell_);
    }

  private:
    void release() {
        if (cell_) {
            std::exchange(cell_, nullptr)->finish();
        }
    }

    std::shared_ptr<detail::OnceCell<T>> cell_;
};

template <class T>
class OnceReceiver {
  public:
    explicit OnceReceiver(std::shared_ptr<detail::OnceCell<T>> cell) : cell_(std::move(cell)) {}
    OnceReceiver(OnceReceiver&&) noexcept = default;
    OnceReceiver& operator=(OnceReceiver&& other) noexcept {
        if (this != &other) {
            release();
            cell_ = std::move(other.cell_);
        }
        return *this;
    }
    ~OnceReceiver() { release(); }

    // Waits for the value; Closed when the sender went without sending (or the
    // value was already taken).
    Awaitable<expected<T, Closed>> recv() { return receive(cell_); }

    // Waits until recv() would not wait, without taking anything: safe as one
    // branch of a multi-way wait (see rt/select.hpp).
    Awaitable<void> ready() { return detail::wait_done(cell_); }

    // Takes the value if it is there.
    expected<T, TryRecvError> try_recv() { return cell_->try_take(); }

    bool is_ready() const { return cell_->is_done(); }

    // Runs `job` once recv() would not wait (right away when it would not),
    // on the thread that sent or dropped the sender. For short work that does
    // not block.
    void when_ready(Job job) {
        auto* c = cell_.get();
        detail::park_callback(
            c->receive_site(), [c] { return c->done; }, std::move(job));
    }

  private:
    static Awaitable<expected<T, Closed>> receive(std::shared_ptr<detail::OnceCell<T>> cell) {
        co_await detail::wait_done(cell);
        auto got = cell->try_take();
        if (!got) {
            co_return unexpected(Closed{});
        }
        co_return std::move(*got);
    }

    void release() {
        if (cell_) {
            std::exchange(cell_, nullptr)->drop_receiver();
        }
    }

    std::shared_ptr<detail::OnceCell<T>> cell_;
};

template <class T>
std::pair<OnceSender<T>, OnceReceiver<T>> make_oneshot() {
    auto cell = std::make_shared<detail::OnceCell<T>>();
    return {OnceSender<T>(cell), OnceReceiver<T>(cell)};
}

}  // namespace mirl_core::rt
