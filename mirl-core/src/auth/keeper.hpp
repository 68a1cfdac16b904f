// The session keeper: the one owner of the current session. It publishes the
// session on a latest-value cell, keeps the saved login in step with it, and
// hands out access tokens, refreshing them before they expire.
//
// Refreshes are single-flight: however many tasks ask while one runs, one
// request goes to the backend and every waiter gets its outcome, a failure
// included. A refresh asked for after the last one completed sends its own
// request, so a backend that comes back is used at once; how often a failing
// backend is asked is up to the callers' own back-off (the timer's 30 s, the
// requests' and the realtime channel's retries). Every publish and clear
// raises a generation counter, and a refresh publishes its answer only
// when the generation it started from is still current, so an answer that
// arrives after a sign-out or a new sign-in is dropped instead of bringing the
// old session back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "api/seams.hpp"
#include "auth/auth.hpp"
#include "auth/session_store.hpp"
#include "rt/async.hpp"
#include "rt/clock.hpp"
#include "rt/future.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"
#include "util/expected.hpp"

namespace mirl_core::auth {

inline constexpr std::string_view signed_out_message = "You're signed out. Sign in again.";

// A refresh's outcome: the session it ended with, or why there is none.
using RefreshOutcome = expected<api::Session, api::AuthError>;

struct KeeperOptions {
    // What the refresh timer sleeps on.
    rt::Clock clock;
    // Wall-clock Unix seconds, which expiries are compared with.
    std::function<std::int64_t()> wall_clock = unix_now;
    // Told, after the line on standard error, each time saving the login
    // fails, so that the user can learn that the next start will ask again.
    // Called on the runtime; may be empty.
    std::function<void()> save_failed;
};

// The keeper's shared state (keeper.cpp).
struct Inner;

// A shared handle: copies share the state. The state lives as long as a
// handle does; the refresh timer holds it only weakly and ends at its next
// wake-up once the state is gone.
class SessionKeeper final : public api::TokenSource {
  public:
    // Saves an initial session's login at once (a failure goes to standard
    // error) and starts the refresh timer as a task on the runtime, where the
    // token requests run too. Keychain calls run on the runtime's blocking
    // pool, never on its workers.
    static SessionKeeper create(rt::Handle runtime, Auth auth,
                                std::shared_ptr<session_store::LoginStore> logins,
                                std::optional<api::Session> initial, KeeperOptions options = {});

    // A copy of the current session.
    std::optional<api::Session> current() const;

    // A receiver that has seen the current value and can wait for the next.
    rt::WatchReceiver<std::optional<api::Session>> subscribe() const;

    // Makes `session` the current one: saves its login (a failure goes to
    // standard error and the session is published anyway), raises the
    // generation and wakes every subscriber, even for an equal session. With
    // an expected generation that is no longer current, does nothing and
    // gives false. Publishes and clears take effect one at a time (one asked
    // for after another has completed comes after it); each runs to its end
    // even when nobody waits for its future.
    rt::Future<bool> publish(api::Session session,
                             std::optional<std::uint64_t> expected_generation = std::nullopt);

    // Like publish, with no session: deletes the saved login.
    rt::Future<bool> clear(std::optional<std::uint64_t> expected_generation = std::nullopt);

    // Raised by every successful publish and clear.
    std::uint64_t generation() const;

    // The current access token, refreshed first when it expires within 60 s.
    rt::Future<api::TokenResult> access_token() override;
    // Refreshes whatever the expiry and yields the new access token.
    rt::Future<api::TokenResult> refresh() override;
    // A token still valid for more than 60 s comes back without a task;
    // otherwise the refresh runs as access_token()'s task, to its end even
    // when the awaiting task is aborted.
    rt::Awaitable<api::TokenResult> await_access_token() override;

  private:
    explicit SessionKeeper(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<Inner> inner_;
};

}  // namespace mirl_core::auth
