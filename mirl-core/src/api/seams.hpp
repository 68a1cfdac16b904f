// The seams between the core's tasks and the service: a raw call that needs
// an access token (the API client), a source of tokens (the session keeper),
// and the transport the driver and the list fetches call through (the two
// joined). Each side implements or uses them without seeing the other; no
// networking is needed to name them.
//
// Each has two forms. The futures serve callers outside the runtime: the
// work starts at once as a task of its own. The awaitable forms (`await_*`)
// serve tasks of the core: they do the work in the awaiting task, sparing a
// task and its hand-overs between threads, and an abort of that task calls
// the work off. By default they await the future form.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "api/error.hpp"
#include "api/session.hpp"
#include "rt/async.hpp"
#include "rt/future.hpp"
#include "util/expected.hpp"

namespace mirl_core::api {

// A call under way, and the means to call it off: a board driver that stops
// must leave no request behind, which could otherwise land after the requests
// of the board's next driver, or go out with the next user's token.
struct StartedCall {
    rt::Future<api::ApiResult> result;
    // Ends the work where it is: nothing more is sent, an answer still on its
    // way is dropped, and `result` completes as no answer. Empty when the call
    // cannot be called off; calling it after the call has ended does nothing.
    std::function<void()> cancel;
};

// Calls off a started call when the scope that awaits it unwinds before the
// answer (its task was aborted); once the call has ended it does nothing.
class CallOffOnUnwind {
  public:
    explicit CallOffOnUnwind(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    CallOffOnUnwind(const CallOffOnUnwind&) = delete;
    CallOffOnUnwind& operator=(const CallOffOnUnwind&) = delete;
    ~CallOffOnUnwind() {
        if (cancel_) {
            cancel_();
        }
    }

  private:
    std::function<void()> cancel_;
};

// Awaits a started call, calling it off when the awaiting task is aborted
// before the answer.
rt::Awaitable<api::ApiResult> await_started(StartedCall started);

// One tool call with a given access token. Implemented by api::AppApi.
class RawApi {
  public:
    virtual ~RawApi() = default;

    // The work has started when this returns; the future may be awaited from
    // any thread.
    virtual rt::Future<api::ApiResult> call(std::string access_token, std::string tool,
                                            std::optional<std::string> workspace_id,
                                            boost::json::value args) = 0;

    // The same call, which the caller may call off.
    virtual StartedCall start(std::string access_token, std::string tool,
                              std::optional<std::string> workspace_id, boost::json::value args) {
        return {call(std::move(access_token), std::move(tool), std::move(workspace_id),
                     std::move(args)),
                {}};
    }

    // The same call for a task of the core to await; aborting the task calls
    // it off. Await it at most once.
    virtual rt::Awaitable<api::ApiResult> await_call(std::string access_token, std::string tool,
                                                     std::optional<std::string> workspace_id,
                                                     boost::json::value args) {
        return await_started(start(std::move(access_token), std::move(tool),
                                   std::move(workspace_id), std::move(args)));
    }

  protected:
    RawApi() = default;
    RawApi(const RawApi&) = default;
    RawApi& operator=(const RawApi&) = default;
};

using TokenResult = expected<std::string, api::AuthError>;

// Access tokens of the current session. Implemented by the session keeper.
class TokenSource {
  public:
    virtual ~TokenSource() = default;

    // A token that is valid now, refreshed first when it is about to expire.
    virtual rt::Future<TokenResult> access_token() = 0;
    // Refreshes whatever the expiry and yields the new token.
    virtual rt::Future<TokenResult> refresh() = 0;

    // access_token() for a task of the core to await.
    virtual rt::Awaitable<TokenResult> await_access_token();

  protected:
    TokenSource() = default;
    TokenSource(const TokenSource&) = default;
    TokenSource& operator=(const TokenSource&) = default;
};

// The driver and the workspace and board list fetches talk to the service
// only through this, so that tests can stand in for it.
class Transport {
  public:
    virtual ~Transport() = default;

    // One tool call with a token of the current session. The work has started
    // when this returns; the future may be awaited from any thread.
    virtual rt::Future<api::ApiResult> call(std::optional<std::string> workspace_id,
                                            std::string tool, boost::json::value args) = 0;

    // The same call, which the caller may call off.
    virtual StartedCall start(std::optional<std::string> workspace_id, std::string tool,
                              boost::json::value args) {
        return {call(std::move(workspace_id), std::move(tool), std::move(args)), {}};
    }

    // The same call for a task of the core to await; aborting the task calls
    // it off. Await it at most once.
    virtual rt::Awaitable<api::ApiResult> await_call(std::optional<std::string> workspace_id,
                                                     std::string tool, boost::json::value args) {
        return await_started(start(std::move(workspace_id), std::move(tool), std::move(args)));
    }

  protected:
    Transport() = default;
    Transport(const Transport&) = default;
    Transport& operator=(const Transport&) = default;
};

}  // namespace mirl_core::api
