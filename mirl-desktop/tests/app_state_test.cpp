// AppState's table of events and the bridge that feeds it.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "rt/queue.hpp"
#include "state/app_state.hpp"
#include "state/bridge.hpp"
#include "support.hpp"

namespace mirl_desktop::state {
namespace {

namespace ev = mirl_core::service::event;
using mirl_core::service::SyncStatus;
using mirl_core::service::Workspace;
namespace rt = mirl_core::rt;
namespace api = mirl_core::api;

// The core's select_workspace, answered by the test.
struct FakeCore {
    // A future always completes; the core's would, as broken, when it stops.
    ~FakeCore() {
        // Every cell that selector() has handed out is given an Unavailable error here, so a state
        // still waiting on one gets an error result rather than none.
        for (auto& cell : pending) {
            cell->put(mirl_core::unexpected(
                api::ApiError(api::api_error::Unavailable{"stopped", {}, {}})));
        }
    }
    // Ids in the order they were asked for, one entry per call with repeats kept, so a test can
    // compare the whole vector, for example {"w1", "w1"} after re-selecting w1.
    std::vector<std::string> asked;
    // Runs parallel to asked: pending[i] is the cell behind the future returned for asked[i], and
    // answer(i, …) fills it.
    std::vector<std::shared_ptr<rt::detail::OnceCell<SelectResult>>> pending;

    // The lambda captures this, so the FakeCore must outlive any AppState holding the selector. In
    // the fixtures core is declared before state, so it is built first and destroyed last.
    SelectWorkspace selector() {
        return [this](const std::string& id) {
            asked.push_back(id);
            auto cell = std::make_shared<rt::detail::OnceCell<SelectResult>>();
            pending.push_back(cell);
            // The future shares the cell kept in pending, so a later answer() reaches whoever is
            // waiting on it.
            return rt::Future<SelectResult>(cell);
        };
    }
    // at() throws std::out_of_range for an index that was never asked, so a test that expects a
    // request fails rather than reading past the vector.
    void answer(std::size_t i, SelectResult r) { pending.at(i)->put(std::move(r)); }
};

// StartsEmptyAndNotReady reads the first field back as config.url.
mirl_core::util::Config config() {
    return {"https://app.test", "https://backend.test", "key"};
}

// Only the user id varies between sessions; SignedInOnlyReplacesTheSession tells the two apart by
// it.
mirl_core::api::Session session(std::string user) {
    return {"access", "refresh", std::move(user), std::string("a@b.test"), 100};
}

// Order is kept, which matters because a workspace event with no usable selection picks the first
// listed id.
std::vector<Workspace> workspaces(std::initializer_list<const char*> ids) {
    std::vector<Workspace> out;
    for (const char* id : ids) {
        out.push_back(Workspace{id, std::string("W ") + id, std::nullopt, "member"});
    }
    return out;
}

// Each board is a JSON object holding only its id; the workspace id is what AppState compares
// against its selection before accepting the list.
ev::Boards boards(std::string ws, std::initializer_list<const char*> ids) {
    ev::Boards b{std::move(ws), {}};
    for (const char* id : ids) {
        b.boards.push_back(boost::json::object{{"id", id}});
    }
    return b;
}

class AppStateTest : public ::testing::Test {
  protected:
    FakeCore core;
    // Declared after core, so the selector's captured FakeCore is still alive whenever state is
    // destroyed.
    AppState state{config(), core.selector()};

    // A signed-in state with workspace w1 selected, a board list and a board.
    void signed_in_with_board() {
        // Applying Workspaces selects w1 and asks the core for its boards, so core.asked is {"w1"}
        // from here on. The boards event then fills the list, and the board is set directly.
        state.apply(ev::SignedIn{session("u1")});
        state.apply(ev::Workspaces{workspaces({"w1", "w2"})});
        state.apply(boards("w1", {"b1", "b2"}));
        state.selected_board = "b1";
    }
};

TEST_F(AppStateTest, StartsEmptyAndNotReady) {
    EXPECT_FALSE(state.ready);
    EXPECT_FALSE(state.session);
    EXPECT_TRUE(state.workspaces.empty());
    EXPECT_TRUE(state.boards.empty());
    EXPECT_FALSE(state.selected_workspace);
    EXPECT_FALSE(state.selected_board);
    EXPECT_FALSE(state.notice);
    EXPECT_TRUE(state.sync_status.empty());
    EXPECT_EQ(state.config.url, "https://app.test");
}

// sync_status and notice are set after the helper so the test can show the second SignedIn leaves
// them, the selections and both lists untouched.
TEST_F(AppStateTest, SignedInOnlyReplacesTheSession) {
    signed_in_with_board();
    state.sync_status["b1"] = SyncStatus::Sending;
    state.notice = "n";
    state.apply(ev::SignedIn{session("u2")});
    EXPECT_TRUE(state.ready);
    EXPECT_EQ(state.session->user_id, "u2");
    EXPECT_EQ(state.selected_workspace, "w1");
    EXPECT_EQ(state.selected_board, "b1");
    EXPECT_EQ(state.boards.size(), 2u);
    EXPECT_EQ(state.workspaces.size(), 2u);
    EXPECT_EQ(state.sync_status.size(), 1u);
    EXPECT_EQ(state.notice, "n");
}

// Every field that SignedIn, Workspaces and the boards filled is emptied, and ready stays true.
TEST_F(AppStateTest, SignedOutEmptiesEverythingAndStaysReady) {
    signed_in_with_board();
    state.sync_status["b1"] = SyncStatus::Waiting;
    state.notice = "n";
    state.apply(ev::SignedOut{});
    EXPECT_TRUE(state.ready);
    EXPECT_FALSE(state.session);
    EXPECT_TRUE(state.workspaces.empty());
    EXPECT_FALSE(state.selected_workspace);
    EXPECT_TRUE(state.boards.empty());
    EXPECT_FALSE(state.selected_board);
    EXPECT_TRUE(state.sync_status.empty());
    EXPECT_FALSE(state.notice);
    // A first SignedOut makes the state ready too.
    AppState fresh{config(), core.selector()};
    fresh.apply(ev::SignedOut{});
    EXPECT_TRUE(fresh.ready);
}

// Each row fixes the selection before a Workspaces event and what must follow. Example, "gone
// picks the first": w9 is not in {w2, w1}, so w2 is selected, the core is asked only for w2, and
// the old boards and board are cleared.
TEST_F(AppStateTest, WorkspaceSelectionRule) {
    struct Case {
        const char* name;
        std::optional<std::string> selected;  // before the event
        std::vector<Workspace> list;
        std::optional<std::string> want_selected;
        bool asks;  // the core is asked for boards
        bool keeps_boards;
    };
    const Case cases[] = {
        {"empty list clears", "w1", {}, std::nullopt, false, false},
        {"none selected picks the first", std::nullopt, workspaces({"w2", "w1"}), "w2", true,
         false},
        {"still listed keeps all", "w1", workspaces({"w2", "w1"}), "w1", false, true},
        {"gone picks the first", "w9", workspaces({"w2", "w1"}), "w2", true, false},
    };
    // A fresh FakeCore and AppState per row, so asked starts empty and no row inherits another's
    // boards.
    for (const auto& c : cases) {
        FakeCore fake;
        AppState s{config(), fake.selector()};
        s.apply(ev::SignedIn{session("u1")});
        // Boards and a board are planted directly so the row can show whether the event keeps or
        // clears them.
        if (c.selected) {
            s.selected_workspace = c.selected;
            s.boards = boards(*c.selected, {"b1"}).boards;
            s.selected_board = "b1";
        }
        s.apply(ev::Workspaces{c.list});
        EXPECT_EQ(s.workspaces, c.list) << c.name;
        EXPECT_EQ(s.selected_workspace, c.want_selected) << c.name;
        // asked is empty exactly when the row expects no request.
        EXPECT_EQ(fake.asked.empty(), !c.asks) << c.name;
        if (c.asks) {
            EXPECT_EQ(fake.asked, std::vector<std::string>{*c.want_selected}) << c.name;
        }
        EXPECT_EQ(!s.boards.empty(), c.keeps_boards) << c.name;
        EXPECT_EQ(s.selected_board.has_value(), c.keeps_boards) << c.name;
    }
}

TEST_F(AppStateTest, BoardsOnlyForTheSelectedWorkspace) {
    state.apply(ev::SignedIn{session("u1")});
    state.apply(ev::Workspaces{workspaces({"w1", "w2"})});
    state.notice = "Couldn't load the boards. x";
    // A late answer for another workspace changes nothing, not even the notice.
    state.apply(boards("w2", {"x"}));
    EXPECT_TRUE(state.boards.empty());
    EXPECT_TRUE(state.notice);
    state.apply(boards("w1", {"b1"}));
    EXPECT_EQ(state.boards.size(), 1u);
    EXPECT_FALSE(state.notice);
    // Compared byte for byte.
    state.apply(boards("W1", {"b1", "b2"}));
    EXPECT_EQ(state.boards.size(), 1u);
}

TEST_F(AppStateTest, SyncChangedRecordedForAnyBoard) {
    state.apply(ev::SyncChanged{"closed-board", SyncStatus::Sending});
    state.apply(ev::SyncChanged{"closed-board", SyncStatus::Synced});
    state.apply(ev::SyncChanged{"other", SyncStatus::Waiting});
    EXPECT_EQ(state.sync_status.at("closed-board"), SyncStatus::Synced);
    EXPECT_EQ(state.sync_status.at("other"), SyncStatus::Waiting);
}

TEST_F(AppStateTest, SelectingTheSameWorkspaceAgainAsksAgainAndKeepsTheNotice) {
    signed_in_with_board();
    state.notice = "Couldn't load the boards. x";
    QSignalSpy changed(&state, &AppState::changed);
    // w1 is already selected, yet a second request goes out and the old boards and board are
    // cleared, with one changed signal.
    state.select_workspace("w1");
    EXPECT_EQ(core.asked, (std::vector<std::string>{"w1", "w1"}));
    EXPECT_TRUE(state.boards.empty());
    EXPECT_FALSE(state.selected_board);
    EXPECT_EQ(state.notice, "Couldn't load the boards. x");
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(AppStateTest, BoardListFailureSetsTheNoticeOnlyWhileSelected) {
    state.apply(ev::SignedIn{session("u1")});
    state.apply(ev::Workspaces{workspaces({"w1", "w2"})});
    // Request 0 is w1's, made when Workspaces selected it. The select_workspace call below makes
    // request 1 for w2.
    ASSERT_EQ(core.asked.size(), 1u);
    state.select_workspace("w2");
    // w1's failure arrives after the switch: dropped.
    core.answer(0, mirl_core::unexpected(api::ApiError(api::api_error::Unauthorized{})));
    // Runs queued work so the dropped result has surely been handled before the notice is checked.
    testing::pump();
    EXPECT_FALSE(state.notice);
    QSignalSpy changed(&state, &AppState::changed);
    core.answer(1,
                mirl_core::unexpected(api::ApiError(api::api_error::Rejected{"Nope", 400, true})));
    // pump_until reports false if the condition never holds in time; ASSERT stops the test there.
    ASSERT_TRUE(testing::pump_until([&] { return state.notice.has_value(); }));
    EXPECT_EQ(*state.notice, "Couldn't load the boards. Nope");
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(AppStateTest, BoardListSuccessAndUnauthorizedTexts) {
    state.apply(ev::SignedIn{session("u1")});
    state.apply(ev::Workspaces{workspaces({"w1"})});
    // A value-initialised SelectResult, taken here as a successful answer that sets no notice.
    core.answer(0, {});
    testing::pump();
    EXPECT_FALSE(state.notice);
    state.select_workspace("w1");
    core.answer(1, mirl_core::unexpected(api::ApiError(api::api_error::Unauthorized{})));
    ASSERT_TRUE(testing::pump_until([&] { return state.notice.has_value(); }));
    EXPECT_EQ(*state.notice, "Couldn't load the boards. Your session has expired. Sign in again.");
}

// A choice that arrives without a session (from a menu left open at sign-out)
// selects nothing and asks the core for nothing.
TEST_F(AppStateTest, SelectingWithoutASessionDoesNothing) {
    // Called before any SignedIn: nothing is asked, which is why asked later holds only the
    // helper's "w1".
    state.select_workspace("w1");
    signed_in_with_board();
    state.apply(ev::SignedOut{});
    const auto asked = core.asked;
    state.select_workspace("w2");
    EXPECT_FALSE(state.selected_workspace);
    EXPECT_EQ(core.asked, asked);
    EXPECT_EQ(asked, std::vector<std::string>{"w1"});
    testing::pump();
    EXPECT_FALSE(state.notice);
}

// The state is destroyed while its request is still pending, and the answer arrives afterwards.
TEST(AppStateLifetime, AResultAfterTheStateIsGoneIsDropped) {
    FakeCore core;
    auto state = std::make_unique<AppState>(config(), core.selector());
    state->apply(ev::SignedIn{session("u1")});
    state->apply(ev::Workspaces{workspaces({"w1"})});
    state.reset();
    core.answer(0, mirl_core::unexpected(api::ApiError(api::api_error::Unauthorized{})));
    testing::pump();  // nothing to crash into
    SUCCEED();
}

// The bridge: the state, its subscribers and its observers see each event in
// order, each fully handled before the next.
class BridgeTest : public ::testing::Test {
  protected:
    FakeCore core;
    // The test keeps the sending end as tx; each state takes the receiving end through
    // EventStream::of.
    std::pair<rt::QueueSender<CoreEvent>, rt::QueueReceiver<CoreEvent>> channel =
        rt::make_queue<CoreEvent>();
    rt::QueueSender<CoreEvent>& tx = channel.first;
};

TEST_F(BridgeTest, AppliesEmitsAndNotifiesInOrder) {
    AppState state{config(), core.selector(), bridge::EventStream::of(std::move(channel.second))};
    std::vector<std::string> log;
    // e.index() is the CoreEvent alternative's position, and std::to_string on a bool gives "1" or
    // "0".
    QObject::connect(&state, &AppState::core_event, [&](const CoreEvent& e) {
        // When a subscriber hears an event, the state already reflects it.
        log.push_back("emit " + std::to_string(e.index()) +
                      " ready=" + std::to_string(state.ready) +
                      " ws=" + std::to_string(state.workspaces.size()));
    });
    QObject::connect(&state, &AppState::changed, [&] { log.push_back("notify"); });

    tx.send(ev::SignedIn{session("u1")});
    tx.send(ev::Workspaces{workspaces({"w1"})});
    tx.send(ev::Warning{"careful"});
    // Three events give seven entries: three emits and four notifies, one notify coming from
    // inside Workspaces' apply.
    ASSERT_TRUE(testing::pump_until([&] { return log.size() >= 7; }));
    const std::vector<std::string> want = {
        "emit 0 ready=1 ws=0",
        "notify",
        // Workspaces selects w1, which notifies from inside apply, first.
        "notify",
        "emit 2 ready=1 ws=1",
        "notify",
        "emit 7 ready=1 ws=1",
        "notify",
    };
    EXPECT_EQ(log, want);
    // Only the automatic selection of w1 asked the core for anything; SignedIn and Warning asked
    // nothing.
    EXPECT_EQ(core.asked, std::vector<std::string>{"w1"});
}

TEST_F(BridgeTest, OneEventIsDoneBeforeTheNextEvenWhenTheyArriveTogether) {
    AppState state{config(), core.selector(), bridge::EventStream::of(std::move(channel.second))};
    std::vector<std::string> seen;
    QObject::connect(&state, &AppState::core_event, [&](const CoreEvent& e) {
        if (auto* s = std::get_if<ev::SyncChanged>(&e)) {
            // The state holds this event's status, not a later one's.
            seen.push_back(s->board_id + "=" +
                           std::string(to_string(state.sync_status.at(s->board_id))));
        }
    });
    // Fifty events alternate statuses for one board: even i sends Synced, odd i sends Sending.
    for (int i = 0; i < 50; ++i) {
        tx.send(ev::SyncChanged{"b", i % 2 ? SyncStatus::Sending : SyncStatus::Synced});
    }
    ASSERT_TRUE(testing::pump_until([&] { return seen.size() == 50; }));
    for (int i = 0; i < 50; ++i) {
        // Each subscriber call saw the status of its own event, so entry i matches event i.
        EXPECT_EQ(seen[static_cast<std::size_t>(i)],
                  std::string("b=") +
                      std::string(to_string(i % 2 ? SyncStatus::Sending : SyncStatus::Synced)));
    }
}

TEST_F(BridgeTest, EndsQuietlyWhenTheCoreClosesTheStream) {
    AppState state{config(), core.selector(), bridge::EventStream::of(std::move(channel.second))};
    // Moving tx into a scoped local destroys the sender there, which closes the stream after
    // SignedOut.
    tx.send(ev::SignedOut{});
    { auto gone = std::move(tx); }
    // The event sent before the close still arrives, and the end of the stream leaves the state as
    // it was.
    ASSERT_TRUE(testing::pump_until([&] { return state.ready; }));
    testing::pump();
    EXPECT_TRUE(state.ready);  // keeps its last values
}

TEST_F(BridgeTest, EventsAfterTheStateIsGoneAreDropped) {
    auto state = std::make_unique<AppState>(config(), core.selector(),
                                            bridge::EventStream::of(std::move(channel.second)));
    int heard = 0;
    QObject::connect(state.get(), &AppState::core_event, [&](const CoreEvent&) { ++heard; });
    tx.send(ev::SignedOut{});
    ASSERT_TRUE(testing::pump_until([&] { return heard == 1; }));
    // Destroying the state closes the receiving end it holds.
    state.reset();
    // The receiving end closed with the state: the core's sends now fail.
    EXPECT_FALSE(tx.send(ev::SignedOut{}));
    testing::pump();
    // No event reaches the destroyed state's subscriber after the reset.
    EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace mirl_desktop::state
