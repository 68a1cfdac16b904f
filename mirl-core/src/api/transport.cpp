/*
 * Joins a raw API and a token source into calls that survive one rejected token. The future forms
 * and the awaitable form run the same coroutine. It gets a token and makes the call; on
 * Unauthorized it gets a token again, refreshing only when no other task already has, and then
 * calls once more. start spawns that coroutine on the executor and hands back its abort handle as
 * the cancel. await_call runs it inside the awaiting task, so aborting that task unwinds the
 * awaits in it.
 */
#include "api/transport.hpp"

#include <functional>
#include <utility>
#include <variant>

#include "rt/future_await.hpp"

namespace mirl_core::api {

namespace {

using api::ApiResult;

// Futures are awaited through a local: g++ 12 may destroy a temporary of a
// co_await expression twice.
rt::Awaitable<ApiResult> call_with_retry(std::shared_ptr<RawApi> raw,
                                         std::shared_ptr<TokenSource> tokens,
                                         std::optional<std::string> workspace_id, std::string tool,
                                         boost::json::value args) {
    auto first_token = tokens->await_access_token();
    TokenResult t1 = co_await std::move(first_token);
    if (!t1) {
        co_return unexpected(to_api_error(t1.error()));
    }

    // t1, tool, workspace_id and args are copied here rather than moved, because a retry needs
    // them again and t1 is compared with the second token.
    auto first_call = raw->await_call(*t1, tool, workspace_id, args);
    ApiResult first = co_await std::move(first_call);
    // Any success, and any failure other than Unauthorized, is final; only a 401 earns the one
    // retry.
    if (first || !std::holds_alternative<api::api_error::Unauthorized>(first.error())) {
        co_return first;
    }

    auto second_token = tokens->await_access_token();
    TokenResult t2 = co_await std::move(second_token);
    if (!t2) {
        co_return unexpected(to_api_error(t2.error()));
    }
    std::string retry_token;
    // Equal tokens mean the rejected token is still the current one, so asking with it again would
    // fail the same way; a different token means a refresh already happened.
    if (*t2 != *t1) {
        // Another task refreshed meanwhile; its token is the new one.
        retry_token = std::move(*t2);
    } else {
        // A refresh runs as a task of its own even when this call is called
        // off: a refresh token the service has spent must not be lost.
        auto refreshing = rt::get(tokens->refresh());
        TokenResult t3 = co_await std::move(refreshing);
        if (!t3) {
            co_return unexpected(to_api_error(t3.error()));
        }
        retry_token = std::move(*t3);
    }

    auto second_call = raw->await_call(std::move(retry_token), std::move(tool),
                                       std::move(workspace_id), std::move(args));
    ApiResult second = co_await std::move(second_call);
    // The second answer is returned as it is, even another Unauthorized, so each call retries at
    // most once.
    co_return second;
}

}  // namespace

// Only Unreachable becomes Unavailable, carrying its message and leaving the two further fields
// empty. Declined, Cancelled and TimedOut all become Unauthorized.
api::ApiError to_api_error(const api::AuthError& e) {
    if (const auto* unreachable = std::get_if<api::auth_error::Unreachable>(&e)) {
        return api::api_error::Unavailable{unreachable->message, std::nullopt, std::nullopt};
    }
    return api::api_error::Unauthorized{};
}

AppApiTransport::AppApiTransport(std::shared_ptr<RawApi> raw, std::shared_ptr<TokenSource> tokens,
                                 rt::Executor executor)
    : raw_(std::move(raw)), tokens_(std::move(tokens)), executor_(std::move(executor)) {}

rt::Future<api::ApiResult> AppApiTransport::call(std::optional<std::string> workspace_id,
                                                 std::string tool, boost::json::value args) {
    // The future form is start with the cancel dropped, so a caller of call cannot call the work
    // off.
    return start(std::move(workspace_id), std::move(tool), std::move(args)).result;
}

StartedCall AppApiTransport::start(std::optional<std::string> workspace_id, std::string tool,
                                   boost::json::value args) {
    // The shared pointers are copied into the coroutine frame, so the raw API and the token source
    // stay alive while the task runs, even if this transport does not.
    auto task = rt::spawn(executor_, call_with_retry(raw_, tokens_, std::move(workspace_id),
                                                     std::move(tool), std::move(args)));
    auto abort = task.abort_handle();
    // A task that ends with a TaskError, such as an abort, completes the future as a no-answer
    // error carrying that error's message.
    return {rt::future_of(std::move(task),
                          [](const rt::TaskError& e) -> ApiResult {
                              return unexpected(api::no_answer(e.message));
                          }),
            [abort] { abort.abort(); }};
}

rt::Awaitable<api::ApiResult> AppApiTransport::await_call(std::optional<std::string> workspace_id,
                                                          std::string tool,
                                                          boost::json::value args) {
    // No task is spawned here: the coroutine runs in the awaiting task, so an abort of that task
    // unwinds it at whichever await it is suspended on.
    return call_with_retry(raw_, tokens_, std::move(workspace_id), std::move(tool),
                           std::move(args));
}

}  // namespace mirl_core::api
