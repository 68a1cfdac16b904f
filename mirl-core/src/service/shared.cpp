// g++ 12 sees the coroutine frame's own operator delete as mismatched (a false warning).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "service/shared.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "api/app_api.hpp"
#include "api/transport.hpp"
#include "realtime/client.hpp"
#include "rt/blocking.hpp"
#include "rt/future_await.hpp"

namespace mirl_core::service {

// Aborts when called off a runtime. Both the raw API client and the token-checking transport run
// on the current runtime's executor.
std::shared_ptr<api::Transport> LiveConnector::transport(std::shared_ptr<api::TokenSource> tokens) {
    // Called while a session begins, on the core's runtime.
    auto runtime = rt::current_runtime();
    if (!runtime) {
        std::fputs("a session's transport is made on the core's runtime\n", stderr);
        std::abort();
    }
    auto raw = std::make_shared<api::AppApi>(api::AppApi::create(config_, runtime->executor));
    return std::make_shared<api::AppApiTransport>(std::move(raw), std::move(tokens),
                                                  runtime->executor);
}

// Connects with the configured URL, the publishable key and the given access token, then wraps the
// client as the driver's link and passes its event stream through unchanged.
driver::LinkStart LiveConnector::realtime(rt::Executor executor, std::string access_token) {
    auto [client, events] =
        realtime::Realtime::connect(std::move(executor), config_.supabase_url,
                                    config_.publishable_key, std::move(access_token));
    return {std::make_unique<driver::RealtimeClientLink>(std::move(client)), std::move(events)};
}

CoreOptions CoreOptions::live(const util::Config& config) {
    CoreOptions options;
    options.data_dir = store::default_data_dir();
    options.logins = std::make_shared<auth::session_store::SessionStore>("login");
    options.connector = std::make_shared<LiveConnector>(config);
    return options;
}

// Closing the descriptor releases the flock taken on it; a negative fd_ holds nothing.
DbLock::~DbLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Has three outcomes. An error string means the file can't be opened or another holder has the
// lock. A DbLockTry with a lock means it succeeded. A DbLockTry without a lock carries the reason
// flock failed otherwise. O_NOFOLLOW refuses a symlink at the path.
expected<DbLockTry, std::string> lock_db(const std::filesystem::path& path, const Flock& flock) {
    // The lock is taken on a descriptor of its own, with flock: SQLite's own
    // locks are fcntl locks on its descriptors and never meet this one.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return unexpected(std::string(std::strerror(errno)));
    }
    // An injected flock, when set, replaces the system call. LOCK_NB makes a held lock fail at
    // once with EWOULDBLOCK instead of blocking this thread.
    const int got = flock ? flock(fd, LOCK_EX | LOCK_NB) : ::flock(fd, LOCK_EX | LOCK_NB);
    if (got != 0) {
        // errno is saved before close, which may overwrite it.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            return unexpected(std::string("another Mirl is using it"));
        }
        // Any other failure (ENOLCK, EOPNOTSUPP, EINVAL, or EBADF where a
        // network file system locks only what is open for writing) says that
        // flock does not work there, not that the database is taken.
        return DbLockTry{nullptr, std::string(std::strerror(err))};
    }
    return DbLockTry{std::make_unique<DbLock>(fd), std::nullopt};
}

// Only a successful token is checked again; an error passes through unchanged.
api::TokenResult UserTokens::check(api::TokenResult got) const {
    if (got) {
        // The keeper hands a waiter whatever session is current by then:
        // after a switch of user that is another user's token, which must
        // never carry this user's request.
        auto current = keeper_.current();
        if (!current || current->user_id != user_id_) {
            got = unexpected(
                api::AuthError(api::auth_error::Declined{"the session belongs to another user"}));
        }
    }
    return got;
}

// Returns a new future over a once-cell that the continuation fills. inline_scheduler runs the
// check on whatever thread completes the keeper's future, and self is a copy, so the continuation
// doesn't rely on this object outliving it.
rt::Future<api::TokenResult> UserTokens::checked(rt::Future<api::TokenResult> token) {
    auto cell = std::make_shared<rt::detail::OnceCell<api::TokenResult>>();
    std::move(token).then(rt::inline_scheduler(), [cell, self = *this](api::TokenResult got) {
        cell->put(self.check(std::move(got)));
    });
    return rt::Future<api::TokenResult>(std::move(cell));
}

rt::Awaitable<api::TokenResult> UserTokens::await_access_token() {
    auto token = keeper_.await_access_token();
    auto got = co_await std::move(token);
    co_return check(std::move(got));
}

rt::Future<api::TokenResult> UserTokens::access_token() {
    return checked(keeper_.access_token());
}

rt::Future<api::TokenResult> UserTokens::refresh() {
    return checked(keeper_.refresh());
}

CoreShared::CoreShared(rt::Handle runtime_, auth::Auth auth_, auth::SessionKeeper keeper_,
                       std::shared_ptr<auth::session_store::LoginStore> logins_,
                       std::shared_ptr<driver::Connector> connector_,
                       std::filesystem::path data_dir_, driver::EventSender events_,
                       rt::WatchSender<std::optional<std::string>> ready_,
                       rt::QueueSender<StoreJob> store_jobs_, rt::Clock clock_)
    : runtime(std::move(runtime_)),
      auth(std::move(auth_)),
      keeper(std::move(keeper_)),
      logins(std::move(logins_)),
      connector(std::move(connector_)),
      data_dir(std::move(data_dir_)),
      events(std::move(events_)),
      ready(std::move(ready_)),
      store_jobs(std::move(store_jobs_)),
      clock(std::move(clock_)) {}

// Returns the existing driver for board_id, or spawns one wired to the context's transport, store,
// hub and warned flag and records it, so repeated calls for one id share a single driver.
std::shared_ptr<driver::BoardShared> CoreShared::driver(UserCtx& ctx, const std::string& board_id) {
    if (auto found = ctx.drivers.find(board_id); found != ctx.drivers.end()) {
        return found->second.board;
    }
    driver::DriverDeps deps{ctx.transport, ctx.store, ctx.hub, events, ctx.warned, clock};
    auto spawned = driver::spawn_driver(runtime, board_id, std::move(deps));
    auto board = spawned.shared;
    ctx.drivers.emplace(board_id, DriverEntry{std::move(spawned.shared), std::move(spawned.task)});
    return board;
}

// The ready receiver is subscribed before publishing, so a ready signal that answers this session
// can't be missed. stopped is cleared so that the watcher, which skips sessions while it is set,
// acts on this one.
ReadyWaiter CoreShared::publish(api::Session session) {
    std::string user_id = session.user_id;
    auto receiver = ready.subscribe();
    stopped.store(false);
    // The keeper's own publication runs on; the watcher hears it through the
    // session channel, and the waiter through the ready cell.
    (void)keeper.publish(std::move(session));
    return ReadyWaiter{std::move(receiver), std::move(user_id)};
}

// Same as publish, but it hands the generation to the keeper and returns the keeper's publication
// future beside the waiter.
std::pair<ReadyWaiter, rt::Future<bool>> CoreShared::publish_at(api::Session session,
                                                                std::uint64_t generation) {
    std::string user_id = session.user_id;
    auto receiver = ready.subscribe();
    stopped.store(false);
    auto published = keeper.publish(std::move(session), generation);
    return {ReadyWaiter{std::move(receiver), std::move(user_id)}, std::move(published)};
}

// Each caller here holds the context lock. The job is bound to ctx.store when queued, so it runs
// against that store even if the context is replaced before it runs.
void CoreShared::queue_store_job_locked(UserCtx& ctx,
                                        std::move_only_function<void(store::Store&)> job) {
    (void)store_jobs.send(store_job::Run{ctx.store, std::move(job)});
}

// With no context the job is dropped without a word.
void CoreShared::queue_store_job(std::move_only_function<void(store::Store&)> job) {
    auto lock = lock_ctx();
    if (ctx) {
        queue_store_job_locked(*ctx, std::move(job));
    }
}

// Drain is queued behind every earlier job, and run_store_jobs handles one message at a time, so
// the reply means those jobs are done; if the send fails, nothing is awaited.
rt::Awaitable<void> CoreShared::drain_store_jobs() {
    auto [tx, rx] = rt::make_oneshot<std::monostate>();
    if (store_jobs.send(store_job::Drain{std::move(tx)})) {
        (void)co_await rx.recv();
    }
}

// A user that no longer matches queues nothing. An empty answer from recv becomes nullopt, the
// same as a missing key.
rt::Awaitable<std::optional<boost::json::value>> CoreShared::read_copy(std::string user_id,
                                                                       std::string key) {
    auto [tx, rx] = rt::make_oneshot<std::optional<boost::json::value>>();
    {
        auto lock = lock_ctx();
        if (ctx && ctx->user_id == user_id) {
            queue_store_job_locked(*ctx, [tx = std::move(tx), key](store::Store& s) mutable {
                auto got = s.get(key);
                tx.send(got ? std::move(*got) : std::nullopt);
            });
        }
    }
    auto got = co_await rx.recv();
    co_return got ? std::move(*got) : std::nullopt;
}

// Skipped when the current user differs, so a former user's late fetch result never lands in the
// new user's store.
void CoreShared::save_copy(const std::string& user_id, std::string key, boost::json::value value) {
    auto lock = lock_ctx();
    if (!ctx || ctx->user_id != user_id) {
        return;
    }
    queue_store_job_locked(*ctx, [key = std::move(key), value = std::move(value)](store::Store& s) {
        if (auto written = s.set(key, value); !written) {
            std::fprintf(stderr, "Couldn't keep a copy of %s: %s\n", key.c_str(),
                         written.error().text().c_str());
        }
    });
}

// Runs store jobs one at a time in queue order, each on the blocking pool, and ends when recv
// yields nothing. Drain is answered without touching the store, only after every Run before it has
// completed.
rt::Awaitable<void> run_store_jobs(rt::Handle runtime, rt::QueueReceiver<StoreJob> jobs) {
    for (;;) {
        auto next = co_await jobs.recv();
        if (!next) {
            co_return;
        }
        if (auto* drain = std::get_if<store_job::Drain>(&*next)) {
            drain->reply.send(std::monostate{});
            continue;
        }
        auto run = std::get<store_job::Run>(std::move(*next));
        auto call = rt::run_blocking(runtime.blocking,
                                     [run = std::move(run)]() mutable { run.job(*run.store); });
        // A job that failed is dropped with its error; the next one runs.
        (void)co_await std::move(call);
    }
}

}  // namespace mirl_core::service
