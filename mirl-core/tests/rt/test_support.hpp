// Helpers shared by the rt tests.
//
// Most tests drive a single-threaded io_context by hand (`Driven`): poll() runs
// every task until it is parked, so "the task is now waiting" is a fact, not a
// matter of timing. Tests about threads use the real Runtime and bound every
// wait by a generous real-time limit.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "rt/async.hpp"
#include "rt/task.hpp"

namespace mirl_core::rt::testing {

using namespace std::chrono_literals;

// Generous: CI may be a loaded two-core machine.
inline constexpr auto kLimit = std::chrono::seconds(20);

struct Driven {
    boost::asio::io_context io{1};
    Executor ex = io.get_executor();

    // Runs everything that can run now; returns when every task waits.
    void poll() {
        io.restart();
        io.poll();
    }
};

// Blocks until the task has ended (or the limit passed) and takes its outcome.
template <class T>
std::optional<Outcome<T>> wait_task(JoinHandle<T>& task, std::chrono::milliseconds limit = kLimit) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    task.when_finished([done] { done->set_value(); });
    if (finished.wait_for(limit) != std::future_status::ready) {
        return std::nullopt;
    }
    return task.try_join();
}

inline bool is_aborted(const std::optional<Outcome<void>>& outcome) {
    return outcome && !*outcome && outcome->error().kind == TaskError::Kind::Aborted;
}

}  // namespace mirl_core::rt::testing
