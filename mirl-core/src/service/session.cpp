// g++ 12 sees the coroutine frame's own operator delete as mismatched (a false warning).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// How the core follows the signed-in user: the saved login at start, the
// watcher that turns every change of the current session into the beginning
// or closing of a user context, sign-out and the session stop. Transitions
// hold the session lock from start to end, so they happen one at a time.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "rt/blocking.hpp"
#include "rt/future_await.hpp"
#include "rt/time.hpp"
#include "service/shared.hpp"

namespace mirl_core::service {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view outbox_prefix = "outbox:";
constexpr std::string_view outbox_suffix = ":desktop";

}  // namespace

std::optional<std::string> outbox_board(std::string_view key) {
    if (key.size() < outbox_prefix.size() + outbox_suffix.size() ||
        !key.starts_with(outbox_prefix) || !key.ends_with(outbox_suffix)) {
        return std::nullopt;
    }
    key.remove_prefix(outbox_prefix.size());
    key.remove_suffix(outbox_suffix.size());
    return std::string(key);
}

namespace {

std::optional<UserCtx> take_ctx(CoreShared& shared) {
    auto lock = shared.lock_ctx();
    return std::exchange(shared.ctx, std::nullopt);
}

}  // namespace

namespace {

// The user's database, opened and locked. Blocking.
expected<OpenedStore, std::string> open_locked(const std::filesystem::path& path,
                                               const Flock& flock) {
    // Store::open has read the database and found it writable before it
    // answers: one that opens can be used, locked or not.
    auto opened = store::Store::open(path);
    if (!opened) {
        return unexpected(opened.error().text());
    }
    // One process per user database: a second instance of the program
    // would run drivers over the same outboxes and overwrite them.
    auto lock = lock_db(path, flock);
    if (!lock) {
        return unexpected(std::move(lock).error());
    }
    if (lock->unsupported) {
        std::fprintf(stderr,
                     "The local data can't be locked here (%s); it is kept, but another program "
                     "may use it too\n",
                     lock->unsupported->c_str());
    }
    return OpenedStore{std::move(*opened), false, std::move(lock->lock)};
}

}  // namespace

rt::Awaitable<OpenedStore> open_store(rt::Handle runtime, std::filesystem::path path, Flock flock) {
    auto open = rt::run_blocking(
        runtime.blocking, [path, flock = std::move(flock)] { return open_locked(path, flock); });
    auto got = co_await std::move(open);
    std::string why;
    if (!got) {
        why = got.error().message;
    } else if (!*got) {
        why = got->error();
    } else {
        co_return std::move(**got);
    }
    std::fprintf(stderr, "Couldn't open the local data (%s); changes are kept in memory only\n",
                 why.c_str());
    auto memory = store::Store::open(":memory:");
    if (!memory) {
        std::fputs("an in-memory database opens\n", stderr);
        std::abort();
    }
    co_return OpenedStore{std::move(*memory), true, nullptr};
}

rt::Awaitable<void> CoreShared::begin_session(api::Session session) {
    auto open = open_store(runtime, store::user_db_path_in(data_dir, session.user_id), flock);
    auto opened = co_await std::move(open);

    auto list =
        rt::run_blocking(runtime.blocking, [s = opened.store] { return s->keys("outbox:"); });
    auto listed = co_await std::move(list);
    std::vector<std::string> keys;
    if (!listed) {
        std::fprintf(stderr, "Couldn't list the unsent changes: %s\n",
                     listed.error().message.c_str());
    } else if (!*listed) {
        std::fprintf(stderr, "Couldn't list the unsent changes: %s\n",
                     listed->error().text().c_str());
    } else {
        keys = std::move(**listed);
    }

    auto tokens = std::make_shared<UserTokens>(keeper, session.user_id);
    UserCtx fresh;
    fresh.user_id = session.user_id;
    fresh.store = std::move(opened.store);
    fresh.in_memory = opened.in_memory;
    fresh.lock = std::move(opened.lock);
    fresh.hub = driver::Hub::create(connector, runtime, tokens);
    fresh.hub->set_token(session.access_token);
    fresh.transport = connector->transport(tokens);
    for (const auto& key : keys) {
        if (auto board = outbox_board(key)) {
            (void)driver(fresh, *board);
        }
    }
    auto lock = lock_ctx();
    ctx = std::move(fresh);
}

rt::Awaitable<void> CoreShared::close_ctx(UserCtx closing, bool remove) {
    for (auto& task : closing.tasks) {
        task.abort();
    }
    if (closing.boards_fetch) {
        closing.boards_fetch->abort();
    }
    std::vector<rt::OnceReceiver<std::monostate>> replies;
    for (auto& [id, entry] : closing.drivers) {
        auto [tx, rx] = rt::make_oneshot<std::monostate>();
        if (entry.board->send(driver::cmd::Stop{std::move(tx)})) {
            replies.push_back(std::move(rx));
        }
    }
    for (auto& reply : replies) {
        (void)co_await reply.recv();
    }
    for (auto& [id, entry] : closing.drivers) {
        (void)co_await entry.task.join();
    }
    closing.drivers.clear();
    if (closing.hub) {
        closing.hub->stop();
    }
    closing.hub.reset();
    closing.transport.reset();
    if (!remove) {
        co_return;
    }
    // The on-disk database of an in-memory context was never read: its
    // changes were counted by no one and are not this context's to delete.
    if (closing.in_memory) {
        co_return;
    }
    // Changes that could not be counted were never the user's to discard:
    // a database whose outboxes cannot be read is kept.
    auto count = rt::run_blocking(
        runtime.blocking, [s = closing.store] { return saved_outbox_sizes(*s).has_value(); });
    auto counted = co_await std::move(count);
    if (!counted || !*counted) {
        std::fputs("The unsent changes could not be counted; the local data is kept\n", stderr);
        co_return;
    }
    auto path = store::user_db_path_in(data_dir, closing.user_id);
    if (closing.store.use_count() > 1) {
        std::fputs("The local database is still open; deleting it may fail\n", stderr);
    }
    closing.store.reset();
    auto remove_files =
        rt::run_blocking(runtime.blocking, [path] { return store::delete_db_files(path); });
    auto removed = co_await std::move(remove_files);
    if (!removed) {
        std::fprintf(stderr, "Couldn't delete the local data: %s\n",
                     removed.error().message.c_str());
    } else if (!*removed) {
        std::fprintf(stderr, "Couldn't delete the local data: %s\n",
                     removed->error().message().c_str());
    }
    closing.lock.reset();
}

rt::Awaitable<void> wait_ready(ReadyWaiter waiter) {
    const std::string user = waiter.user_id;
    (void)co_await waiter.ready.wait_for(
        [&user](const std::optional<std::string>& ready) { return ready && *ready == user; });
}

rt::Awaitable<void> CoreShared::activate(api::Session session) {
    auto waiter = publish(std::move(session));
    auto ready_wait = wait_ready(std::move(waiter));
    co_await std::move(ready_wait);
}

rt::Awaitable<void> restore_login(std::shared_ptr<CoreShared> shared) {
    auto load = rt::run_blocking(shared->runtime.blocking,
                                 [logins = shared->logins] { return logins->load(); });
    auto loaded = co_await std::move(load);
    if (!loaded || !*loaded) {
        shared->events.send(driver::event::SignedOut{});
        co_return;
    }
    if (shared->keeper.current()) {
        // A sign-in won the race; its session stands.
        co_return;
    }
    const auto& saved = **loaded;
    api::Session session{
        .access_token = "",
        .refresh_token = saved.refresh_token,
        .user_id = saved.user_id,
        .email = saved.email,
        .expires_at = 0,
    };
    (void)shared->keeper.publish(std::move(session));
}

rt::Awaitable<void> watch_sessions(std::shared_ptr<CoreShared> shared) {
    auto sessions = shared->keeper.subscribe();
    std::optional<std::string> active;
    // Whether the last word this watcher sent was SignedOut.
    bool told_out = false;
    for (;;) {
        auto current = sessions.get();
        if (!current) {
            // Case 1: no session.
            (void)shared->signed_out.exchange(false);
            if (auto was = std::exchange(active, std::nullopt)) {
                auto guard = co_await shared->session_lock.lock();
                if (auto closing = take_ctx(*shared)) {
                    auto close = shared->close_ctx(std::move(*closing), false);
                    co_await std::move(close);
                }
                shared->ready.send(std::nullopt);
                shared->events.send(driver::event::SignedOut{});
                told_out = true;
            } else if (sessions.seen_version() > 0 && !told_out) {
                // A session came and went before it could begin: a saved
                // login whose refresh the service declined before this
                // watcher saw it published, or before it took the session
                // lock. The window still waits to hear that nobody is signed
                // in. (The empty session the core starts with is not such a
                // word: the saved login's restorer speaks for it.)
                shared->events.send(driver::event::SignedOut{});
                told_out = true;
            }
        } else {
            bool refreshed = false;
            if (active && *active == current->user_id) {
                // Case 2: a new token of the active user goes to the hub only.
                auto lock = shared->lock_ctx();
                if (shared->ctx && shared->ctx->user_id == current->user_id) {
                    shared->ctx->hub->set_token(current->access_token);
                    refreshed = true;
                }
            }
            if (!refreshed) {
                // Case 3: another session.
                auto guard = co_await shared->session_lock.lock();
                auto again = shared->keeper.current();
                if (!shared->stopped.load() && again && *again == *current) {
                    if (auto closing = take_ctx(*shared)) {
                        auto close = shared->close_ctx(std::move(*closing), false);
                        co_await std::move(close);
                    }
                    auto was = std::exchange(active, std::nullopt);
                    if (was && *was != current->user_id) {
                        shared->ready.send(std::nullopt);
                        shared->events.send(driver::event::SignedOut{});
                    } else if (shared->signed_out.exchange(false)) {
                        shared->ready.send(std::nullopt);
                        shared->events.send(driver::event::SignedOut{});
                    }
                    auto begin = shared->begin_session(*current);
                    co_await std::move(begin);
                    active = current->user_id;
                    shared->events.send(driver::event::SignedIn{*current});
                    told_out = false;
                    {
                        auto lock = shared->lock_ctx();
                        if (shared->ctx && shared->ctx->in_memory &&
                            !shared->ctx->warned->exchange(true)) {
                            shared->events.send(
                                driver::event::Warning{std::string(driver::cannot_save_warning)});
                        }
                    }
                    shared->ready.send(current->user_id);
                    shared->fetch_workspaces();
                }
            }
        }
        if (!co_await sessions.changed()) {
            co_return;
        }
    }
}

rt::Awaitable<void> CoreShared::sign_out() {
    auto guard = co_await session_lock.lock();
    if (auto closing = take_ctx(*this)) {
        std::vector<std::shared_ptr<driver::BoardShared>> boards;
        for (auto& [id, entry] : closing->drivers) {
            boards.push_back(entry.board);
            (void)entry.board->send(driver::cmd::Kick{});
        }
        // A board still restoring its saved state shows an empty outbox while
        // its stored changes wait to be read: it counts as unsent too.
        const auto deadline = clock.now() + 5s;
        for (;;) {
            bool pending = false;
            for (const auto& board : boards) {
                auto unsent = board->unsent();
                if (unsent.count > 0 || !unsent.loaded) {
                    pending = true;
                    break;
                }
            }
            if (!pending || clock.now() >= deadline) {
                break;
            }
            auto pause = rt::sleep(clock, 50ms);
            co_await std::move(pause);
        }
        co_await drain_store_jobs();
        auto close = close_ctx(std::move(*closing), true);
        co_await std::move(close);
    }
    ready.send(std::nullopt);
    signed_out.store(true);
    auto clear = keeper.clear();
    auto cleared = rt::get(std::move(clear));
    (void)co_await std::move(cleared);
}

rt::Awaitable<void> CoreShared::stop_session() {
    auto guard = co_await session_lock.lock();
    stopped.store(true);
    if (auto closing = take_ctx(*this)) {
        ready.send(std::nullopt);
        auto close = close_ctx(std::move(*closing), false);
        co_await std::move(close);
    }
}

}  // namespace mirl_core::service
