// Helpers of the realtime client's tests: reading events from the test
// thread with a time limit, and describing them in failure messages.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "realtime/client.hpp"
#include "realtime/protocol.hpp"
#include "rt/async.hpp"

namespace mirl_core::realtime {

inline std::string describe(const RealtimeEvent& e) {
    if (const auto* j = std::get_if<realtime_event::Joined>(&e)) {
        return "Joined(" + j->topic + ")";
    }
    if (const auto* c = std::get_if<realtime_event::Change>(&e)) {
        return "Change(" + c->topic + ", " + std::string(change_kind_name(c->change.kind)) + " " +
               c->change.table + " " + boost::json::serialize(c->change.record) + " old " +
               boost::json::serialize(c->change.old_record) + ")";
    }
    if (const auto* f = std::get_if<realtime_event::Failed>(&e)) {
        return "Failed(" + f->topic + ", " + f->reason + ")";
    }
    if (std::holds_alternative<realtime_event::TokenRefused>(e)) {
        return "TokenRefused";
    }
    return "Disconnected";
}

inline void PrintTo(const RealtimeEvent& e, std::ostream* os) {
    *os << describe(e);
}

namespace testing_support {

using namespace std::chrono_literals;

// Generous: the sanitizer builds run on small, busy machines, where a client
// may take seconds to build and start sending a frame of megabytes.
inline constexpr auto kLimit = std::chrono::milliseconds(20000);

// What the next event was: one, the end of the stream, or nothing in time.
struct Next {
    std::optional<RealtimeEvent> event;
    bool closed = false;
};

inline Next next_event(EventReceiver& events, std::chrono::milliseconds limit = kLimit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto got = events.try_recv();
        if (got) {
            return Next{std::move(*got), false};
        }
        if (got.error() == rt::TryRecvError::Closed) {
            return Next{std::nullopt, true};
        }
        auto ready = std::make_shared<std::promise<void>>();
        auto fired = ready->get_future();
        events.when_ready(rt::inline_scheduler(), [ready] { ready->set_value(); });
        if (fired.wait_until(until) != std::future_status::ready) {
            return Next{};
        }
    }
}

// Reads events until one equals `wanted`; the others read meanwhile are
// appended to `skipped` when given. False when it does not come in time.
inline bool await_event(EventReceiver& events, const RealtimeEvent& wanted,
                        std::vector<RealtimeEvent>* skipped = nullptr,
                        std::chrono::milliseconds limit = kLimit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        auto next = next_event(events, left);
        if (!next.event) {
            return false;
        }
        if (*next.event == wanted) {
            return true;
        }
        if (skipped) {
            skipped->push_back(std::move(*next.event));
        }
    }
}

// Everything that arrives within `window`.
inline std::vector<RealtimeEvent> drain(EventReceiver& events, std::chrono::milliseconds window) {
    std::vector<RealtimeEvent> out;
    const auto until = std::chrono::steady_clock::now() + window;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return out;
        }
        auto next = next_event(events, left);
        if (!next.event) {
            return out;
        }
        out.push_back(std::move(*next.event));
    }
}

inline realtime_event::Joined joined(std::string topic) {
    return {std::move(topic)};
}

inline realtime_event::Failed failed(std::string topic, std::string reason) {
    return {std::move(topic), std::move(reason)};
}

// The board driver's three subscriptions.
inline std::vector<PgChange> board_changes(const std::string& board_id) {
    return {{"*", "lists", "board_id=eq." + board_id},
            {"DELETE", "lists", std::nullopt},
            {"*", "tickets", std::nullopt}};
}

}  // namespace testing_support
}  // namespace mirl_core::realtime
