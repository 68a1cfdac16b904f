// Multi-way waits: wait for the first of several waits and learn which one it
// was. The waits start in a random order each time, so when several are ready
// at once none is favoured. The others are cancelled and have ended before
// select returns.
//
// Use waits that take nothing when they end (queue ready(), watch changed(),
// task wait(), sleeps, Interval::wait()) and take the item afterwards with the
// matching try_ call: the waits that lose are cancelled, and whatever one of
// them would have taken would be lost. The results of the waits are dropped.
//
//     switch (co_await rt::select(commands.ready(), events.ready(),
//                                 rt::sleep_until(clock, save_deadline))) {
//     case 0: handle(commands.try_recv()); break;
//     ...
//     }
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/async.hpp"

namespace mirl_core::rt {

// Index (in `waits`) of the wait that ended first. When that wait threw (for
// example because the calling task was aborted), select throws the same.
Awaitable<std::size_t> select(std::vector<Awaitable<void>> waits);

namespace detail {

// Starts the waits in random order (`shuffled`) or as given (a tie then goes
// to the earlier one).
Awaitable<std::size_t> first_of(std::vector<Awaitable<void>> waits, bool shuffled);

template <class T>
Awaitable<void> drop_result(Awaitable<T> wait) {
    (void)co_await std::move(wait);
}

template <class T>
Awaitable<void> as_void(Awaitable<T> wait) {
    if constexpr (std::is_void_v<T>) {
        return wait;
    } else {
        return drop_result(std::move(wait));
    }
}

}  // namespace detail

template <class... Ts>
Awaitable<std::size_t> select(Awaitable<Ts>... waits) {
    std::vector<Awaitable<void>> all;
    all.reserve(sizeof...(waits));
    (all.push_back(detail::as_void(std::move(waits))), ...);
    return select(std::move(all));
}

}  // namespace mirl_core::rt
