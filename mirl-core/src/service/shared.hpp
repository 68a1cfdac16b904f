// The state every task of a started core shares, the signed-in user's
// context, and the queue of store jobs through which the small reads and
// writes of the user's database pass (never on a worker thread, never under
// the context lock).
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "api/seams.hpp"
#include "auth/auth.hpp"
#include "auth/keeper.hpp"
#include "auth/session_store.hpp"
#include "driver/driver.hpp"
#include "driver/event_channel.hpp"
#include "driver/hub.hpp"
#include "driver/shared.hpp"
#include "net/http.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "store/store.hpp"
#include "util/config.hpp"

namespace mirl_core::service {

// The network side of a session, as the live program builds it.
class LiveConnector final : public driver::Connector {
  public:
    explicit LiveConnector(util::Config config) : config_(std::move(config)) {}
    std::shared_ptr<api::Transport> transport(std::shared_ptr<api::TokenSource> tokens) override;
    driver::LinkStart realtime(rt::Executor executor, std::string access_token) override;

  private:
    util::Config config_;
};

// How a lock is taken: flock(2), unless a test puts a failure in its place.
using Flock = std::function<int(int fd, int operation)>;

// What a core is started with.
struct CoreOptions {
    // The caller's runtime; none: the core builds its own.
    std::optional<rt::Handle> runtime;
    std::filesystem::path data_dir;
    std::shared_ptr<auth::session_store::LoginStore> logins;
    std::shared_ptr<driver::Connector> connector;
    // Back-off of the list fetches, the sign-out wait, the drivers' deadlines.
    rt::Clock clock = {};
    // Settings of the HTTP clients (sign-in, downloads); tests shorten limits.
    std::optional<net::ClientOptions> client_options;
    // How the lock on a user's database is taken; empty: flock(2).
    Flock flock;

    // The keychain item "login", the default data folder, the live network.
    static CoreOptions live(const util::Config& config);
};

// An exclusive lock on a user's database held by this process, so that a
// second instance of the program cannot run drivers over the same outboxes.
class DbLock {
  public:
    explicit DbLock(int fd) : fd_(fd) {}
    DbLock(const DbLock&) = delete;
    DbLock& operator=(const DbLock&) = delete;
    ~DbLock();

  private:
    int fd_;
};

// What taking the lock came to: held, or not to be had where the file lives
// (flock fails there with ENOLCK, EOPNOTSUPP and the like, as on some network
// file systems), and why. A database that can't be locked is still used: the
// data is the user's, and the window already says that a second start isn't
// kept out there.
struct DbLockTry {
    std::unique_ptr<DbLock> lock;
    std::optional<std::string> unsupported;
};

// Takes the lock on the database file at `path` without waiting. The error
// says why the database is not to be used (another process holds it, or the
// file cannot be opened).
expected<DbLockTry, std::string> lock_db(const std::filesystem::path& path,
                                         const Flock& flock = {});

struct DriverEntry {
    std::shared_ptr<driver::BoardShared> board;
    rt::JoinHandle<void> task;
};

// The signed-in user's context; owned by the context slot, moved out of it to
// be closed.
struct UserCtx {
    std::string user_id;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<api::Transport> transport;
    std::shared_ptr<driver::Hub> hub;
    std::optional<std::string> workspace;
    std::unordered_map<std::string, DriverEntry> drivers;
    std::vector<rt::JoinHandle<void>> tasks;
    std::optional<rt::JoinHandle<void>> boards_fetch;
    std::shared_ptr<std::atomic<bool>> warned = std::make_shared<std::atomic<bool>>(false);
    bool in_memory = false;
    // Held while the context lives; none for an in-memory store.
    std::unique_ptr<DbLock> lock;
};

// One entry of the store-job queue.
namespace store_job {
struct Run {
    // The store of the context that was active when the job was queued.
    std::shared_ptr<store::Store> store;
    std::move_only_function<void(store::Store&)> job;
};
struct Drain {
    rt::OnceSender<std::monostate> reply;
};
}  // namespace store_job
using StoreJob = std::variant<store_job::Run, store_job::Drain>;

struct BrowserAttempt {
    rt::AbortHandle task;
    std::uint64_t number = 0;
};

// A receiver of the ready-user cell and the user it waits for.
struct ReadyWaiter {
    rt::WatchReceiver<std::optional<std::string>> ready;
    std::string user_id;
};

// One per started core, shared by its tasks and handles.
struct CoreShared : std::enable_shared_from_this<CoreShared> {
    rt::Handle runtime;
    auth::Auth auth;
    auth::SessionKeeper keeper;
    std::shared_ptr<auth::session_store::LoginStore> logins;
    std::shared_ptr<driver::Connector> connector;
    std::filesystem::path data_dir;
    driver::EventSender events;
    std::mutex ctx_mutex;
    std::optional<UserCtx> ctx;
    rt::AsyncMutex session_lock;
    rt::WatchSender<std::optional<std::string>> ready;
    std::mutex tasks_mutex;
    std::vector<rt::AbortHandle> tasks;
    rt::QueueSender<StoreJob> store_jobs;
    std::mutex browser_mutex;
    std::optional<BrowserAttempt> browser;
    std::atomic<std::uint64_t> browser_seq{0};
    std::atomic<bool> signed_out{false};
    std::atomic<bool> stopped{false};
    rt::Clock clock;
    // Set before the core's tasks start; read by the sessions they begin.
    Flock flock;

    CoreShared(rt::Handle runtime, auth::Auth auth, auth::SessionKeeper keeper,
               std::shared_ptr<auth::session_store::LoginStore> logins,
               std::shared_ptr<driver::Connector> connector, std::filesystem::path data_dir,
               driver::EventSender events, rt::WatchSender<std::optional<std::string>> ready,
               rt::QueueSender<StoreJob> store_jobs, rt::Clock clock);

    // The guards of the two slots. A std::mutex stays usable after a holder
    // unwound with an exception, so an abnormal ending never poisons them.
    std::unique_lock<std::mutex> lock_ctx() { return std::unique_lock(ctx_mutex); }
    std::unique_lock<std::mutex> lock_browser() { return std::unique_lock(browser_mutex); }

    // Runs `f` with the active context under the context lock; none without
    // one (and `f`, with whatever it owns, is dropped). `f` must not wait.
    template <class F, class R = std::invoke_result_t<F&, UserCtx&>>
    auto with_ctx(F f) -> std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> {
        auto lock = lock_ctx();
        if (!ctx) {
            return std::nullopt;
        }
        if constexpr (std::is_void_v<R>) {
            f(*ctx);
            return std::monostate{};
        } else {
            return f(*ctx);
        }
    }

    // The board's shared record, starting its driver when none runs in `ctx`.
    // The caller holds `ctx` (under the context lock, or before installing it).
    std::shared_ptr<driver::BoardShared> driver(UserCtx& ctx, const std::string& board_id);

    // Publishes a session and returns a waiter for its user to become ready.
    ReadyWaiter publish(api::Session session);
    // The same, only while the keeper's generation is still `generation`; the
    // future tells whether the session was published.
    std::pair<ReadyWaiter, rt::Future<bool>> publish_at(api::Session session,
                                                        std::uint64_t generation);

    // Queues a job on the active context's store; dropped without a context.
    void queue_store_job(std::move_only_function<void(store::Store&)> job);
    // Under the context lock already held: the same for `ctx`'s store.
    void queue_store_job_locked(UserCtx& ctx, std::move_only_function<void(store::Store&)> job);
    // Returns once every job queued before it has run (at once without a runner).
    rt::Awaitable<void> drain_store_jobs();
    // The value under `key` in the store of `user_id`'s context, if it is active.
    rt::Awaitable<std::optional<boost::json::value>> read_copy(std::string user_id,
                                                               std::string key);
    // Queues a write of `value` under `key` in `user_id`'s store, if it is active.
    void save_copy(const std::string& user_id, std::string key, boost::json::value value);

    // The session lifecycle (session.cpp).
    rt::Awaitable<void> begin_session(api::Session session);
    rt::Awaitable<void> close_ctx(UserCtx ctx, bool remove);
    rt::Awaitable<void> activate(api::Session session);
    rt::Awaitable<void> sign_out();
    rt::Awaitable<void> stop_session();

    // The list fetches (lists.cpp).
    void fetch_workspaces();
};

// Store-job runner: one job at a time, in queue order, on the blocking pool.
rt::Awaitable<void> run_store_jobs(rt::Handle runtime, rt::QueueReceiver<StoreJob> jobs);

// The store and whether it is the in-memory fallback (with the lock on the
// file when it is not).
struct OpenedStore {
    std::shared_ptr<store::Store> store;
    bool in_memory = false;
    std::unique_ptr<DbLock> lock;
};
rt::Awaitable<OpenedStore> open_store(rt::Handle runtime, std::filesystem::path path,
                                      Flock flock = {});

rt::Awaitable<void> wait_ready(ReadyWaiter waiter);
rt::Awaitable<void> restore_login(std::shared_ptr<CoreShared> shared);
rt::Awaitable<void> watch_sessions(std::shared_ptr<CoreShared> shared);

// The items of a list answer: an array's elements, an object's "items" array.
std::vector<boost::json::value> list_items(const boost::json::value& value);
// The wait after the `failures`-th failure (0 for the first): 1, 2, 5, 10, 30 s.
rt::Duration list_backoff(std::size_t failures);

using BoardsReply = rt::OnceSender<expected<void, api::ApiError>>;
rt::Awaitable<void> fetch_boards(std::string user_id, std::string workspace_id,
                                 std::shared_ptr<CoreShared> shared,
                                 std::shared_ptr<api::Transport> transport, BoardsReply reply);

// The board id of a key "outbox:{board}:desktop"; none for any other key.
std::optional<std::string> outbox_board(std::string_view key);

// The sizes of the outboxes stored under "outbox:{board}:desktop" (one that
// does not read as an outbox has none); none when the store could not be
// read. Blocking.
std::optional<std::unordered_map<std::string, std::uint64_t>> saved_outbox_sizes(
    store::Store& store);

struct DriverCount {
    std::string board_id;
    driver::Unsent unsent;
};
std::uint64_t count_unsent(const std::vector<DriverCount>& drivers,
                           const std::unordered_map<std::string, std::uint64_t>& stored);

// A token source tied to one user: a token of any other user's session fails
// the call without anything being sent.
class UserTokens final : public api::TokenSource {
  public:
    UserTokens(auth::SessionKeeper keeper, std::string user_id)
        : keeper_(std::move(keeper)), user_id_(std::move(user_id)) {}
    rt::Future<api::TokenResult> access_token() override;
    rt::Future<api::TokenResult> refresh() override;
    rt::Awaitable<api::TokenResult> await_access_token() override;

  private:
    rt::Future<api::TokenResult> checked(rt::Future<api::TokenResult> token);
    api::TokenResult check(api::TokenResult got) const;

    auth::SessionKeeper keeper_;
    std::string user_id_;
};

}  // namespace mirl_core::service
