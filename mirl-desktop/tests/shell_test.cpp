// The shell's layout states, Ctrl+K and the notifications of core events.
#include <gtest/gtest.h>

#include <algorithm>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <boost/json.hpp>

#include "board_fakes.hpp"
#include "fakes.hpp"
#include "shell/first_show.hpp"
#include "shell/shell.hpp"
#include "shell/title_bar_area.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "support.hpp"
#include "ui/text_input.hpp"
#include "ui/wrapped_text.hpp"
#include "views/sign_in.hpp"

namespace mirl_desktop::shell {
namespace {

namespace ev = mirl_core::service::event;
namespace rt = mirl_core::rt;

// Board lists that stay unanswered while the test runs.
struct Unanswered {
    ~Unanswered() {
        for (auto& cell : cells) {
            cell->put({});
        }
    }
    state::SelectWorkspace selector() {
        return [this](const std::string&) {
            cells.push_back(std::make_shared<rt::detail::OnceCell<state::SelectResult>>());
            return rt::Future<state::SelectResult>(cells.back());
        };
    }
    std::vector<std::shared_ptr<rt::detail::OnceCell<state::SelectResult>>> cells;
};

mirl_core::api::Session session() {
    return {"a", "r", "u1", std::nullopt, 0};
}

class ShellTest : public ::testing::Test {
  protected:
    ShellTest() {
        state = new state::AppState({"https://app.test", "https://backend.test", "k"},
                                    unanswered.selector(), &window);
        shell = new Shell(*state, fakes.backends());
        window.root().set_content(shell);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) {
            ADD_FAILURE() << "the window was not exposed";
        }
    }

    // What a core event does through the bridge: apply, emit, notify.
    void feed(state::CoreEvent e) {
        state->deliver(e);
        testing::pump();
    }

    std::vector<QString> notes() const {
        std::vector<QString> out;
        for (const auto& n : window.root().notifications().shown()) {
            out.push_back(n.text);
        }
        return out;
    }

    bool visible(const char* id) const {
        auto* w = window.findChild<QWidget*>(QLatin1String(id));
        return w && w->isVisible();
    }

    void press_ctrl_k() {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : shell;
        QTest::keyClick(target, Qt::Key_K, Qt::ControlModifier);
        testing::pump();
    }

    Unanswered unanswered;
    testing::FakeBackends fakes;
    MainWindow window;
    state::AppState* state = nullptr;
    Shell* shell = nullptr;
};

TEST_F(ShellTest, ThreeRootsFollowTheState) {
    // Before the core has spoken: only the title bar.
    EXPECT_EQ(shell->objectName(), QStringLiteral("starting"));
    EXPECT_TRUE(visible("title-bar"));
    EXPECT_FALSE(visible("sign-in"));
    EXPECT_FALSE(visible("sidebar"));

    feed(ev::SignedOut{});
    EXPECT_EQ(shell->objectName(), QStringLiteral("sign-in-root"));
    EXPECT_TRUE(visible("title-bar"));
    EXPECT_TRUE(visible("sign-in"));
    EXPECT_FALSE(visible("sidebar"));

    feed(ev::SignedIn{session()});
    fakes.last_open->loads.last().put(std::nullopt);  // no saved board
    testing::pump();
    EXPECT_EQ(shell->objectName(), QStringLiteral("shell-root"));
    EXPECT_TRUE(visible("title-bar"));
    EXPECT_FALSE(visible("sign-in"));
    EXPECT_TRUE(visible("shell"));
    EXPECT_TRUE(visible("sidebar"));
    EXPECT_TRUE(visible("board-area"));
    // No board selected: the hint, centred and muted.
    auto* pick = window.findChild<QLabel*>(QStringLiteral("pick-board"));
    ASSERT_TRUE(pick);
    EXPECT_TRUE(pick->isVisible());
    EXPECT_EQ(pick->text(), QStringLiteral("Pick a board on the left."));
    EXPECT_EQ(pick->textFormat(), Qt::PlainText);
    EXPECT_EQ(pick->alignment(), Qt::AlignCenter);
    EXPECT_FALSE(visible("board"));

    state->selected_board = "b1";
    state->notify();
    EXPECT_TRUE(visible("board"));
    EXPECT_FALSE(pick->isVisible());

    feed(ev::SignedOut{});
    EXPECT_EQ(shell->objectName(), QStringLiteral("sign-in-root"));
}

TEST_F(ShellTest, CtrlKOnlyWhenSignedIn) {
    const QString soon = QStringLiteral("Search is coming soon");
    press_ctrl_k();  // starting
    EXPECT_TRUE(notes().empty());
    feed(ev::SignedOut{});
    press_ctrl_k();  // sign-in
    EXPECT_TRUE(notes().empty());

    feed(ev::SignedIn{session()});
    // Nothing had focus, so the shell took it and Ctrl+K works at once.
    EXPECT_TRUE(shell->hasFocus());
    press_ctrl_k();
    EXPECT_EQ(notes(), std::vector<QString>{soon});
    // It hides itself.
    EXPECT_TRUE(window.root().notifications().shown().front().hides_itself);
    EXPECT_EQ(shell->open_search_action()->shortcut().toString(), QStringLiteral("Ctrl+K"));
    EXPECT_EQ(shell->open_search_action()->objectName(), QStringLiteral("mirl::OpenSearch"));
}

TEST_F(ShellTest, FocusIsLeftWhereItIs) {
    auto* input = new QLineEdit(shell->title_bar());
    input->show();
    input->setFocus();
    testing::pump();
    ASSERT_TRUE(input->hasFocus());
    feed(ev::SignedIn{session()});
    EXPECT_TRUE(input->hasFocus());
}

// The user types in the window, goes to another application, and the core
// speaks meanwhile: back in the window, the input still has the focus.
TEST_F(ShellTest, FocusIsKeptWhileTheWindowIsInactive) {
    feed(ev::SignedIn{session()});
    auto* input = new QLineEdit(shell->title_bar());
    input->show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    input->setFocus();
    testing::pump();
    ASSERT_TRUE(input->hasFocus());

    QWidget other;
    other.resize(100, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    ASSERT_FALSE(window.isActiveWindow());
    feed(ev::SyncChanged{"b1", mirl_core::service::SyncStatus::Sending});
    feed(ev::SignedIn{session()});

    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    testing::pump();
    EXPECT_TRUE(input->hasFocus());
    EXPECT_EQ(QApplication::focusWidget(), input);
}

// Typing goes into the sign-in form as soon as it shows: into its first
// empty field, on a cold start the e-mail, after a sign-out that kept the
// e-mail the password.
TEST_F(ShellTest, TheSignInFormTakesTheFocusAtItsFirstEmptyField) {
    auto* form = static_cast<views::sign_in::SignInView*>(shell->sign_in_view());
    feed(ev::SignedOut{});
    EXPECT_EQ(window.focusWidget(), form->email_input());
    form->email_input()->setText(QStringLiteral("rowan@example.com"));
    feed(ev::SignedIn{session()});
    feed(ev::SignedOut{});
    EXPECT_EQ(window.focusWidget(), form->password_input());
}

// Signing in with Enter leaves the focus in the password field, which goes
// with the form: the shell takes it, and no button of the signed-in layout
// (the board's "Add list" at the end of the strip) is focused behind it.
TEST_F(ShellTest, TheFocusOfTheFormThatGoesStaysWithTheShell) {
    auto* form = static_cast<views::sign_in::SignInView*>(shell->sign_in_view());
    feed(ev::SignedOut{});
    form->password_input()->setFocus(Qt::OtherFocusReason);
    auto& board = *fakes.boards->board("b1");
    board.set_meta(boost::json::object{{"title", "Roadmap"}});
    board.add_list("l1", "Todo", 0);
    state->selected_board = "b1";
    feed(ev::SignedIn{session()});
    EXPECT_EQ(window.focusWidget(), shell);
    // The way back: from a button of the signed-in layout to the form.
    auto* add_list = window.findChild<QPushButton*>(QStringLiteral("add-list"));
    ASSERT_TRUE(add_list);
    add_list->setFocus(Qt::OtherFocusReason);
    feed(ev::SignedOut{});
    EXPECT_EQ(window.focusWidget(), form->email_input());
}

TEST_F(ShellTest, WarningsStayAndRefusalsShowAsErrors) {
    // A warning shows on the sign-in screen too, and stays.
    feed(ev::SignedOut{});
    feed(ev::Warning{"Mirl can't save changes on this computer."});
    auto shown = window.root().notifications().shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, ui::NotificationKind::Warning);
    EXPECT_FALSE(shown[0].hides_itself);

    // A refusal for a board that is not on screen still shows, as an error.
    feed(ev::SignedIn{session()});
    feed(ev::Refused{"other-board", "Couldn't move the ticket: <b>no</b> & more"});
    shown = window.root().notifications().shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].kind, ui::NotificationKind::Error);
    EXPECT_FALSE(shown[1].hides_itself);
    EXPECT_EQ(shown[1].text, QStringLiteral("Couldn't move the ticket: <b>no</b> & more"));
    // Shown as plain text, as it came.
    auto texts = window.findChildren<ui::WrappedText*>(QStringLiteral("notification-text"));
    ASSERT_EQ(texts.size(), 2);
    EXPECT_EQ(texts[1]->text(), QStringLiteral("Couldn't move the ticket: <b>no</b> & more"));
}

// The window first shows what is so: the core's answer, and once signed in,
// the last workspace and board restored and that board read.
TEST_F(ShellTest, ReadyToShowOnceTheFirstFrameIsTrue) {
    EXPECT_FALSE(shell->ready_to_show()) << "the core has not said who is signed in";
    feed(ev::SignedOut{});
    EXPECT_TRUE(shell->ready_to_show()) << "the sign-in form";

    auto& board = *fakes.boards->board("b1");
    feed(ev::SignedIn{session()});
    EXPECT_FALSE(shell->ready_to_show()) << "the last workspace and board are being read";
    fakes.last_open->loads.last().put(
        boost::json::value(boost::json::object{{"workspace_id", "w1"}, {"board_id", "b1"}}));
    testing::pump();
    EXPECT_FALSE(shell->ready_to_show()) << "the workspaces are on their way";
    feed(ev::Workspaces{{{"w1", "Studio", std::nullopt, "member"}}});
    EXPECT_FALSE(shell->ready_to_show()) << "the boards are on their way";
    feed(ev::Boards{"w1", {boost::json::object{{"id", "b1"}, {"title", "Roadmap"}}}});
    ASSERT_EQ(state->selected_board, "b1");
    EXPECT_FALSE(shell->ready_to_show()) << "the board's saved state is being read";
    board.set_meta(boost::json::object{{"title", "Roadmap"}});
    board.add_list("l1", "Todo", 0);
    feed(ev::BoardChanged{"b1"});
    EXPECT_TRUE(shell->ready_to_show());

    // Nothing to restore: the signed-in window as it is.
    feed(ev::SignedOut{});
    feed(ev::SignedIn{session()});
    fakes.last_open->loads.last().put(std::nullopt);
    testing::pump();
    EXPECT_TRUE(shell->ready_to_show());
}

// A change that arrives while a paint is already queued (a core event, a
// stored record read) must not be painted before its layout is done: the
// title bar's board tile is painted in its place, not where it sat before.
TEST_F(ShellTest, APaintNeverShowsAHalfDoneLayout) {
    feed(ev::SignedIn{session()});
    fakes.last_open->loads.last().put(std::nullopt);
    feed(ev::Workspaces{{{"w1", "Studio", std::nullopt, "member"}}});
    feed(ev::Boards{"w1", {boost::json::object{{"id", "b1"}, {"title", "Roadmap"}}}});
    auto* tile = window.findChild<QWidget*>(QStringLiteral("title-board-tile"));
    ASSERT_TRUE(tile);
    ASSERT_FALSE(tile->isVisible());

    struct PaintSpy : QObject {
        QWidget* window = nullptr;
        std::vector<QPoint> painted_at;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint) {
                painted_at.push_back(static_cast<QWidget*>(watched)->mapTo(window, QPoint(0, 0)));
            }
            return false;
        }
    } spy;
    spy.window = &window;
    tile->installEventFilter(&spy);
    // The board is chosen in a queued call, with a paint already queued
    // behind it in the same turn of the event loop.
    QMetaObject::invokeMethod(
        state,
        [this] {
            state->selected_board = "b1";
            state->notify();
        },
        Qt::QueuedConnection);
    window.update();
    testing::pump();
    ASSERT_TRUE(tile->isVisible());
    ASSERT_FALSE(spy.painted_at.empty());
    const QPoint place = tile->mapTo(&window, QPoint(0, 0));
    for (const QPoint& at : spy.painted_at) {
        EXPECT_EQ(at, place);
    }
}

// The window shows once its shell is ready to show, at the latest when the
// limit has passed, or at once when asked; the caller hears of it once. The
// limit counts from the process's start, not from the window: one that
// passed while the program was starting shows the window at once.
TEST(FirstShow, WaitsForTheShellThenShowsOnce) {
    using std::chrono::steady_clock;
    struct Case {
        const char* name;
        steady_clock::duration limit;  // from now
        std::function<void(state::AppState&, FirstShow&)> then;
    };
    const std::vector<Case> cases = {
        {"ready", std::chrono::seconds(60),
         [](state::AppState& s, FirstShow&) { s.deliver(ev::SignedOut{}); }},
        {"the limit", std::chrono::milliseconds(500), [](state::AppState&, FirstShow&) {}},
        {"asked", std::chrono::seconds(60), [](state::AppState&, FirstShow& f) { f.show_now(); }},
        {"the limit passed before the window was built", -std::chrono::seconds(1), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeBackends fakes;
        MainWindow window;
        auto* state = new state::AppState({"https://app.test", "https://backend.test", "k"},
                                          nullptr, &window);
        auto* shell = new Shell(*state, fakes.backends());
        window.root().set_content(shell);
        int shown = 0;
        bool visible_when_told = false;
        const auto at_latest = steady_clock::now() + c.limit;
        FirstShow first(window, *shell, {at_latest, at_latest}, [&] {
            ++shown;
            visible_when_told = window.isVisible();
        });
        testing::pump();
        if (c.then) {
            EXPECT_FALSE(window.isVisible()) << "the core has not spoken";
            c.then(*state, first);
        } else {
            EXPECT_TRUE(window.isVisible());
        }
        ASSERT_TRUE(
            testing::wait_until([&] { return window.isVisible(); }, std::chrono::seconds(10)));
        EXPECT_TRUE(first.shown());
        EXPECT_EQ(shown, 1);
        EXPECT_TRUE(visible_when_told);
        if (state->ready) {
            // The form that shows first takes the typing at once.
            auto* form = static_cast<views::sign_in::SignInView*>(shell->sign_in_view());
            EXPECT_EQ(window.focusWidget(), form->email_input());
        }
        first.show_now();
        state->deliver(ev::SignedOut{});
        testing::pump();
        EXPECT_EQ(shown, 1);
    }
}

// A start so slow that the limit passed before the saved board was read: the
// window shows, and until the last workspace and board are reached it says
// nothing (as while starting), never "Pick a board on the left." beside an
// empty sidebar. A user with nothing saved gets the hint at once; a notice in
// the sidebar shows beside a quiet board area.
TEST(FirstShow, PastTheLimitTheWindowSaysNothingUntilTheSavedBoardIsReached) {
    testing::FakeBackends fakes;
    Unanswered unanswered;
    MainWindow window;
    auto* state = new state::AppState({"https://app.test", "https://backend.test", "k"},
                                      unanswered.selector(), &window);
    auto* shell = new Shell(*state, fakes.backends());
    window.root().set_content(shell);
    const auto passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    FirstShow first(window, *shell, {passed, passed}, [] {});
    auto feed = [&](state::CoreEvent e) {
        state->deliver(e);
        testing::pump();
    };
    auto showing = [&](const char* id) {
        auto* w = window.findChild<QWidget*>(QLatin1String(id));
        return w && w->isVisible();
    };
    // Whether the window shows the neutral page: only the title bar.
    auto neutral = [&] {
        return shell->objectName() == QLatin1String("starting") && showing("title-bar") &&
               !showing("sidebar") && !showing("pick-board") && !showing("board");
    };
    testing::pump();
    ASSERT_TRUE(window.isVisible()) << "the limit had passed";

    auto& board = *fakes.boards->board("b1");
    feed(ev::SignedIn{session()});
    EXPECT_TRUE(neutral()) << "the saved place is being read";
    fakes.last_open->loads.last().put(
        boost::json::value(boost::json::object{{"workspace_id", "w1"}, {"board_id", "b1"}}));
    testing::pump();
    EXPECT_TRUE(neutral()) << "the workspaces are on their way";
    feed(ev::Workspaces{{{"w1", "Studio", std::nullopt, "member"}}});
    EXPECT_TRUE(neutral()) << "the boards are on their way";
    feed(ev::Boards{"w1", {boost::json::object{{"id", "b1"}, {"title", "Roadmap"}}}});
    EXPECT_EQ(shell->objectName(), QStringLiteral("shell-root"));
    EXPECT_TRUE(showing("sidebar"));
    EXPECT_TRUE(showing("board")) << "the saved board, as its state is read";
    EXPECT_FALSE(showing("pick-board"));
    board.set_meta(boost::json::object{{"title", "Roadmap"}});
    feed(ev::BoardChanged{"b1"});
    EXPECT_TRUE(shell->content_ready());

    // A sidebar notice is something to see: it shows, the board area stays quiet.
    feed(ev::SignedOut{});
    feed(ev::SignedIn{session()});
    EXPECT_TRUE(neutral());
    fakes.last_open->loads.last().put(
        boost::json::value(boost::json::object{{"workspace_id", "w1"}, {"board_id", "b1"}}));
    feed(ev::Workspaces{{{"w1", "Studio", std::nullopt, "member"}}});
    state->notice = "Couldn't load the boards. The service is unavailable.";
    state->notify();
    testing::pump();
    EXPECT_EQ(shell->objectName(), QStringLiteral("shell-root"));
    EXPECT_TRUE(showing("sidebar-notice"));
    EXPECT_TRUE(showing("board-waiting"));
    EXPECT_FALSE(showing("pick-board"));

    // Nothing saved: the hint is true, and shows as soon as that is known.
    feed(ev::SignedOut{});
    feed(ev::SignedIn{session()});
    EXPECT_TRUE(neutral());
    fakes.last_open->loads.last().put(std::nullopt);
    testing::pump();
    EXPECT_EQ(shell->objectName(), QStringLiteral("shell-root"));
    EXPECT_TRUE(showing("sidebar"));
    EXPECT_TRUE(showing("pick-board"));
}

TEST(WindowOptions, TitleSizeAndFrame) {
    MainWindow window;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Mirl"));
    EXPECT_EQ(window.minimumSize(), QSize(800, 500));
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    const auto options = shell::window_options();
    EXPECT_EQ(options.buttons_at, QPoint(14, 13));
    EXPECT_EQ(options.title_bar_height, 40);
}

TEST_F(ShellTest, TitleBarButtonsSitAtTheirPlace) {
    auto* close = window.findChild<QWidget*>(QStringLiteral("window-close"));
    auto* minimize = window.findChild<QWidget*>(QStringLiteral("window-minimize"));
    auto* maximize = window.findChild<QWidget*>(QStringLiteral("window-maximize"));
    ASSERT_TRUE(close && minimize && maximize);
    EXPECT_EQ(close->mapTo(&window, QPoint(0, 0)), QPoint(14, 13));
    EXPECT_LT(close->x(), minimize->x());
    EXPECT_LT(minimize->x(), maximize->x());
    EXPECT_EQ(close->accessibleName(), QStringLiteral("Close window"));
    EXPECT_EQ(shell->title_bar()->height(), 40);
    EXPECT_EQ(shell->title_bar()->mapTo(&window, QPoint(0, 0)), QPoint(0, 0));
}

TEST_F(ShellTest, DoubleClickOnTheTitleBarMaximisesAndRestores) {
    QTest::mouseDClick(shell->title_bar(), Qt::LeftButton, {}, QPoint(400, 20));
    testing::pump();
    EXPECT_TRUE(window.isMaximized());
    QTest::mouseDClick(shell->title_bar(), Qt::LeftButton, {}, QPoint(400, 20));
    testing::pump();
    EXPECT_FALSE(window.isMaximized());
}

TEST_F(ShellTest, EdgesResizeOnlyWhenNotMaximised) {
    const int w = window.width(), h = window.height();
    EXPECT_EQ(window.edges_at({1, h / 2}), Qt::LeftEdge);
    EXPECT_EQ(window.edges_at({w - 1, h - 1}), Qt::RightEdge | Qt::BottomEdge);
    EXPECT_EQ(window.edges_at({w / 2, 1}), Qt::TopEdge);
    EXPECT_EQ(window.edges_at({w / 2, h / 2}), Qt::Edges());
}

// Every stop of the window's Tab chain shows that it holds the focus when Tab
// brings it there: around it the window looks different from when the focus
// is elsewhere, and a filled button's ring changes at least its perimeter's
// worth of pixels by 3:1, so it is seen on any fill. A widget that would show
// nothing is no stop at all. Each walk goes once round the chain: on the
// sign-in page (signed out) from the e-mail field, and signed in with a board
// open from the account button.
TEST_F(ShellTest, EveryTabStopShowsTheRing) {
    auto& b = *fakes.boards->board("b1");
    b.add_list("l1", "Todo", 0);
    b.add_list("l2", "Doing", 1);
    b.add_ticket("t1", "l1", "First", 0);
    window.resize(1200, 780);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    const auto around = [this](QWidget* w) {
        testing::pump();
        const QRect r(w->mapTo(&window, QPoint(0, 0)), w->size());
        return window.grab(r.adjusted(-3, -3, 3, 3)).toImage();
    };
    const auto walk = [&](QWidget* start) {
        QTest::keyClick(start, Qt::Key_Shift);  // the user is on the keyboard
        start->setFocus(Qt::TabFocusReason);
        std::vector<std::string> chain;
        for (int i = 0; i < 40; ++i) {
            QWidget* w = QApplication::focusWidget();
            if (!w) {
                ADD_FAILURE() << "no focus after " << i << " stops";
                break;
            }
            const std::string name = w->objectName().isEmpty()
                                         ? std::string(w->metaObject()->className())
                                         : w->objectName().toStdString();
            chain.push_back(name);
            const QImage by_tab = around(w);
            w->clearFocus();
            const QImage away = around(w);
            EXPECT_NE(by_tab, away) << name << " holds the focus and shows no ring";
            if (w->property("filled").toBool()) {
                EXPECT_GE(testing::strong_changes(by_tab, away), 2 * (w->width() + w->height()))
                    << name << ": a ring too faint to see on its fill";
            }
            w->setFocus(Qt::TabFocusReason);
            QTest::keyClick(w, Qt::Key_Tab);
            if (QApplication::focusWidget() == start) {
                break;
            }
        }
        EXPECT_EQ(QApplication::focusWidget(), start) << "round the chain";
        return chain;
    };

    feed(ev::SignedOut{});
    auto* form = window.findChild<views::sign_in::SignInView*>();
    ASSERT_TRUE(form && form->isVisible());
    const std::vector<std::string> signed_out = walk(form->email_input());
    // The page's stops, and nothing between the last and the first.
    for (const char* stop : {"google", "apple", "sign-in-button"}) {
        EXPECT_NE(std::ranges::find(signed_out, stop), signed_out.end()) << stop;
    }
    EXPECT_EQ(std::ranges::find(signed_out, "sign-in"), signed_out.end())
        << "the page itself is no stop";

    feed(ev::SignedIn{{"a", "r", "u1", std::string("rowan@example.com"), 0}});
    fakes.last_open->loads.last().put(std::nullopt);
    feed(ev::Workspaces{{{"w1", "Acme", std::nullopt, "owner"}}});
    feed(ev::Boards{"w1",
                    {boost::json::object{{"id", "b1"}, {"title", "Roadmap"}},
                     boost::json::object{{"id", "b2"}, {"title", "Website"}}}});
    state->selected_board = "b1";
    state->notify();
    testing::pump();
    auto* account = window.findChild<QPushButton*>(QStringLiteral("account-menu"));
    ASSERT_TRUE(account && account->isVisible());
    const std::vector<std::string> signed_in = walk(account);
    // Right after the account button: the sidebar's first board.
    ASSERT_GE(signed_in.size(), 2u);
    EXPECT_EQ(signed_in[1], "board-b1");
}

}  // namespace
}  // namespace mirl_desktop::shell
