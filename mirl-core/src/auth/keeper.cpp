#include "auth/keeper.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "rt/blocking.hpp"
#include "rt/future_await.hpp"
#include "rt/mutex.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace mirl_core::auth {

struct Inner {
    Inner(Auth a, std::shared_ptr<session_store::LoginStore> l, std::optional<api::Session> initial,
          rt::Handle runtime, KeeperOptions o)
        : auth(std::move(a)),
          logins(std::move(l)),
          session(rt::make_watch<std::optional<api::Session>>(std::move(initial)).first),
          executor(std::move(runtime.executor)),
          blocking(std::move(runtime.blocking)),
          options(std::move(o)) {}

    ~Inner() { timer.abort(); }

    Auth auth;
    std::shared_ptr<session_store::LoginStore> logins;
    rt::WatchSender<std::optional<api::Session>> session;
    rt::AsyncMutex refresh_lock;
    std::atomic<std::uint64_t> refreshes{0};
    std::mutex last_mutex;
    std::optional<RefreshOutcome> last;
    std::atomic<std::uint64_t> generation{0};
    // Serialises publish and clear, keychain call included, so that the saved
    // login, the generation and the channel change in the same order. Held
    // across waits: the keychain is called on the blocking pool.
    rt::AsyncMutex publish_lock;
    // Held only while the generation and the channel change together, so that
    // a snapshot of both belongs together.
    std::mutex state_mutex;

    rt::Executor executor;
    rt::Executor blocking;
    KeeperOptions options;
    rt::AbortHandle timer;
};

namespace {

using namespace std::chrono_literals;

// A pause after a refresh, so that a failing backend is not asked in a loop.
constexpr auto pause_after_unreachable = 30s;
constexpr auto pause_after_refresh = 10s;
// The longest single sleep of the timer. The sleep is measured on the
// monotonic clock, which stands still while the computer is suspended, and the
// expiry is wall-clock time; so a longer wait is slept in pieces, the expiry
// checked against the wall clock after each, and a session that expired
// during a suspend is refreshed soon after the computer wakes.
constexpr std::int64_t longest_sleep_s = 30;

void report_save_failure(const std::string& text, const std::function<void()>& save_failed) {
    std::fprintf(stderr, "%s\n", text.c_str());
    if (save_failed) {
        save_failed();
    }
}

// Keychain calls may wait on D-Bus, or on the user unlocking the keyring: they
// run on the blocking pool, so that no core worker ever waits for them.
rt::Awaitable<void> save_login(rt::Executor blocking,
                               std::shared_ptr<session_store::LoginStore> logins,
                               session_store::SavedLogin login, std::function<void()> save_failed) {
    auto save = rt::run_blocking(
        std::move(blocking),
        [logins = std::move(logins), login = std::move(login)] { return logins->save(login); });
    auto saved = co_await std::move(save);
    if (!saved) {
        report_save_failure(
            "Couldn't save the login to the system keychain: " + saved.error().message,
            save_failed);
    } else if (!*saved) {
        report_save_failure(saved->error(), save_failed);
    }
}

rt::Awaitable<void> clear_login(rt::Executor blocking,
                                std::shared_ptr<session_store::LoginStore> logins) {
    auto clear =
        rt::run_blocking(std::move(blocking), [logins = std::move(logins)] { logins->clear(); });
    (void)co_await std::move(clear);
}

// The saved login of an initial session, written under the publish lock taken
// before anything else could take it.
rt::Awaitable<void> save_initial(rt::AsyncMutex::Guard guard, rt::Executor blocking,
                                 std::shared_ptr<session_store::LoginStore> logins,
                                 session_store::SavedLogin login,
                                 std::function<void()> save_failed) {
    auto save = save_login(std::move(blocking), std::move(logins), std::move(login),
                           std::move(save_failed));
    co_await std::move(save);
    guard.unlock();
}

rt::Awaitable<bool> publish_in(std::shared_ptr<Inner> inner, api::Session session,
                               std::optional<std::uint64_t> expected_generation) {
    auto lock = inner->publish_lock.lock();
    const rt::AsyncMutex::Guard guard = co_await std::move(lock);
    if (expected_generation && *expected_generation != inner->generation.load()) {
        co_return false;
    }
    auto save = save_login(inner->blocking, inner->logins, session_store::saved_login(session),
                           inner->options.save_failed);
    co_await std::move(save);
    {
        std::lock_guard state(inner->state_mutex);
        inner->generation.fetch_add(1);
        inner->session.send(std::move(session));
    }
    co_return true;
}

rt::Awaitable<bool> clear_in(std::shared_ptr<Inner> inner,
                             std::optional<std::uint64_t> expected_generation) {
    auto lock = inner->publish_lock.lock();
    const rt::AsyncMutex::Guard guard = co_await std::move(lock);
    if (expected_generation && *expected_generation != inner->generation.load()) {
        co_return false;
    }
    auto clear = clear_login(inner->blocking, inner->logins);
    co_await std::move(clear);
    {
        std::lock_guard state(inner->state_mutex);
        inner->generation.fetch_add(1);
        inner->session.send(std::nullopt);
    }
    co_return true;
}

RefreshOutcome signed_out() {
    return unexpected(api::AuthError(api::auth_error::Declined{std::string(signed_out_message)}));
}

// What the waiters get when the refresh's answer came too late to count.
RefreshOutcome current_or_signed_out(Inner& inner) {
    auto now = inner.session.get();
    if (now) {
        return std::move(*now);
    }
    return signed_out();
}

// With `planned`, the generation of the session the timer meant to refresh:
// when that session has been replaced by the time the refresh lock is held
// (a sign-in, a sign-out, or a refresh that finished just before), nothing
// is sent and the result is none; the timer then looks at the new session.
rt::Awaitable<std::optional<RefreshOutcome>> refresh_in(std::shared_ptr<Inner> inner,
                                                        std::optional<std::uint64_t> planned) {
    const std::uint64_t seen = inner->refreshes.load();
    auto lock = inner->refresh_lock.lock();
    rt::AsyncMutex::Guard guard = co_await std::move(lock);

    if (inner->refreshes.load() != seen) {
        std::lock_guard last_lock(inner->last_mutex);
        if (inner->last) {
            co_return *inner->last;
        }
    }

    std::optional<api::Session> session;
    std::uint64_t gen = 0;
    {
        std::lock_guard state(inner->state_mutex);
        session = inner->session.get();
        gen = inner->generation.load();
    }
    if (planned && *planned != gen) {
        co_return std::nullopt;
    }
    if (!session) {
        co_return signed_out();
    }

    boost::json::object body;
    body["refresh_token"] = session->refresh_token;
    auto call = inner->auth.token("refresh_token", std::move(body),
                                  Identity{session->user_id, session->email});
    auto answer = co_await std::move(call);

    RefreshOutcome outcome = signed_out();
    if (answer) {
        auto publish = publish_in(inner, *answer, gen);
        if (co_await std::move(publish)) {
            outcome = std::move(*answer);
        } else {
            outcome = current_or_signed_out(*inner);
        }
    } else if (std::holds_alternative<api::auth_error::Declined>(answer.error())) {
        auto clear = clear_in(inner, gen);
        if (co_await std::move(clear)) {
            outcome = unexpected(std::move(answer.error()));
        } else {
            outcome = current_or_signed_out(*inner);
        }
    } else {
        outcome = unexpected(std::move(answer.error()));
    }
    {
        std::lock_guard last_lock(inner->last_mutex);
        inner->last = outcome;
    }
    inner->refreshes.fetch_add(1);
    co_return outcome;
}

rt::Awaitable<RefreshOutcome> refresh_now_in(std::shared_ptr<Inner> inner) {
    auto refresh = refresh_in(std::move(inner), std::nullopt);
    auto outcome = co_await std::move(refresh);
    co_return outcome ? std::move(*outcome) : signed_out();
}

api::TokenResult token_of(RefreshOutcome outcome) {
    if (!outcome) {
        return unexpected(std::move(outcome.error()));
    }
    return std::move(outcome->access_token);
}

rt::Awaitable<api::TokenResult> access_token_in(std::shared_ptr<Inner> inner) {
    auto current = inner->session.get();
    if (!current) {
        co_return token_of(signed_out());
    }
    const std::int64_t now = inner->options.wall_clock();
    if (now >= saturating_sub(current->expires_at, 60)) {
        auto refresh = refresh_now_in(inner);
        co_return token_of(co_await std::move(refresh));
    }
    co_return std::move(current->access_token);
}

rt::Awaitable<api::TokenResult> refresh_token_in(std::shared_ptr<Inner> inner) {
    auto refresh = refresh_now_in(std::move(inner));
    co_return token_of(co_await std::move(refresh));
}

api::TokenResult task_failed(const rt::TaskError& e) {
    return unexpected(api::AuthError(api::auth_error::Unreachable{e.message}));
}

rt::Awaitable<api::TokenResult> access_token_here(std::shared_ptr<Inner> inner) {
    auto current = inner->session.get();
    if (!current) {
        co_return token_of(signed_out());
    }
    if (inner->options.wall_clock() < saturating_sub(current->expires_at, 60)) {
        co_return std::move(current->access_token);
    }
    auto spawned = rt::get(rt::spawn_future(inner->executor, access_token_in(inner), task_failed));
    co_return co_await std::move(spawned);
}

// Refreshes the current session 60 s before it expires (at once when it has
// no expiry, as a restored login), and starts over whenever the session
// changes. Ends when the keeper's state is gone.
rt::Awaitable<void> timer(std::weak_ptr<Inner> weak,
                          rt::WatchReceiver<std::optional<api::Session>> rx,
                          KeeperOptions options) {
    for (;;) {
        std::optional<api::Session> current;
        std::uint64_t planned = 0;
        {
            auto inner = weak.lock();
            if (!inner) {
                co_return;
            }
            // Both under the state lock, so that they belong together.
            std::lock_guard lock(inner->state_mutex);
            current = rx.get();
            planned = inner->generation.load();
        }
        if (!current) {
            auto change = rx.changed();
            if (!co_await std::move(change)) {
                co_return;
            }
            continue;
        }
        const std::int64_t now = options.wall_clock();
        const std::int64_t wait_s =
            std::max<std::int64_t>(0, saturating_sub(saturating_sub(current->expires_at, now), 60));
        const bool whole_wait = wait_s <= longest_sleep_s;
        const auto wait = std::chrono::seconds(std::min(wait_s, longest_sleep_s));

        auto wake = rt::select(rx.changed(), rt::sleep(options.clock, wait));
        const std::size_t first = co_await std::move(wake);
        if (first == 0) {
            if (rx.has_changed()) {
                continue;
            }
            co_return;  // the keeper's state is gone
        }
        if (!whole_wait) {
            continue;
        }

        std::optional<RefreshOutcome> refreshed;
        {
            auto inner = weak.lock();
            if (!inner) {
                co_return;
            }
            auto refresh = refresh_in(std::move(inner), planned);
            refreshed = co_await std::move(refresh);
        }
        if (!refreshed) {
            continue;  // the session changed meanwhile; look at the new one
        }
        const RefreshOutcome& outcome = *refreshed;
        const bool unreachable =
            !outcome && std::holds_alternative<api::auth_error::Unreachable>(outcome.error());
        auto pause =
            rt::sleep(options.clock, unreachable ? pause_after_unreachable : pause_after_refresh);
        co_await std::move(pause);
    }
}

}  // namespace

SessionKeeper SessionKeeper::create(rt::Handle runtime, Auth auth,
                                    std::shared_ptr<session_store::LoginStore> logins,
                                    std::optional<api::Session> initial, KeeperOptions options) {
    std::optional<session_store::SavedLogin> initial_login;
    if (initial) {
        initial_login = session_store::saved_login(*initial);
    }
    auto inner = std::make_shared<Inner>(std::move(auth), std::move(logins), std::move(initial),
                                         runtime, options);
    if (initial_login) {
        // Nobody else has the lock yet; publishes made from here on wait for
        // this save.
        auto guard = inner->publish_lock.try_lock();
        (void)rt::spawn(runtime.executor,
                        save_initial(std::move(*guard), runtime.blocking, inner->logins,
                                     std::move(*initial_login), options.save_failed));
    }
    auto task =
        rt::spawn(runtime.executor, timer(inner, inner->session.subscribe(), std::move(options)));
    inner->timer = task.abort_handle();
    return SessionKeeper(std::move(inner));
}

std::optional<api::Session> SessionKeeper::current() const {
    return inner_->session.get();
}

rt::WatchReceiver<std::optional<api::Session>> SessionKeeper::subscribe() const {
    return inner_->session.subscribe();
}

rt::Future<bool> SessionKeeper::publish(api::Session session,
                                        std::optional<std::uint64_t> expected_generation) {
    return rt::spawn_future(inner_->executor,
                            publish_in(inner_, std::move(session), expected_generation),
                            [](const rt::TaskError&) { return false; });
}

rt::Future<bool> SessionKeeper::clear(std::optional<std::uint64_t> expected_generation) {
    return rt::spawn_future(inner_->executor, clear_in(inner_, expected_generation),
                            [](const rt::TaskError&) { return false; });
}

std::uint64_t SessionKeeper::generation() const {
    return inner_->generation.load();
}

rt::Future<api::TokenResult> SessionKeeper::access_token() {
    return rt::spawn_future(inner_->executor, access_token_in(inner_), task_failed);
}

rt::Future<api::TokenResult> SessionKeeper::refresh() {
    return rt::spawn_future(inner_->executor, refresh_token_in(inner_), task_failed);
}

rt::Awaitable<api::TokenResult> SessionKeeper::await_access_token() {
    return access_token_here(inner_);
}

}  // namespace mirl_core::auth
