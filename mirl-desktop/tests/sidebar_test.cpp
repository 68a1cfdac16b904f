// The sidebar against a fake record store: every row of the restore's state
// table, the user's own choices, and its rows.
#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <boost/json.hpp>

#include "fakes.hpp"
#include "platform/dispatcher.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "support.hpp"
#include "views/board_tile/logos.hpp"
#include "views/sidebar.hpp"

namespace mirl_desktop::views::sidebar {
namespace {

namespace ev = mirl_core::service::event;
namespace json = boost::json;
using mirl_core::service::Workspace;

// Drives a Sidebar view inside a shown main window through a real AppState, feeding it core events
// and answering a fake last-open store by hand, then checks the restore state, the selections,
// what was saved and what the rows show. The fixture owns the window, the dispatcher and a promise
// queue for workspace selects; each selection request the state makes is logged in `selected` and
// answered from `selects`. Most tests follow one order: sign in, answer the pending read of the
// record, then deliver workspace and board lists, pumping the event loop after each step so the
// view has caught up before anything is checked. Table-driven tests reset between rows by signing
// out and back in, which starts a fresh read of the record for each row.
Workspace ws(const char* id) {
    return {id, std::string("Workspace ") + id, std::nullopt, "member"};
}

// A minimal board row with a string id and a title, which defaults to "Board"; tests that need
// other fields build the object directly.
json::value board(const std::string& id, const char* title = "Board") {
    return json::object{{"id", id}, {"title", title}};
}

class SidebarTest : public ::testing::Test {
  protected:
    // The state is built before the Sidebar because the Sidebar takes it by reference; its select
    // callback logs the requested workspace id and hands back the next promise from `selects`.
    SidebarTest() {
        state = new state::AppState(
            {"https://app.test", "https://backend.test", "k"},
            [this](const std::string& id) {
                selected.push_back(id);
                return selects.next();
            },
            &window);
        last_open = std::make_shared<testing::FakeLastOpen>();
        view = new Sidebar(*state, last_open);
        window.root().set_content(view);
        window.resize(600, 400);
        window.show();
        // ADD_FAILURE is non-fatal, so a window that never gets exposed marks the test failed but
        // still lets its body run.
        if (!QTest::qWaitForWindowExposed(&window)) {
            ADD_FAILURE() << "the window was not exposed";
        }
    }

    // Pumping after delivery lets queued work from the event land before the caller checks
    // anything.
    void feed(state::CoreEvent e) {
        state->deliver(e);
        testing::pump();
    }
    // Each call is a separate sign-in event; repeated calls show how the sidebar handles a sign-in
    // it already has.
    void sign_in() { feed(ev::SignedIn{{"a", "r", "u1", std::nullopt, 0}}); }
    // Resolves only the most recent read of the record; an earlier read stays open unless a test
    // holds on to it, as LateReadsAcrossSignOutAndSignIn does.
    void answer(std::optional<json::value> record) {
        last_open->loads.last().put(std::move(record));
        testing::pump();
    }
    void boards(const char* workspace, std::vector<json::value> rows) {
        feed(ev::Boards{workspace, std::move(rows)});
    }
    // Maps the active restore alternative to a name; any alternative other than Idle, Loading or
    // Pending reads as "Done".
    std::string state_name() const {
        return std::visit(
            [](const auto& s) -> std::string {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, restore::Idle>) {
                    return "Idle";
                } else if constexpr (std::is_same_v<S, restore::Loading>) {
                    return "Loading";
                } else if constexpr (std::is_same_v<S, restore::Pending>) {
                    return "Pending";
                } else {
                    return "Done";
                }
            },
            view->restore_state());
    }
    // False both when no child has that object name and when it exists but is hidden.
    bool visible(const QString& id) const {
        auto* w = view->findChild<QWidget*>(id);
        return w && w->isVisible();
    }

    // Members are constructed in declaration order, so the dispatcher exists before the window and
    // is destroyed after it.
    platform::Dispatcher dispatcher;
    shell::MainWindow window;
    testing::Promises<state::SelectResult> selects;
    std::vector<std::string> selected;
    state::AppState* state = nullptr;
    std::shared_ptr<testing::FakeLastOpen> last_open;
    Sidebar* view = nullptr;
};

// A second sign-in while the read is loading, and another after it is done, start no new read;
// only a sign-out, which returns to Idle, lets the next sign-in read again, bringing the count to
// 2.
TEST_F(SidebarTest, TheRecordIsReadOncePerSignIn) {
    EXPECT_EQ(state_name(), "Idle");
    sign_in();
    EXPECT_EQ(state_name(), "Loading");
    sign_in();
    EXPECT_EQ(last_open->loads.size(), 1u);
    answer(std::nullopt);
    EXPECT_EQ(state_name(), "Done");
    sign_in();
    EXPECT_EQ(state_name(), "Done");
    EXPECT_EQ(last_open->loads.size(), 1u);
    feed(ev::SignedOut{});
    EXPECT_EQ(state_name(), "Idle");
    sign_in();
    EXPECT_EQ(last_open->loads.size(), 2u);
}

TEST_F(SidebarTest, WhatTheReadRecordStartsWith) {
    struct Case {
        const char* record;  // JSON, or null for no record
        const char* next;
        std::optional<std::string> board;
    };
    // Only an object whose workspace_id is a string leads to Pending; a missing record, an array,
    // an empty object or a numeric id all end at Done. board_id is kept only when it is a string,
    // so "" survives while null, absent or 5 become no board.
    const Case cases[] = {
        {nullptr, "Done", std::nullopt},
        {"[1,2]", "Done", std::nullopt},
        {"{}", "Done", std::nullopt},
        {R"({"workspace_id":7,"board_id":"b1"})", "Done", std::nullopt},
        {R"({"workspace_id":"w9","board_id":"b1"})", "Pending", "b1"},
        {R"({"workspace_id":"w9","board_id":""})", "Pending", ""},
        {R"({"workspace_id":"w9","board_id":null})", "Pending", std::nullopt},
        {R"({"workspace_id":"w9"})", "Pending", std::nullopt},
        {R"({"workspace_id":"w9","board_id":5})", "Pending", std::nullopt},
    };
    for (const auto& c : cases) {
        feed(ev::SignedOut{});
        sign_in();
        answer(c.record ? std::optional(json::parse(c.record)) : std::nullopt);
        EXPECT_EQ(state_name(), c.next) << (c.record ? c.record : "none");
        // The workspace and board are checked only for rows that ended Pending.
        if (const auto* p = std::get_if<restore::Pending>(&view->restore_state())) {
            EXPECT_EQ(p->workspace_id, "w9");
            EXPECT_EQ(p->board_id, c.board) << c.record;
        }
    }
}

TEST_F(SidebarTest, RestoresARememberedWorkspaceThenItsBoard) {
    sign_in();
    // The list arrives before the record: nothing happens yet.
    feed(ev::Workspaces{{ws("w1"), ws("w2")}});
    EXPECT_EQ(state_name(), "Loading");
    EXPECT_EQ(state->selected_workspace, "w1");
    // Answering the read moves the selection to the remembered w2 and waits there for its boards.
    answer(json::parse(R"({"workspace_id":"w2","board_id":"b5"})"));
    EXPECT_EQ(state_name(), "Pending");
    EXPECT_EQ(state->selected_workspace, "w2");
    EXPECT_EQ(selected, (std::vector<std::string>{"w1", "w2"}));
    // Another workspace's boards do not end it.
    boards("w1", {board("b5")});
    EXPECT_EQ(state_name(), "Pending");
    // w2's boards contain b5, so the restore selects it and finishes.
    boards("w2", {board("b4"), board("b5")});
    EXPECT_EQ(state_name(), "Done");
    EXPECT_EQ(state->selected_board, "b5");
    EXPECT_TRUE(last_open->saved.empty()) << "the restore never writes the record";
}

TEST_F(SidebarTest, RestoreStepRows) {
    struct Case {
        const char* what;
        const char* record;
        std::vector<Workspace> workspaces;
        std::optional<std::vector<json::value>> w1_boards;  // a Boards event for w1 after
        const char* next;
        std::optional<std::string> board;
    };
    // Done when the workspace is gone, when there is no board to restore, or once w1's boards
    // arrive with or without b1; Pending while either the workspaces or w1's boards have not
    // arrived.
    const Case cases[] = {
        {"workspace gone",
         R"({"workspace_id":"w7","board_id":"b1"})",
         {ws("w1")},
         std::nullopt,
         "Done",
         std::nullopt},
        {"no board to restore",
         R"({"workspace_id":"w1","board_id":null})",
         {ws("w1")},
         std::nullopt,
         "Done",
         std::nullopt},
        {"boards not there yet",
         R"({"workspace_id":"w1","board_id":"b1"})",
         {ws("w1")},
         std::nullopt,
         "Pending",
         std::nullopt},
        {"board among the rows",
         R"({"workspace_id":"w1","board_id":"b1"})",
         {ws("w1")},
         std::vector<json::value>{board("b0"), board("b1")},
         "Done",
         "b1"},
        {"board gone",
         R"({"workspace_id":"w1","board_id":"b1"})",
         {ws("w1")},
         std::vector<json::value>{board("b0")},
         "Done",
         std::nullopt},
        {"no workspaces yet",
         R"({"workspace_id":"w1","board_id":"b1"})",
         {},
         std::nullopt,
         "Pending",
         std::nullopt},
    };
    for (const auto& c : cases) {
        feed(ev::SignedOut{});
        sign_in();
        answer(json::parse(c.record));
        feed(ev::Workspaces{c.workspaces});
        // Only w1 ever gets a board list here, so the "workspace gone" row ends without one.
        if (c.w1_boards) {
            boards("w1", *c.w1_boards);
        }
        EXPECT_EQ(state_name(), c.next) << c.what;
        EXPECT_EQ(state->selected_board, c.board) << c.what;
    }
}

TEST_F(SidebarTest, AnEmptyWorkspaceListWaitsForTheNextOne) {
    sign_in();
    answer(json::parse(R"({"workspace_id":"w2","board_id":null})"));
    // An empty workspace list cannot settle the remembered workspace, so the restore keeps waiting
    // for a later list.
    feed(ev::Workspaces{{}});
    EXPECT_EQ(state_name(), "Pending");
    feed(ev::Workspaces{{ws("w1"), ws("w2")}});
    EXPECT_EQ(state->selected_workspace, "w2");
    EXPECT_EQ(state_name(), "Pending");
    // With no board remembered, even an empty board list for w2 is enough to finish.
    boards("w2", {});
    EXPECT_EQ(state_name(), "Done");
}

TEST_F(SidebarTest, TheUsersChoiceEndsAPendingRestore) {
    sign_in();
    feed(ev::Workspaces{{ws("w1"), ws("w2")}});
    answer(json::parse(R"({"workspace_id":"w1","board_id":"b9"})"));
    EXPECT_EQ(state_name(), "Pending");
    // The workspace already selected: nothing at all.
    view->choose_workspace("w1");
    EXPECT_EQ(state_name(), "Pending");
    EXPECT_TRUE(last_open->saved.empty());

    boards("w1", {board("b1"), board("b2")});
    state->notice = "Couldn't load the boards.";
    // Clicking a row is the user's own choice: it ends the restore, clears the notice and saves
    // the record with that board.
    QTest::mouseClick(view->row("b2"), Qt::LeftButton);
    testing::pump();
    EXPECT_EQ(state_name(), "Done");
    EXPECT_EQ(state->selected_board, "b2");
    EXPECT_EQ(state->notice, std::nullopt);
    ASSERT_EQ(last_open->saved.size(), 1u);
    EXPECT_EQ(json::serialize(last_open->saved[0]), R"({"workspace_id":"w1","board_id":"b2"})");
    // b9 is the board the record remembered; once the user has chosen, a list containing it leaves
    // b2 selected.
    boards("w1", {board("b9")});
    EXPECT_EQ(state->selected_board, "b2") << "a later list never restores over it";

    state->notice = "Couldn't load the boards.";
    // Changing workspace saves a record with a null board and clears the notice as well.
    view->choose_workspace("w2");
    EXPECT_EQ(state->selected_workspace, "w2");
    EXPECT_EQ(state->notice, std::nullopt);
    ASSERT_EQ(last_open->saved.size(), 2u);
    EXPECT_EQ(json::serialize(last_open->saved[1]), R"({"workspace_id":"w2","board_id":null})");
}

// Choices belong to a session: one that arrives after sign-out changes and
// saves nothing.
TEST_F(SidebarTest, ChoicesWithoutASessionAreDropped) {
    sign_in();
    feed(ev::Workspaces{{ws("w1"), ws("w2")}});
    boards("w1", {board("b1")});
    feed(ev::SignedOut{});
    // A snapshot of the select requests made so far, so that any extra request made after sign-out
    // would show.
    const auto asked = selected;
    view->choose_workspace("w2");
    view->choose_board("b1");
    testing::pump();
    EXPECT_FALSE(state->selected_workspace);
    EXPECT_FALSE(state->selected_board);
    EXPECT_EQ(selected, asked);
    EXPECT_TRUE(last_open->saved.empty());
}

TEST_F(SidebarTest, LateReadsAcrossSignOutAndSignIn) {
    sign_in();
    feed(ev::SignedOut{});
    EXPECT_EQ(state_name(), "Idle");
    // The read started by the first sign-in answers only after sign-out and changes nothing.
    answer(json::parse(R"({"workspace_id":"w1"})"));
    EXPECT_EQ(state_name(), "Idle") << "the late value is ignored";

    // A new sign-in before the first read ends: the first value applies.
    sign_in();
    // The handle is copied before the next sign-in so this older read can still be answered after
    // the newer one starts.
    auto first = last_open->loads.last();
    feed(ev::SignedOut{});
    sign_in();
    // Three reads in all: the one from the first sign-in, the one held in `first`, and the newest
    // one.
    ASSERT_EQ(last_open->loads.size(), 3u);
    // Answering the older read while the newest is still open is applied, giving Pending with
    // board "first".
    first.put(json::parse(R"({"workspace_id":"w1","board_id":"first"})"));
    testing::pump();
    ASSERT_EQ(state_name(), "Pending");
    EXPECT_EQ(std::get<restore::Pending>(view->restore_state()).board_id, "first");
    // The newest read's answer then arrives but does not replace the restore already under way.
    answer(json::parse(R"({"workspace_id":"w1","board_id":"second"})"));
    EXPECT_EQ(std::get<restore::Pending>(view->restore_state()).board_id, "first");
}

// "No boards yet." only once the core has said so: not while the workspace
// or its boards are still on their way (the stored copies take a moment at
// every start).
TEST_F(SidebarTest, NoBoardsIsSaidOnlyOnceKnown) {
    // The label is looked up by object name; it shows only once the selected workspace's boards
    // are known to be empty.
    const QString empty = QStringLiteral("boards-empty");
    sign_in();
    EXPECT_FALSE(visible(empty)) << "no workspace known yet";
    feed(ev::Workspaces{{ws("w1"), ws("w2")}});
    EXPECT_FALSE(visible(empty)) << "the boards of w1 are on their way";
    // A list for w2 does not count while w1 is selected.
    boards("w2", {});
    EXPECT_FALSE(visible(empty)) << "another workspace's list";
    boards("w1", {});
    EXPECT_TRUE(visible(empty));
    EXPECT_EQ(view->findChild<QLabel*>(empty)->text(), QStringLiteral("No boards yet."));
    // Switching workspace makes its boards unknown again until its own list arrives.
    view->choose_workspace("w2");
    EXPECT_FALSE(visible(empty)) << "the boards of w2 are on their way";
    boards("w2", {board("b1")});
    EXPECT_FALSE(visible(empty));
    ASSERT_TRUE(view->row("b1"));
    // No workspace at all: no boards either.
    feed(ev::Workspaces{{}});
    EXPECT_TRUE(visible(empty));
    feed(ev::SignedOut{});
    sign_in();
    EXPECT_FALSE(visible(empty)) << "the next session starts unknown";
}

TEST_F(SidebarTest, Rows) {
    sign_in();
    feed(ev::Workspaces{{ws("w1")}});
    // Five inputs, but only the three with a string id get rows; the object without an id and the
    // one with id 5 are skipped.
    boards("w1", {json::object{{"id", "b1"}, {"title", "Roadmap"}, {"key_prefix", "RM"}},
                  json::object{{"title", "no id"}}, json::object{{"id", 5}, {"title", "n"}},
                  json::object{{"id", "b2"}, {"title", 3}, {"key_prefix", ""}},
                  json::object{{"id", "b3"}, {"title", ""}}});
    EXPECT_FALSE(visible(QStringLiteral("boards-empty")));
    ASSERT_TRUE(view->row("b1") && view->row("b2") && view->row("b3"));
    EXPECT_EQ(view->findChildren<BoardRow*>().size(), 3);
    EXPECT_EQ(view->row("b1")->title()->text(), QStringLiteral("Roadmap"));
    EXPECT_EQ(view->row("b1")->key_prefix()->text(), QStringLiteral("RM"));
    EXPECT_TRUE(view->row("b1")->key_prefix()->isVisible());
    // A non-string title shows "Untitled", while an empty string title stays empty, as b3 shows.
    EXPECT_EQ(view->row("b2")->title()->text(), QStringLiteral("Untitled"));
    // An empty key prefix hides its label.
    EXPECT_FALSE(view->row("b2")->key_prefix()->isVisible());
    EXPECT_EQ(view->row("b3")->title()->text(), QString());
    EXPECT_EQ(view->row("b1")->objectName(), QStringLiteral("board-b1"));
    EXPECT_EQ(view->row("b1")->tile()->objectName(), QStringLiteral("board-b1-tile"));
    EXPECT_EQ(view->row("b1")->tile()->tile().glyph,
              views::board_tile::Glyph(views::board_tile::LetterGlyph{QStringLiteral("R")}));
    EXPECT_FALSE(visible(QStringLiteral("sidebar-notice")));
    // Setting the notice alone does not refresh the view; notify() does.
    state->notice = "Couldn't load the boards.";
    state->notify();
    EXPECT_TRUE(visible(QStringLiteral("sidebar-notice")));
    view->choose_board("b3");
    EXPECT_TRUE(view->row("b3")->selected());
    EXPECT_FALSE(view->row("b1")->selected());
    // Tab walks the rows in their order.
    view->row("b1")->setFocus();
    // Tab from b1 lands on b2, so focus order follows the rows' order.
    QTest::keyClick(view->row("b1"), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), view->row("b2"));
}

TEST_F(SidebarTest, BoardTilesAskTheLogoCacheForTheirLogos) {
    std::vector<std::string> asked;
    // The fetch callback only records the URLs it is asked for and never completes them.
    views::board_tile::LogoCache logos(
        [&](std::string url, views::board_tile::FetchDone) { asked.push_back(std::move(url)); });
    sign_in();
    feed(ev::Workspaces{{ws("w1")}});
    boards("w1", {json::object{{"id", "b1"}, {"title", "A"}, {"icon_image_url", "https://x/a.png"}},
                  json::object{{"id", "b2"}, {"title", "B"}}});
    // Rows made before the cache arrives take it too, and so do later ones.
    view->set_logos(&logos);
    boards("w1",
           {json::object{{"id", "b1"}, {"title", "A"}, {"icon_image_url", "https://x/a.png"}},
            json::object{{"id", "b3"}, {"title", "C"}, {"icon_image_url", "https://x/c.png"}}});
    (void)view->grab();
    // Sorted because the order of requests is not what is tested; a.png is expected once although
    // b1 appears in both lists, and b2 has no URL.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"https://x/a.png", "https://x/c.png"}));
}

TEST_F(SidebarTest, ARefreshKeepsRowsByIdAndTheScrollPosition) {
    sign_in();
    feed(ev::Workspaces{{ws("w1")}});
    std::vector<json::value> rows;
    // Sixty rows overflow the 400-pixel-high window, so the list can scroll past 400.
    for (int i = 0; i < 60; ++i) {
        rows.push_back(board("b" + std::to_string(i), "Board"));
    }
    boards("w1", rows);
    BoardRow* kept = view->row("b30");
    QScrollBar* bar = view->board_list()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 400);
    // Focused, then scrolled away from.
    kept->setFocus();
    bar->setValue(400);
    // One board gone, one new at the top, one renamed.
    rows.erase(rows.begin() + 5);
    rows.insert(rows.begin(), board("new", "New"));
    rows[30] = board("b30", "Renamed");
    boards("w1", rows);
    // The refreshed list keeps the same row object for b30, and with it the focus and the scroll
    // position.
    EXPECT_EQ(view->row("b30"), kept);
    EXPECT_EQ(kept->title()->text(), QStringLiteral("Renamed"));
    EXPECT_EQ(view->row("b5"), nullptr);
    EXPECT_NE(view->row("b4"), nullptr);
    EXPECT_EQ(bar->value(), 400);
    EXPECT_EQ(QApplication::focusWidget(), kept);
    // The layout follows the new order.
    EXPECT_LT(view->row("new")->y(), view->row("b0")->y());
}

// A row that Tab, Backtab or the program focuses shows whole in the list;
// one a click focuses stays where it was.
TEST_F(SidebarTest, FocusedRowsScrollIntoView) {
    // The window must be active for setFocus to move focus and reach the rows.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    sign_in();
    feed(ev::Workspaces{{ws("w1")}});
    std::vector<json::value> rows;
    for (int i = 0; i < 60; ++i) {
        rows.push_back(board("b" + std::to_string(i), "Board"));
    }
    boards("w1", rows);
    QScrollArea* list = view->board_list();
    const auto shows_whole = [&](const char* id) {
        const BoardRow* row = view->row(id);
        // The row's top edge in viewport coordinates; it shows whole when it fits between 0 and
        // the viewport height.
        const int top = row->mapTo(list->viewport(), QPoint(0, 0)).y();
        return top >= 0 && top + row->height() <= list->viewport()->height();
    };
    ASSERT_FALSE(shows_whole("b40"));
    // A program-set focus scrolls b40 into view from where it starts, out of sight.
    view->row("b40")->setFocus(Qt::OtherFocusReason);
    EXPECT_TRUE(shows_whole("b40"));
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    // After scrolling to the bottom, a Tab focus brings b0 back up into view.
    view->row("b0")->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(shows_whole("b0"));
    const int at = list->verticalScrollBar()->value();
    // A click focuses b9 but must leave the scroll value where it was.
    QTest::mouseClick(view->row("b9"), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(list->verticalScrollBar()->value(), at);
}

}  // namespace
}  // namespace mirl_desktop::views::sidebar
