/*
 * Runs several waits at once and reports which one ended first. first_of spawns each wait as a
 * deferred coroutine on the caller's executor, in a possibly shuffled order. It then awaits them
 * as a parallel group that stops at the first completion, and maps that branch back to its index
 * in `waits`. select always shuffles.
 */
#include "rt/select.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <numeric>
#include <random>
#include <stdexcept>
#include <utility>

namespace mirl_core::rt {

namespace asio = boost::asio;

namespace detail {

namespace {

// A per-thread engine, seeded once, lets shuffling run without a lock.
std::minstd_rand& shuffler() {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return engine;
}

}  // namespace

Awaitable<std::size_t> first_of(std::vector<Awaitable<void>> waits, bool shuffled) {
    if (waits.empty()) {
        throw std::invalid_argument("select needs at least one wait");
    }
    // order[k] is the index of the wait started k-th. For example, three waits shuffled to {2, 0,
    // 1} make branch 0 run waits[2].
    std::vector<std::size_t> order(waits.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (shuffled) {
        std::shuffle(order.begin(), order.end(), shuffler());
    }

    // The branches run on this coroutine's executor (a task's strand), started
    // in `order`; a branch that is ready at once completes in that order too.
    auto executor = co_await asio::this_coro::executor;
    using Branch =
        decltype(asio::co_spawn(executor, std::declval<Awaitable<void>>(), asio::deferred));
    std::vector<Branch> branches;
    branches.reserve(waits.size());
    for (auto index : order) {
        branches.push_back(asio::co_spawn(executor, std::move(waits[index]), asio::deferred));
    }
    // wait_for_one cancels the other branches. `completed` lists branch positions in completion
    // order, so its front is the winner, and `failures` is indexed by branch position.
    auto [completed, failures] =
        co_await asio::experimental::make_parallel_group(std::move(branches))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<Executor>{});
    auto first = completed.front();
    if (failures[first]) {
        std::rethrow_exception(failures[first]);
    }
    // Continuing the example, completed.front() == 0 gives order[0] == 2.
    co_return order[first];
}

}  // namespace detail

Awaitable<std::size_t> select(std::vector<Awaitable<void>> waits) {
    return detail::first_of(std::move(waits), true);
}

}  // namespace mirl_core::rt
