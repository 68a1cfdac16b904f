// g++ 12 sees the coroutine frame's own operator delete as mismatched (a false warning).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The workspace and board lists: fetched through the context's transport,
// kept as cached copies in the user's store, retried until they succeed or
// the service refuses them in its own words.
#include <array>
#include <chrono>
#include <cstdio>

#include "rt/future_await.hpp"
#include "rt/time.hpp"
#include "service/shared.hpp"

namespace mirl_core::service {

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Store key of the cached workspace list; board lists are kept under "boards:" followed by the
// workspace id instead.
constexpr std::string_view workspaces_key = "workspaces";

// Only a refusal in the service's own words ends a fetch. A gateway's page in
// front of the service (a 403 or 404 while it is deployed) says nothing about
// the request, so it is tried again like any other trouble.
bool ends_fetch(const api::ApiError& e) {
    return api::is_final_refusal(e);
}

// A wait the service named in an Unavailable error wins over the table; otherwise the pause grows
// with the failure count, e.g. the third failure in a row (failures == 2) waits 5 s.
rt::Duration wait_after(const api::ApiError& e, std::size_t failures) {
    if (const auto* unavailable = std::get_if<api::api_error::Unavailable>(&e)) {
        if (unavailable->wait) {
            return *unavailable->wait;
        }
    }
    return list_backoff(failures);
}

// Rejected carries the service's own message, which is logged as it is; any other final error
// falls back to the generic display text.
std::string refusal_text(const api::ApiError& e) {
    if (const auto* rejected = std::get_if<api::api_error::Rejected>(&e)) {
        return rejected->message;
    }
    return api::display_text(e);
}

// Sends the cached list first, if one reads back and parses, so the window has something before
// the network answers. It then calls workspaces_list until it succeeds, and saves and sends the
// fresh list. A retryable error sleeps and tries again without limit; the loop ends on success, on
// a final refusal, or when the task is aborted.
rt::Awaitable<void> fetch_workspaces_task(std::string user_id,
                                          std::shared_ptr<api::Transport> transport,
                                          std::shared_ptr<CoreShared> shared) {
    auto read = shared->read_copy(user_id, std::string(workspaces_key));
    auto cached = co_await std::move(read);
    if (cached) {
        if (auto list = driver::read_workspaces_all(*cached)) {
            shared->events.send(driver::event::Workspaces{std::move(*list)});
        }
    }
    for (std::size_t failures = 0;; ++failures) {
        auto call = transport->await_call(std::nullopt, "workspaces_list", bj::object{});
        auto result = co_await std::move(call);
        if (result) {
            auto items = list_items(*result);
            auto list = driver::read_workspaces_each(items);
            shared->save_copy(user_id, std::string(workspaces_key), bj::value(to_value(list)));
            shared->events.send(driver::event::Workspaces{std::move(list)});
            co_return;
        }
        if (ends_fetch(result.error())) {
            std::fprintf(stderr, "Couldn't list the workspaces: %s\n",
                         refusal_text(result.error()).c_str());
            co_return;
        }
        auto pause = rt::sleep(shared->clock, wait_after(result.error(), failures));
        co_await std::move(pause);
    }
}

}  // namespace

// Accepts a bare array or an object with an "items" array; anything else, including an "items"
// that isn't an array, yields an empty list rather than an error.
std::vector<bj::value> list_items(const bj::value& value) {
    if (const auto* array = value.if_array()) {
        return {array->begin(), array->end()};
    }
    if (const auto* object = value.if_object()) {
        if (const auto* items = object->if_contains("items"); items && items->is_array()) {
            const auto& array = items->get_array();
            return {array.begin(), array.end()};
        }
    }
    return {};
}

// The index is clamped: failures 0 to 3 wait 1, 2, 5 and 10 s, and every later one waits 30 s,
// e.g. failures 7 gives index 4, so 30 s.
rt::Duration list_backoff(std::size_t failures) {
    static constexpr std::array<rt::Duration, 5> table{1s, 2s, 5s, 10s, 30s};
    return table[std::min<std::size_t>(failures, table.size() - 1)];
}

// Copies the user and the transport under the lock, then spawns. It keeps the task only if the
// same user and transport are still current; otherwise it aborts the task, so a sign-out or user
// switch between the two lock sections leaves no stray fetch.
void CoreShared::fetch_workspaces() {
    std::string user_id;
    std::shared_ptr<api::Transport> transport;
    {
        auto lock = lock_ctx();
        if (!ctx) {
            return;
        }
        user_id = ctx->user_id;
        transport = ctx->transport;
    }
    // Spawned outside the lock: from a worker thread the task's first steps
    // may run right here, and they take the lock themselves.
    auto task =
        rt::spawn(runtime.executor, fetch_workspaces_task(user_id, transport, shared_from_this()));
    auto lock = lock_ctx();
    if (ctx && ctx->user_id == user_id && ctx->transport == transport) {
        ctx->tasks.push_back(std::move(task));
    } else {
        task.abort();
    }
}

// Replies once: on success, on a final refusal, or at the first retryable failure. At that first
// failure it reads the cache once; a cached array is sent as Boards and counts as success, so the
// later error reply is skipped. Retries go on after the reply, and a final refusal that arrives
// after it is only logged.
rt::Awaitable<void> fetch_boards(std::string user_id, std::string workspace_id,
                                 std::shared_ptr<CoreShared> shared,
                                 std::shared_ptr<api::Transport> transport, BoardsReply reply) {
    const std::string key = "boards:" + workspace_id;
    bool cache_read = false;
    bool answered = false;
    auto reply_once = [&](expected<void, api::ApiError> outcome) {
        if (!answered) {
            answered = true;
            reply.send(std::move(outcome));
        }
    };
    for (std::size_t failures = 0;; ++failures) {
        auto call = transport->await_call(workspace_id, "boards_list", bj::object{});
        auto result = co_await std::move(call);
        if (result) {
            auto items = list_items(*result);
            shared->save_copy(user_id, key, bj::value(bj::array(items.begin(), items.end())));
            shared->events.send(driver::event::Boards{workspace_id, std::move(items)});
            reply_once({});
            co_return;
        }
        const api::ApiError& error = result.error();
        if (ends_fetch(error)) {
            if (!answered) {
                reply_once(unexpected(error));
            } else {
                std::fprintf(stderr, "Couldn't list the boards: %s\n",
                             api::display_text(error).c_str());
            }
            co_return;
        }
        if (!cache_read) {
            cache_read = true;
            auto read = shared->read_copy(user_id, key);
            auto cached = co_await std::move(read);
            if (cached && cached->is_array()) {
                const auto& array = cached->get_array();
                shared->events.send(driver::event::Boards{
                    workspace_id, std::vector<bj::value>(array.begin(), array.end())});
                reply_once({});
            }
        }
        // Without a usable cache the caller hears the error now, while this loop keeps retrying in
        // the background.
        reply_once(unexpected(error));
        auto pause = rt::sleep(shared->clock, wait_after(error, failures));
        co_await std::move(pause);
    }
}

}  // namespace mirl_core::service
