// The appearance follower against a desktop portal on a real (private) D-Bus
// session: the CTest entry "desktop.portal" runs these under dbus-run-session.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QTest>
#include <QTimer>

#include "board_fakes.hpp"
#include "fakes.hpp"
#include "platform/theme.hpp"
#include "shell/first_show.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "support.hpp"
#include "views/board/view.hpp"

namespace mirl_desktop::platform::theme {
namespace {

constexpr auto service = "org.freedesktop.portal.Desktop";
constexpr auto path = "/org/freedesktop/portal/desktop";

// The portal's Settings interface, answering "color-scheme" as the real one
// does: the value nested in two variants; after `delay` when one is set, as a
// portal still starting at login.
class FakeSettings : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
  public:
    FakeSettings(QObject* parent, QDBusConnection bus)
        : QDBusAbstractAdaptor(parent), bus_(std::move(bus)) {
        setAutoRelaySignals(true);
    }
    uint scheme = 0;
    int reads = 0;
    std::chrono::milliseconds delay{0};

  public Q_SLOTS:
    QDBusVariant Read(const QString& ns, const QString& key, const QDBusMessage& message) {
        ++reads;
        const uint value = ns == QLatin1String("org.freedesktop.appearance") &&
                                   key == QLatin1String("color-scheme")
                               ? scheme
                               : 0u;
        const QDBusVariant answer(QVariant::fromValue(QDBusVariant(QVariant::fromValue(value))));
        if (delay.count() == 0) {
            return answer;
        }
        message.setDelayedReply(true);
        const QDBusMessage reply = message.createReply(QVariant::fromValue(answer));
        QTimer::singleShot(delay, this, [this, reply] { bus_.send(reply); });
        return {};
    }

  Q_SIGNALS:
    void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

  private:
    QDBusConnection bus_;
};

class Portal : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) {
            GTEST_SKIP() << "no D-Bus session (the CTest entry desktop.portal provides one)";
        }
        // The portal sits on a connection of its own, as another process would.
        bus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("portal")));
        ASSERT_TRUE(bus_->isConnected());
        settings_ = new FakeSettings(&host_, *bus_);
        ASSERT_TRUE(bus_->registerObject(QLatin1String(path), &host_));
        ASSERT_TRUE(bus_->registerService(QLatin1String(service)));
    }
    void TearDown() override {
        if (bus_) {
            bus_->unregisterService(QLatin1String(service));
            bus_->unregisterObject(QLatin1String(path));
            bus_.reset();
            QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
        }
        apply_brand(false);
    }
    void change(uint scheme, const char* key = "color-scheme") {
        Q_EMIT settings_->SettingChanged(QStringLiteral("org.freedesktop.appearance"),
                                         QLatin1String(key),
                                         QDBusVariant(QVariant::fromValue(scheme)));
    }

    QObject host_;
    FakeSettings* settings_ = nullptr;
    std::unique_ptr<QDBusConnection> bus_;
};

TEST_F(Portal, StartsDarkWhenThePortalSaysSoAndFollowsChanges) {
    settings_->scheme = 1;
    Appearance appearance;
    ASSERT_TRUE(testing::wait_until([&] { return appearance.dark(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(is_dark());
    EXPECT_EQ(settings_->reads, 1);

    change(2);
    ASSERT_TRUE(testing::wait_until([&] { return !appearance.dark(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(is_dark());

    // Another key of the namespace changes nothing.
    change(1, "accent-color");
    change(1);
    ASSERT_TRUE(testing::wait_until([&] { return appearance.dark(); }, std::chrono::seconds(5)));
}

// The window's first frame is in the desktop's mode: it waits for the
// portal's answer, which comes after the core has said who is signed in.
TEST_F(Portal, TheWindowFirstShowsInTheDesktopsMode) {
    settings_->scheme = 1;
    shell::MainWindow window;
    auto* state = new state::AppState({"https://app.test", "https://backend.test", "k"},
                                      state::SelectWorkspace{}, &window);
    testing::FakeBackends fakes;
    auto* shell = new shell::Shell(*state, fakes.backends());
    window.root().set_content(shell);
    state->deliver(mirl_core::service::event::SignedOut{});
    std::optional<bool> dark_when_shown;
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    shell::FirstShow first(window, *shell, {later, later}, [&] { dark_when_shown = is_dark(); });
    EXPECT_FALSE(window.isVisible()) << "the portal has not answered yet";
    ASSERT_TRUE(testing::wait_until([&] { return window.isVisible(); }, std::chrono::seconds(5)));
    EXPECT_EQ(dark_when_shown, true);
    EXPECT_EQ(settings_->reads, 1);
}

// A portal still starting at login answers after the read's wait: the mode
// settles on light meanwhile, and the late answer still turns the window.
TEST_F(Portal, ALateAnswerIsStillTaken) {
    settings_->scheme = 1;
    settings_->delay = std::chrono::milliseconds(250);
    Appearance appearance(nullptr, std::chrono::milliseconds(100));
    ASSERT_TRUE(testing::wait_until([&] { return appearance.settled(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(appearance.dark()) << "light until the portal answers";
    ASSERT_TRUE(testing::wait_until([&] { return appearance.dark(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(is_dark());
    EXPECT_GE(appearance.reads(), 2) << "asked again, waiting longer";
}

// The first frame comes by the time set for the mode whatever the portal
// does; a portal that answers after it turns the shown window dark.
TEST_F(Portal, TheWindowShowsInTimeAndTurnsDarkWhenThePortalAnswersLate) {
    settings_->scheme = 1;
    settings_->delay = std::chrono::milliseconds(600);
    shell::MainWindow window;
    auto* state = new state::AppState({"https://app.test", "https://backend.test", "k"},
                                      state::SelectWorkspace{}, &window);
    testing::FakeBackends fakes;
    auto* shell = new shell::Shell(*state, fakes.backends());
    window.root().set_content(shell);
    state->deliver(mirl_core::service::event::SignedOut{});
    const auto now = std::chrono::steady_clock::now();
    std::optional<bool> dark_when_shown;
    shell::FirstShow first(window, *shell,
                           {now + std::chrono::milliseconds(100), now + std::chrono::seconds(60)},
                           [&] { dark_when_shown = is_dark(); });
    ASSERT_TRUE(testing::wait_until([&] { return window.isVisible(); }, std::chrono::seconds(5)));
    EXPECT_EQ(dark_when_shown, false) << "shown before the portal answered";
    EXPECT_FALSE(shell->appearance()->settled());
    ASSERT_TRUE(testing::wait_until([&] { return is_dark(); }, std::chrono::seconds(10)));
    EXPECT_EQ(QApplication::palette().color(QPalette::Window).name(), QStringLiteral("#111013"));
    EXPECT_EQ(shell->appearance()->reads(), 1) << "the slow answer itself, not a later read's";
}

TEST_F(Portal, NoPreferenceIsLight) {
    settings_->scheme = 0;
    Appearance appearance;
    ASSERT_TRUE(
        testing::wait_until([&] { return settings_->reads == 1; }, std::chrono::seconds(5)));
    testing::pump();
    EXPECT_FALSE(appearance.dark());
}

// The scheme switches live after the board's inputs came and went: a
// composer closed by a press elsewhere and a rename ended with Enter.
TEST_F(Portal, SwitchesAfterTheBoardsInputsWereClosed) {
    apply_brand(false);
    shell::MainWindow window;
    auto* state = new state::AppState({"https://app.test", "https://backend.test", "k"},
                                      state::SelectWorkspace{}, &window);
    state->session = mirl_core::api::Session{"a", "r", "u1", std::nullopt, 0};
    state->ready = true;
    auto backend = std::make_shared<testing::FakeBoards>();
    auto& b = *backend->board("b");
    b.add_list("l1", "Todo", 0);
    b.add_ticket("t1", "l1", "First", 0);
    auto* view = new views::board::BoardView(*state, backend, nullptr);
    window.root().set_content(view);
    window.resize(900, 600);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // A widget beside the board that takes no focus, as the search field.
    auto* elsewhere = new QLabel(QStringLiteral("elsewhere"), &window.root());
    elsewhere->setGeometry(0, 0, 60, 20);
    elsewhere->show();
    elsewhere->raise();
    state->selected_board = "b";
    state->notify();
    testing::pump();
    ASSERT_TRUE(view->open_board());

    auto* add = view->findChild<QWidget*>(QStringLiteral("add-ticket-l1"));
    ASSERT_TRUE(add);
    QTest::mouseClick(add, Qt::LeftButton);
    testing::pump();
    ASSERT_TRUE(view->findChild<QWidget*>(QStringLiteral("new-ticket-input")));
    QTest::mousePress(elsewhere, Qt::LeftButton, {}, QPoint(2, 2));
    QTest::mouseRelease(elsewhere, Qt::LeftButton, {}, QPoint(2, 2));
    testing::pump();
    ASSERT_FALSE(view->open_board()->composer());
    view->start_ticket_rename(QStringLiteral("t1"));
    auto* rename = view->findChild<QLineEdit*>(QStringLiteral("ticket-title-input"));
    ASSERT_TRUE(rename);
    rename->setText(QStringLiteral("Renamed"));
    QTest::keyClick(rename, Qt::Key_Return);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(b.mutations.size(), 1u);

    settings_->scheme = 0;
    Appearance appearance;
    ASSERT_TRUE(
        testing::wait_until([&] { return settings_->reads == 1; }, std::chrono::seconds(5)));
    change(1);
    ASSERT_TRUE(testing::wait_until([&] { return appearance.dark(); }, std::chrono::seconds(5)));
    change(2);
    ASSERT_TRUE(testing::wait_until([&] { return !appearance.dark(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(view->isVisible());
}

}  // namespace
}  // namespace mirl_desktop::platform::theme

#include "portal_test.moc"
