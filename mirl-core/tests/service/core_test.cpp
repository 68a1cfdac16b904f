// The core as the desktop uses it, end to end against the fake service: the
// session lifecycle, the lists, board handles, the account operations and
// shutdown, with the real runtime, store and network.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "api/transport.hpp"
#include "auth/auth_test_support.hpp"
#include "driver/records.hpp"
#include "fake_service/service.hpp"
#include "rt/future_await.hpp"
#include "rt/queue.hpp"
#include "rt/test_support.hpp"
#include "service/core.hpp"
#include "service/shared.hpp"
#include "sync/test_support.hpp"

namespace mirl_core::service {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using auth::testing::block_on;
using auth::testing::eventually;
using auth::testing::MemoryLoginStore;
using rt::testing::kLimit;

// The demo user's password: the test service is configured with it, and every password sign-in in
// these tests uses it.
constexpr std::string_view password = "correct horse battery";

// A fresh folder under the test's temporary directory, removed at the end.
struct TempDir {
    fs::path path;
    // The random number plus the process id keep concurrently running test processes from sharing
    // a folder. The permissions replace the defaults with owner-only access.
    TempDir() {
        std::random_device rd;
        path = fs::temp_directory_path() /
               ("mirl-core-" + std::to_string(rd()) + std::to_string(::getpid()));
        fs::create_directories(path);
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    }
    ~TempDir() {
        std::error_code ignored;
        // The `error_code` overload keeps a failed cleanup from throwing out of the destructor.
        fs::remove_all(path, ignored);
    }
};

// Takes the store's table away behind its back: every later read fails.
void break_store(const fs::path& path) {
    // Opens a second connection to the same file while the core keeps its own open. The 5000 ms
    // busy timeout lets the rename wait out the core's locks instead of failing at once.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    // Renaming the `kv` table leaves the file in place, but the store's queries no longer find
    // their table.
    EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE kv RENAME TO kv_gone", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// The array must list names in the same order as `CoreEvent`'s alternatives, because `index()`
// picks the entry. `count` and `drain` compare events only by these strings.
std::string name_of(const CoreEvent& e) {
    static constexpr const char* names[] = {"SignedIn",     "SignedOut",   "Workspaces", "Boards",
                                            "BoardChanged", "SyncChanged", "Refused",    "Warning"};
    return names[e.index()];
}

// The UI's end of the event stream, read by the test's thread.
class Events {
  public:
    explicit Events(EventReceiver rx) : rx_(std::move(rx)) {}

    // The next event of kind E (others are kept in `seen`), within the limit.
    template <class E, class Pred>
    std::optional<E> next(Pred pred, std::chrono::milliseconds limit = kLimit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto got = rx_.try_recv();
            if (got) {
                seen.push_back(*got);
                if (auto* e = std::get_if<E>(&*got); e && pred(*e)) {
                    return *e;
                }
                continue;
            }
            if (got.error() == rt::TryRecvError::Closed ||
                std::chrono::steady_clock::now() > until) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(2ms);
        }
    }
    template <class E>
    std::optional<E> next(std::chrono::milliseconds limit = kLimit) {
        // Takes the first event of kind E, whatever its contents.
        return next<E>([](const E&) { return true; }, limit);
    }
    // Everything that arrives within `quiet`.
    std::vector<std::string> drain(std::chrono::milliseconds quiet) {
        // Always runs for the full `quiet` period, even after events stop. It returns the names in
        // order of arrival and also appends the events to `seen`.
        std::vector<std::string> names;
        const auto until = std::chrono::steady_clock::now() + quiet;
        while (std::chrono::steady_clock::now() < until) {
            while (auto got = rx_.try_recv()) {
                seen.push_back(*got);
                names.push_back(name_of(*got));
            }
            std::this_thread::sleep_for(2ms);
        }
        return names;
    }
    std::size_t count(std::string_view name) const {
        // Counts every event read so far by either `next` or `drain`, not just those from the last
        // call.
        return std::ranges::count_if(seen, [&](const CoreEvent& e) { return name_of(e) == name; });
    }

    std::vector<CoreEvent> seen;

  private:
    EventReceiver rx_;
};

class CoreTest : public ::testing::Test {
  protected:
    // The service is seeded with the demo user, workspace and board, and it only accepts tokens it
    // issued. That is why a made-up refresh token in a saved login is declined.
    CoreTest() {
        mirl_fake::Options options;
        options.seed_demo = true;
        options.demo_password = std::string(password);
        options.require_issued_tokens = true;
        service_.emplace(auth::testing::start_service(std::move(options)));
        // Both service addresses point at the one test service, which is paired with its default
        // publishable key.
        config_ = util::Config{service_->base_url(), service_->base_url(),
                               std::string(mirl_fake::default_publishable_key)};
    }

    // Each call makes a new `LiveConnector`, but the data folder and the login store are the
    // fixture's own. A core started again in the same test therefore finds the earlier database
    // and saved login.
    CoreOptions options() {
        CoreOptions o;
        o.data_dir = data_.path;
        o.logins = logins_;
        o.connector = std::make_shared<LiveConnector>(config_);
        return o;
    }

    std::pair<Core, Events> start(std::optional<CoreOptions> with = std::nullopt) {
        // The core's events arrive through `rx`, which the returned `Events` wraps.
        auto [core, rx] = Core::start_with(config_, with ? std::move(*with) : options());
        return {std::move(core), Events(std::move(rx))};
    }

    // Signs the demo user in and waits until the workspaces are listed.
    void sign_in(Core& core, Events& events) {
        // `block_on` waits on the sign-in future: the outer result says it completed, and the
        // inner one says the sign-in succeeded.
        auto result = block_on(
            core.sign_in_password(std::string(mirl_fake::demo::user_email), std::string(password)));
        ASSERT_TRUE(result && *result) << "the demo user signs in";
        ASSERT_TRUE(events.next<event::SignedIn>());
        // Skips any `Workspaces` event with an empty list and waits for the populated one.
        ASSERT_TRUE(events.next<event::Workspaces>(
            [](const event::Workspaces& w) { return !w.workspaces.empty(); }));
    }

    fs::path db_path() const {
        // The demo user's own database file inside the test's data folder. The sign-out tests
        // check it and its side files.
        return store::user_db_path_in(data_.path, std::string(mirl_fake::demo::user_id));
    }

    mirl_fake::FakeService& service() { return *service_; }

    TempDir data_;
    std::shared_ptr<MemoryLoginStore> logins_ = std::make_shared<MemoryLoginStore>();
    std::optional<mirl_fake::FakeService> service_;
    util::Config config_;
};

const std::string board_id(mirl_fake::demo::board_id);
const std::string workspace_id(mirl_fake::demo::workspace_id);

// Waits until the board's state has tickets; returns the first ticket's id.
std::string first_ticket(const BoardHandle& board) {
    std::string id;
    EXPECT_TRUE(eventually([&] {
        auto state = board.state();
        if (state.tickets.empty()) {
            return false;
        }
        id = state.tickets.begin()->first;
        return true;
    }));
    return id;
}

// Applies row changes to a reader's copy: a present row replaces the stored one, and a null row
// deletes it. The `void` casts give both arms of each conditional the same type.
void take(sync::BoardState& state, const sync::reduce::RowChanges& changes) {
    for (const auto& [id, row] : changes.lists) {
        row ? void(state.lists[id] = row) : void(state.lists.erase(id));
    }
    for (const auto& [id, row] : changes.tickets) {
        row ? void(state.tickets[id] = row) : void(state.tickets.erase(id));
    }
}

// Builds a ticket update whose patch sets only the title. Its third field is left empty.
sync::Mutation rename(const std::string& ticket, std::string_view title) {
    bj::object patch{{"title", title}};
    return sync::TicketUpdate{ticket, std::move(patch), std::nullopt};
}

TEST_F(CoreTest, TheJourneyOfASignedInUser) {
    auto [core, events] = start();
    // The login store starts empty, so the core's first event is `SignedOut`.
    ASSERT_TRUE(events.next<event::SignedOut>()) << "no saved login";
    EXPECT_FALSE(core.open_board(board_id)) << "no board before a user is signed in";

    // A wrong password is refused in the service's words, and nothing is announced.
    auto wrong = block_on(core.sign_in_password(std::string(mirl_fake::demo::user_email), "nope"));
    ASSERT_TRUE(wrong);
    ASSERT_FALSE(*wrong);
    EXPECT_TRUE(std::holds_alternative<api::auth_error::Declined>(wrong->error()));
    // Listens for 100 ms and expects no event at all from the refused attempt.
    EXPECT_THAT(events.drain(100ms), ::testing::IsEmpty());

    // The sign-in reports success only once the user's context is ready.
    auto signing_in =
        core.sign_in_password(std::string(mirl_fake::demo::user_email), std::string(password));
    auto signed_in = block_on(std::move(signing_in));
    ASSERT_TRUE(signed_in && *signed_in);
    // Nothing has been read since the drain, so the count is zero. The short 50 ms limit that
    // follows checks that `SignedIn` was already queued when the sign-in future completed.
    ASSERT_EQ(events.count("SignedIn"), 0u);
    auto in = events.next<event::SignedIn>(50ms);
    ASSERT_TRUE(in) << "SignedIn was sent before the sign-in reported success";
    EXPECT_EQ(in->session.user_id, mirl_fake::demo::user_id);
    auto workspaces = events.next<event::Workspaces>();
    ASSERT_TRUE(workspaces);
    ASSERT_EQ(workspaces->workspaces.size(), 1u);
    EXPECT_EQ(workspaces->workspaces[0].id, workspace_id);
    // `logins_` is the fixture's memory store, so `saved()` shows what the core handed to it.
    ASSERT_TRUE(logins_->saved()) << "the login is kept for the next start";

    auto selected = block_on(core.select_workspace(workspace_id));
    ASSERT_TRUE(selected && *selected);
    auto boards = events.next<event::Boards>();
    ASSERT_TRUE(boards);
    EXPECT_EQ(boards->workspace_id, workspace_id);
    ASSERT_FALSE(boards->boards.empty());

    auto board = core.open_board(board_id);
    ASSERT_TRUE(board);
    EXPECT_EQ(board->board_id(), board_id);
    const auto ticket = first_ticket(*board);
    ASSERT_FALSE(ticket.empty());
    ASSERT_TRUE(eventually([&] { return board->meta().has_value(); }));
    EXPECT_EQ(board->meta()->workspace_id, workspace_id);

    // A reader's copy of the board, brought up to date by what changed since.
    sync::BoardState known = board->state();
    // The same `mark` is passed to both `changes_since` calls. The first call brings `known` up to
    // date, and the second is expected to report only the rename made after it.
    sync::ViewMark mark;
    take(known, board->changes_since(known, mark));
    const auto id = board->mutate(rename(ticket, "Renamed by the core"));
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(board->state().tickets.at(ticket)->title, "Renamed by the core")
        << "a change shows at once";
    const auto changed = board->changes_since(known, mark);
    EXPECT_TRUE(std::ranges::any_of(changed.tickets, [&](const auto& c) {
        return c.first == ticket && c.second && c.second->title == "Renamed by the core";
    })) << "a reader of the changes sees it too";
    ASSERT_TRUE(events.next<event::BoardChanged>(
        [&](const event::BoardChanged& e) { return e.board_id == board_id; }));
    // Following `BoardChanged`, the sync status is expected to move to `Sending` and then to
    // `Synced`. `next` skips any other events in between.
    ASSERT_TRUE(events.next<event::SyncChanged>(
        [](const event::SyncChanged& e) { return e.status == SyncStatus::Sending; }));
    ASSERT_TRUE(events.next<event::SyncChanged>(
        [](const event::SyncChanged& e) { return e.status == SyncStatus::Synced; }));
    auto on_service = service().store().ticket(ticket);
    ASSERT_TRUE(on_service);
    EXPECT_EQ(on_service->at("title"), "Renamed by the core");
    // Once synced, the count is known (the outer optional holds a value) and it is zero.
    EXPECT_EQ(block_on(core.unsent_count()), std::optional<std::uint64_t>(0));

    // The UI's own values live in the user's store.
    bj::value last{{"workspace", workspace_id}, {"board", board_id}};
    ASSERT_TRUE(block_on(core.ui_set("ui:last", last)));
    // `ui_get` returns an optional of an optional: the outer is set when the read happened, and
    // the inner is set when the key exists. So an absent key gives an empty inner value.
    EXPECT_EQ(block_on(core.ui_get("ui:last")), std::optional<std::optional<bj::value>>(last));
    auto absent = block_on(core.ui_get("ui:absent"));
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, std::nullopt);

    core.shutdown_blocking();
}

TEST_F(CoreTest, ASavedLoginSignsTheUserInAtTheNextStartWithTheBoardKept) {
    std::string ticket;
    {
        auto [core, events] = start();
        sign_in(core, events);
        auto board = core.open_board(board_id);
        ASSERT_TRUE(board);
        ticket = first_ticket(*board);
        // The service is unreachable for changes, so this one stays unsent.
        service().fail_tool("tickets_update", mirl_fake::Fault::answer(503));
        board->mutate(rename(ticket, "Kept across a restart"));
        EXPECT_EQ(block_on(core.unsent_count()), std::optional<std::uint64_t>(1));
        // The handle is released before shutdown, as in every test that opens a board.
        board.reset();
        core.shutdown_blocking();
    }
    // With the faults cleared, the restored session can send the stored change. The cleared
    // request log starts the second run fresh.
    service().clear_faults();
    service().clear_requests();
    auto [core, events] = start();
    auto in = events.next<event::SignedIn>();
    ASSERT_TRUE(in) << "signed in from the saved login, without a password";
    EXPECT_EQ(in->session.user_id, mirl_fake::demo::user_id);
    // A restored login goes straight to `SignedIn`, without announcing `SignedOut` first.
    EXPECT_EQ(events.count("SignedOut"), 0u);
    // The stored change is sent at the start of the session, board open or not.
    ASSERT_TRUE(eventually([&] {
        auto t = service().store().ticket(ticket);
        return t && t->at("title") == "Kept across a restart";
    }));
    core.shutdown_blocking();
}

TEST_F(CoreTest, SigningOutWaitsForUnsentChangesThenDeletesTheLocalData) {
    auto [core, events] = start();
    sign_in(core, events);
    auto board = core.open_board(board_id);
    ASSERT_TRUE(board);
    const auto ticket = first_ticket(*board);
    ASSERT_TRUE(block_on(core.ui_set("ui:last", bj::value("x"))));
    ASSERT_TRUE(fs::exists(db_path()));

    // The change reaches the service during the wait.
    service().fail_tool("tickets_update", mirl_fake::Fault::slow(300ms));
    board->mutate(rename(ticket, "Sent while signing out"));
    EXPECT_EQ(block_on(core.unsent_count()), std::optional<std::uint64_t>(1));
    board.reset();
    ASSERT_TRUE(block_on(core.sign_out()));
    // `sign_out` completes only after the pending change has reached the service.
    auto on_service = service().store().ticket(ticket);
    ASSERT_TRUE(on_service);
    EXPECT_EQ(on_service->at("title"), "Sent while signing out");

    ASSERT_TRUE(events.next<event::SignedOut>());
    // The database file is removed together with its write-ahead-log and shared-memory side files.
    for (const auto* suffix : {"", "-wal", "-shm"}) {
        EXPECT_FALSE(fs::exists(db_path().string() + suffix)) << suffix;
    }
    EXPECT_FALSE(logins_->saved()) << "the saved login is deleted";
    EXPECT_FALSE(core.open_board(board_id));
    EXPECT_EQ(block_on(core.unsent_count()), std::optional<std::uint64_t>(0));
    auto none = block_on(core.select_workspace(workspace_id));
    ASSERT_TRUE(none);
    // After sign-out, a selection is answered with `Unauthorized` rather than left unanswered.
    EXPECT_EQ(*none, SelectResult(unexpected(api::ApiError(api::api_error::Unauthorized{}))));
    core.shutdown_blocking();
}

// The local database stops answering: the count of unsent changes is
// unknown, so the user is asked, and signing out keeps the database whose
// changes no one could count.
TEST_F(CoreTest, ChangesThatCannotBeCountedAreNeitherZeroNorDeleted) {
    auto [core, events] = start();
    sign_in(core, events);
    ASSERT_TRUE(block_on(core.ui_set("ui:last", bj::value("x"))));
    ASSERT_TRUE(fs::exists(db_path()));
    // The `ui_set` above has made sure the database exists before its table is taken away.
    break_store(db_path());

    auto count = block_on(core.unsent_count());
    ASSERT_TRUE(count);
    // The core answered (the outer value is set), but with no count, because the outboxes could
    // not be read.
    EXPECT_EQ(*count, std::nullopt);
    ASSERT_TRUE(block_on(core.sign_out()));
    ASSERT_TRUE(events.next<event::SignedOut>());
    EXPECT_TRUE(fs::exists(db_path())) << "the uncounted changes are kept";
    core.shutdown_blocking();
}

TEST_F(CoreTest, SigningOutGivesUpOnAChangeThatCannotBeSentAfterFiveSeconds) {
    // The fake clock drives the core's timers, so the sign-out's five-second give-up is measured
    // in fake time the loop below advances.
    rt::FakeClock clock;
    auto with = options();
    with.clock = clock.clock();
    auto [core, events] = start(std::move(with));
    sign_in(core, events);
    auto board = core.open_board(board_id);
    ASSERT_TRUE(board);
    const auto ticket = first_ticket(*board);
    service().fail_tool("tickets_update", mirl_fake::Fault::answer(503));
    board->mutate(rename(ticket, "Never sent"));
    // Waiting for at least one failed attempt ensures the change was really tried before the
    // sign-out starts.
    ASSERT_TRUE(eventually([&] { return service().requests_for("tickets_update").size() >= 1; }));
    board.reset();

    auto signing_out = core.sign_out();
    const auto started = clock.now();
    // Each step waits 5 ms of real time and then advances the fake clock by 50 ms. At most 400
    // steps give 20 s of fake time, which is ample for the 5–8 s window checked below.
    for (int step = 0; step < 400 && !signing_out.wait_for(5ms); ++step) {
        clock.advance(50ms);
    }
    ASSERT_TRUE(signing_out.is_ready());
    EXPECT_GE(clock.now() - started, 5s) << "the sign-out waited for the change";
    EXPECT_LE(clock.now() - started, 8s);
    ASSERT_TRUE(block_on(std::move(signing_out)));
    // Unlike the uncounted case, this change was counted, so giving up still deletes the database.
    EXPECT_FALSE(fs::exists(db_path()));
    core.shutdown_blocking();
}

TEST_F(CoreTest, ARefreshTheServiceDeclinesSignsOutAndKeepsTheData) {
    auto [core, events] = start();
    sign_in(core, events);
    ASSERT_TRUE(block_on(core.ui_set("ui:last", bj::value("kept"))));
    // With the refresh tokens revoked and the access tokens expired, the next call must refresh,
    // and the service declines that refresh.
    service().auth().revoke_refresh_tokens(mirl_fake::demo::user_id);
    service().auth().expire_access_tokens();
    // Any call now needs a new token, which the service refuses.
    auto selected = block_on(core.select_workspace(workspace_id));
    ASSERT_TRUE(selected);
    ASSERT_TRUE(events.next<event::SignedOut>());
    // The login is deleted, but the database is not.
    EXPECT_TRUE(fs::exists(db_path())) << "the user's data stays for the next sign-in";
    EXPECT_FALSE(logins_->saved());
    core.shutdown_blocking();
}

// A saved login whose reading and deletion each wait until the test lets
// them go (each at most the test limit, so that a failing test still ends).
class GatedLogins final : public auth::session_store::LoginStore {
  public:
    explicit GatedLogins(auth::session_store::SavedLogin saved) : saved_(std::move(saved)) {}

    // Blocks until `open_load` is called, or until `kLimit` passes, after which it proceeds
    // anyway. The stored login is then read under the lock.
    std::optional<auth::session_store::SavedLogin> load() override {
        wait_for(load_open_);
        std::lock_guard lock(mutex_);
        return saved_;
    }
    // Saving is never gated and always succeeds.
    expected<void, std::string> save(const auth::session_store::SavedLogin& login) override {
        std::lock_guard lock(mutex_);
        saved_ = login;
        return {};
    }
    void clear() override {
        wait_for(clear_open_);
        std::lock_guard lock(mutex_);
        saved_.reset();
    }
    void open_load() { open(load_open_); }
    void open_clear() { open(clear_open_); }

  private:
    // The predicate reads the gate while holding `mutex_`. Because `open` sets the gate under the
    // same mutex before notifying, a waiter cannot miss the opening.
    void wait_for(const bool& gate) {
        std::unique_lock lock(mutex_);
        opened_.wait_for(lock, kLimit, [&] { return gate; });
    }
    void open(bool& gate) {
        {
            std::lock_guard lock(mutex_);
            gate = true;
        }
        opened_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable opened_;
    bool load_open_ = false;
    bool clear_open_ = false;
    std::optional<auth::session_store::SavedLogin> saved_;
};

// The saved login's refresh is declined, whichever comes first: the session
// watcher beginning the restored session, or the declined refresh clearing
// it. Either way the start ends on a word the window can show: signed out.
TEST_F(CoreTest, ASavedLoginTheServiceDeclinesEndsSignedOutWhicheverComesFirst) {
    struct Order {
        const char* name;
        bool watcher_first;
    };
    for (const Order order : {Order{"the watcher begins the session first", true},
                              Order{"the refresh is declined first", false}}) {
        SCOPED_TRACE(order.name);
        // The service never issued this refresh token, so the core's refresh of it is declined.
        auto logins = std::make_shared<GatedLogins>(auth::session_store::SavedLogin{
            "a-refresh-token-the-service-never-issued", std::string(mirl_fake::demo::user_id),
            std::string(mirl_fake::demo::user_email)});
        auto with = options();
        with.logins = logins;
        auto [core, events] = start(std::move(with));
        auto& shared = *core.shared();
        // Filled only in the second order, where it holds the session lock until the cleared
        // session can be checked.
        std::optional<rt::AsyncMutex::Guard> hold;
        if (order.watcher_first) {
            // The declined refresh can't clear the session until the login's
            // deletion is let go.
            logins->open_load();
            ASSERT_TRUE(events.next<event::SignedIn>()) << "the restored session began";
            logins->open_clear();
        } else {
            // The watcher can't act on the restored session until the session
            // lock is let go, and that is once the session is gone.
            hold = shared.session_lock.try_lock();
            ASSERT_TRUE(hold);
            logins->open_clear();
            logins->open_load();
            ASSERT_TRUE(eventually([&] {
                return shared.keeper.generation() >= 2 && !shared.keeper.current();
            })) << "the restored session was published and then cleared";
            // Releasing the lock lets the watcher act. It finds no session, so no `SignedIn` is
            // sent in this order.
            hold.reset();
        }
        ASSERT_TRUE(events.next<event::SignedOut>());
        events.drain(100ms);
        // The 100 ms drain catches any duplicate: exactly one `SignedOut` is expected in either
        // order.
        EXPECT_EQ(events.count("SignedOut"), 1u);
        EXPECT_EQ(events.count("SignedIn"), order.watcher_first ? 1u : 0u);
        EXPECT_FALSE(core.open_board(board_id));
        core.shutdown_blocking();
    }
}

TEST_F(CoreTest, ADatabaseThatCannotBeOpenedKeepsChangesInMemoryWithOneWarning) {
    // A link in place of the database file is refused.
    fs::create_symlink("/dev/null", db_path());
    {
        auto [core, events] = start();
        sign_in(core, events);
        events.drain(50ms);
        // The database could not be opened, and the single warning comes at sign-in.
        ASSERT_EQ(events.count("Warning"), 1u);
        auto warning = std::ranges::find_if(
            events.seen, [](const CoreEvent& e) { return name_of(e) == "Warning"; });
        EXPECT_EQ(std::get<event::Warning>(*warning).message, driver::cannot_save_warning);
        auto board = core.open_board(board_id);
        ASSERT_TRUE(board);
        const auto ticket = first_ticket(*board);
        board->mutate(rename(ticket, "In memory"));
        events.drain(300ms);
        EXPECT_EQ(events.count("Warning"), 1u) << "the drivers share the context's one warning";
        board.reset();
        // The file on disk was never read; signing out leaves it alone.
        ASSERT_TRUE(block_on(core.sign_out()));
        EXPECT_TRUE(fs::is_symlink(db_path()));
        core.shutdown_blocking();
    }
}

TEST_F(CoreTest, ALoginTheKeyringCannotKeepIsToldOncePerRun) {
    // Every `save` on the fixture's memory store now fails.
    logins_->fail_saves(true);
    auto [core, events] = start();
    ASSERT_TRUE(events.next<event::SignedOut>());
    sign_in(core, events);
    events.drain(50ms);
    ASSERT_EQ(events.count("Warning"), 1u) << "the user learns that the next start will ask again";
    auto warning = std::ranges::find_if(events.seen,
                                        [](const CoreEvent& e) { return name_of(e) == "Warning"; });
    EXPECT_EQ(std::get<event::Warning>(*warning).message, driver::login_not_saved_warning);
    // Signing in again saves again, and fails again: nothing more is said.
    ASSERT_TRUE(block_on(core.sign_out()));
    ASSERT_TRUE(events.next<event::SignedOut>());
    sign_in(core, events);
    events.drain(100ms);
    // At least two saves show that the second sign-in tried again, even though no second warning
    // followed.
    EXPECT_GE(logins_->saves(), 2u);
    EXPECT_EQ(events.count("Warning"), 1u);
    core.shutdown_blocking();

    // A keyring that takes the login hears nothing.
    logins_->fail_saves(false);
    auto [again, again_events] = start();
    ASSERT_TRUE(again_events.next<event::SignedOut>());
    sign_in(again, again_events);
    again_events.drain(100ms);
    EXPECT_EQ(again_events.count("Warning"), 0u);
    again.shutdown_blocking();
}

TEST_F(CoreTest, ASecondProgramForTheSameUserWorksInMemory) {
    auto [first, first_events] = start();
    sign_in(first, first_events);
    // The second core shares the data folder and the login store, so it signs in from the login
    // the first one saved.
    auto [second, second_events] = start();
    ASSERT_TRUE(second_events.next<event::SignedIn>()) << "from the login the first one saved";
    auto warning = second_events.next<event::Warning>();
    ASSERT_TRUE(warning) << "the database belongs to the first program";
    EXPECT_EQ(warning->message, driver::cannot_save_warning);
    EXPECT_EQ(first_events.count("Warning"), 0u);
    second.shutdown_blocking();
    first.shutdown_blocking();
}

// A flock that fails as on some network file systems (ENOLCK, EOPNOTSUPP),
// for every descriptor, as the instance test's does.
Flock failing(int err) {
    // Stands in for `flock`: for any descriptor and operation, it sets `errno` to `err` and
    // returns -1.
    return [err](int, int) {
        errno = err;
        return -1;
    };
}

// Where flock does not work but the database does, the data is kept: the
// board, its unsent change and the window's own records come back at the
// next start, and nothing says they can't be saved. Only a database that
// can't itself be used falls back to memory, and says so once.
TEST_F(CoreTest, WhereNoLockWorksTheDataIsKeptUnlessTheDatabaseItselfFails) {
    struct Case {
        const char* name;
        int err;
        bool database_usable;
    };
    const Case cases[] = {
        {"no locks available", ENOLCK, true},
        {"locks not supported", EOPNOTSUPP, true},
        {"no locks, and a link in place of the database", ENOLCK, false},
    };
    const bj::value last{{"workspace_id", workspace_id}, {"board_id", board_id}};
    // Each case starts with no database files, so errors from missing files are ignored.
    auto remove_database = [&] {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ignored;
            fs::remove(db_path().native() + suffix, ignored);
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_database();
        // Clearing the saved login makes each case begin by signing in with the password.
        logins_->clear();
        if (!c.database_usable) {
            fs::create_symlink("/dev/null", db_path());
        }
        // Each start takes its own options, so they are rebuilt with the failing `flock` every
        // time.
        auto with_failing_flock = [&] {
            auto o = options();
            o.flock = failing(c.err);
            return o;
        };
        std::string ticket;
        {
            auto [core, events] = start(with_failing_flock());
            sign_in(core, events);
            auto board = core.open_board(board_id);
            ASSERT_TRUE(board);
            ticket = first_ticket(*board);
            service().fail_tool("tickets_update", mirl_fake::Fault::answer(503));
            board->mutate(rename(ticket, c.name));
            ASSERT_TRUE(block_on(core.ui_set("ui:last", last)));
            events.drain(100ms);
            // Lock failures alone raise no warning; only the unusable database does.
            EXPECT_EQ(events.count("Warning"), c.database_usable ? 0u : 1u);
            board.reset();
            core.shutdown_blocking();
        }
        auto [core, events] = start(with_failing_flock());
        // The second start signs in from the login the first run saved.
        ASSERT_TRUE(events.next<event::SignedIn>());
        if (c.database_usable) {
            EXPECT_EQ(block_on(core.ui_get("ui:last")),
                      std::optional<std::optional<bj::value>>(last));
            EXPECT_EQ(block_on(core.unsent_count()), std::optional<std::uint64_t>(1))
                << "the change made before the restart waits to be sent";
            auto board = core.open_board(board_id);
            ASSERT_TRUE(board);
            ASSERT_TRUE(eventually([&] {
                auto state = board->state();
                auto found = state.tickets.find(ticket);
                return found != state.tickets.end() && found->second &&
                       found->second->title == c.name;
            })) << "the board comes back with the change";
        } else {
            // The in-memory outbox ended with the first run, so nothing is counted.
            EXPECT_EQ(block_on(core.unsent_count()), std::optional<std::uint64_t>(0))
                << "nothing was kept";
            EXPECT_TRUE(fs::is_symlink(db_path()));
        }
        events.drain(100ms);
        EXPECT_EQ(events.count("Warning"), c.database_usable ? 0u : 1u);
        core.shutdown_blocking();
        service().clear_faults();
    }
}

TEST_F(CoreTest, ShutdownSavesTheLastChangeWithinFiveSecondsWhileTheServiceHangs) {
    auto [core, events] = start();
    sign_in(core, events);
    auto board = core.open_board(board_id);
    ASSERT_TRUE(board);
    const auto ticket = first_ticket(*board);
    // The update hangs for far longer than the shutdown is allowed to wait.
    service().fail_tool("tickets_update", mirl_fake::Fault::slow(60s));
    board->mutate(rename(ticket, "Saved at quit"));
    ASSERT_TRUE(eventually([&] { return service().requests_for("tickets_update").size() >= 1; }));

    const auto started = std::chrono::steady_clock::now();
    core.shutdown_blocking();
    // Five seconds plus a half-second margin for the shutdown itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5500ms);
    board.reset();

    // Opened after shutdown, the database shows what was saved, and the pending rename is found
    // under the board's outbox key.
    auto db = store::Store::open(db_path());
    ASSERT_TRUE(db);
    auto saved = (*db)->get<sync::SavedOutbox>(driver::outbox_key(board_id));
    // The outer value says the read succeeded, and the inner value says the key was present.
    ASSERT_TRUE(saved && *saved);
    ASSERT_EQ((*saved)->pending.size(), 1u);
    service().clear_faults();
}

TEST_F(CoreTest, ASignUpWithoutASessionChangesNothing) {
    auto [core, events] = start();
    ASSERT_TRUE(events.next<event::SignedOut>());
    // With confirmation required, the sign-up yields `ConfirmationSent`, gives no session, and
    // produces no events.
    service().auth().set_confirm_sign_ups(true);
    auto confirm = block_on(core.sign_up("new@mirl.test", "long enough", std::string("New")));
    ASSERT_TRUE(confirm && *confirm);
    EXPECT_EQ(**confirm, SignUpResult::ConfirmationSent);
    EXPECT_THAT(events.drain(100ms), ::testing::IsEmpty());

    service().auth().set_confirm_sign_ups(false);
    // Without confirmation, the sign-up signs the user in. The 50 ms limit checks that `SignedIn`
    // was queued before the future completed.
    auto in = block_on(core.sign_up("other@mirl.test", "long enough", std::nullopt));
    ASSERT_TRUE(in && *in);
    EXPECT_EQ(**in, SignUpResult::SignedUp);
    EXPECT_TRUE(events.next<event::SignedIn>(50ms)) << "sent before the sign-up reported";
    core.shutdown_blocking();
}

TEST_F(CoreTest, SelectingAgainBeforeTheFirstAnswerEndsTheFirstSelection) {
    auto [core, events] = start();
    sign_in(core, events);
    // The trailing 1 limits the fault to one request, so only the first `boards_list` is delayed,
    // by 2 s.
    service().fail_tool("boards_list", mirl_fake::Fault::slow(2s), 1);
    auto first = core.select_workspace(workspace_id);
    // Waiting until the first request reaches the service ensures the second selection starts
    // while the first is in flight.
    ASSERT_TRUE(eventually([&] { return service().requests_for("boards_list").size() == 1; }));
    auto second = core.select_workspace(workspace_id);
    auto first_result = block_on(std::move(first));
    ASSERT_TRUE(first_result);
    ASSERT_FALSE(*first_result);
    // The first selection ends with the stop error, whose display text is checked word for word.
    EXPECT_EQ(api::display_text(first_result->error()),
              "Couldn't reach Mirl to sign in: Mirl stopped before this finished. Check your "
              "connection and try again.");
    auto second_result = block_on(std::move(second));
    ASSERT_TRUE(second_result && *second_result);
    core.shutdown_blocking();
}

TEST_F(CoreTest, TwoHandlesShareOneDriverAndTheBoardStaysLiveUntilBothAreGone) {
    auto [core, events] = start();
    sign_in(core, events);
    auto one = core.open_board(board_id);
    auto two = core.open_board(board_id);
    ASSERT_TRUE(one && two);
    std::shared_ptr<driver::BoardShared> shared;
    {
        auto& s = *core.shared();
        // `ctx` is read under `lock_ctx`. Both handles map to a single driver entry.
        auto lock = s.lock_ctx();
        ASSERT_EQ(s.ctx->drivers.size(), 1u);
        shared = s.ctx->drivers.begin()->second.board;
    }
    // `handles` counts the live handles on the shared board, and each reset lowers it by one.
    EXPECT_EQ(shared->handles.load(), 2u);
    one.reset();
    EXPECT_EQ(shared->handles.load(), 1u);
    two.reset();
    EXPECT_EQ(shared->handles.load(), 0u);
    core.shutdown_blocking();
}

TEST_F(CoreTest, TheBoardListFallsBackOnItsCopyAndRetriesUntilTheServiceRefusesInItsOwnWords) {
    rt::FakeClock clock;
    auto with = options();
    with.clock = clock.clock();
    auto [core, events] = start(std::move(with));
    sign_in(core, events);
    ASSERT_TRUE(block_on(core.select_workspace(workspace_id)));
    ASSERT_TRUE(events.next<event::Boards>());

    // A gateway's page in front of the service is trouble to wait out, not a refusal.
    service().fail_tool("boards_list", mirl_fake::Fault::raw(403, "<html>busy</html>", "text/html"),
                        1);
    // Noting the sleepers first lets `wait_for_sleepers` confirm that the retry is now sleeping on
    // the fake clock.
    const auto sleepers = clock.sleepers();
    auto selected = block_on(core.select_workspace(workspace_id));
    ASSERT_TRUE(selected && *selected) << "answered from the stored copy";
    auto cached = events.next<event::Boards>();
    ASSERT_TRUE(cached);
    EXPECT_FALSE(cached->boards.empty());
    ASSERT_TRUE(clock.wait_for_sleepers(sleepers + 1, kLimit));
    // Two requests so far: the earlier successful selection and the failed one. Advancing 1 s,
    // which equals `list_backoff(0)`, releases the retry that makes the third.
    EXPECT_EQ(service().requests_for("boards_list").size(), 2u);
    clock.advance(1s);
    ASSERT_TRUE(events.next<event::Boards>()) << "the service's list once it answers";
    EXPECT_EQ(service().requests_for("boards_list").size(), 3u);

    // A refusal in the service's words ends the fetch and goes to the caller.
    service().fail_tool("boards_list",
                        mirl_fake::Fault::answer(403, "Not a member of this workspace"), 1);
    auto refused = block_on(core.select_workspace(workspace_id));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(api::display_text(refused->error()), "Not a member of this workspace");
    core.shutdown_blocking();
}

TEST_F(CoreTest, OnTheCallersRuntimeDroppingTheCoreEndsItsWorkAndLeavesTheRuntimeRunning) {
    auto runtime = rt::Runtime::start(rt::RuntimeOptions{.thread_name = "caller"});
    ASSERT_TRUE(runtime);
    const auto handle = (*runtime)->handle();
    auto with = options();
    // The core is given the caller's runtime instead of starting its own.
    with.runtime = handle;
    {
        auto [core, events] = start(std::move(with));
        sign_in(core, events);
        auto board = core.open_board(board_id);
        ASSERT_TRUE(board);
        EXPECT_FALSE(first_ticket(*board).empty());
    }
    // Every task of the core ends: its user context and its long-lived tasks.
    EXPECT_TRUE(rt::detail::wait_all_tasks_finished(handle.executor, kLimit));
    // `future_of` maps a task error to 0, so getting 7 shows the executor still runs new tasks.
    auto still = rt::spawn(handle.executor, []() -> rt::Awaitable<int> { co_return 7; }());
    auto seven = auth::testing::block_on(
        rt::future_of(std::move(still), [](const rt::TaskError&) { return 0; }));
    EXPECT_EQ(seven, std::optional<int>(7));
}

TEST_F(CoreTest, StoreJobsRunOneAtATimeInOrderAndAFailedJobStopsNothing) {
    auto [core, events] = start();
    ASSERT_TRUE(events.next<event::SignedOut>());
    // No user: a value is neither read nor written, and the futures still complete.
    ASSERT_TRUE(block_on(core.ui_set("ui:last", bj::value(1))));
    auto nothing = block_on(core.ui_get("ui:last"));
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, std::nullopt);

    sign_in(core, events);
    auto& shared = *core.shared();
    std::atomic<int> ran{0};
    // The first job throws, and every later job is still expected to run.
    shared.queue_store_job([](store::Store&) { throw std::runtime_error("a job that fails"); });
    for (int i = 0; i < 5; ++i) {
        shared.queue_store_job([&ran, i](store::Store&) {
            std::this_thread::sleep_for(5ms);
            // Each job expects `ran` to equal its own index, so a job run out of order or
            // alongside another fails. The 5 ms sleep widens the window for such overlap.
            EXPECT_EQ(ran.load(), i) << "jobs run in the order they were queued";
            ran.fetch_add(1);
        });
    }
    // `drain_store_jobs` is awaited on the core's own executor and returns after the jobs queued
    // before it.
    auto drained = block_on(shared.runtime.executor, [](CoreShared* s) -> rt::Awaitable<bool> {
        co_await s->drain_store_jobs();
        co_return true;
    }(&shared));
    ASSERT_EQ(drained, std::optional<bool>(true));
    EXPECT_EQ(ran.load(), 5) << "the drain is answered after every job queued before it";
    ASSERT_TRUE(block_on(core.ui_set("ui:last", bj::value(2))));
    EXPECT_EQ(block_on(core.ui_get("ui:last")),
              std::optional<std::optional<bj::value>>(bj::value(2)));
    core.shutdown_blocking();
}

// ---- browser sign-in ----

TEST_F(CoreTest, ANewerBrowserSignInCancelsTheOlderAndCancellingTwiceIsHarmless) {
    auto [core, events] = start();
    ASSERT_TRUE(events.next<event::SignedOut>());
    core.cancel_browser_sign_in();  // nothing running: nothing happens

    std::mutex mutex;
    std::vector<std::string> opened;
    // Records each address it is asked to open. The mutex is needed because the core calls it away
    // from the test's thread.
    auto opener = [&](std::string address) {
        std::lock_guard lock(mutex);
        opened.push_back(std::move(address));
    };
    auto first = core.sign_in_browser(api::Provider::Google, opener);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return opened.size() == 1;
    }));
    // Starting a second browser sign-in while the first is waiting cancels the first.
    auto second = core.sign_in_browser(api::Provider::Apple, opener);
    auto first_result = block_on(std::move(first));
    ASSERT_TRUE(first_result && !*first_result);
    EXPECT_TRUE(std::holds_alternative<api::auth_error::Cancelled>(first_result->error()));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return opened.size() == 2;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_THAT(opened[1], ::testing::HasSubstr("provider=apple"));
    }
    // Cancelling ends the second sign-in. The second cancel below has nothing left to end.
    core.cancel_browser_sign_in();
    auto second_result = block_on(std::move(second));
    ASSERT_TRUE(second_result && !*second_result);
    EXPECT_TRUE(std::holds_alternative<api::auth_error::Cancelled>(second_result->error()));
    core.cancel_browser_sign_in();
    EXPECT_EQ(events.count("SignedIn"), 0u);
    core.shutdown_blocking();
}

TEST_F(CoreTest, ABrowserSignInFollowedLikeABrowserSignsTheUserIn) {
    auto [core, events] = start();
    ASSERT_TRUE(events.next<event::SignedOut>());
    // The authorization page signs the demo user in without a form, so following the redirects
    // completes the sign-in.
    service().authorize().sign_in_as(std::string(mirl_fake::demo::user_id));
    auto runtime = rt::Runtime::start();
    ASSERT_TRUE(runtime);
    auto client = net::Client::create(net::ClientOptions{});
    ASSERT_TRUE(client);
    // The browser: the authorization page redirects to the loopback listener.
    auto follow = [executor = (*runtime)->handle().executor,
                   client = *client](std::string address) {
        rt::spawn(executor, [](net::Client c, std::string url) -> rt::Awaitable<void> {
            for (int hop = 0; hop < 2; ++hop) {
                net::Request request;
                request.url = url;
                auto send = c.send(std::move(request));
                auto answer = co_await std::move(send);
                if (!answer) {
                    co_return;
                }
                auto location = answer->headers.get("location");
                if (!location) {
                    co_return;
                }
                url = std::string(*location);
            }
        }(client, std::move(address)));
    };
    auto result = block_on(core.sign_in_browser(api::Provider::Google, follow));
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << api::display_text(result->error());
    auto in = events.next<event::SignedIn>(50ms);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->session.user_id, mirl_fake::demo::user_id);
    core.shutdown_blocking();
}

// ---- the session's token belongs to its user ----

TEST(UserTokens, ATokenOfAnotherUsersSessionIsNeverHandedOut) {
    auto runtime = rt::Runtime::start();
    ASSERT_TRUE(runtime);
    rt::EnterGuard enter((*runtime)->handle());
    auto logins = std::make_shared<MemoryLoginStore>();
    // The session belongs to user-v and stays current for an hour, so no refresh is needed for it.
    api::Session v{"token-of-v", "refresh-of-v", "user-v", std::nullopt, auth::unix_now() + 3600};
    auto keeper = auth::SessionKeeper::create(
        (*runtime)->handle(),
        auth::Auth::create(util::Config{"http://127.0.0.1:9", "http://127.0.0.1:9", "k"}), logins,
        v);
    // These tokens are bound to user-u while the keeper holds user-v's session, so any request for
    // a token is refused as `Unauthorized`.
    UserTokens for_u(keeper, "user-u");
    auto refused = block_on(for_u.access_token());
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(api::to_api_error(refused->error()), api::ApiError(api::api_error::Unauthorized{}));
    auto awaited = block_on((*runtime)->handle().executor, for_u.await_access_token());
    ASSERT_TRUE(awaited);
    EXPECT_FALSE(*awaited) << "awaited in a task, the same rule";
    UserTokens for_v(keeper, "user-v");
    auto given = block_on(for_v.access_token());
    ASSERT_TRUE(given && *given);
    EXPECT_EQ(**given, "token-of-v");
}

// ---- counting unsent changes ----

TEST(CountUnsent, StoredAndLoadedOutboxesAreCountedOnce) {
    using driver::Unsent;
    // Stored outbox sizes by board; with no drivers, they sum to 3 + 4 + 9 + 5 = 21.
    std::unordered_map<std::string, std::uint64_t> stored{
        {"loading", 3}, {"no-driver", 4}, {"restored", 9}, {"kept", 5}};
    struct Case {
        const char* name;
        std::vector<DriverCount> drivers;
        std::uint64_t total;
    };
    // The cases show the counting rules. A restored driver's count replaces its stored entry (2
    // instead of 9). A loading driver adds its count to its stored entry (1 + 3). A driver with
    // the third flag set has its stored outbox added (0 + 5). A driver with no stored entry just
    // adds its own count (1 + 21 = 22).
    const std::vector<Case> cases{
        {"no drivers: every stored outbox", {}, 21},
        {"a restored driver holds its stored entries; a loading one does not yet",
         {{"restored", Unsent{2, true}}, {"loading", Unsent{1, false}}},
         2 + (1 + 3) + 4 + 5},
        {"a driver that left its stored outbox unread adds it",
         {{"kept", Unsent{0, true, true}}},
         5 + 3 + 4 + 9},
        {"a driver with nothing stored", {{"elsewhere", Unsent{1, false}}}, 1 + 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count_unsent(c.drivers, stored), c.total);
    }
    EXPECT_EQ(count_unsent({}, {}), 0u);
}

TEST(CountUnsent, OnlyReadableDesktopOutboxesAreStoredSizes) {
    auto store = store::Store::open(":memory:");
    ASSERT_TRUE(store);
    auto& s = **store;
    auto outbox = [](std::size_t n) {
        sync::SavedOutbox o;
        for (std::size_t i = 0; i < n; ++i) {
            o.pending.push_back(sync::PendingMutation{"id" + std::to_string(i), 1, 0,
                                                      sync::TicketDelete{"t" + std::to_string(i)}});
        }
        return o;
    };
    // Only keys of the form `outbox:<board>:desktop` whose value decodes as an outbox are counted.
    // An empty board id is kept as the key "".
    ASSERT_TRUE(s.set("outbox:b1:desktop", outbox(2)));
    ASSERT_TRUE(s.set("outbox::desktop", outbox(1)));            // an empty board id
    ASSERT_TRUE(s.set("outbox:b2:phone", outbox(7)));            // not this program's
    ASSERT_TRUE(s.set("outbox:b3:desktop", bj::value("junk")));  // does not read
    auto sizes = saved_outbox_sizes(s);
    EXPECT_EQ(sizes, (std::unordered_map<std::string, std::uint64_t>{{"b1", 2}, {"", 1}}));
}

// A store that cannot be read counts nothing: its count is unknown, not zero.
TEST(CountUnsent, AStoreThatCannotBeReadHasNoCount) {
    TempDir dir;
    const auto path = dir.path / "u.sqlite";
    auto store = store::Store::open(path);
    ASSERT_TRUE(store);
    sync::SavedOutbox one;
    one.pending.push_back(sync::PendingMutation{"e1", 1, 0, sync::TicketDelete{"t1"}});
    ASSERT_TRUE((*store)->set("outbox:b1:desktop", one));
    ASSERT_EQ(saved_outbox_sizes(**store),
              (std::unordered_map<std::string, std::uint64_t>{{"b1", 1}}));
    break_store(path);
    // Once the table is gone, the result is `nullopt` rather than an empty map, so the callers can
    // tell an unknown count from zero.
    EXPECT_EQ(saved_outbox_sizes(**store), std::nullopt);
}

TEST(ListItems, ArraysAndItemObjectsAreListsAndAnythingElseIsEmpty) {
    // `list_items` accepts a top-level array or an object's `items` array. An `items` that is not
    // an array, and any other shape, yields no items.
    const std::vector<std::pair<const char*, std::size_t>> cases{
        {R"([1,2,3])", 3},      {R"({"items":[1,2]})", 2},
        {R"({"items":{}})", 0}, {R"({"other":[1]})", 0},
        {R"("text")", 0},       {"null", 0},
        {R"({"items":[]})", 0}, {"7", 0},
    };
    for (const auto& [text, size] : cases) {
        EXPECT_EQ(list_items(sync::testing::parse(text)).size(), size) << text;
    }
    // The retry delay by attempt number is 1, 2, 5, 10, then 30 s. Attempt 40 shows the delay
    // stays capped at 30 s.
    EXPECT_EQ(list_backoff(0), 1s);
    EXPECT_EQ(list_backoff(1), 2s);
    EXPECT_EQ(list_backoff(2), 5s);
    EXPECT_EQ(list_backoff(3), 10s);
    EXPECT_EQ(list_backoff(4), 30s);
    EXPECT_EQ(list_backoff(40), 30s);
}

}  // namespace
}  // namespace mirl_core::service
