// g++ 12 sees the coroutine frame's own operator delete as mismatched (a false warning).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "service/core.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "auth/loopback.hpp"
#include "driver/records.hpp"
#include "rt/future_await.hpp"
#include "rt/time.hpp"
#include "service/download_client.hpp"
#include "service/shared.hpp"
#include "service/update_check.hpp"
#include "store/store.hpp"

namespace mirl_core::service {

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// The longest shutdown_blocking waits for the session stop; after that it returns whether or not
// the stop finished.
constexpr auto shutdown_limit = 5s;
// Bound on the session stop run by the guard's destructor; the destructor waits this plus 500 ms,
// so the inner timeout fires before the outer wait gives up.
constexpr auto guard_stop_limit = 3s;
// Passed to sign_in_browser_within as the time a browser sign-in may take before it ends without a
// session.
constexpr auto browser_limit = 300s;

// Maps any task failure (aborted, dropped or otherwise) to the same Unreachable error, so a
// password sign-in's future always yields an AuthResult.
AuthResult stopped_result(const rt::TaskError&) {
    return unexpected(stopped());
}

}  // namespace

api::AuthError stopped() {
    return api::AuthError(api::auth_error::Unreachable{"Mirl stopped before this finished"});
}

// Turns the store's error into its text so callers outside the store need only a string reason.
expected<std::filesystem::path, std::string> data_dir() {
    auto folder = store::private_folder(store::default_data_dir());
    if (!folder) {
        return unexpected(folder.error().text());
    }
    return std::move(*folder);
}

// Same rule as the store's own check, with the store error flattened to text; an empty expected
// means the open file passed.
expected<void, std::string> check_data_file(int fd, const std::string& what) {
    if (auto ok = store::check_private_file(fd, what); !ok) {
        return unexpected(ok.error().text());
    }
    return {};
}

expected<void, std::string> check_data_folder(int fd) {
    if (auto ok = store::check_private_folder(fd); !ok) {
        return unexpected(ok.error().text());
    }
    return {};
}

// Ends the core's work when the last Core copy goes.
class RuntimeGuard {
  public:
    // Core copies share one guard through a shared_ptr, so the destructor runs once, when the last
    // copy is gone. A null runtime means the core runs on a runtime the caller supplied.
    RuntimeGuard(std::unique_ptr<rt::Runtime> runtime, std::shared_ptr<CoreShared> shared)
        : runtime_(std::move(runtime)), shared_(std::move(shared)) {}
    RuntimeGuard(const RuntimeGuard&) = delete;
    RuntimeGuard& operator=(const RuntimeGuard&) = delete;

    // Two paths: with its own runtime it stops the session (bounded) and shuts the runtime down;
    // on a caller's runtime it only aborts this core's tasks and leaves the runtime running.
    ~RuntimeGuard() {
        if (auto runtime = std::move(runtime_)) {
            // Blocking on the core's own runtime from inside a runtime's task
            // could wait for the very thread that is blocked.
            if (!rt::current_runtime()) {
                auto stop = rt::spawn(runtime->handle().executor, stop_bounded(shared_));
                // Every task error is mapped to monostate so the wait below has one result type;
                // the outcome is ignored either way.
                auto done = rt::future_of(std::move(stop),
                                          [](const rt::TaskError&) { return std::monostate{}; });
                (void)done.wait_for(guard_stop_limit + 500ms);
            }
            // The guard's reference to the shared state is dropped before the runtime's threads
            // are stopped.
            shared_.reset();
            runtime->shutdown();
            return;
        }
        // The caller's runtime goes on: only this core's work is cancelled.
        std::optional<UserCtx> ctx;
        {
            // The context is taken out under its lock so the aborts below run without holding it,
            // and later calls such as open_board see no context.
            auto lock = shared_->lock_ctx();
            ctx = std::exchange(shared_->ctx, std::nullopt);
        }
        if (ctx) {
            for (auto& task : ctx->tasks) {
                task.abort();
            }
            if (ctx->boards_fetch) {
                ctx->boards_fetch->abort();
            }
            for (auto& [id, entry] : ctx->drivers) {
                entry.task.abort();
            }
            if (ctx->hub) {
                ctx->hub->stop();
            }
        }
        // The start-up tasks are swapped out under tasks_mutex and aborted after the lock is
        // released.
        std::vector<rt::AbortHandle> tasks;
        {
            std::lock_guard lock(shared_->tasks_mutex);
            tasks.swap(shared_->tasks);
        }
        for (const auto& task : tasks) {
            task.abort();
        }
    }

  private:
    // Whether stop_session finished or the timeout fired, the result is discarded and monostate is
    // yielded.
    static rt::Awaitable<std::monostate> stop_bounded(std::shared_ptr<CoreShared> shared) {
        auto stop = shared->stop_session();
        auto bounded = rt::timeout(rt::Clock(), guard_stop_limit, std::move(stop));
        (void)co_await std::move(bounded);
        co_return std::monostate{};
    }

    std::unique_ptr<rt::Runtime> runtime_;
    std::shared_ptr<CoreShared> shared_;
};

// ---- start-up ----

std::pair<Core, driver::EventReceiver> Core::start(util::Config config) {
    // The live options supply the real network, keychain and data folder; start_with does the
    // rest.
    auto options = CoreOptions::live(config);
    return start_with(std::move(config), std::move(options));
}

// When options.runtime is set the core runs on that handle and `own` stays null, which sends the
// guard down its cancel-only path. Otherwise it starts its own runtime and aborts the process if
// that fails.
std::pair<Core, driver::EventReceiver> Core::start_with(util::Config config, CoreOptions options) {
    auto [event_tx, event_rx] = driver::event_channel();
    std::unique_ptr<rt::Runtime> own;
    rt::Handle handle;
    if (options.runtime) {
        handle = *options.runtime;
    } else {
        auto started = rt::Runtime::start(rt::RuntimeOptions{});
        if (!started) {
            std::fputs("the core runtime starts\n", stderr);
            std::abort();
        }
        own = std::move(*started);
        handle = own->handle();
    }
    // The sender goes into CoreShared for queue_store_job; the receiver goes to run_store_jobs,
    // which runs each job in turn.
    auto [jobs_tx, jobs_rx] = rt::make_queue<StoreJob>();
    std::shared_ptr<CoreShared> shared;
    {
        // The handle is entered as the current runtime while the auth client, the keeper and the
        // shared state are made.
        rt::EnterGuard enter(handle);
        auto auth = options.client_options ? auth::Auth::create(config, *options.client_options)
                                           : auth::Auth::create(config);
        auth::KeeperOptions keeper_options;
        keeper_options.clock = options.clock;
        // Every refresh saves the login again: one word per run is enough.
        keeper_options.save_failed = [events = event_tx,
                                      told = std::make_shared<std::atomic<bool>>(false)] {
            if (!told->exchange(true)) {
                events.send(event::Warning{std::string(driver::login_not_saved_warning)});
            }
        };
        auto keeper =
            auth::SessionKeeper::create(handle, auth, options.logins, std::nullopt, keeper_options);
        auto [ready_tx, ready_rx] = rt::make_watch<std::optional<std::string>>(std::nullopt);
        shared = std::make_shared<CoreShared>(
            handle, std::move(auth), std::move(keeper), std::move(options.logins),
            std::move(options.connector), std::move(options.data_dir), std::move(event_tx),
            std::move(ready_tx), std::move(jobs_tx), std::move(options.clock));
        // The folder lock is moved in after construction; CoreShared's constructor does not take
        // it.
        shared->flock = std::move(options.flock);
    }
    // The three background tasks start before their abort handles are stored; the guard later
    // aborts them through shared->tasks.
    auto watcher = rt::spawn(handle.executor, watch_sessions(shared));
    auto restorer = rt::spawn(handle.executor, restore_login(shared));
    auto runner = rt::spawn(handle.executor, run_store_jobs(handle, std::move(jobs_rx)));
    {
        std::lock_guard lock(shared->tasks_mutex);
        shared->tasks = {watcher.abort_handle(), restorer.abort_handle(), runner.abort_handle()};
    }
    // The guard is made after the tasks are registered, so its destructor can always find them.
    auto guard = std::make_shared<RuntimeGuard>(std::move(own), shared);
    return {Core(std::move(shared), std::move(guard)), std::move(event_rx)};
}

// ---- boards ----

BoardHandle::BoardHandle(std::shared_ptr<driver::BoardShared> board,
                         std::shared_ptr<const driver::EventSender> events)
    : board_(std::move(board)), events_(std::move(events)) {}

// The moved-from handle is left with a null board, so its destructor's release does nothing.
BoardHandle::BoardHandle(BoardHandle&& other) noexcept
    : board_(std::move(other.board_)), events_(std::move(other.events_)) {}

// The current board is released first, which counts one close and sends Close, before this handle
// takes the other's board.
BoardHandle& BoardHandle::operator=(BoardHandle&& other) noexcept {
    if (this != &other) {
        release();
        board_ = std::move(other.board_);
        events_ = std::move(other.events_);
    }
    return *this;
}

BoardHandle::~BoardHandle() {
    release();
}

// The board is exchanged for null before anything else, so a second release is a no-op. The handle
// count drops by one and Close is sent; a failed send is ignored.
void BoardHandle::release() {
    if (!board_) {
        return;
    }
    auto board = std::exchange(board_, nullptr);
    board->handles.fetch_sub(1);
    (void)board->send(driver::cmd::Close{});
}

const std::string& BoardHandle::board_id() const {
    return board_->board_id();
}

// The raw meta is copied under the slot's lock and parsed after the lock is released. It is none
// when the engine holds no meta.
std::optional<driver::BoardMeta> BoardHandle::meta() const {
    auto meta = board_->with_slot([](const driver::Slot& slot) { return slot.engine.meta; });
    if (!meta) {
        return std::nullopt;
    }
    return driver::read_board_meta(*meta);
}

// Returns a copy taken under the slot's lock, so later mutations do not change what the caller
// holds.
sync::BoardState BoardHandle::state() const {
    return board_->with_slot([](const driver::Slot& slot) { return slot.engine.view; });
}

sync::reduce::RowChanges BoardHandle::changes_since(const sync::BoardState& known,
                                                    sync::ViewMark& mark) const {
    return board_->with_slot(
        [&](const driver::Slot& slot) { return slot.engine.view_changes(known, mark); });
}

// BoardChanged is sent only when an id came back, so the UI is told only of changes that were
// recorded.
std::string BoardHandle::mutate(sync::Mutation mutation) {
    auto id = board_->mutate(std::move(mutation));
    // A driver that has stopped recorded nothing, so there is nothing to show.
    if (!id.empty()) {
        events_->send(driver::event::BoardChanged{board_->board_id()});
    }
    return id;
}

// Everything runs under the context lock. The handle count rises before Open is sent with the
// context's current workspace. The event sender is copied into a shared_ptr the handle owns.
std::optional<BoardHandle> Core::open_board(std::string board_id) const {
    auto lock = shared_->lock_ctx();
    if (!shared_->ctx) {
        return std::nullopt;
    }
    auto board = shared_->driver(*shared_->ctx, board_id);
    board->handles.fetch_add(1);
    (void)board->send(driver::cmd::Open{shared_->ctx->workspace});
    return BoardHandle(std::move(board),
                       std::make_shared<const driver::EventSender>(shared_->events));
}

// Under the lock it sets the workspace, takes out any running fetch, and notes the user and
// transport. The old fetch is aborted and the new one is spawned outside the lock. Then the lock
// is taken again and the task is kept only if the context still has the same user and transport
// and no fetch was stored meanwhile; otherwise the new task is aborted.
rt::Future<SelectResult> Core::select_workspace(std::string workspace_id) const {
    auto [tx, rx] = rt::make_oneshot<expected<void, api::ApiError>>();
    bool active = false;
    std::string user_id;
    std::shared_ptr<api::Transport> transport;
    std::optional<rt::JoinHandle<void>> running;
    {
        auto lock = shared_->lock_ctx();
        if (auto& ctx = shared_->ctx) {
            active = true;
            ctx->workspace = workspace_id;
            running = std::exchange(ctx->boards_fetch, std::nullopt);
            user_id = ctx->user_id;
            transport = ctx->transport;
        }
    }
    if (running) {
        running->abort();
    }
    if (active) {
        // Spawned outside the lock: from a runtime thread the fetch's first
        // steps may run right here, and they take the lock themselves.
        auto task =
            rt::spawn(shared_->runtime.executor,
                      fetch_boards(user_id, workspace_id, shared_, transport, std::move(tx)));
        auto lock = shared_->lock_ctx();
        auto& ctx = shared_->ctx;
        // Example: if the user signed out and in again while the fetch was being spawned, the
        // transport differs, so the new task is aborted instead of being attached to the new
        // context.
        if (ctx && ctx->user_id == user_id && ctx->transport == transport && !ctx->boards_fetch) {
            ctx->boards_fetch = std::move(task);
        } else {
            task.abort();
        }
    }
    // No user context: the future is ready at once with Unauthorized and no fetch is started.
    if (!active) {
        return rt::Future<SelectResult>::ready(
            unexpected(api::ApiError(api::api_error::Unauthorized{})));
    }
    // A closed oneshot means the fetch ended without reporting, for instance when it was aborted.
    // That case becomes Unavailable carrying the text of stopped().
    return rt::future_of(
        std::move(rx), [](expected<expected<void, api::ApiError>, rt::Closed> got) -> SelectResult {
            if (!got) {
                return unexpected(api::ApiError(api::api_error::Unavailable{
                    api::display_text(stopped()), std::nullopt, std::nullopt}));
            }
            if (!*got) {
                return unexpected(std::move(*got).error());
            }
            return Done{};
        });
}

// ---- store values ----

rt::Future<std::optional<bj::value>> Core::ui_get(std::string key) const {
    // The read runs as a store job. A missing key, a store error and a job that never ran (channel
    // closed) all yield none.
    auto [tx, rx] = rt::make_oneshot<std::optional<bj::value>>();
    shared_->queue_store_job([tx = std::move(tx), key = std::move(key)](store::Store& s) mutable {
        auto got = s.get(key);
        tx.send(got ? std::move(*got) : std::nullopt);
    });
    return rt::future_of(
        std::move(rx),
        [](expected<std::optional<bj::value>, rt::Closed> got) -> std::optional<bj::value> {
            return got ? std::move(*got) : std::nullopt;
        });
}

// The set's error is ignored, and the future yields Done even when the channel closed without a
// send.
rt::Future<Done> Core::ui_set(std::string key, bj::value value) const {
    auto [tx, rx] = rt::make_oneshot<Done>();
    shared_->queue_store_job([tx = std::move(tx), key = std::move(key),
                              value = std::move(value)](store::Store& s) mutable {
        (void)s.set(key, value);
        tx.send(Done{});
    });
    return rt::future_of(std::move(rx), [](const expected<Done, rt::Closed>&) { return Done{}; });
}

// ---- account ----

namespace {

// Grants a session with the password grant, then awaits activation. The activation's result is not
// checked, so success means the grant succeeded.
rt::Awaitable<AuthResult> password_task(std::shared_ptr<CoreShared> shared, std::string email,
                                        std::string password) {
    bj::object body{{"email", email}, {"password", password}};
    auto grant = shared->auth.token("password", std::move(body), std::nullopt);
    auto session = co_await std::move(grant);
    if (!session) {
        co_return unexpected(std::move(session).error());
    }
    auto activation = shared->activate(std::move(*session));
    co_await std::move(activation);
    co_return Done{};
}

// The answer holds an optional session: none means the service only sent a confirmation e-mail,
// and nothing is activated.
rt::Awaitable<SignUpOutcome> sign_up_task(std::shared_ptr<CoreShared> shared, std::string email,
                                          std::string password,
                                          std::optional<std::string> full_name) {
    auto request =
        shared->auth.sign_up(std::move(email), std::move(password), std::move(full_name));
    auto answer = co_await std::move(request);
    if (!answer) {
        co_return unexpected(std::move(answer).error());
    }
    if (!*answer) {
        co_return SignUpResult::ConfirmationSent;
    }
    auto activation = shared->activate(std::move(**answer));
    co_await std::move(activation);
    co_return SignUpResult::SignedUp;
}

// The browser session is used only if this attempt is still the registered one and the keeper
// holds no current session. The keeper's generation is read at that moment, and publish_at
// publishes only if it is unchanged.
rt::Awaitable<AuthResult> browser_task(std::shared_ptr<CoreShared> shared, std::uint64_t number,
                                       api::Provider provider, Opener opener) {
    auto attempt =
        auth::sign_in_browser_within(shared->auth, provider, browser_limit, std::move(opener));
    auto session = co_await std::move(attempt);
    if (!session) {
        co_return unexpected(std::move(session).error());
    }
    std::optional<std::uint64_t> generation;
    {
        auto lock = shared->lock_browser();
        // Example: attempt 3 finishing after attempt 4 started finds browser->number == 4 and
        // returns Cancelled without publishing.
        if (shared->browser && shared->browser->number == number && !shared->keeper.current()) {
            shared->browser.reset();
            generation = shared->keeper.generation();
        }
    }
    // The slot no longer matches (cancelled, superseded, or a session already exists), so this
    // attempt reports Cancelled.
    if (!generation) {
        co_return unexpected(api::AuthError(api::auth_error::Cancelled{}));
    }
    // The keychain write runs outside the slot's lock (a locked keyring must
    // not freeze a cancel from the window). The keeper publishes only if no
    // session was published since the check, so at most one sign-in wins.
    auto [waiter, published] = shared->publish_at(std::move(*session), *generation);
    auto publishing = rt::get(std::move(published));
    // False means another session was published after the generation was read, so this sign-in
    // loses and reports Cancelled.
    if (!co_await std::move(publishing)) {
        co_return unexpected(api::AuthError(api::auth_error::Cancelled{}));
    }
    auto ready = wait_ready(std::move(waiter));
    co_await std::move(ready);
    co_return Done{};
}

rt::Awaitable<Done> sign_out_task(std::shared_ptr<CoreShared> shared) {
    co_await shared->sign_out();
    co_return Done{};
}

rt::Awaitable<Done> stop_task(std::shared_ptr<CoreShared> shared) {
    co_await shared->stop_session();
    co_return Done{};
}

}  // namespace

// Runs on the core's runtime; a task that ends without a result yields stopped().
rt::Future<AuthResult> Core::sign_in_password(std::string email, std::string password) const {
    return rt::spawn_future(shared_->runtime.executor,
                            password_task(shared_, std::move(email), std::move(password)),
                            stopped_result);
}

rt::Future<SignUpOutcome> Core::sign_up(std::string email, std::string password,
                                        std::optional<std::string> full_name) const {
    return rt::spawn_future(
        shared_->runtime.executor,
        sign_up_task(shared_, std::move(email), std::move(password), std::move(full_name)),
        [](const rt::TaskError&) -> SignUpOutcome { return unexpected(stopped()); });
}

// The attempt number comes from a sequence counter plus one, so the first attempt is 1. Under the
// browser lock any earlier attempt is aborted, and the new task is spawned and registered with its
// number. The lock is released before the future is built.
rt::Future<AuthResult> Core::sign_in_browser(api::Provider provider, Opener opener) const {
    const std::uint64_t number = shared_->browser_seq.fetch_add(1) + 1;
    auto lock = shared_->lock_browser();
    if (auto running = std::exchange(shared_->browser, std::nullopt)) {
        running->task.abort();
    }
    auto task = rt::spawn(shared_->runtime.executor,
                          browser_task(shared_, number, provider, std::move(opener)));
    shared_->browser = BrowserAttempt{task.abort_handle(), number};
    lock.unlock();
    // An abort (cancel or a newer attempt) or a dropped task reads as Cancelled; any other task
    // failure reads as stopped().
    return rt::future_of(std::move(task), [](const rt::TaskError& e) -> AuthResult {
        if (e.kind == rt::TaskError::Kind::Aborted || e.kind == rt::TaskError::Kind::Dropped) {
            return unexpected(api::AuthError(api::auth_error::Cancelled{}));
        }
        return unexpected(stopped());
    });
}

// The attempt is taken out under the lock and aborted after it is released. Clearing the slot also
// makes a finishing task fail the number check.
void Core::cancel_browser_sign_in() const {
    std::optional<BrowserAttempt> running;
    {
        auto lock = shared_->lock_browser();
        running = std::exchange(shared_->browser, std::nullopt);
    }
    if (running) {
        running->task.abort();
    }
}

// Sign-out always yields Done, even if its task failed.
rt::Future<Done> Core::sign_out() const {
    return rt::spawn_future(shared_->runtime.executor, sign_out_task(shared_),
                            [](const rt::TaskError&) { return Done{}; });
}

// Walks the "outbox:" keys. Keys that name no board, and entries that no longer parse as JSON, are
// skipped. Any other read error makes the whole count none. Present entries record their pending
// count; empty ones are left out.
std::optional<std::unordered_map<std::string, std::uint64_t>> saved_outbox_sizes(
    store::Store& store) {
    std::unordered_map<std::string, std::uint64_t> sizes;
    auto keys = store.keys("outbox:");
    if (!keys) {
        std::fprintf(stderr, "Couldn't count the unsent changes: %s\n",
                     keys.error().text().c_str());
        return std::nullopt;
    }
    for (const auto& key : *keys) {
        auto board = outbox_board(key);
        if (!board) {
            continue;
        }
        auto saved = store.get<sync::SavedOutbox>(key);
        if (!saved && saved.error().kind == store::StoreError::Kind::Json) {
            // Set aside by its driver, never sent: nothing of it can be lost.
            continue;
        }
        if (!saved) {
            std::fprintf(stderr, "Couldn't count the unsent changes: %s\n",
                         saved.error().text().c_str());
            return std::nullopt;
        }
        if (*saved) {
            sizes[*board] = (*saved)->pending.size();
        }
    }
    return sizes;
}

// Example: drivers A (count 2, loaded, not kept) and B (count 1, not loaded) with stored {A:5,
// B:3, C:4}: A gives 2, B gives 1+3, and C has no driver so it gives 4, for 10. With no drivers,
// only the stored sizes are summed.
std::uint64_t count_unsent(const std::vector<DriverCount>& drivers,
                           const std::unordered_map<std::string, std::uint64_t>& stored) {
    std::uint64_t total = 0;
    if (drivers.empty()) {
        for (const auto& [board, size] : stored) {
            total += size;
        }
        return total;
    }
    auto stored_of = [&](const std::string& board) -> std::uint64_t {
        auto found = stored.find(board);
        return found == stored.end() ? 0 : found->second;
    };
    std::unordered_set<std::string> with_driver;
    for (const auto& driver : drivers) {
        with_driver.insert(driver.board_id);
        total += driver.unsent.count;
        // Not restored yet, or restored without its stored outbox: the stored
        // entries are in no engine, and would be lost unseen.
        if (!driver.unsent.loaded || driver.unsent.stored_outbox_kept) {
            total += stored_of(driver.board_id);
        }
    }
    for (const auto& [board, size] : stored) {
        if (!with_driver.contains(board)) {
            total += size;
        }
    }
    return total;
}

namespace {

// The boards' own counts are read only after the store has replied. A closed reply channel or a
// failed store read yields none, never zero.
rt::Awaitable<std::optional<std::uint64_t>> count_task(
    std::vector<std::shared_ptr<driver::BoardShared>> boards,
    rt::OnceReceiver<std::optional<std::unordered_map<std::string, std::uint64_t>>> reply) {
    auto got = co_await reply.recv();
    if (!got || !*got) {
        co_return std::nullopt;
    }
    std::vector<DriverCount> drivers;
    for (const auto& board : boards) {
        drivers.push_back({board->board_id(), board->unsent()});
    }
    co_return count_unsent(drivers, **got);
}

}  // namespace

// Under the context, the boards are collected and the store job is queued with
// queue_store_job_locked, because the context lock is already held. With no user it answers 0. A
// task failure yields none.
rt::Future<std::optional<std::uint64_t>> Core::unsent_count() const {
    using Sizes = std::optional<std::unordered_map<std::string, std::uint64_t>>;
    std::vector<std::shared_ptr<driver::BoardShared>> boards;
    auto [tx, rx] = rt::make_oneshot<Sizes>();
    auto count_in = [&](UserCtx& ctx) {
        for (const auto& [id, entry] : ctx.drivers) {
            boards.push_back(entry.board);
        }
        shared_->queue_store_job_locked(
            ctx, [tx = std::move(tx)](store::Store& s) mutable { tx.send(saved_outbox_sizes(s)); });
    };
    if (!shared_->with_ctx(count_in)) {
        // No user: nothing of anyone's is unsent.
        return rt::Future<std::optional<std::uint64_t>>::ready(std::uint64_t{0});
    }
    return rt::spawn_future(
        shared_->runtime.executor, count_task(std::move(boards), std::move(rx)),
        [](const rt::TaskError&) -> std::optional<std::uint64_t> { return std::nullopt; });
}

// ---- releases and downloads ----

rt::Future<std::optional<update::Release>> Core::latest_release(std::string base) const {
    // Runs the release check as a task on the core's runtime; the future yields none or a release.
    return update::spawn_latest_release(shared_->runtime.executor, std::move(base));
}

// Runs the download as a task on the core's runtime.
rt::Future<download::Result> Core::download(std::string url) const {
    return download::spawn_download(shared_->runtime.executor, std::move(url));
}

// ---- shutdown ----

rt::Future<Done> Core::shutdown() const {
    // Stops the session on the core's runtime; any task failure still yields Done.
    return rt::spawn_future(shared_->runtime.executor, stop_task(shared_),
                            [](const rt::TaskError&) { return Done{}; });
}

// The result is ignored: after 5 s it returns even if the stop has not finished, and the future is
// dropped.
void Core::shutdown_blocking() const {
    auto done = shutdown();
    (void)done.wait_for(shutdown_limit);
}

}  // namespace mirl_core::service
