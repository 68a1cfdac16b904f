// The board screen inside the whole window, over a fake board backend:
// pictures of the loaded board (with a rename, a composer and the new-list
// box open), the loading board and the board that could not be opened, and
// where the focus lands as editors end, light and dark, written to
// MIRL_SCREENSHOT_DIR for people to look at.
#include <gtest/gtest.h>

#include <QAction>
#include <QDBusVariant>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <boost/json.hpp>

#include "board_fakes.hpp"
#include "fakes.hpp"
#include "platform/dispatcher.hpp"
#include "platform/theme.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "support.hpp"
#include "ui/alert.hpp"
#include "ui/focus_ring.hpp"
#include "ui/text_input.hpp"
#include "views/board/card_list.hpp"
#include "views/board/column_widget.hpp"
#include "views/board/view.hpp"

namespace mirl_desktop {
namespace {

namespace ev = mirl_core::service::event;
namespace json = boost::json;

struct BoardShot {
    const char* name;
    bool dark;
};

class BoardScreenshots : public ::testing::TestWithParam<BoardShot> {
  protected:
    void SetUp() override {
        state = new state::AppState(
            {"https://app.test", "https://backend.test", "k"},
            [this](const std::string&) { return selects.next(); }, &window);
        fill_boards();
        shell =
            new shell::Shell(*state, {sign_in, last_open, account, later.later(), nullptr, boards});
        window.root().set_content(shell);
        window.resize(1560, 760);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        shell->appearance()->apply_portal_value(
            QVariant::fromValue(QDBusVariant(QVariant::fromValue(GetParam().dark ? 1u : 2u))));
        feed(ev::SignedIn{{"a", "r", "u1", std::string("rowan@example.com"), 0}});
        last_open->loads.last().put(std::nullopt);
        feed(ev::Workspaces{{{"w1", "Acme Studio", std::nullopt, "owner"}}});
        json::array rows;
        rows.push_back(json::object{{"id", "road"},
                                    {"title", "Roadmap"},
                                    {"key_prefix", "RM"},
                                    {"icon", "rocket"},
                                    {"color", "#2B6CB0"}});
        rows.push_back(json::object{{"id", "wait"}, {"title", "Website relaunch"}});
        rows.push_back(json::object{{"id", "gone"}, {"title", "Archived"}});
        feed(ev::Boards{"w1", std::vector<json::value>(rows.begin(), rows.end())});
    }
    void TearDown() override { platform::theme::apply_brand(false); }

    void fill_boards() {
        auto& b = *boards->board("road");
        b.set_meta(json::object{
            {"id", "road"},
            {"title", "Roadmap"},
            {"key_prefix", "RM"},
            {"description", "\nWhat we ship this quarter, and what waits for the next one"}});
        const char* lists[] = {"Backlog", "In progress", "Review", "Done"};
        for (int i = 0; i < 4; ++i) {
            b.add_list("l" + std::to_string(i), lists[i], i, i == 2);
        }
        const char* titles[] = {"Sync the outbox after a restart", "Offline banner",
                                "Keyboard shortcuts for the board", "Export a board as CSV",
                                "Drag a list between boards"};
        for (int i = 0; i < 5; ++i) {
            b.add_ticket("t" + std::to_string(i), i < 3 ? "l0" : "l1", titles[i], i,
                         json::object{{"ticket_number", i + 1}});
        }
    }

    void feed(state::CoreEvent e) {
        state->deliver(e);
        testing::pump();
    }
    void choose(const char* board) {
        state->selected_board = board;
        state->notify();
        testing::pump();
    }
    views::board::BoardView* view() const {
        return shell->findChild<views::board::BoardView*>(QStringLiteral("board"));
    }
    // The window, with a dialog (a window of its own) drawn where it shows.
    void save(const QString& what, QWidget* dialog = nullptr) {
        testing::pump();
        QImage image = window.grab().toImage();
        if (dialog) {
            QPainter p(&image);
            p.drawPixmap(dialog->mapToGlobal(QPoint(0, 0)) - window.mapToGlobal(QPoint(0, 0)),
                         dialog->grab());
        }
        const QString dir = testing::screenshot_dir();
        if (!dir.isEmpty()) {
            const QString file =
                QStringLiteral("%1/%2-%3.png").arg(dir, what, QLatin1String(GetParam().name));
            EXPECT_TRUE(image.save(file)) << file.toStdString();
        }
    }

    platform::Dispatcher dispatcher;
    shell::MainWindow window;
    testing::Promises<state::SelectResult> selects;
    std::shared_ptr<testing::FakeSignIn> sign_in = std::make_shared<testing::FakeSignIn>();
    std::shared_ptr<testing::FakeLastOpen> last_open = std::make_shared<testing::FakeLastOpen>();
    std::shared_ptr<testing::FakeAccount> account = std::make_shared<testing::FakeAccount>();
    std::shared_ptr<testing::FakeBoards> boards = std::make_shared<testing::FakeBoards>();
    testing::FakeLater later;
    state::AppState* state = nullptr;
    shell::Shell* shell = nullptr;
};

TEST_P(BoardScreenshots, LoadedLoadingAndCouldNotOpen) {
    auto* area = shell->findChild<QStackedWidget*>(QStringLiteral("board-area"));
    ASSERT_TRUE(area && view());
    choose("road");
    EXPECT_EQ(area->currentWidget(), view());
    ASSERT_TRUE(view()->open_board() && view()->open_board()->loaded());
    save(QStringLiteral("board-loaded"));

    // A composer holding text stays open when the rename takes the focus.
    view()->open_composer(QStringLiteral("l3"));
    view()
        ->findChild<ui::TextInput*>(QStringLiteral("new-ticket-input"))
        ->setText(QStringLiteral("Publish the release notes"));
    view()->start_list_rename(QStringLiteral("l1"));
    ASSERT_TRUE(view()->open_board()->composer());
    save(QStringLiteral("board-list-rename-and-composer"));
    view()->close_composer();
    view()->cancel_edit();
    view()->start_ticket_rename(QStringLiteral("t1"));
    save(QStringLiteral("board-ticket-rename"));
    view()->cancel_edit();
    view()->open_composer(std::nullopt);
    save(QStringLiteral("board-new-list"));
    view()->close_composer();

    QPointer<ui::AlertDialog> dialog = view()->confirm_delete_list(QStringLiteral("l0"));
    ASSERT_TRUE(dialog);
    save(QStringLiteral("dialog-delete-list"), dialog);
    dialog->reject();
    testing::pump();

    // A browser that does not open: the link is told, with a way to copy it.
    boards->browser_opens = false;
    view()->select_ticket(QStringLiteral("t1"));
    view()->open_ticket(QStringLiteral("t1"));
    ASSERT_EQ(window.root().notifications().shown().size(), 1u);
    save(QStringLiteral("board-link-unavailable"));
    window.root().notifications().dismiss(0);

    choose("wait");
    EXPECT_FALSE(view()->open_board()->loaded());
    save(QStringLiteral("board-loading"));

    boards->signed_in = false;
    choose("gone");
    EXPECT_FALSE(view()->open_board());
    save(QStringLiteral("board-could-not-open"));
}

// The window at its first size: a composer opened by a click on the third
// list leaves the strip where it was; then the focus ring Tab puts on the
// first list's menu, scrolled back into view from the strip's end.
TEST_P(BoardScreenshots, AComposerByClickAndTheRingByTab) {
    window.resize(1200, 780);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    choose("road");
    ASSERT_TRUE(view()->open_board() && view()->open_board()->loaded());
    auto* add = view()->findChild<QPushButton*>(QStringLiteral("add-ticket-l2"));
    ASSERT_TRUE(add);
    QTest::mouseClick(add, Qt::LeftButton);
    testing::pump();
    EXPECT_EQ(view()->strip()->horizontalScrollBar()->value(), 0);
    save(QStringLiteral("board-composer-by-click"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QScrollBar* bar = view()->strip()->horizontalScrollBar();
    bar->setValue(bar->maximum());
    // The focus as Tab brings it there.
    auto* menu = view()->findChild<QPushButton*>(QStringLiteral("list-menu-l0"));
    ASSERT_TRUE(menu);
    QTest::keyClick(menu, Qt::Key_Shift);  // the last input was a key
    menu->setFocus(Qt::TabFocusReason);
    const QWidget* viewport = view()->strip()->viewport();
    EXPECT_EQ(view()->column_widget(QStringLiteral("l0"))->mapTo(viewport, QPoint(0, 0)).x(), 0)
        << "scrolled just far enough for its column to show";
    save(QStringLiteral("board-tab-ring"));
}

// In the whole window, where the sidebar comes before the board in the Tab
// chain: each editor of the board, ended from the keyboard, hands the focus
// back to what it edited, and Tab goes on in the board from there.
TEST_P(BoardScreenshots, TheKeyboardKeepsItsPlace) {
    window.resize(1200, 780);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    choose("road");
    views::board::BoardView* board = view();
    ASSERT_TRUE(board->open_board() && board->open_board()->loaded());
    const auto focus = [] {
        QWidget* f = QApplication::focusWidget();
        return f ? f->objectName().toStdString() : std::string("(none)");
    };
    const auto key = [](Qt::Key k) { QTest::keyClick(QApplication::focusWidget(), k); };

    // A ticket renamed, saved with Enter: its card, selected.
    board->start_ticket_rename(QStringLiteral("t1"));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Offline banner with a retry"));
    key(Qt::Key_Return);
    EXPECT_EQ(focus(), "board");
    EXPECT_EQ(board->open_board()->selected(), QStringLiteral("t1"));
    save(QStringLiteral("board-keys-ticket-renamed"));
    key(Qt::Key_Tab);
    EXPECT_EQ(focus(), "add-ticket-l0");

    // A list renamed, saved with Enter: its column's menu.
    board->start_list_rename(QStringLiteral("l1"));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Doing"));
    key(Qt::Key_Return);
    EXPECT_EQ(focus(), "list-menu-l1");
    save(QStringLiteral("board-keys-list-renamed"));

    // On to "Add ticket", a composer opened and left with Escape: the button.
    key(Qt::Key_Tab);
    ASSERT_EQ(focus(), "add-ticket-l1");
    key(Qt::Key_Return);
    ASSERT_EQ(focus(), "new-ticket-input");
    key(Qt::Key_Escape);
    EXPECT_EQ(focus(), "add-ticket-l1");
    save(QStringLiteral("board-keys-composer-left"));
    key(Qt::Key_Tab);
    EXPECT_EQ(focus(), "list-menu-l2");

    // The new-list box left with Escape: "Add list".
    board->open_composer(std::nullopt);
    key(Qt::Key_Escape);
    EXPECT_EQ(focus(), "add-list");
    save(QStringLiteral("board-keys-new-list-left"));
    key(Qt::Key_Backtab);
    EXPECT_EQ(focus(), "add-ticket-l3");
}

// A list deleted from the keyboard: Tab to its menu, Enter, "Delete list",
// then Tab and Enter on "Delete", with the strip scrolled to its end. The
// focus, with its ring, goes to the menu of the column that took the list's
// place, the strip stays at its end, and Tab goes on from there.
TEST_P(BoardScreenshots, TheFocusAfterAListDeletedByKeys) {
    window.resize(1200, 780);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    choose("road");
    views::board::BoardView* board = view();
    ASSERT_TRUE(board->open_board() && board->open_board()->loaded());
    const auto focus = [] {
        QWidget* f = QApplication::focusWidget();
        return f ? f->objectName().toStdString() : std::string("(none)");
    };
    const auto key = [](Qt::Key k) { QTest::keyClick(QApplication::focusWidget(), k); };

    // The strip scrolled to its end, where it is to stay.
    QScrollBar* bar = board->strip()->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    auto* menu_button = board->findChild<QPushButton*>(QStringLiteral("list-menu-l2"));
    ASSERT_TRUE(menu_button);
    key(Qt::Key_Shift);  // the user is on the keyboard
    menu_button->setFocus(Qt::TabFocusReason);
    save(QStringLiteral("board-keys-before-list-deleted"));
    key(Qt::Key_Return);
    QPointer<QMenu> menu = board->open_menu();
    ASSERT_TRUE(menu);
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    testing::pump();
    QPointer<ui::AlertDialog> dialog = window.findChild<ui::AlertDialog*>();
    ASSERT_TRUE(dialog);
    QPushButton* confirm = dialog->confirm_button();
    const auto on_dialog = [&] {
        testing::pump();
        return dialog->grab(QRect(confirm->mapTo(dialog, QPoint(0, 0)), confirm->size())).toImage();
    };
    const QImage unfocused = on_dialog();
    key(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), confirm);
    // The red button's ring is seen: it changes at least its perimeter's
    // worth of pixels by 3:1.
    EXPECT_GE(testing::strong_changes(on_dialog(), unfocused),
              2 * (confirm->width() + confirm->height()));
    save(QStringLiteral("dialog-keys-delete-list"), dialog);
    key(Qt::Key_Return);
    testing::pump();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_FALSE(board->column_widget(QStringLiteral("l2")));
    EXPECT_EQ(focus(), "list-menu-l3");
    EXPECT_TRUE(ui::focus_visible(*QApplication::focusWidget())) << "with its ring";
    EXPECT_EQ(bar->value(), bar->maximum()) << "the strip stays at its end";
    save(QStringLiteral("board-keys-list-deleted"));
    key(Qt::Key_Tab);
    EXPECT_EQ(focus(), "add-ticket-l3");
}

// Tickets deleted by their card's menu, worked from the keyboard: the focus
// goes to the card that took the ticket's place (a middle card), the one
// before (the last card), or the column's "Add ticket" (the only card).
TEST_P(BoardScreenshots, TheFocusAfterATicketDeletedByItsMenu) {
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    choose("road");
    views::board::BoardView* board = view();
    ASSERT_TRUE(board->open_board() && board->open_board()->loaded());
    struct Case {
        const char* shot;
        const char* list;
        const char* ticket;
        const char* selected;
        const char* focus;
    };
    const Case cases[] = {
        {"board-ticket-deleted-middle", "l0", "t1", "t2", "board"},
        {"board-ticket-deleted-last", "l1", "t4", "t3", "board"},
        {"board-ticket-deleted-only", "l1", "t3", nullptr, "add-ticket-l1"},
    };
    for (const auto& c : cases) {
        auto* cards = board->column_widget(QLatin1String(c.list))->cards();
        QTest::mouseClick(cards->viewport(), Qt::RightButton, {},
                          cards->card_rect(QLatin1String(c.ticket)).center());
        QPointer<QMenu> menu = board->open_menu();
        ASSERT_TRUE(menu) << c.shot;
        QTest::keyClick(menu, Qt::Key_Up);
        ASSERT_TRUE(menu->activeAction()) << c.shot;
        ASSERT_EQ(menu->activeAction()->objectName(), QStringLiteral("Delete ticket")) << c.shot;
        QTest::keyClick(menu, Qt::Key_Return);
        testing::pump();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window)) << c.shot;
        testing::pump();
        QWidget* f = QApplication::focusWidget();
        ASSERT_TRUE(f) << c.shot;
        EXPECT_EQ(f->objectName().toStdString(), c.focus) << c.shot;
        if (c.selected) {
            EXPECT_EQ(board->open_board()->selected(), QLatin1String(c.selected)) << c.shot;
        } else {
            EXPECT_TRUE(ui::focus_visible(*f)) << c.shot;
        }
        save(QLatin1String(c.shot));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, BoardScreenshots,
                         ::testing::Values(BoardShot{"light", false}, BoardShot{"dark", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirl_desktop
