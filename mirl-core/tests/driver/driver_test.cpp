// The driver task end to end: the application API client and its transport
// against the fake service on 127.0.0.1, the user's store in a temporary
// folder, realtime changes straight from the fake's board store through the
// hub, and every deadline on a fake clock. Each scenario ends with the
// end-state check: the board as the fake holds it equals the driver's
// confirmed state, and the view equals it once the outbox is empty.
#include "driver/driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/app_api.hpp"
#include "api/transport.hpp"
#include "driver/records.hpp"
#include "driver/support.hpp"
#include "fake_service/service.hpp"
#include "rt/future_await.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/test_support.hpp"

namespace mirl_core::driver {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using driver::SyncStatus;
using mirl_fake::Fault;
namespace ev = driver::event;
using rt::testing::kLimit;

// ---- the realtime side: the fake's own row changes, through the hub ----

// A link that hears the fake's board store directly: a subscription is
// joined at once, and every committed row change of the board reaches it.
class StoreLink final : public driver::RealtimeLink {
  public:
    // Row changes come from the store's hook, and joins come from subscribe; both use only the
    // non-waiting send into a private queue. The forwarder task does the waiting send into the
    // hub's bounded queue. This way a full hub queue never holds up a store commit or a subscribe
    // call.
    StoreLink(mirl_fake::Store& store, rt::Executor executor,
              rt::QueueSender<realtime::RealtimeEvent> events)
        : queue_(rt::make_queue<realtime::RealtimeEvent>()) {
        forwarder_.emplace(
            rt::spawn(executor, forward(std::move(queue_.second), std::move(events))));
        auto tx = queue_.first;
        // The hook uses its own copy of the sender. Changes to boards that no one has subscribed
        // to are dropped under the same lock that subscribe and unsubscribe take.
        hook_ = store.on_change([this, tx](const mirl_fake::RowChange& c) {
            std::lock_guard lock(mutex_);
            const std::string topic = "board:" + c.board_id;
            if (!topics_.contains(topic)) {
                return;
            }
            // Any kind that is neither Insert nor Update is treated as Delete.
            realtime::ChangeKind kind =
                c.kind == mirl_fake::ChangeKind::Insert   ? realtime::ChangeKind::Insert
                : c.kind == mirl_fake::ChangeKind::Update ? realtime::ChangeKind::Update
                                                          : realtime::ChangeKind::Delete;
            (void)tx.send(realtime::realtime_event::Change{
                topic,
                realtime::ChangeEvent{
                    c.table, c.record.empty() ? bj::value(nullptr) : bj::value(c.record),
                    c.old_record.empty() ? bj::value(nullptr) : bj::value(c.old_record), kind}});
        });
    }
    // The hook is dropped first because it captures this and reads topics_ and mutex_. Only after
    // that, when no more changes can arrive, is the forwarder stopped.
    ~StoreLink() override {
        hook_.reset();
        forwarder_->abort();
    }

    // A subscription counts as joined at once. The column filters are ignored, because every
    // change row of the board is delivered anyway.
    void subscribe(std::string topic, std::vector<realtime::PgChange>) override {
        std::lock_guard lock(mutex_);
        topics_.insert(topic);
        (void)queue_.first.send(realtime::realtime_event::Joined{topic});
    }
    void unsubscribe(std::string topic) override {
        std::lock_guard lock(mutex_);
        topics_.erase(topic);
    }
    void set_access_token(std::string) override {}

  private:
    // Stops when the private queue is closed and empty, or when the hub's receiver has gone away
    // (send_wait yields false).
    static rt::Awaitable<void> forward(rt::QueueReceiver<realtime::RealtimeEvent> in,
                                       rt::QueueSender<realtime::RealtimeEvent> out) {
        for (;;) {
            auto next = co_await in.recv();
            if (!next) {
                co_return;
            }
            auto sending = out.send_wait(std::move(*next));
            if (!co_await std::move(sending)) {
                co_return;
            }
        }
    }

    std::mutex mutex_;
    std::set<std::string> topics_;
    std::pair<rt::QueueSender<realtime::RealtimeEvent>, rt::QueueReceiver<realtime::RealtimeEvent>>
        queue_;
    std::optional<rt::JoinHandle<void>> forwarder_;
    mirl_fake::ChangeSubscription hook_;
};

class StoreConnector final : public driver::Connector {
  public:
    StoreConnector(mirl_fake::Store& store, rt::Executor executor)
        : store_(store), executor_(std::move(executor)) {}
    // No transport is made here; the harness hands the driver its transport directly in
    // DriverDeps.
    std::shared_ptr<api::Transport> transport(std::shared_ptr<api::TokenSource>) override {
        return nullptr;
    }
    driver::LinkStart realtime(rt::Executor, std::string) override {
        // The queue to the hub holds 256 events; the private queue in StoreLink takes up any burst
        // beyond that.
        auto [tx, rx] = rt::make_queue<realtime::RealtimeEvent>(256);
        return {std::make_unique<StoreLink>(store_, executor_, std::move(tx)), std::move(rx)};
    }

  private:
    mirl_fake::Store& store_;
    rt::Executor executor_;
};

// ---- tokens ----

class Tokens final : public api::TokenSource {
  public:
    // With hold_next set, only the next request is held: it hangs on a oneshot whose sender is
    // kept in `held` until the test sends a token. If that sender is dropped unsent, the request
    // ends as Unreachable. Every other request gets `current` at once.
    rt::Future<api::TokenResult> access_token() override {
        std::lock_guard lock(mutex_);
        if (hold_next) {
            hold_next = false;
            auto [tx, rx] = rt::make_oneshot<api::TokenResult>();
            held.emplace(std::move(tx));
            return rt::future_of(std::move(rx), [](expected<api::TokenResult, rt::Closed> got) {
                return got ? std::move(*got)
                           : api::TokenResult(
                                 unexpected(api::AuthError(api::auth_error::Unreachable{"gone"})));
            });
        }
        return rt::Future<api::TokenResult>::ready(current);
    }
    // Each refresh is counted and switches `current` to `after_refresh`, so the next access_token
    // call also gets the new token.
    rt::Future<api::TokenResult> refresh() override {
        std::lock_guard lock(mutex_);
        ++refreshes;
        current = after_refresh;
        return rt::Future<api::TokenResult>::ready(current);
    }

    // The mutex is public because the test locks it itself before it releases a held request.
    std::mutex mutex_;
    std::string current = "token-1";
    std::string after_refresh = "token-2";
    int refreshes = 0;
    bool hold_next = false;
    std::optional<rt::OnceSender<api::TokenResult>> held;
};

// Passes calls on and tells when the driver calls one off.
class WatchedTransport final : public api::Transport {
  public:
    explicit WatchedTransport(std::shared_ptr<api::Transport> inner) : inner_(std::move(inner)) {}

    rt::Future<api::ApiResult> call(std::optional<std::string> workspace_id, std::string tool,
                                    bj::value args) override {
        return inner_->call(std::move(workspace_id), std::move(tool), std::move(args));
    }
    // Wraps the cancel function of each started call. The inner cancel still runs, then called_off
    // is fulfilled the first time a call to the watched tool is called off. The told_ guard is
    // needed because a promise's value can be set only once. The wrapper captures this, so the
    // transport must outlive the calls it starts.
    api::StartedCall start(std::optional<std::string> workspace_id, std::string tool,
                           bj::value args) override {
        auto started = inner_->start(std::move(workspace_id), tool, std::move(args));
        auto cancel = std::move(started.cancel);
        started.cancel = [this, tool, cancel = std::move(cancel)] {
            if (cancel) {
                cancel();
            }
            std::lock_guard lock(mutex_);
            if (tool == watched && !told_) {
                told_ = true;
                called_off.set_value();
            }
        };
        return started;
    }

    std::string watched = "tickets_create";
    std::promise<void> called_off;

  private:
    std::shared_ptr<api::Transport> inner_;
    std::mutex mutex_;
    bool told_ = false;
};

// ---- the events the UI would get ----

class Events {
  public:
    explicit Events(driver::EventReceiver rx) : rx_(std::move(rx)) {}

    // The next event, waiting for it at most `limit`.
    std::optional<driver::CoreEvent> next(std::chrono::milliseconds limit = kLimit) {
        // An event that is already queued is returned without setting up a wait.
        if (auto got = rx_.try_recv()) {
            return std::move(*got);
        }
        auto ready = std::make_shared<std::promise<void>>();
        auto done = ready->get_future();
        // The promise is held by a shared_ptr, so a readiness callback that fires after wait_for
        // has given up still has a live promise to set.
        rx_.when_ready(rt::inline_scheduler(), [ready] { ready->set_value(); });
        if (done.wait_for(limit) != std::future_status::ready) {
            return std::nullopt;
        }
        // Ready does not promise an event, for example when the channel has closed, so an empty
        // take also yields nothing.
        auto got = rx_.try_recv();
        if (!got) {
            return std::nullopt;
        }
        return std::move(*got);
    }

    // Takes events until one matches; every event taken is kept in `seen`.
    bool until(const std::function<bool(const driver::CoreEvent&)>& match,
               std::chrono::milliseconds limit = kLimit) {
        // One deadline covers the whole search; each wait gets only the time left, so a steady
        // trickle of events that never match still ends at `limit`.
        const auto give_up = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            auto e = next(left);
            if (!e) {
                return false;
            }
            // Matching events are kept too, so a test can look at the last events taken.
            seen.push_back(*e);
            if (match(*e)) {
                return true;
            }
        }
    }
    // Waits until the condition holds, looking again after every event.
    bool until_state(const std::function<bool()>& holds, std::chrono::milliseconds limit = kLimit) {
        // Checked once before waiting, because the state may already hold and no further event may
        // come.
        if (holds()) {
            return true;
        }
        // The event's content is ignored; it only marks a moment when the state may have changed.
        return until([&](const driver::CoreEvent&) { return holds(); }, limit);
    }
    bool until_status(SyncStatus s) {
        return until([s](const driver::CoreEvent& e) {
            const auto* c = std::get_if<ev::SyncChanged>(&e);
            return c != nullptr && c->status == s;
        });
    }
    // For example, until_a<ev::Refused>() takes events up to and including the first Refused.
    template <class E>
    bool until_a() {
        return until([](const driver::CoreEvent& e) { return std::holds_alternative<E>(e); });
    }

    std::vector<driver::CoreEvent> seen;

  private:
    driver::EventReceiver rx_;
};

// ---- the harness ----

class DriverTest : public ::testing::Test {
  protected:
    // The order matters. The fake service must be running and seeded before the API client is
    // pointed at its URL (used for both service addresses). The user store gets a fresh folder,
    // named by process id and test name so parallel runs and separate tests never share a
    // database. The hub reaches the fake's board store through StoreConnector and starts with the
    // token the fake accepts first.
    DriverTest() {
        auto started = rt::Runtime::start();
        EXPECT_TRUE(started) << started.error();
        runtime = std::move(*started);
        auto service_started = mirl_fake::FakeService::start();
        EXPECT_TRUE(service_started) << service_started.error();
        fake.emplace(std::move(*service_started));
        seed();
        raw = std::make_shared<api::AppApi>(api::AppApi::create(
            util::Config{fake->base_url(), fake->base_url(), "key"}, runtime->handle().executor));
        transport = std::make_shared<api::AppApiTransport>(raw, tokens, runtime->handle().executor);
        folder = std::filesystem::temp_directory_path() /
                 ("mirl-driver-test-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        auto opened = store::Store::open(folder / "user.sqlite");
        EXPECT_TRUE(opened) << opened.error().text();
        store = *opened;
        hub = driver::Hub::create(
            std::make_shared<StoreConnector>(fake->store(), runtime->handle().executor),
            runtime->handle());
        hub->set_token("token-1");
    }

    // The driver is stopped before the hub and the runtime, because its task runs on that runtime
    // and talks through that hub. The folder is removed last, after everything that uses the store
    // has stopped.
    ~DriverTest() override {
        stop_driver();
        hub->stop();
        runtime->shutdown();
        std::filesystem::remove_all(folder);
    }

    // Every scenario relies on these ids: workspace W, board B with lists L1 and L2, and tickets
    // t1 ("one") and t2 ("two") both in L1.
    void seed() {
        auto& s = fake->store();
        ASSERT_TRUE(s.add_workspace(mirl_fake::Workspace{"W", "Work", "w"}));
        ASSERT_TRUE(s.add_board(bj::object{
            {"id", "B"}, {"workspace_id", "W"}, {"title", "Board"}, {"key_prefix", "K"}}));
        ASSERT_TRUE(s.add_list(bj::object{{"id", "L1"}, {"board_id", "B"}, {"title", "Todo"}}));
        ASSERT_TRUE(s.add_list(bj::object{{"id", "L2"}, {"board_id", "B"}, {"title", "Done"}}));
        ASSERT_TRUE(s.add_ticket(bj::object{{"id", "t1"}, {"list_id", "L1"}, {"title", "one"}}));
        ASSERT_TRUE(s.add_ticket(bj::object{{"id", "t2"}, {"list_id", "L1"}, {"title", "two"}}));
    }

    // Starts a driver on the store; `open` makes the board live first.
    void start_driver(bool open = true) {
        // A fresh channel for each driver, so events from a stopped driver are not mixed into the
        // next one's.
        auto [tx, rx] = driver::event_channel();
        events.emplace(std::move(rx));
        // The fake clock handles every deadline, and wall time is fixed, so keys that contain a
        // time can be predicted.
        DriverDeps deps{transport,
                        store,
                        hub,
                        std::move(tx),
                        warned,
                        clock.clock(),
                        [this] { return wall_ms(); }};
        auto spawned = spawn_driver(runtime->handle(), "B", std::move(deps));
        shared = spawned.shared;
        task.emplace(std::move(spawned.task));
        // This first BoardChanged comes from loading the board before anything is fetched; without
        // waiting for it, later waits could catch it by mistake.
        ASSERT_TRUE(events->until_a<ev::BoardChanged>()) << "the board did not load";
        if (open) {
            shared->handles = 1;
            shared->send(cmd::Open{"W"});
            // The fetch that Open starts must land as a snapshot before the extra fetch can be
            // timed.
            ASSERT_TRUE(wait_for_fetch());
            // The join asked for one more fetch, 5 s after the first began;
            // the scenarios start once it is done.
            advance(5s);
            ASSERT_TRUE(events->until_a<ev::BoardChanged>());
        }
    }

    // The driver answers Stop after its final save and ends.
    void stop_driver() {
        if (!task) {
            return;
        }
        auto [tx, rx] = rt::make_oneshot<std::monostate>();
        // send fails when the driver is already gone. In that case there is no answer to wait for,
        // but the task is still joined.
        if (shared->send(cmd::Stop{std::move(tx)})) {
            auto answered =
                rt::future_of(std::move(rx),
                              [](expected<std::monostate, rt::Closed> g) { return g.has_value(); });
            EXPECT_TRUE(answered.wait_for(kLimit));
        }
        EXPECT_TRUE(rt::testing::wait_task(*task).has_value());
        task.reset();
    }

    // A fetch of the live board has landed: its snapshot's BoardChanged.
    bool wait_for_fetch() {
        // Matching BoardChanged alone is not enough, because loading from the store also raises
        // it; the engine must also hold a snapshot.
        return events->until([&](const driver::CoreEvent& e) {
            return std::holds_alternative<ev::BoardChanged>(e) &&
                   shared->with_slot([](const Slot& s) { return s.engine.has_snapshot; });
        });
    }

    std::string mutate(std::string_view m) { return shared->mutate(mut(m)); }

    // Moves the fake clock on once the driver sleeps on it.
    void advance(rt::Duration d) {
        // The step is taken only once the driver sleeps. If the clock moved first, a deadline set
        // afterwards would start from the new time and the step would be lost.
        ASSERT_TRUE(clock.wait_for_sleepers(1, kLimit)) << "the driver does not wait for time";
        clock.advance(d);
    }

    // Fixed wall time; the future-version test uses it to predict the key name of the set-aside
    // outbox.
    std::int64_t wall_ms() const { return 1'700'000'000'000; }

    sync::BoardState base() const {
        return shared->with_slot([](const Slot& s) { return s.engine.base; });
    }
    sync::BoardState view() const {
        return shared->with_slot([](const Slot& s) { return s.engine.view; });
    }

    // The board as the fake holds it, read the way a snapshot reads it.
    sync::BoardState service_board() {
        // Reads the board within workspace W, like a client would. If the read fails, the
        // expectation records it and an empty value is passed on.
        auto board = fake->store().call("boards_get", bj::object{{"board_id", "B"}}, "W");
        EXPECT_TRUE(board);
        std::vector<bj::value> tickets;
        for (auto& t : fake->store().tickets_of("B")) {
            tickets.emplace_back(std::move(t));
        }
        return snapshot_state(board ? *board : bj::value(), tickets);
    }

    // The end-state check: what the fake holds is the confirmed state (lists
    // compared by the columns a snapshot keeps), and the view is the same.
    void expect_end_state() {
        // The outbox must be empty first, because only then are the confirmed state and the view
        // meant to match.
        EXPECT_EQ(shared->unsent().count, 0u);
        // Only id, title and position are compared for lists, since these are the columns a
        // snapshot keeps.
        auto project_lists = [](const sync::BoardState& s) {
            std::vector<std::string> out;
            for (const auto& [id, l] : s.lists) {
                out.push_back(id + " " + l->title + " " + std::to_string(l->position));
            }
            return out;
        };
        // Both read at once: a realtime row may land between two reads.
        const auto [confirmed, shown] = shared->with_slot([](const Slot& s) {
            // Both states are taken under one slot access, so they come from the same moment.
            return std::pair{s.engine.base, s.engine.view};
        });
        const sync::BoardState theirs = service_board();
        EXPECT_EQ(project_lists(confirmed), project_lists(theirs));
        sync::BoardState a = confirmed;
        sync::BoardState b = theirs;
        // The lists were already compared above; clearing them leaves only the tickets for the
        // full JSON comparison.
        a.lists.clear();
        b.lists.clear();
        // A sibling the service renumbered carries a newer stamp until its
        // realtime change lands; the rows must agree apart from that stamp.
        for (auto* s : {&a, &b}) {
            for (auto& [id, t] : s->tickets) {
                // Rows are shared and const, so each one is copied without its stamp and the
                // pointer is replaced; neither engine is changed, because a and b are copies.
                auto row = *t;
                row.updated_at.reset();
                t = std::make_shared<const std::remove_cvref_t<decltype(*t)>>(std::move(row));
            }
        }
        EXPECT_EQ(to_json_text(a), to_json_text(b));
        // The view must equal the confirmed state exactly, with stamps included.
        EXPECT_TRUE(shown == confirmed) << to_json_text(shown) << "\n" << to_json_text(confirmed);
    }

    // The board's saved outbox once a save has written one. The driver does
    // not wait for its saves, so the test looks until one lands.
    std::optional<sync::SavedOutbox> saved_outbox() {
        // Polls every 1 ms for up to kLimit. At the deadline it returns whatever is there, which
        // may be nothing, and the caller checks it.
        const auto give_up = std::chrono::steady_clock::now() + kLimit;
        for (;;) {
            auto saved = store->get<sync::SavedOutbox>(outbox_key("B"));
            if ((saved && *saved) || std::chrono::steady_clock::now() > give_up) {
                return saved ? std::move(*saved) : std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::unique_ptr<rt::Runtime> runtime;
    std::optional<mirl_fake::FakeService> fake;
    std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
    std::shared_ptr<api::AppApi> raw;
    std::shared_ptr<api::Transport> transport;
    std::filesystem::path folder;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<driver::Hub> hub;
    std::shared_ptr<std::atomic<bool>> warned = std::make_shared<std::atomic<bool>>(false);
    rt::FakeClock clock;
    std::optional<Events> events;
    std::shared_ptr<BoardShared> shared;
    std::optional<rt::JoinHandle<void>> task;
};

constexpr const char* rename_t1_to_a =
    R"({"type":"ticket.update","id":"t1","patch":{"title":"a"}})";
constexpr const char* rename_t1_to_b =
    R"({"type":"ticket.update","id":"t1","patch":{"title":"b"}})";
// Moves t2 to the top of L2.
constexpr const char* move_t2 = R"({"type":"ticket.move","id":"t2","listId":"L2","index":0})";

TEST_F(DriverTest, ChangesMadeOfflineGoOutInOrderOnceTheServiceAnswers) {
    start_driver();
    // Dropped answers on all three tools, so every change fails the same way until the faults are
    // cleared.
    for (const char* tool : {"tickets_create", "tickets_update", "tickets_move"}) {
        fake->fail_tool(tool, Fault::dropped());
    }
    fake->clear_requests();
    mutate(create_t9);
    mutate(rename_t1_to_a);
    mutate(move_t2);
    // The view keeps every change while nothing gets through, and after.
    auto unchanged_view = [&](const driver::CoreEvent&) {
        const sync::BoardState v = view();
        EXPECT_EQ(title_in(v, "t9"), "new");
        EXPECT_EQ(title_in(v, "t1"), "a");
        EXPECT_EQ(v.tickets.at("t2")->list_id, "L2");
        return false;
    };
    auto waiting = [&](const driver::CoreEvent& e) {
        unchanged_view(e);
        const auto* c = std::get_if<ev::SyncChanged>(&e);
        return c != nullptr && c->status == SyncStatus::Waiting;
    };
    // Trace: the first try of the create fails. The retries after 1 s and 2 s fail too. The faults
    // are cleared, and the retry after 5 s succeeds. That gives four creates, and only then the
    // update and the move.
    ASSERT_TRUE(events->until(waiting));
    advance(1s);
    ASSERT_TRUE(events->until(waiting));
    advance(2s);
    ASSERT_TRUE(events->until(waiting));
    fake->clear_faults();
    advance(5s);
    ASSERT_TRUE(events->until([&](const driver::CoreEvent& e) {
        unchanged_view(e);
        return shared->unsent().count == 0;
    }));
    std::vector<std::string> order;
    for (const auto& r : fake->requests()) {
        // Fetches are left out, so only the pushes remain, in the order they were sent.
        if (r.tool && *r.tool != "tickets_list" && *r.tool != "boards_get") {
            order.push_back(*r.tool);
        }
    }
    // The update and the move are never tried while the create ahead of them fails, so the outbox
    // sends in order and holds the rest back.
    EXPECT_THAT(order, ::testing::ElementsAre("tickets_create", "tickets_create", "tickets_create",
                                              "tickets_create", "tickets_update", "tickets_move"));
    expect_end_state();
}

TEST_F(DriverTest, TheServicesWaitAndServerErrorsAreSatOut) {
    start_driver();
    // One failure asking for a 7 s wait, and two 503 answers in a row.
    fake->fail_tool("tickets_create", Fault::retry_after("7"), 1);
    fake->fail_tool("tickets_update", Fault::answer(503, "Down for maintenance"), 2);
    mutate(create_t9);
    ASSERT_TRUE(events->until_status(SyncStatus::Waiting));
    // Not before the service's 7 s.
    advance(6s);
    // advance needs a sleeper, and after 6 s the driver still sleeps toward 7 s. Two creates in
    // total shows it did not retry any sooner.
    advance(1s);
    ASSERT_TRUE(events->until_status(SyncStatus::Synced));
    EXPECT_EQ(fake->requests_for("tickets_create").size(), 2u);

    mutate(rename_t1_to_a);
    ASSERT_TRUE(events->until_status(SyncStatus::Waiting));
    // The 503 answers get the same 1 s then 2 s backoff as dropped calls; the third update goes
    // through.
    advance(1s);
    ASSERT_TRUE(events->until_status(SyncStatus::Waiting));
    advance(2s);
    ASSERT_TRUE(events->until_status(SyncStatus::Synced));
    EXPECT_EQ(fake->requests_for("tickets_update").size(), 3u);
    expect_end_state();
}

TEST_F(DriverTest, AnExpiredTokenIsReplacedAndTheChangeGoesOut) {
    start_driver();
    // The fake refuses the first token, so the push succeeds only after exactly one refresh to
    // token-2.
    fake->tokens().refuse("token-1");
    mutate(rename_t1_to_a);
    ASSERT_TRUE(events->until_state([&] { return shared->unsent().count == 0; }));
    EXPECT_EQ(tokens->refreshes, 1);
    EXPECT_EQ(fake->store().ticket("t1")->at("title"), "a");
    expect_end_state();
}

TEST_F(DriverTest, ACreateAppliedButNotAnsweredIsNotMadeTwice) {
    start_driver();
    Fault cut;
    // The fake applies the create but cuts the answer off, so from the driver's side it looks like
    // a failure.
    cut.truncate = true;  // applied, then the answer breaks off
    fake->fail_tool("tickets_create", cut, 1);
    mutate(create_t9);
    ASSERT_TRUE(events->until_status(SyncStatus::Waiting));
    advance(1s);
    ASSERT_TRUE(events->until_status(SyncStatus::Synced));
    const auto creates = fake->requests_for("tickets_create");
    ASSERT_EQ(creates.size(), 2u);
    // The retry sends an identical body, and the fake applies the create once, so t9 appears a
    // single time.
    EXPECT_EQ(creates[0].body, creates[1].body);  // the same idempotency key
    std::size_t t9 = 0;
    for (const auto& t : fake->store().tickets_of("B")) {
        t9 += t.at("id") == "t9" ? 1 : 0;
    }
    EXPECT_EQ(t9, 1u);
    expect_end_state();
}

TEST_F(DriverTest, ARefusedChangeLeavesTheViewWithTheServicesReason) {
    start_driver();
    // A title of only spaces is refused by the service, and that refusal is final, not retried.
    mutate(R"({"type":"ticket.update","id":"t1","patch":{"title":"  "}})");
    ASSERT_TRUE(events->until_a<ev::Refused>());
    const auto& seen = events->seen;
    ASSERT_GE(seen.size(), 2u);
    // The view is rolled back, then the reason is reported, in that order as the last two events.
    EXPECT_EQ(seen[seen.size() - 2], driver::CoreEvent(ev::BoardChanged{"B"}));
    EXPECT_EQ(seen.back(), driver::CoreEvent(ev::Refused{
                               "B", "Couldn't update the ticket: title must not be empty"}));
    EXPECT_EQ(title_in(view(), "t1"), "one");
    expect_end_state();
}

TEST_F(DriverTest, AGatewaysPageDoesNotDeleteTheChange) {
    start_driver();
    // An HTML 403 from a gateway is sat out twice like a server error. It must never be taken as
    // the service refusing the change.
    fake->fail_tool("tickets_update",
                    Fault::raw(403, "<html><body>Forbidden</body></html>", "text/html"), 2);
    mutate(rename_t1_to_a);
    ASSERT_TRUE(events->until_status(SyncStatus::Waiting));
    advance(1s);
    ASSERT_TRUE(events->until_status(SyncStatus::Waiting));
    advance(2s);
    ASSERT_TRUE(events->until_status(SyncStatus::Synced));
    for (const auto& e : events->seen) {
        EXPECT_FALSE(std::holds_alternative<ev::Refused>(e));
    }
    EXPECT_EQ(fake->store().ticket("t1")->at("title"), "a");
    expect_end_state();
}

TEST_F(DriverTest, AStoppedDriversOutboxIsResumedByTheNext) {
    start_driver();
    fake->fail_tool("tickets_create", Fault::dropped());
    mutate(create_t9);
    ASSERT_TRUE(events->until_status(SyncStatus::Waiting));
    // Stopped while the create is still failing, so the change is saved unsent.
    stop_driver();
    fake->clear_faults();

    start_driver();
    // The next driver finds the saved change and sends it once the service answers.
    ASSERT_TRUE(events->until_state([&] { return shared->unsent().count == 0; }));
    EXPECT_TRUE(fake->store().ticket("t9").has_value());
    expect_end_state();
}

TEST_F(DriverTest, AnAbandonedDriversSavedOutboxIsResumedByTheNext) {
    // Not opened, so the driver stays out of the extra fetch and the 300 ms save is the sleep that
    // advance moves past.
    start_driver(/*open=*/false);
    fake->fail_tool("tickets_create", Fault::dropped());
    mutate(create_t9);
    ASSERT_TRUE(events->until_status(SyncStatus::Waiting));
    // The save 300 ms after the change, then the process dies.
    advance(300ms);
    auto saved = saved_outbox();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->pending.size(), 1u);
    // Aborting skips the final save that Stop would do, so only the earlier save remains.
    task->abort();
    EXPECT_TRUE(rt::testing::wait_task(*task).has_value());
    task.reset();
    fake->clear_faults();

    start_driver();
    ASSERT_TRUE(events->until_state([&] { return shared->unsent().count == 0; }));
    EXPECT_TRUE(fake->store().ticket("t9").has_value());
    expect_end_state();
}

// A save that fills the store's log has the log written back into the
// database beside it; no commit waits for that.
TEST_F(DriverTest, ASaveThatFillsTheStoresLogHasItWrittenBackBeside) {
    // A title of 6,000,000 characters makes the saved outbox large enough to fill the store's log.
    start_driver(/*open=*/false);
    fake->fail_tool("tickets_create", Fault::dropped());
    sync::SyncTicket big;
    big.id = "t9";
    big.list_id = "L1";
    big.title = std::string(6'000'000, 'x');
    shared->mutate(sync::TicketCreate{std::move(big), 0});
    ASSERT_TRUE(events->until_status(SyncStatus::Waiting));
    advance(300ms);
    ASSERT_TRUE(saved_outbox());
    const auto file = folder / "user.sqlite";
    const auto give_up = std::chrono::steady_clock::now() + kLimit;
    // Waits until no write-back is due and the database file itself holds at least the title's
    // size. The loop fails once kLimit has passed.
    while (store->checkpoint_due() || std::filesystem::file_size(file) < 6'000'000) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the log was not written back";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(DriverTest, AnOutboxOfAFutureVersionIsSetAsideAndNeverOverwritten) {
    // Version 3 is newer than the version-2 outbox this driver writes, so the driver cannot read
    // it.
    const auto future = parse(R"({"version":3,"pending":[{"id":"x"}],"savedAt":5})");
    ASSERT_TRUE(store->set(outbox_key("B"), future));
    start_driver(/*open=*/false);
    // Nothing counts as unsent, and the second field marks that an outbox was set aside.
    EXPECT_EQ(shared->unsent(), (Unsent{0, true}));
    auto keys = store->keys("unreadable-outbox:B:");
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    // The copy is named after the board and the fixed wall time.
    EXPECT_EQ(keys->front(), unreadable_outbox_key("B", wall_ms()));
    EXPECT_EQ(**store->get<bj::value>(keys->front()), future);
    // Until the outbox changes, the stored one stays as it was.
    EXPECT_EQ(**store->get<bj::value>(outbox_key("B")), future);

    fake->fail_tool("tickets_update", Fault::dropped());
    mutate(rename_t1_to_a);
    ASSERT_TRUE(events->until_status(SyncStatus::Waiting));
    advance(300ms);
    auto saved = saved_outbox();
    ASSERT_TRUE(saved);
    // The first save writes the driver's own version 2 over the unreadable outbox, and the
    // set-aside copy stays unchanged.
    EXPECT_EQ(saved->version, 2u);
    EXPECT_EQ(**store->get<bj::value>(keys->front()), future);
}

TEST_F(DriverTest, AnotherWritersChangeReachesTheView) {
    start_driver();
    // A write made through the fake's store, as another client would make it; it reaches the
    // driver only as a realtime row change.
    auto changed = fake->store().call("tickets_update",
                                      bj::object{{"ticket_id", "t2"}, {"title", "theirs"}}, "W");
    ASSERT_TRUE(changed);
    ASSERT_TRUE(events->until_state([&] { return title_in(view(), "t2") == "theirs"; }));
    expect_end_state();
}

TEST_F(DriverTest, TheEchoOfOurPushDoesNotUndoANewerChange) {
    start_driver();
    fake->fail_tool("tickets_update", Fault::slow(300ms), 1);
    mutate(rename_t1_to_a);
    // Waits until the slow request for "a" has reached the fake, so the rename to "b" is queued
    // while that request is still unanswered.
    ASSERT_TRUE(fake->wait_for_requests(fake->request_count() + 1, kLimit));
    mutate(rename_t1_to_b);
    // The echo of "a" arrives and the answer to it; the view stays at "b".
    ASSERT_TRUE(events->until([&](const driver::CoreEvent&) {
        // Checked on every event: neither the realtime echo of "a" nor its answer may show "a"
        // again.
        EXPECT_EQ(title_in(view(), "t1"), "b");
        return shared->unsent().count == 0;
    }));
    EXPECT_EQ(fake->store().ticket("t1")->at("title"), "b");
    expect_end_state();
}

TEST_F(DriverTest, StopCallsOffTheRequestInFlight) {
    // Installed before start_driver, so the driver's deps pick up the watched transport.
    auto watched = std::make_shared<WatchedTransport>(transport);
    auto called_off = watched->called_off.get_future();
    transport = watched;
    start_driver();
    tokens->hold_next = true;  // the request waits for a token
    mutate(create_t9);
    // Sending means the create has started and is waiting on the held token.
    ASSERT_TRUE(events->until_status(SyncStatus::Sending));
    stop_driver();
    ASSERT_EQ(called_off.wait_for(kLimit), std::future_status::ready);
    {
        std::lock_guard lock(tokens->mutex_);
        ASSERT_TRUE(tokens->held);
        // The token is released only after the call was called off, so the request, if sent, would
        // go out now; the check below shows that no create reached the fake.
        tokens->held->send(api::TokenResult("token-1"));
    }
    EXPECT_TRUE(fake->requests_for("tickets_create").empty());
    // The change is in the saved outbox for the next driver.
    auto saved = store->get<sync::SavedOutbox>(outbox_key("B"));
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->pending.size(), 1u);
}

}  // namespace
}  // namespace mirl_core::driver
