// The board screen over a fake board backend: opening and following the
// selection, the view model's texts, refreshes, renames, the composer, list
// deletion, links, menus, paging and drops.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QFocusEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRegion>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <boost/json.hpp>

#include "board_fakes.hpp"
#include "fakes.hpp"
#include "platform/theme.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "support.hpp"
#include "ui/alert.hpp"
#include "ui/elided_label.hpp"
#include "ui/focus_ring.hpp"
#include "ui/text_input.hpp"
#include "views/board/card_list.hpp"
#include "views/board/column_widget.hpp"
#include "views/board/drag.hpp"
#include "views/board/view.hpp"

namespace mirl_desktop::views::board {
namespace {

namespace ev = mirl_core::service::event;
namespace json = boost::json;
namespace sync = mirl_core::sync;
using namespace std::chrono;

// ---- the texts ----

TEST(BoardTexts, DeleteListTitle) {
    const std::pair<std::size_t, const char*> cases[] = {
        {0, "Delete this list?"},
        {1, "Delete this list and its 1 ticket?"},
        {2, "Delete this list and its 2 tickets?"},
        {12, "Delete this list and its 12 tickets?"},
    };
    for (const auto& [n, title] : cases) {
        EXPECT_EQ(delete_list_title(n), QString::fromUtf8(title)) << n;
    }
}

TEST(BoardTexts, TicketUrl) {
    struct Case {
        const char *origin, *board, *ticket, *url;
    };
    const Case cases[] = {
        {"https://app.test", "b1", "t1", "https://app.test/boards/b1/tickets/t1"},
        {"https://app.test/", "b1", "t1", "https://app.test/boards/b1/tickets/t1"},
        {"https://app.test///", "b1", "t1", "https://app.test/boards/b1/tickets/t1"},
        // Ids are outside input: each stays one segment and cannot add a
        // query, a fragment or a step up.
        {"https://app.test", "b/../x", "t?a=1#f",
         "https://app.test/boards/b%2F..%2Fx/tickets/t%3Fa%3D1%23f"},
        {"https://app.test", "b 1", "t%2F", "https://app.test/boards/b%201/tickets/t%252F"},
        {"https://app.test", "b1", "\xc3\xa9", "https://app.test/boards/b1/tickets/%C3%A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ticket_url(c.origin, c.board, c.ticket), c.url) << c.origin << " " << c.ticket;
    }
}

TEST(BoardTexts, DescriptionFirstLine) {
    const std::pair<const char*, std::optional<const char*>> cases[] = {
        {"Plan", "Plan"},
        {"\n  \n  Second line  \nthird", "Second line"},
        {"\r\n \t\r\nWindows  \r\nnext", "Windows"},
        {"   \n\t\n ", std::nullopt},
        {"\xe2\x80\x83"
         "wide space\xe2\x80\x83",
         "wide space"},
    };
    for (const auto& [text, want] : cases) {
        const auto got = first_line(QString::fromUtf8(text));
        if (want) {
            EXPECT_EQ(got, QString::fromUtf8(*want)) << text;
        } else {
            EXPECT_FALSE(got) << text;
        }
    }
}

TEST(BoardTexts, HeaderTitleFallbacks) {
    const json::value with_title = json::object{{"id", "b"}, {"title", "Row title"}};
    const json::value empty_title = json::object{{"id", "b"}, {"title", ""}};
    const json::value number_title = json::object{{"id", "b"}, {"title", 7}};
    EXPECT_EQ(header_title(QStringLiteral("Meta"), &with_title), QStringLiteral("Meta"));
    EXPECT_EQ(header_title(std::nullopt, &with_title), QStringLiteral("Row title"));
    EXPECT_EQ(header_title(std::nullopt, &empty_title), QString());
    EXPECT_EQ(header_title(std::nullopt, &number_title), QStringLiteral("Board"));
    EXPECT_EQ(header_title(std::nullopt, nullptr), QStringLiteral("Board"));
}

TEST(BoardTexts, TextLookup) {
    const json::value o = json::object{{"a", "x"}, {"e", ""}, {"n", 1}, {"s", "   "}};
    EXPECT_EQ(text_at(&o, "a"), QStringLiteral("x"));
    EXPECT_EQ(text_at(&o, "s"), QStringLiteral("   "));  // used untrimmed
    EXPECT_FALSE(text_at(&o, "e"));
    EXPECT_FALSE(text_at(&o, "n"));
    EXPECT_FALSE(text_at(&o, "missing"));
    const json::value not_object = json::array{1};
    EXPECT_FALSE(text_at(&not_object, "a"));
    EXPECT_FALSE(text_at(nullptr, "a"));
}

// ---- the view ----

class BoardViewTest : public ::testing::Test {
  protected:
    BoardViewTest() {
        state = new state::AppState(
            {"https://app.test/", "https://backend.test", "k"},
            [this](const std::string&) { return selects.next(); }, &window);
        state->session = mirl_core::api::Session{"a", "r", "u1", std::nullopt, 0};
        state->ready = true;
        backend = std::make_shared<testing::FakeBoards>();
        auto& b = *backend->board("b");
        b.set_meta(json::object{{"id", "b"}, {"title", "Roadmap"}, {"key_prefix", "RM"}});
        b.add_list("l1", "Todo", 0);
        b.add_list("l2", "Doing", 1, true);
        b.add_list("l3", "Done", 2);
        b.add_ticket("t1", "l1", "First", 0);
        b.add_ticket("t2", "l1", "Second", 1);
        b.add_ticket("t3", "l1", "Third", 2);
        b.add_ticket("t4", "l2", "Fourth", 0);
        view = new BoardView(*state, backend, nullptr);
        window.root().set_content(view);
        window.resize(1200, 700);
        window.show();
        window.activateWindow();
        if (!QTest::qWaitForWindowExposed(&window)) {
            ADD_FAILURE() << "the window was not exposed";
        }
        if (!QTest::qWaitForWindowActive(&window)) {
            ADD_FAILURE() << "the window did not become active";
        }
    }

    testing::FakeBoard& board(const std::string& id = "b") { return *backend->board(id); }
    void select(std::optional<std::string> id) {
        state->selected_board = std::move(id);
        state->notify();
        testing::pump();
    }
    void changed(const std::string& id = "b") { Q_EMIT state->core_event(ev::BoardChanged{id}); }
    const BoardModel& open() const { return *view->open_board(); }
    ColumnWidget* col(const char* id) const { return view->column_widget(QLatin1String(id)); }
    template <class W = QWidget>
    W* find(const QString& id) const {
        return view->findChild<W*>(id);
    }
    ui::TextInput* input(const char* id) const { return find<ui::TextInput>(QLatin1String(id)); }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& m : backend->boards.at("b")->mutations) {
            out.emplace_back(sync::mutation_type(m));
        }
        return out;
    }
    static void flush_deletes() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // A widget beside the board that takes no focus.
    QWidget* outside_row() {
        auto* row = new QLabel(QStringLiteral("row"), &window.root());
        row->setGeometry(0, 0, 40, 20);
        row->show();
        row->raise();
        return row;
    }
    void press_on(QWidget* w) {
        QTest::mousePress(w, Qt::LeftButton, {}, QPoint(2, 2));
        QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(2, 2));
        testing::pump();
    }

    shell::MainWindow window;
    testing::Promises<mirl_core::service::SelectResult> selects;
    state::AppState* state = nullptr;
    std::shared_ptr<testing::FakeBoards> backend;
    BoardView* view = nullptr;
};

TEST_F(BoardViewTest, OpensTheSelectedBoardOnceAndKeepsItsStateOnReselect) {
    select("b");
    ASSERT_TRUE(view->open_board());
    EXPECT_EQ(backend->opened, std::vector<std::string>{"b"});
    view->select_ticket(QStringLiteral("t1"));
    view->show_more(QStringLiteral("l1"));
    view->open_composer(QStringLiteral("l2"));
    state->notify();  // the same selection again, e.g. a new board list
    testing::pump();
    EXPECT_EQ(backend->opened.size(), 1u);
    EXPECT_EQ(open().selected(), QStringLiteral("t1"));
    EXPECT_EQ(open().limit(QStringLiteral("l1")), 400u);
    EXPECT_TRUE(open().composer());
    EXPECT_EQ(board().links_alive, 1);

    select(std::nullopt);  // a sign-out clears the selection: the link goes
    EXPECT_FALSE(view->open_board());
    EXPECT_EQ(board().links_alive, 0);
}

TEST_F(BoardViewTest, WithoutUserContextShowsTheMessageAndRetriesOnlyOnANewSelection) {
    backend->signed_in = false;
    select("b");
    EXPECT_FALSE(view->open_board());
    auto* message = find<QLabel>(QStringLiteral("board-message"));
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(
        message->text(),
        QStringLiteral("Couldn't open this board. Pick another board, or sign out and in again."));
    EXPECT_FALSE(find(QStringLiteral("board-header"))->isVisible());
    state->notify();
    testing::pump();
    EXPECT_EQ(backend->opened.size(), 1u);  // the same selection: no new attempt

    backend->signed_in = true;
    select("other");
    select("b");
    EXPECT_EQ(backend->opened, (std::vector<std::string>{"b", "other", "b"}));
    ASSERT_TRUE(view->open_board());
    EXPECT_FALSE(message->isVisible());
}

TEST_F(BoardViewTest, LoadedFollowsMetaOrLists) {
    struct Case {
        const char* name;
        bool meta, lists, loaded;
    };
    const Case cases[] = {
        {"meta only", true, false, true},
        {"lists only", false, true, true},
        {"neither", false, false, false},
    };
    for (const auto& c : cases) {
        auto& b = *backend->board(c.name);
        if (c.meta) {
            b.set_meta(json::object{{"id", c.name}});
        }
        if (c.lists) {
            b.add_list("x", "X", 0);
        }
        select(c.name);
        ASSERT_TRUE(view->open_board()) << c.name;
        EXPECT_EQ(open().loaded(), c.loaded) << c.name;
        EXPECT_EQ(find(QStringLiteral("board-loading"))->isVisible(), !c.loaded) << c.name;
        EXPECT_EQ(view->strip()->isVisible(), c.loaded) << c.name;
        EXPECT_TRUE(find(QStringLiteral("board-header"))->isVisible()) << c.name;
        EXPECT_EQ(view->add_list_column()->isVisible(), c.loaded) << c.name;
        EXPECT_FALSE(open().title()) << c.name;  // no meta title in any of them
    }
    // Loading: the header reads the board row's title, else "Board".
    auto* title = find<ui::ElidedLabel>(QStringLiteral("board-title"));
    EXPECT_EQ(title->text(), QStringLiteral("Board"));
    state->boards = {json::object{{"id", "neither"}, {"title", "From the row"}}};
    state->notify();
    testing::pump();
    EXPECT_EQ(title->text(), QStringLiteral("From the row"));

    // The board's first list arrives: loaded.
    backend->board("neither")->add_list("l", "L", 0);
    changed("neither");
    testing::pump();
    EXPECT_TRUE(open().loaded());
    EXPECT_TRUE(view->strip()->isVisible());
}

TEST_F(BoardViewTest, HeaderTextsAndTheirFallbacks) {
    state->boards = {json::object{{"id", "b"},
                                  {"title", "Row"},
                                  {"key_prefix", "ROW"},
                                  {"description", "\n  Row description \r\nmore"}}};
    board().set_meta(json::object{{"title", "   "}, {"key_prefix", ""}});
    select("b");
    EXPECT_EQ(open().title(), QStringLiteral("   "));       // untrimmed
    EXPECT_EQ(open().key_prefix(), QStringLiteral("ROW"));  // empty meta prefix falls back
    EXPECT_EQ(open().description(), QStringLiteral("Row description"));
    EXPECT_EQ(find<ui::ElidedLabel>(QStringLiteral("board-title"))->text(), QStringLiteral("   "));
    auto* prefix = find<Pill>(QStringLiteral("board-prefix"));
    EXPECT_TRUE(prefix->isVisible());
    EXPECT_EQ(prefix->text(), QStringLiteral("ROW"));
    // Cards carry the prefix in their keys.
    board().add_ticket("t9", "l1", "Keyed", 9, json::object{{"ticket_number", 42}});
    changed();
    testing::pump();
    EXPECT_EQ(col("l1")->cards()->cards().back().key, QStringLiteral("ROW-42"));

    // A new row alone does not rebuild the model; the next refresh reads it.
    state->boards = {json::object{{"id", "b"}, {"title", "Row"}, {"description", "  "}}};
    state->notify();
    testing::pump();
    EXPECT_EQ(open().key_prefix(), QStringLiteral("ROW"));
    view->refresh();
    EXPECT_FALSE(open().key_prefix());
    EXPECT_FALSE(open().description());
    EXPECT_FALSE(find(QStringLiteral("board-prefix"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("board-description"))->isVisible());
}

TEST_F(BoardViewTest, ColumnsShowTitleBadgeCountAndEmptyText) {
    select("b");
    ASSERT_TRUE(col("l1") && col("l2") && col("l3"));
    EXPECT_EQ(find<Pill>(QStringLiteral("column-count-l1"))->text(), QStringLiteral("3"));
    EXPECT_FALSE(find(QStringLiteral("needs-person-l1"))->isVisible());
    auto* eye = find(QStringLiteral("needs-person-l2"));
    EXPECT_TRUE(eye->isVisible());
    EXPECT_TRUE(eye->toolTip().contains(QStringLiteral("The board owner and the ticket")));
    EXPECT_EQ(eye->accessibleName(), QStringLiteral("Needs a person"));
    EXPECT_TRUE(find(QStringLiteral("column-empty-l3"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("column-empty-l1"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("cards-l3"))->isVisible());
    EXPECT_EQ(find<QPushButton>(QStringLiteral("list-menu-l1"))->accessibleName(),
              QStringLiteral("List actions"));
    // Columns in board order, then the add-list column.
    const auto* strip = view->strip()->widget();
    EXPECT_LT(col("l1")->x(), col("l2")->x());
    EXPECT_LT(col("l2")->x(), col("l3")->x());
    EXPECT_LT(col("l3")->x(), view->add_list_column()->x());
    EXPECT_EQ(col("l1")->parentWidget(), strip);
}

TEST_F(BoardViewTest, VanishedItemsAreClearedAtTheNextRefresh) {
    select("b");
    view->select_ticket(QStringLiteral("t4"));
    view->open_composer(QStringLiteral("l2"));
    QPointer<ui::TextInput> composer = input("new-ticket-input");
    ASSERT_TRUE(composer);
    composer->setText(QStringLiteral("draft"));  // so that the rename's focus leaves it open
    view->start_ticket_rename(QStringLiteral("t1"));
    QPointer<ui::TextInput> rename = input("ticket-title-input");
    ASSERT_TRUE(rename);
    ASSERT_TRUE(open().composer());
    rename->setText(QStringLiteral("half typed"));

    // Another client deletes t4, t1 and list l2.
    board().state.tickets.erase("t4");
    board().state.tickets.erase("t1");
    board().state.lists.erase("l2");
    changed();
    testing::pump();
    EXPECT_FALSE(open().selected());
    EXPECT_FALSE(open().editing());
    EXPECT_FALSE(open().composer());
    EXPECT_TRUE(board().mutations.empty());  // the rename closed unsent
    flush_deletes();
    EXPECT_FALSE(rename);
    EXPECT_FALSE(composer);

    // The new-list composer and a list rename.
    view->open_composer(std::nullopt);
    input("new-list-input")->setText(QStringLiteral("New list"));
    view->start_list_rename(QStringLiteral("l3"));
    ASSERT_TRUE(open().composer());
    board().state.lists.erase("l3");
    board().state.tickets.erase("t2");
    changed();
    testing::pump();
    EXPECT_TRUE(open().composer());
    EXPECT_FALSE(open().editing());
}

TEST_F(BoardViewTest, ChangesToAnotherBoardAreIgnoredAndBurstsCoalesce) {
    select("b");
    const int reads = board().state_reads;
    const auto updates = view->widget_updates();
    changed("other");
    testing::pump();
    EXPECT_EQ(board().state_reads, reads);

    // Fifty announcements in one turn: one refresh, and nothing new to show.
    for (int i = 0; i < 50; ++i) {
        changed();
    }
    testing::pump();
    EXPECT_EQ(board().state_reads, reads + 1);
    EXPECT_EQ(view->widget_updates(), updates);

    // A real change updates the same widgets in place.
    QPointer<ColumnWidget> l1 = col("l1");
    QPointer<QWidget> strip = view->strip();
    board().add_ticket("t5", "l1", "Fifth", 3);
    for (int i = 0; i < 50; ++i) {
        changed();
    }
    testing::pump();
    EXPECT_EQ(board().state_reads, reads + 2);
    EXPECT_EQ(view->widget_updates(), updates + 1);
    EXPECT_EQ(col("l1"), l1.data());
    EXPECT_EQ(view->strip(), strip.data());
    EXPECT_EQ(l1->cards()->cards().size(), 4u);
}

TEST_F(BoardViewTest, AVanishedColumnIsHiddenAndDeletedLaterNotDuringADrag) {
    select("b");
    QPointer<ColumnWidget> l3 = col("l3");
    {
        auto hold = view->hold_structure();  // as while a QDrag runs
        board().state.lists.erase("l3");
        view->refresh();
        EXPECT_FALSE(col("l3"));
        ASSERT_TRUE(l3);
        EXPECT_FALSE(l3->isVisible());
        flush_deletes();
        EXPECT_TRUE(l3);  // still there until the drag returns
    }
    flush_deletes();
    EXPECT_FALSE(l3);
}

TEST_F(BoardViewTest, StripScrollIsKeptAcrossRefreshesAndResetForANewBoard) {
    auto& b = board();
    for (int i = 4; i < 12; ++i) {
        b.add_list("l" + std::to_string(i), "List", i);
    }
    select("b");
    testing::pump();
    QScrollBar* bar = view->strip()->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 100);
    bar->setValue(100);
    b.add_ticket("t5", "l1", "Fifth", 3);
    changed();
    testing::pump();
    EXPECT_EQ(bar->value(), 100);
    EXPECT_EQ(view->scroll(), 100);
    // The wheel over a column is taken by the column, so Qt never hands it
    // on to the strip; over the strip's own background it scrolls the strip.
    auto wheel = [](QWidget* w) {
        QWheelEvent e(QPointF(5, 5), QPointF(w->mapToGlobal(QPoint(5, 5))), QPoint(),
                      QPoint(-120, 0), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &e);
        return e.isAccepted();
    };
    EXPECT_TRUE(wheel(col("l1")));
    EXPECT_EQ(bar->value(), 100);
    wheel(view->strip()->viewport());
    EXPECT_NE(bar->value(), 100);
    // A plain mouse wheel over the background moves the strip sideways too:
    // down goes right, up goes left; over a column it stays the column's.
    auto vertical = [](QWidget* w, int dy) {
        QWheelEvent e(QPointF(5, 5), QPointF(w->mapToGlobal(QPoint(5, 5))), QPoint(), QPoint(0, dy),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &e);
    };
    bar->setValue(100);
    vertical(view->strip()->viewport(), -120);
    EXPECT_GT(bar->value(), 100);
    const int right = bar->value();
    vertical(view->strip()->viewport(), 120);
    vertical(view->strip()->viewport(), 120);
    EXPECT_LT(bar->value(), right);
    const int left = bar->value();
    vertical(col("l1"), -120);
    EXPECT_EQ(bar->value(), left);
    auto& other = *backend->board("other");
    for (int i = 0; i < 12; ++i) {
        other.add_list("o" + std::to_string(i), "List", i);
    }
    select("other");
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(BoardViewTest, EnterOpensTheSelectedTicketOnlyWhenTheBoardHasFocus) {
    select("b");
    view->select_ticket(QStringLiteral("t2"));
    ASSERT_EQ(QApplication::focusWidget(), view);
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_EQ(backend->urls, std::vector<std::string>{"https://app.test/boards/b/tickets/t2"});

    // With the composer focused, Enter is the composer's.
    view->open_composer(QStringLiteral("l3"));
    auto* composer = input("new-ticket-input");
    ASSERT_EQ(QApplication::focusWidget(), composer);
    QTest::keyClicks(composer, QStringLiteral("New"));
    QTest::keyClick(composer, Qt::Key_Return);
    EXPECT_EQ(backend->urls.size(), 1u);
    EXPECT_EQ(kinds(), std::vector<std::string>{"ticket.create"});
    // So is it in a rename.
    view->close_composer();
    view->start_list_rename(QStringLiteral("l1"));
    auto* rename = input("list-title-input");
    ASSERT_EQ(QApplication::focusWidget(), rename);
    QTest::keyClick(rename, Qt::Key_Return);
    EXPECT_FALSE(open().editing());
    EXPECT_EQ(backend->urls.size(), 1u);
    // And with a composer open, the board's own Enter does nothing.
    view->open_composer(QStringLiteral("l3"));
    input("new-ticket-input")->setText(QStringLiteral("draft"));
    view->setFocus();
    EXPECT_FALSE(view->open_selected());
    EXPECT_EQ(backend->urls.size(), 1u);
}

TEST_F(BoardViewTest, WithoutAnOpenBoardEveryOperationDoesNothing) {
    backend->signed_in = false;
    select("b");
    view->mutate(sync::TicketDelete{"t1"});
    view->open_ticket(QStringLiteral("t1"));
    view->start_ticket_rename(QStringLiteral("t1"));
    view->open_composer(std::nullopt);
    view->show_more(QStringLiteral("l1"));
    view->drop_ticket({QStringLiteral("t1"), std::nullopt, QStringLiteral("First")},
                      QStringLiteral("l2"), std::nullopt);
    EXPECT_FALSE(view->open_selected());
    EXPECT_FALSE(view->confirm_delete_list(QStringLiteral("l1")));
    EXPECT_TRUE(backend->urls.empty());
    EXPECT_TRUE(board().mutations.empty());
}

// ---- renames ----

TEST_F(BoardViewTest, RenameCommitsOnlyARealChange) {
    select("b");
    struct Case {
        const char* typed;
        bool sends;
    };
    const Case cases[] = {
        {"First", false}, {"   ", false}, {"  First \t", false}, {"", false}, {"  Renamed  ", true},
    };
    for (const auto& c : cases) {
        board().mutations.clear();
        view->start_ticket_rename(QStringLiteral("t1"));
        auto* in = input("ticket-title-input");
        ASSERT_TRUE(in);
        EXPECT_EQ(in->selectedText(), in->text());
        in->setText(QString::fromUtf8(c.typed));
        QTest::keyClick(in, Qt::Key_Return);
        EXPECT_FALSE(open().editing()) << c.typed;
        EXPECT_EQ(QApplication::focusWidget(), view) << c.typed;
        ASSERT_EQ(board().mutations.size(), c.sends ? 1u : 0u) << c.typed;
        flush_deletes();
    }
    const auto& update = std::get<sync::TicketUpdate>(board().mutations.at(0));
    EXPECT_EQ(update.id, "t1");
    EXPECT_EQ(update.patch, (json::object{{"title", "Renamed"}}));
    EXPECT_FALSE(update.labels);
    EXPECT_EQ(col("l1")->cards()->cards().front().title, QStringLiteral("Renamed"));

    view->start_list_rename(QStringLiteral("l2"));
    auto* list_input = input("list-title-input");
    ASSERT_TRUE(list_input);
    EXPECT_EQ(list_input->parentWidget(), col("l2")->header());
    list_input->setText(QStringLiteral("Doing now"));
    QTest::keyClick(list_input, Qt::Key_Return);
    const auto& list_update = std::get<sync::ListUpdate>(board().mutations.at(1));
    EXPECT_EQ(list_update.id, "l2");
    EXPECT_EQ(list_update.patch, (json::object{{"title", "Doing now"}}));
}

// A title longer than QLineEdit's default limit, opened for rename and left
// as it was, changes nothing: it is neither cut nor sent.
TEST_F(BoardViewTest, LongTitlesOpenedForRenameAndLeftAreNotCut) {
    const std::string long_title(40'000, 'a');
    board().add_ticket("t9", "l3", long_title, 0);
    board().add_list("l9", long_title, 3);
    select("b");
    view->start_ticket_rename(QStringLiteral("t9"));
    ASSERT_TRUE(input("ticket-title-input"));
    EXPECT_EQ(input("ticket-title-input")->text().size(), 40'000);
    QTest::keyClick(input("ticket-title-input"), Qt::Key_Return);
    EXPECT_FALSE(open().editing());
    flush_deletes();
    view->start_list_rename(QStringLiteral("l9"));
    ASSERT_TRUE(input("list-title-input"));
    EXPECT_EQ(input("list-title-input")->text().size(), 40'000);
    press_on(outside_row());
    EXPECT_FALSE(open().editing());
    EXPECT_TRUE(board().mutations.empty());
    // A long new title is sent whole.
    view->open_composer(QStringLiteral("l3"));
    input("new-ticket-input")->setText(QString::fromStdString(long_title + "b"));
    QTest::keyClick(input("new-ticket-input"), Qt::Key_Return);
    ASSERT_EQ(kinds(), std::vector<std::string>{"ticket.create"});
    EXPECT_EQ(std::get<sync::TicketCreate>(board().mutations[0]).ticket.title.size(), 40'001u);
}

// Closed inputs leave nothing behind in Qt's style-sheet style: a change of
// the colour scheme restyles every widget it remembers, and one it kept after
// the widget was deleted would be used after free.
TEST_F(BoardViewTest, ClosedInputsLeaveNothingBehindForTheNextSchemeChange) {
    platform::theme::apply_brand(false);  // the inputs are made under the brand's style sheet
    select("b");
    view->open_composer(QStringLiteral("l1"));
    ASSERT_TRUE(input("new-ticket-input"));
    press_on(outside_row());  // empty: it closes
    ASSERT_FALSE(open().composer());
    view->start_ticket_rename(QStringLiteral("t1"));
    input("ticket-title-input")->setText(QStringLiteral("Renamed"));
    QTest::keyClick(input("ticket-title-input"), Qt::Key_Return);
    view->start_list_rename(QStringLiteral("l2"));
    QTest::keyClick(input("list-title-input"), Qt::Key_Escape);
    flush_deletes();
    EXPECT_FALSE(input("new-ticket-input") || input("ticket-title-input") ||
                 input("list-title-input"));
    platform::theme::apply_brand(true);
    platform::theme::apply_brand(false);
    testing::pump();
    EXPECT_EQ(kinds(), std::vector<std::string>{"ticket.update"});
}

TEST_F(BoardViewTest, RenameInputSurvivesRefreshesAndDoubleClicks) {
    select("b");
    Q_EMIT col("l1")->cards()->double_clicked(QStringLiteral("t2"));
    QPointer<ui::TextInput> in = input("ticket-title-input");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->parentWidget(), view);
    EXPECT_EQ(open().selected(), QStringLiteral("t2"));
    in->setText(QStringLiteral("Typing"));
    // Refreshes (other changes) and a second double click keep the same
    // input, its text and its focus.
    board().add_ticket("t7", "l1", "Other", 7);
    changed();
    testing::pump();
    Q_EMIT col("l1")->cards()->double_clicked(QStringLiteral("t2"));
    Q_EMIT col("l1")->cards()->clicked(QStringLiteral("t2"));
    testing::pump();
    EXPECT_EQ(input("ticket-title-input"), in.data());
    EXPECT_EQ(in->text(), QStringLiteral("Typing"));
    EXPECT_EQ(QApplication::focusWidget(), in.data());
    EXPECT_TRUE(board().mutations.empty());
}

TEST_F(BoardViewTest, AnotherRenameReplacesTheFirstWithoutSendingIt) {
    select("b");
    view->start_ticket_rename(QStringLiteral("t1"));
    input("ticket-title-input")->setText(QStringLiteral("Unsent"));
    view->start_list_rename(QStringLiteral("l1"));
    EXPECT_TRUE(board().mutations.empty());
    EXPECT_EQ(open().editing()->kind, EditKind::List);
    flush_deletes();
    EXPECT_FALSE(input("ticket-title-input"));
}

TEST_F(BoardViewTest, EscapeEndsTheRenameUnsentAndFocusesWhatItRenamed) {
    select("b");
    for (const char* kind : {"ticket", "list"}) {
        const bool ticket = std::string(kind) == "ticket";
        if (ticket) {
            view->start_ticket_rename(QStringLiteral("t1"));
        } else {
            view->start_list_rename(QStringLiteral("l1"));
        }
        auto* in = QApplication::focusWidget();
        ASSERT_TRUE(qobject_cast<ui::TextInput*>(in)) << kind;
        QTest::keyClicks(in, QStringLiteral("x"));
        QTest::keyClick(in, Qt::Key_Escape);
        EXPECT_FALSE(open().editing()) << kind;
        EXPECT_EQ(QApplication::focusWidget(),
                  ticket ? static_cast<QWidget*>(view) : col("l1")->menu_button())
            << kind;
    }
    EXPECT_EQ(open().selected(), QStringLiteral("t1"));
    EXPECT_TRUE(board().mutations.empty());
    // The header can be dragged again once the list rename is over.
    EXPECT_TRUE(col("l1")->header()->draggable);
}

// The user left the window with a rename open, and the board is switched
// meanwhile (from the sidebar's keyboard or a restore): the focus that was in
// the old board's widgets comes back to the board, not to whatever follows.
TEST_F(BoardViewTest, FocusInTheOldBoardStaysWithTheBoardWhileTheWindowIsInactive) {
    backend->board("c")->add_list("c1", "Only", 0);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    select("b");
    view->start_ticket_rename(QStringLiteral("t1"));
    ASSERT_TRUE(qobject_cast<ui::TextInput*>(QApplication::focusWidget()));

    QWidget other;
    other.resize(100, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    select("c");
    EXPECT_EQ(window.focusWidget(), view);

    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    testing::pump();
    EXPECT_EQ(QApplication::focusWidget(), view);
}

TEST_F(BoardViewTest, PressElsewhereCommitsButDeactivationDoesNot) {
    select("b");
    view->start_ticket_rename(QStringLiteral("t1"));
    auto* in = input("ticket-title-input");
    in->setText(QStringLiteral("Kept open"));
    // The user switches to another application.
    QFocusEvent away(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(in, &away);
    EXPECT_TRUE(open().editing());
    EXPECT_TRUE(board().mutations.empty());

    // A press on a widget outside the board that takes no focus, as a
    // sidebar row: Qt reports no blur.
    press_on(outside_row());
    EXPECT_FALSE(open().editing());
    ASSERT_EQ(kinds(), std::vector<std::string>{"ticket.update"});

    // A blur for another reason (Tab) commits too; the list rename here.
    view->start_list_rename(QStringLiteral("l1"));
    auto* list_input = input("list-title-input");
    list_input->setText(QStringLiteral("Blurred"));
    QFocusEvent tab(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(list_input, &tab);
    EXPECT_FALSE(open().editing());
    EXPECT_EQ(kinds(), (std::vector<std::string>{"ticket.update", "list.update"}));
}

// ---- the composer ----

TEST_F(BoardViewTest, ComposerSendsTrimmedTitlesAtTheEndAndStaysOpen) {
    select("b");
    view->open_composer(QStringLiteral("l1"));
    auto* in = input("new-ticket-input");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->placeholderText(), QStringLiteral("Ticket title"));
    EXPECT_FALSE(find(QStringLiteral("add-ticket-l1"))->isVisible());
    for (const char* nothing : {"", "   "}) {
        in->setText(QString::fromUtf8(nothing));
        QTest::keyClick(in, Qt::Key_Return);
    }
    EXPECT_TRUE(board().mutations.empty());
    in->setText(QStringLiteral("  Write docs  "));
    QTest::keyClick(in, Qt::Key_Return);
    ASSERT_EQ(board().mutations.size(), 1u);
    const auto& create = std::get<sync::TicketCreate>(board().mutations[0]);
    EXPECT_EQ(create.ticket.title, "Write docs");
    EXPECT_EQ(create.ticket.list_id, "l1");
    EXPECT_EQ(create.ticket.position, 3);
    EXPECT_EQ(create.index, 3);
    EXPECT_FALSE(create.ticket.updated_at);
    EXPECT_TRUE(create.ticket.extra.empty());
    EXPECT_TRUE(
        QRegularExpression(
            QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
            .match(QString::fromStdString(create.ticket.id))
            .hasMatch())
        << create.ticket.id;
    EXPECT_TRUE(in->text().isEmpty());
    EXPECT_EQ(input("new-ticket-input"), in);
    EXPECT_EQ(QApplication::focusWidget(), in);
    EXPECT_EQ(col("l1")->cards()->cards().size(), 4u);

    // Opening another column's composer closes this one.
    view->open_composer(QStringLiteral("l2"));
    testing::pump();
    EXPECT_TRUE(find(QStringLiteral("add-ticket-l1"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("add-ticket-l2"))->isVisible());
}

TEST_F(BoardViewTest, PositionsCountEveryCardNotOnlyTheShownOnes) {
    auto& b = board();
    for (int i = 0; i < 250; ++i) {
        b.add_ticket("m" + std::to_string(1000 + i), "l3", "Many", i);
    }
    select("b");
    EXPECT_EQ(col("l3")->cards()->shown(), 200u);
    EXPECT_EQ(find<Pill>(QStringLiteral("column-count-l3"))->text(), QStringLiteral("250"));
    view->open_composer(QStringLiteral("l3"));
    input("new-ticket-input")->setText(QStringLiteral("Last"));
    view->submit_composer();
    const auto& create = std::get<sync::TicketCreate>(b.mutations.at(0));
    EXPECT_EQ(create.index, 250);
    EXPECT_EQ(create.ticket.position, 250);
    // A ticket from another column dropped at this column's end.
    view->drop_ticket({QStringLiteral("t1"), std::nullopt, QStringLiteral("First")},
                      QStringLiteral("l3"), std::nullopt);
    const auto& move = std::get<sync::TicketMove>(b.mutations.at(1));
    EXPECT_EQ(move.index, 251);
}

TEST_F(BoardViewTest, FirstListOfAnEmptyBoard) {
    backend->board("empty")->set_meta(json::object{{"title", "Empty"}});
    select("empty");
    EXPECT_TRUE(open().loaded());
    EXPECT_TRUE(view->add_list_column()->isVisible());
    view->open_composer(std::nullopt);
    auto* in = input("new-list-input");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->placeholderText(), QStringLiteral("List name"));
    EXPECT_TRUE(view->add_list_column()->composing());
    EXPECT_FALSE(view->add_list_column()->button()->isVisible());
    in->setText(QStringLiteral("Backlog"));
    QTest::keyClick(in, Qt::Key_Return);
    auto& muts = backend->board("empty")->mutations;
    ASSERT_EQ(muts.size(), 1u);
    const auto& create = std::get<sync::ListCreate>(muts[0]);
    EXPECT_EQ(create.index, 0);
    EXPECT_EQ(create.list.position, 0);
    EXPECT_EQ(create.list.board_id, "empty");
    EXPECT_EQ(create.list.title, "Backlog");
    EXPECT_EQ(open().columns().size(), 1u);
    // Escape closes the box and brings the button back, with the focus.
    QTest::keyClick(in, Qt::Key_Escape);
    EXPECT_FALSE(open().composer());
    EXPECT_TRUE(view->add_list_column()->button()->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), view->add_list_column()->button());
}

TEST_F(BoardViewTest, PressOutsideTheComposerClosesItOnlyWhenEmpty) {
    select("b");
    auto* header = outside_row();
    view->open_composer(QStringLiteral("l1"));
    input("new-ticket-input")->setText(QStringLiteral("Draft"));
    press_on(header);
    ASSERT_TRUE(open().composer());
    EXPECT_EQ(input("new-ticket-input")->text(), QStringLiteral("Draft"));
    QFocusEvent away(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    input("new-ticket-input")->setText({});
    QApplication::sendEvent(input("new-ticket-input"), &away);
    EXPECT_TRUE(open().composer());  // switching applications leaves it open
    press_on(header);
    EXPECT_FALSE(open().composer());
    EXPECT_TRUE(board().mutations.empty());
}

// Submitting refreshes first: a list deleted elsewhere takes its composer
// with it, typed text and all, and nothing is sent. The focus the input held
// goes to the column now nearest where that list was (here the last one),
// not on along the Tab chain.
TEST_F(BoardViewTest, SubmittingToAVanishedListClosesItsComposerAndSendsNothing) {
    select("b");
    view->open_composer(QStringLiteral("l3"));
    QPointer<ui::TextInput> in = input("new-ticket-input");
    ASSERT_TRUE(in);
    ASSERT_EQ(QApplication::focusWidget(), in);
    in->setText(QStringLiteral("Typed before the list went"));
    board().state.lists.erase("l3");  // deleted elsewhere, not yet refreshed
    view->submit_composer();
    EXPECT_TRUE(board().mutations.empty());
    EXPECT_FALSE(open().composer());
    EXPECT_EQ(input("new-ticket-input"), nullptr);
    EXPECT_FALSE(in->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), col("l2")->menu_button());
    flush_deletes();
    EXPECT_FALSE(in) << "released with its column";
}

// ---- list deletion, links and menus ----

TEST_F(BoardViewTest, DeleteListAsksWithTheCountAndSendsOnlyOnDelete) {
    auto& b = board();
    for (int i = 0; i < 12; ++i) {
        b.add_ticket("d" + std::to_string(i), "l3", "D", i);
    }
    select("b");
    struct Case {
        const char* list;
        const char* title;
    };
    const Case cases[] = {
        {"l2", "Delete this list and its 1 ticket?"},
        {"l3", "Delete this list and its 12 tickets?"},
    };
    for (const auto& c : cases) {
        QPointer<ui::AlertDialog> dialog = view->confirm_delete_list(QLatin1String(c.list));
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->windowTitle(), QLatin1String(c.title));
        EXPECT_EQ(dialog->confirm_button()->text(), QStringLiteral("Delete"));
        EXPECT_EQ(dialog->confirm_button()->property("variant").toString(),
                  QStringLiteral("danger"));
        dialog->cancel_button()->click();
        testing::pump();
    }
    EXPECT_TRUE(b.mutations.empty());
    auto* dialog = view->confirm_delete_list(QStringLiteral("l2"));
    dialog->confirm_button()->click();
    testing::pump();
    ASSERT_EQ(kinds(), std::vector<std::string>{"list.delete"});
    EXPECT_EQ(std::get<sync::ListDelete>(b.mutations[0]).id, "l2");

    // A list emptied meanwhile: "Delete this list?"; one gone meanwhile, or a
    // board changed meanwhile: the confirmation does nothing.
    b.state.tickets.clear();
    view->refresh();
    dialog = view->confirm_delete_list(QStringLiteral("l1"));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Delete this list?"));
    b.state.lists.erase("l1");
    dialog->confirm_button()->click();
    dialog = view->confirm_delete_list(QStringLiteral("l3"));
    select("other");
    dialog->confirm_button()->click();
    testing::pump();
    EXPECT_EQ(b.mutations.size(), 1u);
    flush_deletes();
}

TEST_F(BoardViewTest, CardMenuEntriesAndTheirGuards) {
    select("b");
    Q_EMIT col("l1")->cards()->menu_requested(QStringLiteral("t2"), QPoint(10, 10));
    QPointer<QMenu> menu = view->open_menu();
    ASSERT_TRUE(menu);
    QStringList texts;
    for (auto* a : menu->actions()) {
        texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    }
    EXPECT_EQ(texts,
              (QStringList{QStringLiteral("Rename ticket"), QStringLiteral("Open in browser"),
                           QStringLiteral("-"), QStringLiteral("Delete ticket")}));
    EXPECT_FALSE(open().selected());  // a menu does not select
    menu->findChild<QAction*>(QStringLiteral("Open in browser"))->trigger();
    EXPECT_EQ(backend->urls, std::vector<std::string>{"https://app.test/boards/b/tickets/t2"});
    menu->findChild<QAction*>(QStringLiteral("Delete ticket"))->trigger();
    EXPECT_EQ(kinds(), std::vector<std::string>{"ticket.delete"});
    EXPECT_EQ(col("l1")->cards()->cards().size(), 2u);
    // The card is gone now: the menu's entries do nothing.
    menu->findChild<QAction*>(QStringLiteral("Rename ticket"))->trigger();
    menu->findChild<QAction*>(QStringLiteral("Delete ticket"))->trigger();
    EXPECT_FALSE(open().editing());
    EXPECT_EQ(board().mutations.size(), 1u);

    // Another board open meanwhile: nothing either.
    Q_EMIT col("l1")->cards()->menu_requested(QStringLiteral("t1"), QPoint(10, 10));
    menu = view->open_menu();
    auto* del = menu->findChild<QAction*>(QStringLiteral("Delete ticket"));
    state->selected_board = "other";
    state->notify();
    del->trigger();
    EXPECT_EQ(board().mutations.size(), 1u);
}

TEST_F(BoardViewTest, ListMenuRenamesAndAsksBeforeDeleting) {
    select("b");
    find<QPushButton>(QStringLiteral("list-menu-l2"))->click();
    QPointer<QMenu> menu = view->open_menu();
    ASSERT_TRUE(menu);
    QStringList texts;
    for (auto* a : menu->actions()) {
        texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    }
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Rename list"), QStringLiteral("-"),
                                  QStringLiteral("Delete list")}));
    menu->findChild<QAction*>(QStringLiteral("Rename list"))->trigger();
    ASSERT_TRUE(open().editing());
    EXPECT_EQ(open().editing()->id, QStringLiteral("l2"));
    EXPECT_FALSE(col("l2")->header()->draggable);
    menu->findChild<QAction*>(QStringLiteral("Delete list"))->trigger();
    auto* dialog = window.findChild<ui::AlertDialog*>();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Delete this list and its 1 ticket?"));
    dialog->cancel_button()->click();
    testing::pump();
    flush_deletes();
}

// ---- paging ----

TEST_F(BoardViewTest, PagingShowsTwoHundredMoreAtATimeAndResetsPerBoard) {
    struct Case {
        const char* list;
        int cards;
        std::vector<std::size_t> shown;  // before and after each click
    };
    const Case cases[] = {
        {"p200", 200, {200}},
        {"p201", 201, {200, 201}},
        {"p450", 450, {200, 400, 450}},
    };
    auto& b = board();
    for (const auto& c : cases) {
        b.add_list(c.list, c.list, 10);
        for (int i = 0; i < c.cards; ++i) {
            b.add_ticket(std::string(c.list) + "-" + std::to_string(1000 + i), c.list, "C", i);
        }
    }
    select("b");
    for (const auto& c : cases) {
        CardList* cards = col(c.list)->cards();
        for (std::size_t step = 0; step < c.shown.size(); ++step) {
            EXPECT_EQ(cards->shown(), c.shown[step]) << c.list << " step " << step;
            EXPECT_EQ(cards->count(), std::size_t(c.cards)) << c.list;
            Q_EMIT cards->show_more_clicked();
        }
    }
    select("other");
    select("b");
    for (const auto& c : cases) {
        EXPECT_EQ(col(c.list)->cards()->limit(), page_size) << c.list;
    }
}

// ---- drops ----

TEST_F(BoardViewTest, TicketDropsSendTheMoveTheDropIndexGives) {
    struct Case {
        const char* ticket;
        const char* list;
        std::optional<const char*> before;
        std::optional<std::int64_t> index;
    };
    // l1 holds t1 t2 t3, l2 holds t4, l3 is empty.
    const Case cases[] = {
        {"t2", "l1", "t2", std::nullopt},            // its own slot
        {"t2", "l1", "t3", std::nullopt},            // the slot right below
        {"t3", "l1", std::nullopt, std::nullopt},    // the last card on its own column
        {"t1", "l1", std::nullopt, 2},               // another card of the column to its end
        {"t1", "l2", std::nullopt, 1},               // another column's empty area
        {"t1", "l2", "t4", 0},                       // before a card of another column
        {"t1", "l3", std::nullopt, 0},               // an empty column
        {"gone", "l2", std::nullopt, std::nullopt},  // a ticket deleted meanwhile
        {"t1", "gone", std::nullopt, std::nullopt},  // a list deleted meanwhile
    };
    select("b");
    const auto start = board().state;
    for (const auto& c : cases) {
        board().state = start;
        board().mutations.clear();
        view->refresh();
        view->drop_ticket(
            {QLatin1String(c.ticket), std::nullopt, QStringLiteral("T")}, QLatin1String(c.list),
            c.before ? std::optional<QString>(QLatin1String(*c.before)) : std::nullopt);
        if (!c.index) {
            EXPECT_TRUE(board().mutations.empty()) << c.ticket << " on " << c.list;
            continue;
        }
        ASSERT_EQ(board().mutations.size(), 1u) << c.ticket << " on " << c.list;
        const auto& move = std::get<sync::TicketMove>(board().mutations[0]);
        EXPECT_EQ(move.id, c.ticket);
        EXPECT_EQ(move.listId, c.list);
        EXPECT_EQ(move.index, *c.index) << c.ticket << " on " << c.list;
    }
}

TEST_F(BoardViewTest, ListDropsSendTheMoveTheDropIndexGives) {
    struct Case {
        const char* list;
        std::optional<const char*> before;
        std::optional<std::int64_t> index;
    };
    const Case cases[] = {
        {"l2", "l2", std::nullopt},          // on itself
        {"l2", "l3", std::nullopt},          // on the column right after it
        {"l3", std::nullopt, std::nullopt},  // the last onto the add-list column
        {"l1", std::nullopt, 2},             // onto the add-list column
        {"l3", "l1", 0},
    };
    select("b");
    const auto start = board().state;
    for (const auto& c : cases) {
        board().state = start;
        board().mutations.clear();
        view->refresh();
        view->drop_list({QLatin1String(c.list), QStringLiteral("L")},
                        c.before ? std::optional<QString>(QLatin1String(*c.before)) : std::nullopt);
        if (!c.index) {
            EXPECT_TRUE(board().mutations.empty()) << c.list;
            continue;
        }
        ASSERT_EQ(board().mutations.size(), 1u) << c.list;
        EXPECT_EQ(std::get<sync::ListMove>(board().mutations[0]).index, *c.index) << c.list;
    }
    // The view shows the move at once.
    EXPECT_EQ(open().columns().front().id, QStringLiteral("l3"));
}

// Qt's drag events, as the platform sends them over a widget.
struct Dropper {
    QMimeData* mime;
    QPoint at;
    bool enter(QWidget* w) {
        QDragEnterEvent e(at, Qt::MoveAction, mime, Qt::LeftButton, {});
        QApplication::sendEvent(w, &e);
        return e.isAccepted();
    }
    bool drop(QWidget* w) {
        QDropEvent e(QPointF(at), Qt::MoveAction, mime, Qt::LeftButton, {});
        QApplication::sendEvent(w, &e);
        return e.isAccepted();
    }
};

TEST_F(BoardViewTest, SyntheticDropsOnColumnsAndTheAddListColumn) {
    select("b");
    std::unique_ptr<QMimeData> ticket(
        drag::ticket_mime({QStringLiteral("t1"), QStringLiteral("RM-1"), QStringLiteral("First")}));
    std::unique_ptr<QMimeData> list(
        drag::list_mime({QStringLiteral("l1"), QStringLiteral("Todo")}));
    std::unique_ptr<QMimeData> other(new QMimeData);
    other->setText(QStringLiteral("t1"));

    // Only columns and the add-list column take drops.
    EXPECT_TRUE(col("l2")->acceptDrops());
    EXPECT_TRUE(view->add_list_column()->acceptDrops());
    EXPECT_FALSE(view->acceptDrops());
    EXPECT_FALSE(view->strip()->acceptDrops());

    // A ticket over a column's header: the column's border lights up.
    Dropper on_header{ticket.get(), QPoint(20, 20)};
    EXPECT_TRUE(on_header.enter(col("l2")));
    EXPECT_TRUE(col("l2")->highlighted());
    EXPECT_TRUE(on_header.drop(col("l2")));
    EXPECT_FALSE(col("l2")->highlighted());
    ASSERT_EQ(kinds(), std::vector<std::string>{"ticket.move"});
    EXPECT_EQ(std::get<sync::TicketMove>(board().mutations[0]).listId, "l2");
    EXPECT_EQ(std::get<sync::TicketMove>(board().mutations[0]).index, 1);

    // Text from elsewhere is not a payload; a ticket has no place on the
    // add-list column.
    Dropper foreign{other.get(), QPoint(20, 20)};
    EXPECT_FALSE(foreign.enter(col("l2")));
    Dropper ticket_on_add{ticket.get(), QPoint(20, 20)};
    EXPECT_FALSE(ticket_on_add.enter(view->add_list_column()));
    EXPECT_FALSE(view->add_list_column()->highlighted());

    // A list over a column's cards lights the column and goes before it.
    Dropper list_on_cards{list.get(), QPoint(40, 60)};
    EXPECT_TRUE(list_on_cards.enter(col("l3")));
    EXPECT_TRUE(col("l3")->highlighted());
    EXPECT_TRUE(list_on_cards.drop(col("l3")));
    EXPECT_EQ(std::get<sync::ListMove>(board().mutations.at(1)).index, 1);
    // Onto the add-list column: to the end.
    Dropper list_on_add{list.get(), QPoint(20, 20)};
    EXPECT_TRUE(list_on_add.enter(view->add_list_column()));
    EXPECT_TRUE(view->add_list_column()->highlighted());
    EXPECT_TRUE(list_on_add.drop(view->add_list_column()));
    EXPECT_FALSE(view->add_list_column()->highlighted());
    EXPECT_EQ(std::get<sync::ListMove>(board().mutations.at(2)).index, 2);
    EXPECT_EQ(open().columns().back().id, QStringLiteral("l1"));
}

TEST_F(BoardViewTest, ATicketOverACardGoesBeforeItAndLightsNoBorder) {
    select("b");
    testing::pump();
    std::unique_ptr<QMimeData> ticket(
        drag::ticket_mime({QStringLiteral("t1"), std::nullopt, QStringLiteral("First")}));
    CardList* cards = col("l2")->cards();
    const QRect t4 = cards->card_rect(QStringLiteral("t4"));
    ASSERT_FALSE(t4.isEmpty());
    Dropper over_card{ticket.get(), cards->viewport()->mapTo(col("l2"), t4.center())};
    EXPECT_TRUE(over_card.enter(col("l2")));
    EXPECT_FALSE(col("l2")->highlighted());  // the card's slot shows it instead
    EXPECT_TRUE(over_card.drop(col("l2")));
    ASSERT_EQ(kinds(), std::vector<std::string>{"ticket.move"});
    EXPECT_EQ(std::get<sync::TicketMove>(board().mutations[0]).index, 0);
    EXPECT_EQ(open().columns()[1].cards.front().id, QStringLiteral("t1"));
}

TEST_F(BoardViewTest, TheTicketRenameInputFollowsItsCardAndIsClippedToTheColumn) {
    for (int i = 4; i < 12; ++i) {
        board().add_list("l" + std::to_string(i), "List", i);
    }
    select("b");
    testing::pump();
    view->start_ticket_rename(QStringLiteral("t2"));
    testing::pump();
    auto* in = input("ticket-title-input");
    CardList* cards = col("l1")->cards();
    auto expected = [&] {
        const QRect r = cards->title_rect(QStringLiteral("t2"));
        return QRect(cards->viewport()->mapTo(view, r.topLeft()), r.size());
    };
    ASSERT_FALSE(expected().isEmpty());
    EXPECT_EQ(in->geometry(), expected());
    EXPECT_TRUE(in->mask().isEmpty());
    // The strip scrolls the column half out of view: the input moves with
    // it and shows only over what still shows of the column.
    view->strip()->horizontalScrollBar()->setValue(150);
    testing::pump();
    EXPECT_EQ(in->geometry(), expected());
    ASSERT_FALSE(in->mask().isEmpty());
    EXPECT_LT(in->mask().boundingRect().width(), in->width());
    view->strip()->horizontalScrollBar()->setValue(1000);
    testing::pump();
    EXPECT_FALSE(in->mask().intersects(in->rect()));
    // Still the same input, still open.
    EXPECT_EQ(input("ticket-title-input"), in);
    EXPECT_TRUE(open().editing());
}

TEST_F(BoardViewTest, ADropOnAColumnOfAnotherBoardDoesNothing) {
    select("b");
    QPointer<ColumnWidget> l2 = col("l2");
    // The next board has a list and a ticket of the same ids, where the
    // drop would move the ticket.
    auto& other = *backend->board("other");
    other.add_list("l2", "Same id", 0);
    other.add_ticket("t1", "l2", "Same id", 0);
    other.add_ticket("x", "l2", "After it", 1);
    auto hold = view->hold_structure();  // a drag still runs
    select("other");
    ASSERT_TRUE(l2);
    std::unique_ptr<QMimeData> ticket(
        drag::ticket_mime({QStringLiteral("t1"), std::nullopt, QStringLiteral("First")}));
    Dropper stale{ticket.get(), QPoint(20, 20)};
    stale.enter(l2);
    EXPECT_FALSE(stale.drop(l2));
    EXPECT_TRUE(board().mutations.empty());
    EXPECT_TRUE(other.mutations.empty());
}

// ---- dates ----

TEST_F(BoardViewTest, DueTextsAreReDerivedAtMidnight) {
    year_month_day today{2026y, December, 16d};
    view->set_today([&] { return today; });
    board().add_ticket("due", "l3", "Due", 0, json::object{{"due_date", "2026-12-17"}});
    select("b");
    auto due = [&] { return col("l3")->cards()->cards().at(0).due->text; };
    EXPECT_EQ(due(), QStringLiteral("Tomorrow"));
    EXPECT_TRUE(view->midnight_timer()->isActive());
    EXPECT_LE(view->midnight_timer()->remainingTime(), 25 * 3600 * 1000);
    today = year_month_day{sys_days(today) + days(1)};
    view->on_midnight();
    EXPECT_EQ(due(), QStringLiteral("Today"));
    EXPECT_TRUE(view->midnight_timer()->isActive());
}

TEST_F(BoardViewTest, TheNextListsComposerFollowsTheListsItPushesOn) {
    auto& b = *backend->board("wide");
    b.set_meta(json::object{{"title", "Wide"}});
    for (int i = 0; i < 3; ++i) {
        b.add_list("w" + std::to_string(i), "List", i);
    }
    select("wide");
    view->open_composer(std::nullopt);
    auto* strip = view->strip();
    auto in_view = [&] {
        QWidget* box = view->add_list_column();
        const QPoint at = box->mapTo(strip->viewport(), QPoint(0, 0));
        return at.x() >= 0 && at.x() + box->width() <= strip->viewport()->width();
    };
    for (int i = 0; i < 8; ++i) {
        auto* in = input("new-list-input");
        ASSERT_TRUE(in) << i;
        in->setText(QStringLiteral("Added %1").arg(i));
        QTest::keyClick(in, Qt::Key_Return);
        testing::pump();
        EXPECT_TRUE(in_view()) << "after list " << i;
    }
    EXPECT_GT(strip->horizontalScrollBar()->value(), 0);
}

TEST_F(BoardViewTest, ATicketTheBrowserCannotOpenIsToldWithItsLink) {
    select("b");
    backend->browser_opens = false;
    auto& notes = window.root().notifications();
    view->select_ticket(QStringLiteral("t2"));
    QTest::keyClick(view, Qt::Key_Return);
    Q_EMIT col("l1")->cards()->menu_requested(QStringLiteral("t1"), QPoint(10, 10));
    QPointer<QMenu> menu = view->open_menu();
    ASSERT_TRUE(menu);
    menu->findChild<QAction*>(QStringLiteral("Open in browser"))->trigger();
    const auto shown = notes.shown();
    ASSERT_EQ(shown.size(), 2u);
    for (const auto& [note, ticket] : {std::pair{shown[0], "t2"}, std::pair{shown[1], "t1"}}) {
        EXPECT_EQ(note.kind, ui::NotificationKind::Error);
        EXPECT_FALSE(note.hides_itself);
        EXPECT_EQ(note.text, QStringLiteral("Couldn't open your browser. Open this link in one: "
                                            "https://app.test/boards/b/tickets/%1")
                                 .arg(QLatin1String(ticket)));
        EXPECT_EQ(note.action, QStringLiteral("Copy link"));
    }
}

// ---- keyboard and the strip's scroll ----

// Whether `w` shows whole in the strip's width.
bool shows_whole(const BoardView& view, const QWidget* w) {
    const QWidget* viewport = view.strip()->viewport();
    const int left = w->mapTo(viewport, QPoint(0, 0)).x();
    return left >= 0 && left + w->width() <= viewport->width();
}

// Four lists in a 1200 px window: the third shows whole, the fourth is cut
// off at the right edge. A click on a button takes the focus with it, and
// the button hides as its composer opens.
TEST_F(BoardViewTest, AddTicketMovesTheStripOnlyAsFarAsItsComposerNeeds) {
    board().add_list("l4", "Later", 3);
    select("b");
    QScrollBar* bar = view->strip()->horizontalScrollBar();
    const QWidget* viewport = view->strip()->viewport();
    ASSERT_EQ(bar->value(), 0);
    ASSERT_TRUE(shows_whole(*view, col("l3")));
    ASSERT_FALSE(shows_whole(*view, col("l4")));

    QTest::mouseClick(find<QPushButton>(QStringLiteral("add-ticket-l3")), Qt::LeftButton);
    testing::pump();
    ASSERT_TRUE(input("new-ticket-input"));
    EXPECT_EQ(QApplication::focusWidget(), input("new-ticket-input"));
    EXPECT_EQ(bar->value(), 0) << "a composer that shows whole moves nothing";

    QTest::keyClick(input("new-ticket-input"), Qt::Key_Escape);
    testing::pump();
    EXPECT_EQ(QApplication::focusWidget(), find(QStringLiteral("add-ticket-l3")));
    EXPECT_EQ(bar->value(), 0) << "nor does closing it";

    QTest::mouseClick(find<QPushButton>(QStringLiteral("add-ticket-l4")), Qt::LeftButton);
    testing::pump();
    ASSERT_TRUE(open().composer());
    const ColumnWidget* column = col("l4");
    EXPECT_TRUE(shows_whole(*view, column->composer_box()));
    EXPECT_EQ(column->mapTo(viewport, QPoint(column->width(), 0)).x(), viewport->width())
        << "one cut off moves in just enough for its column to show";
}

// Tab from the board into a strip scrolled to its end: the first stop is the
// first column's menu, at the far left, and it is scrolled into view; so is
// the last stop, Backtab from the board, and a rename the program focuses.
TEST_F(BoardViewTest, FocusMovedByKeysOrTheProgramScrollsIntoTheStrip) {
    for (int i = 4; i < 9; ++i) {
        board().add_list("l" + std::to_string(i), "List", i);
    }
    select("b");
    QScrollBar* bar = view->strip()->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 600);
    bar->setValue(bar->maximum());
    auto* first_menu = find<QPushButton>(QStringLiteral("list-menu-l1"));
    ASSERT_FALSE(shows_whole(*view, first_menu));
    view->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(view, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), first_menu);
    EXPECT_TRUE(shows_whole(*view, first_menu));
    EXPECT_TRUE(ui::focus_visible(*first_menu));

    bar->setValue(0);
    view->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(view, Qt::Key_Backtab);
    auto* add_list = view->add_list_column()->button();
    EXPECT_EQ(QApplication::focusWidget(), add_list);
    EXPECT_TRUE(shows_whole(*view, add_list));

    bar->setValue(0);
    view->start_list_rename(QStringLiteral("l8"));
    ASSERT_TRUE(input("list-title-input"));
    EXPECT_TRUE(shows_whole(*view, input("list-title-input")));

    // A click takes focus where the pointer is and scrolls nothing.
    bar->setValue(bar->maximum());
    const int right = bar->value();
    QTest::mouseClick(first_menu, Qt::LeftButton, {}, QPoint(first_menu->width() - 2, 4));
    if (QMenu* menu = view->open_menu()) {
        menu->close();
    }
    testing::pump();
    EXPECT_EQ(bar->value(), right);
}

TEST_F(BoardViewTest, TabFollowsTheColumnsAsTheyShow) {
    select("b");
    view->drop_list({QStringLiteral("l3"), QStringLiteral("Done")}, QStringLiteral("l1"));
    testing::pump();
    ASSERT_EQ(open().columns().at(0).id, QStringLiteral("l3"));
    view->setFocus(Qt::MouseFocusReason);
    std::vector<QString> stops;
    for (int i = 0; i < 7; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        stops.push_back(QApplication::focusWidget()->objectName());
    }
    EXPECT_EQ(stops,
              (std::vector<QString>{QStringLiteral("list-menu-l3"), QStringLiteral("add-ticket-l3"),
                                    QStringLiteral("list-menu-l1"), QStringLiteral("add-ticket-l1"),
                                    QStringLiteral("list-menu-l2"), QStringLiteral("add-ticket-l2"),
                                    QStringLiteral("add-list")}));
    // An open composer is a stop of its own column, before the next.
    view->open_composer(QStringLiteral("l1"));
    QTest::keyClick(input("new-ticket-input"), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("list-menu-l2"));
}

// ---- where the keyboard goes when an editor ends ----

// The object name of the focus widget; "board" is the view itself.
std::string focus_name() {
    QWidget* f = QApplication::focusWidget();
    return f ? f->objectName().toStdString() : "(none)";
}

// Ended from the keyboard, an editor hands the focus back to what it edited,
// with its ring, and Tab and Backtab go on from there: a card stands between
// its column's menu and "Add ticket".
TEST_F(BoardViewTest, EnterAndEscapeHandTheFocusBackToWhatWasEdited) {
    select("b");
    struct Case {
        const char* name;
        std::function<void(BoardView&)> open;
        Qt::Key key;
        const char* focus;
        const char* selected;  // the card that holds the focus, if any
        const char* tab;       // none: where Qt's chain leads
        const char* backtab;
    };
    const auto rename_ticket = [](BoardView& v) { v.start_ticket_rename(QStringLiteral("t2")); };
    const auto rename_list = [](BoardView& v) { v.start_list_rename(QStringLiteral("l2")); };
    const Case cases[] = {
        {"ticket rename, Enter", rename_ticket, Qt::Key_Return, "board", "t2", "add-ticket-l1",
         "list-menu-l1"},
        {"ticket rename, Escape", rename_ticket, Qt::Key_Escape, "board", "t2", "add-ticket-l1",
         "list-menu-l1"},
        {"list rename, Enter", rename_list, Qt::Key_Return, "list-menu-l2", nullptr,
         "add-ticket-l2", "add-ticket-l1"},
        {"list rename, Escape", rename_list, Qt::Key_Escape, "list-menu-l2", nullptr,
         "add-ticket-l2", "add-ticket-l1"},
        {"new ticket, Escape", [](BoardView& v) { v.open_composer(QStringLiteral("l2")); },
         Qt::Key_Escape, "add-ticket-l2", nullptr, "list-menu-l3", "list-menu-l2"},
        {"new list, Escape", [](BoardView& v) { v.open_composer(std::nullopt); }, Qt::Key_Escape,
         "add-list", nullptr, nullptr, "add-ticket-l3"},
    };
    for (const auto& c : cases) {
        for (const bool next : {true, false}) {
            const char* then = next ? c.tab : c.backtab;
            if (!then) {
                continue;
            }
            const std::string name = std::string(c.name) + (next ? ", Tab" : ", Backtab");
            c.open(*view);
            auto* in = qobject_cast<ui::TextInput*>(QApplication::focusWidget());
            ASSERT_TRUE(in) << name;
            QTest::keyClicks(in, QStringLiteral(" typed"));
            QTest::keyClick(in, c.key);
            EXPECT_FALSE(open().editing() || open().composer()) << name;
            ASSERT_EQ(focus_name(), c.focus) << name;
            if (c.selected) {
                EXPECT_EQ(open().selected(), QLatin1String(c.selected)) << name;
                EXPECT_TRUE(col("l1")->cards()->is_selected(QLatin1String(c.selected))) << name;
            } else {
                EXPECT_TRUE(ui::focus_visible(*QApplication::focusWidget())) << name;
            }
            QTest::keyClick(QApplication::focusWidget(), next ? Qt::Key_Tab : Qt::Key_Backtab);
            EXPECT_EQ(focus_name(), then) << name;
            EXPECT_TRUE(ui::focus_visible(*QApplication::focusWidget())) << name;
            flush_deletes();
        }
    }
    // Each title is typed twice; the second time it is no change.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"ticket.update", "list.update"}));
}

// A press that ends an editor without taking the focus (on a spot that takes
// none) hands it back as a click would: no ring, and the strip stays where
// the user scrolled it. An editor whose ticket or list vanishes hands it to
// the nearest that is left. Focus already elsewhere stays there.
TEST_F(BoardViewTest, PressesAndVanishingEditorsHandTheFocusBackToo) {
    for (int i = 4; i < 9; ++i) {
        board().add_list("l" + std::to_string(i), "List", i);
    }
    board().add_ticket("t5", "l2", "Fifth", 1);
    select("b");
    QScrollBar* bar = view->strip()->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 600);
    QWidget* outside = outside_row();

    view->start_list_rename(QStringLiteral("l1"));
    bar->setValue(bar->maximum());
    press_on(outside);
    EXPECT_FALSE(open().editing());
    EXPECT_EQ(focus_name(), "list-menu-l1");
    EXPECT_FALSE(ui::focus_visible(*col("l1")->menu_button()));
    EXPECT_EQ(bar->value(), bar->maximum()) << "a click scrolls nothing";
    bar->setValue(0);

    view->start_ticket_rename(QStringLiteral("t3"));
    press_on(outside);
    EXPECT_EQ(focus_name(), "board");
    EXPECT_EQ(open().selected(), QStringLiteral("t3"));

    struct Vanish {
        const char* name;
        std::function<void(BoardView&)> open;
        std::vector<std::string> tickets_gone;
        std::vector<std::string> lists_gone;
        const char* focus;
    };
    const Vanish cases[] = {
        {"ticket gone: its column",
         [](BoardView& v) { v.start_ticket_rename(QStringLiteral("t2")); },
         {"t2"},
         {},
         "list-menu-l1"},
        {"ticket and list gone: the next column",
         [](BoardView& v) { v.start_ticket_rename(QStringLiteral("t5")); },
         {"t5"},
         {"l2"},
         "list-menu-l3"},
        {"last list renamed and gone: the last column",
         [](BoardView& v) { v.start_list_rename(QStringLiteral("l8")); },
         {},
         {"l8"},
         "list-menu-l7"},
        {"composer's list gone: the next column",
         [](BoardView& v) { v.open_composer(QStringLiteral("l4")); },
         {},
         {"l4"},
         "list-menu-l5"},
        {"every list gone: Add list",
         [](BoardView& v) { v.open_composer(QStringLiteral("l1")); },
         {},
         {"l1", "l3", "l5", "l6", "l7"},
         "add-list"},
    };
    for (const auto& c : cases) {
        c.open(*view);
        ASSERT_TRUE(qobject_cast<ui::TextInput*>(QApplication::focusWidget())) << c.name;
        for (const auto& t : c.tickets_gone) {
            board().state.tickets.erase(t);
        }
        for (const auto& l : c.lists_gone) {
            board().state.lists.erase(l);
        }
        changed();
        testing::pump();
        EXPECT_FALSE(open().editing() || open().composer()) << c.name;
        EXPECT_EQ(focus_name(), c.focus) << c.name;
        flush_deletes();
    }

    // A composer holding text stays open while the focus is elsewhere (a card
    // clicked); when its list goes, the card keeps the focus.
    board().add_list("l9", "Again", 9);
    board().add_ticket("t9", "l9", "Ninth", 0);
    changed();
    testing::pump();
    view->open_composer(QStringLiteral("l9"));
    input("new-ticket-input")->setText(QStringLiteral("Draft"));
    Q_EMIT col("l9")->cards()->clicked(QStringLiteral("t9"));
    ASSERT_EQ(focus_name(), "board");
    board().state.lists.erase("l9");
    changed();
    testing::pump();
    EXPECT_FALSE(open().composer());
    EXPECT_EQ(focus_name(), "board");
    // A rename whose input gave the focus to another stop leaves it there.
    board().add_list("l10", "Last", 10);
    changed();
    testing::pump();
    view->start_list_rename(QStringLiteral("l10"));
    col("l10")->add_ticket_button()->setFocus(Qt::TabFocusReason);
    EXPECT_FALSE(open().editing());
    EXPECT_EQ(focus_name(), "add-ticket-l10");
}

// Tab from a card selected by a click, or from its rename, goes on in its
// column: to the stop below the cards (the composer when one is open there),
// and Backtab to its menu. The rename is saved on the way, as by any blur.
TEST_F(BoardViewTest, TabGoesOnFromTheSelectedCardOrItsRename) {
    select("b");
    struct Case {
        const char* name;
        std::function<void(BoardView&)> start;
        Qt::Key key;
        const char* focus;
    };
    const auto click_t4 = [](BoardView& v) { v.select_ticket(QStringLiteral("t4")); };
    const auto rename_t4 = [](BoardView& v) { v.start_ticket_rename(QStringLiteral("t4")); };
    const Case cases[] = {
        {"selected card, Tab", click_t4, Qt::Key_Tab, "add-ticket-l2"},
        {"selected card, Backtab", click_t4, Qt::Key_Backtab, "list-menu-l2"},
        {"rename, Tab", rename_t4, Qt::Key_Tab, "add-ticket-l2"},
        {"rename, Backtab", rename_t4, Qt::Key_Backtab, "list-menu-l2"},
    };
    for (const auto& c : cases) {
        c.start(*view);
        if (auto* in = input("ticket-title-input")) {
            in->setText(QStringLiteral("Fourth, renamed"));
        }
        QTest::keyClick(QApplication::focusWidget(), c.key);
        EXPECT_EQ(focus_name(), c.focus) << c.name;
        EXPECT_FALSE(open().editing()) << c.name;
        flush_deletes();
    }
    EXPECT_EQ(kinds(), std::vector<std::string>{"ticket.update"});
    view->open_composer(QStringLiteral("l2"));
    input("new-ticket-input")->setText(QStringLiteral("Draft"));
    view->select_ticket(QStringLiteral("t4"));
    ASSERT_TRUE(open().composer());
    QTest::keyClick(view, Qt::Key_Tab);
    EXPECT_EQ(focus_name(), "new-ticket-input");
}

// A list deleted from the keyboard (Enter on its menu button, "Delete list",
// then Tab and Enter on "Delete" in the confirmation) takes its column's focus
// with it: the focus goes to the column that took its place, else the one
// before, with its ring, the strip stays where that column is, and Tab goes on
// from there. A list deleted elsewhere while its column holds the focus hands
// it on the same way.
TEST_F(BoardViewTest, ADeletedListHandsTheFocusToTheNearestColumn) {
    for (int i = 4; i < 9; ++i) {
        board().add_list("l" + std::to_string(i), "List", i);
    }
    select("b");
    QScrollBar* bar = view->strip()->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 600);
    const auto delete_by_keys = [&](const char* list) {
        auto* button = find<QPushButton>(QStringLiteral("list-menu-%1").arg(QLatin1String(list)));
        ASSERT_TRUE(button) << list;
        QTest::keyClick(button, Qt::Key_Shift);  // the user is on the keyboard
        button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(button, Qt::Key_Return);
        QPointer<QMenu> menu = view->open_menu();
        ASSERT_TRUE(menu && menu->isVisible()) << list;
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Down);
        ASSERT_TRUE(menu->activeAction()) << list;
        ASSERT_EQ(menu->activeAction()->objectName(), QStringLiteral("Delete list")) << list;
        QTest::keyClick(menu, Qt::Key_Return);
        testing::pump();
        QPointer<ui::AlertDialog> dialog = window.findChild<ui::AlertDialog*>();
        ASSERT_TRUE(dialog && dialog->isVisible()) << list;
        QTest::keyClick(dialog->cancel_button(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), dialog->confirm_button()) << list;
        QTest::keyClick(dialog->confirm_button(), Qt::Key_Return);
        testing::pump();
        ASSERT_FALSE(board().state.lists.contains(list)) << list;
        // The window comes back as the dialog goes.
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window)) << list;
        testing::pump();
        flush_deletes();
    };
    struct Case {
        const char* name;
        const char* list;
        const char* focus;
        const char* tab;
    };
    const Case cases[] = {
        {"a list in the middle: the next column", "l6", "list-menu-l7", "add-ticket-l7"},
        {"the last list: the one before", "l8", "list-menu-l7", "add-ticket-l7"},
        {"the first list: the next column", "l1", "list-menu-l2", "add-ticket-l2"},
    };
    for (const auto& c : cases) {
        delete_by_keys(c.list);
        ASSERT_EQ(focus_name(), c.focus) << c.name;
        QWidget* focused = QApplication::focusWidget();
        EXPECT_TRUE(ui::focus_visible(*focused)) << c.name;
        EXPECT_TRUE(shows_whole(*view, focused)) << c.name;
        const int at = bar->value();
        QTest::keyClick(focused, Qt::Key_Tab);
        EXPECT_EQ(focus_name(), c.tab) << c.name;
        EXPECT_EQ(bar->value(), at) << c.name << ": Tab stays in the column";
    }
    EXPECT_EQ(kinds(), (std::vector<std::string>{"list.delete", "list.delete", "list.delete"}));

    // Deleted by another client while its "Add ticket" holds the focus.
    auto* add = find<QPushButton>(QStringLiteral("add-ticket-l4"));
    add->setFocus(Qt::TabFocusReason);
    board().state.lists.erase("l4");
    changed();
    testing::pump();
    EXPECT_EQ(focus_name(), "list-menu-l5");
    EXPECT_TRUE(ui::focus_visible(*QApplication::focusWidget()));
    flush_deletes();
    // Focus elsewhere stays where it is.
    view->select_ticket(QStringLiteral("t4"));
    board().state.lists.erase("l7");
    changed();
    testing::pump();
    EXPECT_EQ(focus_name(), "board");
    EXPECT_EQ(open().selected(), QStringLiteral("t4"));
}

// "Delete ticket" from a card's menu hands the keyboard on within the
// card's column: to the card that takes its place (selected, with the board
// focused), else the one before, else the column's "Add ticket", with its
// ring when the menu was worked from the keyboard; Tab then goes on from
// there, not from the board's first column.
TEST_F(BoardViewTest, ADeletedTicketHandsTheFocusToItsNeighbour) {
    board().add_ticket("t5", "l3", "Fifth", 0);
    board().add_ticket("t6", "l3", "Sixth", 1);
    board().add_ticket("t7", "l3", "Seventh", 2);
    select("b");
    const auto delete_by_menu = [&](const char* list, const char* ticket) {
        CardList* cards = col(list)->cards();
        QTest::mouseClick(cards->viewport(), Qt::RightButton, {},
                          cards->card_rect(QLatin1String(ticket)).center());
        QPointer<QMenu> menu = view->open_menu();
        ASSERT_TRUE(menu && menu->isVisible()) << ticket;
        for (int i = 0; i < 4 && !(menu->activeAction() && menu->activeAction()->objectName() ==
                                                               QStringLiteral("Delete ticket"));
             ++i) {
            QTest::keyClick(menu, Qt::Key_Down);
        }
        ASSERT_TRUE(menu->activeAction()) << ticket;
        ASSERT_EQ(menu->activeAction()->objectName(), QStringLiteral("Delete ticket")) << ticket;
        QTest::keyClick(menu, Qt::Key_Return);
        testing::pump();
        ASSERT_FALSE(board().state.tickets.contains(ticket)) << ticket;
        // The window comes back as the menu goes.
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window)) << ticket;
        testing::pump();
    };
    struct Case {
        const char* name;
        const char* list;
        const char* ticket;
        const char* selected;  // none: the focus is on a button
        const char* focus;
        const char* tab;
    };
    const Case cases[] = {
        {"a card in the middle: the next one", "l3", "t6", "t7", "board", "add-ticket-l3"},
        {"the last card: the one before", "l3", "t7", "t5", "board", "add-ticket-l3"},
        {"the only card: the column's Add ticket", "l2", "t4", nullptr, "add-ticket-l2",
         "list-menu-l3"},
    };
    view->select_ticket(QStringLiteral("t1"));  // elsewhere: the menu's card counts
    for (const auto& c : cases) {
        delete_by_menu(c.list, c.ticket);
        EXPECT_EQ(focus_name(), c.focus) << c.name;
        if (c.selected) {
            EXPECT_EQ(open().selected(), QLatin1String(c.selected)) << c.name;
            EXPECT_TRUE(col(c.list)->cards()->is_selected(QLatin1String(c.selected))) << c.name;
        } else {
            EXPECT_TRUE(ui::focus_visible(*QApplication::focusWidget())) << c.name;
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(focus_name(), c.tab) << c.name;
    }
    EXPECT_EQ(kinds(),
              (std::vector<std::string>{"ticket.delete", "ticket.delete", "ticket.delete"}));

    // Deleted by another client: the selection and the focus are left as
    // they are (the model clears a vanished selection).
    view->select_ticket(QStringLiteral("t2"));
    board().state.tickets.erase("t3");
    changed();
    testing::pump();
    EXPECT_EQ(open().selected(), QStringLiteral("t2"));
    EXPECT_EQ(focus_name(), "board");
}

// A right click opens a card's menu without selecting the card: the
// selection stays where it was (or stays empty), and the menu acts on its own
// card, so nothing goes to the selected one by mistake. Enter, once the menu
// is gone, still opens the selected ticket.
TEST_F(BoardViewTest, ARightClickOpensTheMenuWithoutSelectingItsCard) {
    select("b");
    CardList* todo = col("l1")->cards();
    CardList* doing = col("l2")->cards();
    const auto right_click = [](CardList* cards, const char* id) {
        QTest::mouseClick(cards->viewport(), Qt::RightButton, {},
                          cards->card_rect(QLatin1String(id)).center());
    };

    right_click(todo, "t2");
    ASSERT_TRUE(view->open_menu());
    EXPECT_FALSE(open().selected()) << "nothing was selected, and nothing is";
    EXPECT_FALSE(todo->is_selected(QStringLiteral("t2")));
    view->open_menu()->close();
    testing::pump();

    view->select_ticket(QStringLiteral("t1"));
    right_click(doing, "t4");
    QPointer<QMenu> menu = view->open_menu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(open().selected(), QStringLiteral("t1"));
    EXPECT_TRUE(todo->is_selected(QStringLiteral("t1")));
    EXPECT_FALSE(doing->is_selected(QStringLiteral("t4")));
    menu->findChild<QAction*>(QStringLiteral("Open in browser"))->trigger();
    EXPECT_EQ(backend->urls, std::vector<std::string>{"https://app.test/boards/b/tickets/t4"})
        << "the menu's own card";
    menu->close();
    testing::pump();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_EQ(focus_name(), "board");
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_EQ(backend->urls, (std::vector<std::string>{"https://app.test/boards/b/tickets/t4",
                                                       "https://app.test/boards/b/tickets/t1"}));
}

TEST_F(BoardViewTest, EnterPressesTheFocusedButton) {
    select("b");
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* menu_button = find<QPushButton>(QStringLiteral("list-menu-l2"));
        menu_button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(menu_button, key);
        QPointer<QMenu> menu = view->open_menu();
        ASSERT_TRUE(menu) << key;
        EXPECT_TRUE(menu->isVisible());
        menu->close();
        testing::pump();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    find<QPushButton>(QStringLiteral("add-ticket-l1"))->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(open().composer());
    EXPECT_EQ(QApplication::focusWidget(), input("new-ticket-input"));
    QTest::keyClick(input("new-ticket-input"), Qt::Key_Escape);
    view->add_list_column()->button()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
    EXPECT_EQ(QApplication::focusWidget(), input("new-list-input"));
}

// The first frame that shows a board's columns shows them laid out: the
// strip has its width and every column, and the card list inside it, its
// place and size, before anything else runs after the refresh that brought
// them. Otherwise the columns show squeezed together for a moment, their
// cards narrower behind a scroll bar and their chips cut short.
TEST_F(BoardViewTest, ColumnsAreLaidOutWhenTheyArrive) {
    auto& b = board("fresh");
    select("fresh");
    ASSERT_FALSE(open().loaded());
    b.set_meta(json::object{{"title", "Fresh"}});
    const char* priorities[] = {"medium", "critical", "high", "low"};
    for (int l = 0; l < 4; ++l) {
        const std::string list = "f" + std::to_string(l);
        b.add_list(list, "List", l);
        for (int t = 0; t < 3; ++t) {
            // Labels make a card whose height only its measure tells.
            json::object extra{{"priority", priorities[(l + t) % 4]}};
            if (t == 0) {
                extra["ticket_labels"] = json::array{
                    json::object{{"labels", json::object{{"name", "bug"}, {"color", "#dc2626"}}}}};
            }
            b.add_ticket(list + "-" + std::to_string(t), list,
                         t == 0 ? "Fix sign-in on slow networks" : "A ticket with a title", t,
                         std::move(extra));
        }
    }
    view->refresh();  // what the core's announcement leads to
    std::vector<std::pair<QRect, QSize>> arrived;
    for (int l = 0; l < 4; ++l) {
        ColumnWidget* column = col(QStringLiteral("f%1").arg(l).toLatin1().constData());
        ASSERT_TRUE(column);
        arrived.emplace_back(column->geometry(), column->cards()->viewport()->size());
    }
    testing::pump();
    for (int l = 0; l < 4; ++l) {
        ColumnWidget* column = col(QStringLiteral("f%1").arg(l).toLatin1().constData());
        EXPECT_EQ(arrived[l].first, column->geometry()) << l;
        EXPECT_EQ(arrived[l].second, column->cards()->viewport()->size()) << l;
        EXPECT_FALSE(column->cards()->verticalScrollBar()->isVisible()) << l;
    }
    EXPECT_EQ(arrived[1].first.x() - arrived[0].first.x(), 300);
}

}  // namespace
}  // namespace mirl_desktop::views::board
