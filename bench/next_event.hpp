// Waits for the driver's next event on the benchmark's own thread.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "driver/driver.hpp"
#include "rt/types.hpp"

namespace mirl_bench {

// The next event, or none when `limit` passes first.
inline std::optional<mirl_core::driver::CoreEvent> next_event(mirl_core::driver::EventReceiver& rx,
                                                              std::chrono::seconds limit) {
    if (auto got = rx.try_recv()) {
        return std::move(*got);
    }
    auto ready = std::make_shared<std::promise<void>>();
    auto done = ready->get_future();
    rx.when_ready(mirl_core::rt::inline_scheduler(), [ready] { ready->set_value(); });
    if (done.wait_for(limit) != std::future_status::ready) {
        return std::nullopt;
    }
    auto got = rx.try_recv();
    return got ? std::optional(std::move(*got)) : std::nullopt;
}

}  // namespace mirl_bench
