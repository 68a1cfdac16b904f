// Pictures of the sign-in view (both forms), the signed-in window with its
// sidebar and title bar, and the open menus and dialog, light and dark,
// written to MIRL_SCREENSHOT_DIR for people to look at.
#include <gtest/gtest.h>

#include <QDBusVariant>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <boost/json.hpp>

#include "fakes.hpp"
#include "platform/dispatcher.hpp"
#include "platform/theme.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "support.hpp"
#include "ui/open_link.hpp"
#include "ui/text_input.hpp"
#include "views/title_bar.hpp"

namespace mirl_desktop {
namespace {

namespace ev = mirl_core::service::event;
namespace json = boost::json;

// One case of the screenshot suite: the name used in file names and test names, and whether the
// pictures are taken in dark mode.
struct ViewShot {
    const char* name;
    bool dark;
};

// Runs the shell over fake backends with no core. Events are fed to AppState by hand, and backend
// answers are given through the fakes' pending results, so each picture shows a fixed state.
class ViewScreenshots : public ::testing::TestWithParam<ViewShot> {
  protected:
    void SetUp() override {
        state = new state::AppState(
            {"https://app.test", "https://backend.test", "k"},
            [this](const std::string&) { return selects.next(); }, &window);
        shell = new shell::Shell(*state, {sign_in, last_open, account, later.later(), nullptr,
                                          std::make_shared<testing::FakeBoards>()});
        window.root().set_content(shell);
        // A fixed size keeps the pictures of every run the same in layout.
        window.resize(1100, 720);
        window.show();
        // Waits until the window is on screen before any grab.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        shell->appearance()->apply_portal_value(
            QVariant::fromValue(QDBusVariant(QVariant::fromValue(GetParam().dark ? 1u : 2u))));
        testing::pump();
    }
    void TearDown() override { platform::theme::apply_brand(false); }

    void feed(state::CoreEvent e) {
        // Each event is delivered and then pumped, so the views have updated before the next step
        // or picture.
        state->deliver(e);
        testing::pump();
    }

    // The window, with an open popup (a window of its own) drawn where it shows.
    void save(const QString& what, QWidget* popup = nullptr) {
        testing::pump();
        QImage image = window.grab().toImage();
        if (popup) {
            QPainter p(&image);
            // The popup's offset from the window's top-left corner, in screen coordinates; the
            // popup's own grab is painted onto the window picture there.
            const QPoint at = popup->mapToGlobal(QPoint(0, 0)) - window.mapToGlobal(QPoint(0, 0));
            p.drawPixmap(at * image.devicePixelRatio() / image.devicePixelRatio(), popup->grab());
        }
        const QString dir = testing::screenshot_dir();
        if (!dir.isEmpty()) {
            const QString file =
                QStringLiteral("%1/%2-%3.png").arg(dir, what, QLatin1String(GetParam().name));
            EXPECT_TRUE(image.save(file)) << file.toStdString();
        }
    }

    template <class W = QWidget>
    W* find(const char* id) const {
        return window.findChild<W*>(QLatin1String(id));
    }

    // Other tests make and drop dispatchers of their own; results reach the
    // views through this one.
    platform::Dispatcher dispatcher;
    shell::MainWindow window;
    testing::Promises<state::SelectResult> selects;
    std::shared_ptr<testing::FakeSignIn> sign_in = std::make_shared<testing::FakeSignIn>();
    std::shared_ptr<testing::FakeLastOpen> last_open = std::make_shared<testing::FakeLastOpen>();
    std::shared_ptr<testing::FakeAccount> account = std::make_shared<testing::FakeAccount>();
    testing::FakeLater later;
    state::AppState* state = nullptr;
    shell::Shell* shell = nullptr;
};

TEST_P(ViewScreenshots, SignInSidebarTitleBarAndMenus) {
    // The account backend's pending release check is answered with version 0.2.0 before anything
    // is pictured.
    account->releases.last().put(mirl_core::update::Release{"0.2.0", "https://app.test/d", "", ""});
    feed(ev::SignedOut{});
    find<ui::TextInput>("email")->setText(QStringLiteral("rowan@example.com"));
    find<ui::TextInput>("password")->setText(QStringLiteral("secret"));
    save(QStringLiteral("views-sign-in"));
    QTest::mouseClick(find("sign-in-button"), Qt::LeftButton);
    // The busy state is pictured while the sign-in answer is still pending; the next put answers
    // it with a decline, which the error picture shows.
    save(QStringLiteral("views-sign-in-busy"));
    sign_in->auth.last().put(
        mirl_core::unexpected(mirl_core::api::auth_error::Declined{"Invalid login"}));
    save(QStringLiteral("views-sign-in-error"));
    QTest::mouseClick(find("show-sign-up"), Qt::LeftButton);
    find<ui::TextInput>("password")->setText(QStringLiteral("short"));
    // Sign-up is tried with a short password, and the picture shows the form's response.
    QTest::mouseClick(find("sign-up-button"), Qt::LeftButton);
    save(QStringLiteral("views-sign-up"));
    QTest::mouseClick(find("show-sign-in"), Qt::LeftButton);
    QTest::mouseClick(find("apple"), Qt::LeftButton);
    save(QStringLiteral("views-sign-in-browser"));
    QTest::mouseClick(find("cancel-browser"), Qt::LeftButton);
    // A browser that does not open: the link to open by hand.
    QTest::mouseClick(find("google"), Qt::LeftButton);
    // The launcher reports that the browser did not open, so the view offers this address to open
    // by hand.
    sign_in->unopened(
        "https://backend.test/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1"
        "%3A41234%2Fcallback&code_challenge=Xk2vQ9&code_challenge_method=s256");
    save(QStringLiteral("views-browser-unavailable"));
    // The pending browser sign-in is answered as cancelled before the signed-in events begin.
    sign_in->auth.last().put(mirl_core::unexpected(mirl_core::api::auth_error::Cancelled{}));

    // From here, the signed-in window is built from events: sign-in, no last-open board, two
    // workspaces, then five boards.
    feed(ev::SignedIn{{"a", "r", "u1", std::string("rowan@example.com"), 0}});
    last_open->loads.last().put(std::nullopt);
    feed(ev::Workspaces{{{"w1", "Acme Studio", std::nullopt, "owner"},
                         {"w2", "Side projects", std::nullopt, "member"}}});
    json::array rows;
    // A long title and an empty key are included, so the picture shows how the sidebar lays out
    // both.
    const char* titles[] = {"Roadmap", "Website relaunch", "Support queue",
                            "A board with a rather long title that will not fit", "Hiring"};
    const char* keys[] = {"RM", "WEB", "SUP", "LONG", ""};
    for (int i = 0; i < 5; ++i) {
        rows.push_back(json::object{
            {"id", "b" + std::to_string(i)}, {"title", titles[i]}, {"key_prefix", keys[i]}});
    }
    feed(ev::Boards{"w1", std::vector<json::value>(rows.begin(), rows.end())});
    QTest::mouseClick(find("board-b1"), Qt::LeftButton);
    // Board b1 is marked as waiting to sync, so that sync state appears in the signed-in picture.
    feed(ev::SyncChanged{"b1", mirl_core::service::SyncStatus::Waiting});
    save(QStringLiteral("views-signed-in"));

    QTest::mouseClick(find("workspace-switcher"), Qt::LeftButton);
    testing::pump();
    // Menus are found by object name under the shell and passed to save, which paints them onto
    // the window picture.
    auto* menu = shell->findChild<QMenu*>(QStringLiteral("workspace-menu"));
    ASSERT_TRUE(menu);
    save(QStringLiteral("views-workspace-menu"), menu);
    menu->close();
    testing::pump();
    QTest::mouseClick(find("account-menu"), Qt::LeftButton);
    testing::pump();
    menu = shell->findChild<QMenu*>(QStringLiteral("account-menu-popup"));
    ASSERT_TRUE(menu);
    save(QStringLiteral("views-account-menu"), menu);
    menu->close();
    testing::pump();

    auto* bar = static_cast<views::title_bar::TitleBarView*>(shell->title_bar_contents());
    bar->ask_to_sign_out();
    // The dialog needs the unsent count; answering 3 makes it appear with that number.
    account->counts.last().put(3);
    testing::pump();
    ASSERT_TRUE(bar->dialog());
    save(QStringLiteral("dialog-sign-out"), bar->dialog());
    bar->dialog()->reject();
    testing::pump();

    // The same dialog through a switch to the other mode: the window behind
    // it is pictured anew.
    bar->ask_to_sign_out();
    account->counts.last().put(3);
    testing::pump();
    ASSERT_TRUE(bar->dialog());
    // Uses the same portal values as SetUp: 1 for dark, 2 for light.
    auto set_dark = [&](bool dark) {
        shell->appearance()->apply_portal_value(
            QVariant::fromValue(QDBusVariant(QVariant::fromValue(dark ? 1u : 2u))));
        testing::pump();
    };
    set_dark(!GetParam().dark);
    save(QStringLiteral("dialog-after-switch"), bar->dialog());
    set_dark(GetParam().dark);
    bar->dialog()->reject();
    testing::pump();

    // A browser that could not open a ticket's page, three times: the whole
    // address in the card, the count apart.
    for (int i = 0; i < 3; ++i) {
        ui::tell_unopened(shell, QStringLiteral("https://app.mirl.example/acme-studio/boards/"
                                                "5f0c1d2e-9a8b-4c7d-b6e5-f4a3b2c1d0e9/tickets/"
                                                "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e"));
    }
    save(QStringLiteral("notification-unopened-link"));
    set_dark(!GetParam().dark);
    save(QStringLiteral("notification-after-switch"));
    set_dark(GetParam().dark);
    // The first notification is dismissed before the session-expired picture.
    window.root().notifications().dismiss(0);

    // The service ended the session: the sign-in form says why.
    feed(ev::SignedOut{});
    save(QStringLiteral("views-session-expired"));
}

// The sign-in page's Tab round, one picture per stop, from the e-mail field
// back to it: each stop shows its ring, the filled ones too (Sign in,
// Continue with Apple), and nothing unseen lies between two stops.
TEST_P(ViewScreenshots, TheSignInTabRound) {
    // Focus moves only in an active window, so the Tab round waits for activation.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    feed(ev::SignedOut{});
    auto* email = find<ui::TextInput>("email");
    ASSERT_TRUE(email && email->isVisible());
    QTest::keyClick(email, Qt::Key_Shift);  // the user is on the keyboard
    email->setFocus(Qt::TabFocusReason);
    std::vector<std::string> chain;
    // At most 20 stops, so a chain that never gets back to the e-mail field still ends the loop.
    for (int i = 0; i < 20; ++i) {
        QWidget* w = QApplication::focusWidget();
        ASSERT_TRUE(w) << i;
        chain.push_back(w->objectName().toStdString());
        EXPECT_TRUE(w->isVisible() && !w->objectName().isEmpty()) << i;
        // File names such as sign-in-tab-04-google: the stop number padded to two digits, then the
        // focused widget's name.
        save(QStringLiteral("sign-in-tab-%1-%2")
                 .arg(i, 2, 10, QLatin1Char('0'))
                 .arg(w->objectName()));
        QTest::keyClick(w, Qt::Key_Tab);
        if (QApplication::focusWidget() == email) {
            break;
        }
    }
    EXPECT_EQ(QApplication::focusWidget(), email) << "round the chain";
    // The round must be exactly these seven stops, in this order.
    EXPECT_EQ(chain,
              (std::vector<std::string>{"email", "password", "sign-in-button", "forgot-password",
                                        "google", "apple", "show-sign-up"}));
}

// Every test runs twice, in light and then dark mode, and each run is named after its mode.
INSTANTIATE_TEST_SUITE_P(Modes, ViewScreenshots,
                         ::testing::Values(ViewShot{"light", false}, ViewShot{"dark", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirl_desktop
