// The small UI layer: the dispatcher and awaiting, notifications, the alert,
// inputs, labels, buttons and the URL opener.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QVBoxLayout>
#include <atomic>
#include <thread>

#include "platform/dispatcher.hpp"
#include "platform/opener.hpp"
#include "platform/theme.hpp"
#include "support.hpp"
#include "ui/alert.hpp"
#include "ui/await.hpp"
#include "ui/button.hpp"
#include "ui/day_watch.hpp"
#include "ui/elided_label.hpp"
#include "ui/focus_ring.hpp"
#include "ui/keyboard.hpp"
#include "ui/menu.hpp"
#include "ui/notifications.hpp"
#include "ui/open_link.hpp"
#include "ui/spinner.hpp"
#include "ui/text.hpp"
#include "ui/text_input.hpp"
#include "ui/window_root.hpp"
#include "ui/wrapped_text.hpp"

namespace mirl_desktop::ui {
namespace {

namespace rt = mirl_core::rt;

// The scheduler is copied into the thread by value. The job posted from there has not run by the
// time the poster joins, and it runs on the main thread once events are pumped.
TEST(Dispatcher, RunsJobsFromOtherThreadsOnTheMainThread) {
    platform::Dispatcher dispatcher;
    std::atomic<int> ran{0};
    QThread* ran_on = nullptr;
    std::thread poster([&, s = dispatcher.scheduler()] {
        s([&] {
            ran_on = QThread::currentThread();
            ++ran;
        });
    });
    poster.join();
    EXPECT_EQ(ran.load(), 0);  // posted, not run on the poster's thread
    ASSERT_TRUE(testing::pump_until([&] { return ran.load() == 1; }));
    EXPECT_EQ(ran_on, QThread::currentThread());
}

// close() drops jobs already queued as well as later ones. Once the dispatcher is destroyed,
// neither its scheduler copy nor main_thread() runs anything.
TEST(Dispatcher, DropsQueuedAndLateJobsOnceClosed) {
    auto dispatcher = std::make_unique<platform::Dispatcher>();
    auto scheduler = dispatcher->scheduler();
    int ran = 0;
    scheduler([&] { ++ran; });  // queued before the close
    dispatcher->close();
    scheduler([&] { ++ran; });  // late
    testing::pump();
    EXPECT_EQ(ran, 0);
    dispatcher.reset();
    scheduler([&] { ++ran; });  // after the object is gone
    platform::main_thread()([&] { ++ran; });
    testing::pump();
    EXPECT_EQ(ran, 0);
}

// Makes a fresh one-shot cell, handed back through the reference so the test can fill it later,
// and a future that reads from it.
rt::Future<int> pending_future(std::shared_ptr<rt::detail::OnceCell<int>>& cell) {
    cell = std::make_shared<rt::detail::OnceCell<int>>();
    return rt::Future<int>(cell);
}

// The result is put from another thread. await() hands it to the callback only on the main thread
// after pumping, so nothing has arrived before the pump.
TEST(Await, DeliversOnTheMainThreadWhileTheGuardLives) {
    platform::Dispatcher dispatcher;
    QObject guard;
    std::shared_ptr<rt::detail::OnceCell<int>> cell;
    int got = 0;
    await(&guard, pending_future(cell), [&](int v) { got = v; });
    std::thread([cell] { cell->put(7); }).join();
    EXPECT_EQ(got, 0);
    ASSERT_TRUE(testing::pump_until([&] { return got == 7; }));
}

// The guard is destroyed before the result comes, so the callback never runs.
TEST(Await, DropsTheResultWhenTheViewIsGone) {
    platform::Dispatcher dispatcher;
    auto view = std::make_unique<QObject>();
    std::shared_ptr<rt::detail::OnceCell<int>> cell;
    int got = 0;
    await(view.get(), pending_future(cell), [&](int v) { got = v; });
    view.reset();
    cell->put(7);
    testing::pump();
    EXPECT_EQ(got, 0);
}

class NotificationsTest : public ::testing::Test {
  protected:
    // The root is shown at a fixed size so the layout checks have real geometry.
    NotificationsTest() {
        root.resize(900, 600);
        root.show();
    }
    std::vector<QString> texts() const {
        std::vector<QString> out;
        for (const auto& s : host().shown()) {
            out.push_back(s.text);
        }
        return out;
    }
    // host() is const so that texts() can use it, hence the cast to reach notifications().
    NotificationHost& host() const { return const_cast<WindowRoot&>(root).notifications(); }
    WindowRoot root;
};

// Info notices hide themselves, while warnings and errors stay until dismissed. expire(0) acts on
// whatever is at index 0: the first call removes the info notice, and the second finds the
// warning, which has no timer, and leaves it.
TEST_F(NotificationsTest, InformationHidesItselfWarningsAndErrorsStay) {
    host().push(NotificationKind::Info, QStringLiteral("i"));
    host().push(NotificationKind::Warning, QStringLiteral("w"));
    host().push(NotificationKind::Error, QStringLiteral("e"));
    auto shown = host().shown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_TRUE(shown[0].hides_itself);
    EXPECT_FALSE(shown[1].hides_itself);
    EXPECT_FALSE(shown[2].hides_itself);
    host().expire(0);
    host().expire(0);  // now the warning: its timer does not exist, it stays
    EXPECT_EQ(texts(), (std::vector<QString>{QStringLiteral("w"), QStringLiteral("e")}));
    host().dismiss(0);
    EXPECT_EQ(texts(), std::vector<QString>{QStringLiteral("e")});
}

TEST_F(NotificationsTest, IdenticalTextsCoalesceWithACount) {
    // Pushes of the same text and kind merge into one entry with a count, while the same text as a
    // warning is a separate entry. The count has its own label, shown as "×12" and only when the
    // count is above one.
    for (int i = 0; i < 12; ++i) {
        host().push(NotificationKind::Error, QStringLiteral("Couldn't save"));
    }
    host().push(NotificationKind::Warning, QStringLiteral("Couldn't save"));  // other kind
    EXPECT_EQ(texts(), (std::vector<QString>{QStringLiteral("Couldn't save"),
                                             QStringLiteral("Couldn't save")}));
    EXPECT_EQ(host().shown()[0].count, 12);
    EXPECT_EQ(host().shown()[1].count, 1);
    // The count stands apart from the text, and only from the second time.
    auto counts = root.findChildren<QLabel*>(QStringLiteral("notification-count"));
    ASSERT_EQ(counts.size(), 2);
    EXPECT_TRUE(counts[0]->isVisible());
    EXPECT_EQ(counts[0]->text(), QStringLiteral("\u00d712"));
    EXPECT_FALSE(counts[1]->isVisible());
    auto labels = root.findChildren<WrappedText*>(QStringLiteral("notification-text"));
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(labels[0]->text(), QStringLiteral("Couldn't save"));
}

TEST_F(NotificationsTest, AtMostAFewShowTheRestWait) {
    // With five errors pushed, shown holds max_visible entries and two wait, and a "+2 more" label
    // tells of the rest. Dismissing the first brings the next waiting one in. Pushing e4 again
    // merges into its waiting entry, which comes in with a count of 2, and the "more" label hides
    // once nothing waits.
    for (int i = 0; i < 5; ++i) {
        host().push(NotificationKind::Error, QStringLiteral("e%1").arg(i));
    }
    EXPECT_EQ(host().shown().size(), std::size_t(NotificationHost::max_visible));
    EXPECT_EQ(host().waiting(), 2);
    auto* more = root.findChild<QLabel*>(QStringLiteral("notifications-more"));
    ASSERT_TRUE(more);
    EXPECT_TRUE(more->isVisible());
    EXPECT_EQ(more->text(), QStringLiteral("+2 more"));
    // Closing one brings the next in.
    host().dismiss(0);
    EXPECT_EQ(texts(), (std::vector<QString>{QStringLiteral("e1"), QStringLiteral("e2"),
                                             QStringLiteral("e3")}));
    EXPECT_EQ(more->text(), QStringLiteral("+1 more"));
    // A waiting one coalesces too.
    host().push(NotificationKind::Error, QStringLiteral("e4"));
    host().dismiss(0);
    EXPECT_EQ(texts().back(), QStringLiteral("e4"));
    EXPECT_EQ(host().shown().back().count, 2);
    EXPECT_FALSE(more->isVisible());
}

TEST_F(NotificationsTest, TextIsPlainAndTheCloseButtonCloses) {
    // Text that looks like a link is shown as written, not rendered. The close button has an
    // accessible name and removes the notice when clicked.
    host().push(NotificationKind::Error, QStringLiteral("<a href='x'>link</a>"));
    auto* label = root.findChild<WrappedText*>(QStringLiteral("notification-text"));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), QStringLiteral("<a href='x'>link</a>"));
    auto* close = root.findChild<QAbstractButton*>(QStringLiteral("notification-close"));
    ASSERT_TRUE(close);
    EXPECT_FALSE(close->accessibleName().isEmpty());
    close->click();
    EXPECT_TRUE(host().shown().empty());
}

// The browser could not open a ticket's page: the whole address shows, on as
// many lines as it takes, inside the card; the count keeps apart from it.
TEST_F(NotificationsTest, ALongAddressWrapsWholeInsideTheCard) {
    // Three pushes of a long message with an action yield one card with a count of 3. The wrapped
    // lines must together hold every character, each trimmed line must fit the label's width, and
    // the label must be tall enough for all of them. The label lies inside the card, the card lies
    // inside the root, and the count label does not overlap the text.
    const QString address = QStringLiteral(
        "https://app.mirl.example/acme-studio/boards/5f0c1d2e-9a8b-4c7d-b6e5-f4a3b2c1d0e9/"
        "tickets/0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e");
    const QString text =
        QStringLiteral("Couldn't open your browser. Open this link in one: ") + address;
    for (int i = 0; i < 3; ++i) {
        host().push(NotificationKind::Error, text,
                    NotificationAction{QStringLiteral("Copy link"), [] {}});
    }
    testing::pump();
    auto* label = root.findChild<WrappedText*>(QStringLiteral("notification-text"));
    auto* card = root.findChild<QWidget*>(QStringLiteral("notification"));
    auto* count = root.findChild<QLabel*>(QStringLiteral("notification-count"));
    ASSERT_TRUE(label && card && count);
    const QStringList lines = label->lines(label->width());
    EXPECT_EQ(lines.join(QString()), text) << "every character is on some line";
    const QFontMetrics metrics(label->font());
    for (const QString& line : lines) {
        EXPECT_LE(metrics.horizontalAdvance(line.trimmed()), label->width()) << line.toStdString();
    }
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "no line is cut off";
    // The text, the count and the card lie inside what holds them.
    const QRect in_card(label->mapTo(card, QPoint(0, 0)), label->size());
    EXPECT_TRUE(card->rect().contains(in_card));
    EXPECT_TRUE(root.rect().contains(QRect(card->mapTo(&root, QPoint(0, 0)), card->size())));
    EXPECT_TRUE(count->isVisible());
    EXPECT_EQ(count->text(), QStringLiteral("\u00d73"));
    const QRect count_in_card(count->mapTo(card, QPoint(0, 0)), count->size());
    EXPECT_FALSE(count_in_card.intersects(in_card)) << "the count is not on the text";
    EXPECT_EQ(host().shown()[0].text, text);
}

// Every icon on screen follows a live switch between light and dark, the
// close button of a notification made before the switch too.
TEST_F(NotificationsTest, TheCloseButtonFollowsTheTheme) {
    // The strongest pixel of the icon: its stroke's colour.
    auto ink = [](const QIcon& icon) {
        // The icon is drawn at 14 pixels and the most opaque pixel is kept, since anti-aliased
        // edges are partly transparent.
        const QImage image = icon.pixmap(14).toImage().convertToFormat(QImage::Format_ARGB32);
        QColor best(Qt::transparent);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() > best.alpha()) {
                    best = c;
                }
            }
        }
        return best.rgb();
    };
    // Edges are blended: within a few steps of the colour.
    auto near = [](QRgb a, QRgb b) {
        // Allows up to 12 steps per channel for blending on the edges.
        return std::abs(qRed(a) - qRed(b)) <= 12 && std::abs(qGreen(a) - qGreen(b)) <= 12 &&
               std::abs(qBlue(a) - qBlue(b)) <= 12;
    };
    // The expected colours come from the themes themselves: the foreground for false (light) and
    // for true (dark).
    const QRgb light_text =
        platform::theme::make_theme(false).color(platform::theme::Role::Foreground).rgb();
    const QRgb dark_text =
        platform::theme::make_theme(true).color(platform::theme::Role::Foreground).rgb();
    // The notice is made under the light theme, so the switches after it must reach a close button
    // that already exists.
    platform::theme::apply_brand(false);
    host().push(NotificationKind::Warning, QStringLiteral("Mirl can't save changes."));
    auto* close = root.findChild<QAbstractButton*>(QStringLiteral("notification-close"));
    ASSERT_TRUE(close);
    EXPECT_TRUE(near(ink(close->icon()), light_text));
    platform::theme::apply_brand(true);
    testing::pump();
    EXPECT_TRUE(near(ink(close->icon()), dark_text));
    platform::theme::apply_brand(false);
    testing::pump();
    EXPECT_TRUE(near(ink(close->icon()), light_text));
}

class AlertTest : public ::testing::Test {
  protected:
    AlertTest() {
        parent.resize(800, 500);
        parent.show();
    }
    // The confirm label holds "&", so the button must show it doubled; each answer is appended to
    // answers.
    AlertDialog* open() {
        return show_alert(&parent,
                          {QStringLiteral("Sign out?"), QStringLiteral("3 changes are unsent."),
                           QStringLiteral("Sign out & discard")},
                          [this](bool c) { answers.push_back(c); });
    }
    QWidget parent;
    std::vector<bool> answers;
};

TEST_F(AlertTest, OpensWithoutWaitingAndConfirms) {
    // show_alert returns with the dialog open. The confirm button carries the "danger" variant and
    // sits right of Cancel, and clicking it answers true.
    AlertDialog* dialog = open();
    // show_alert returned while the dialog is open: no nested loop.
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(dialog->confirm_button()->property("variant").toString(), QStringLiteral("danger"));
    EXPECT_EQ(dialog->confirm_button()->text(), QStringLiteral("Sign out && discard"));
    // Cancel comes first.
    EXPECT_LT(dialog->cancel_button()->x(), dialog->confirm_button()->x());
    dialog->confirm_button()->click();
    testing::pump();
    EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST_F(AlertTest, EscapeCloseAndCancelAllCancel) {
    // Escape, close() and the cancel button each answer false once. Each dialog deletes itself,
    // which the QPointers show by turning null.
    QPointer<AlertDialog> a = open();
    QTest::keyClick(a, Qt::Key_Escape);
    testing::pump();
    QPointer<AlertDialog> b = open();
    b->close();
    testing::pump();
    QPointer<AlertDialog> c = open();
    c->cancel_button()->click();
    testing::pump();
    EXPECT_EQ(answers, (std::vector<bool>{false, false, false}));
    // Each deleted itself.
    EXPECT_FALSE(a);
    EXPECT_FALSE(b);
    EXPECT_FALSE(c);
}

TEST_F(AlertTest, EnterDoesNotConfirm) {
    // Return answers false: it never confirms.
    AlertDialog* dialog = open();
    QTest::keyClick(dialog, Qt::Key_Return);
    testing::pump();
    EXPECT_EQ(answers, std::vector<bool>{false});
}

TEST_F(AlertTest, ASheetOverTheDimmedWindowThatAClickBesideTheCardCancels) {
    // The dialog covers the parent in global coordinates, and its card is centred to within a
    // pixel. Cancel lies right of a third of the card's width, so the buttons sit at the right. A
    // click on the card answers nothing. A click at (4, 4), on the backdrop outside the card,
    // cancels.
    AlertDialog* dialog = open();
    testing::pump();
    EXPECT_EQ(dialog->geometry(), QRect(parent.mapToGlobal(QPoint(0, 0)), parent.size()))
        << "the backdrop covers the window";
    const QRect card = dialog->card()->geometry();
    EXPECT_NEAR(card.center().x(), dialog->width() / 2, 1);
    EXPECT_NEAR(card.center().y(), dialog->height() / 2, 1);
    // Cancel before confirm, both at the card's right.
    EXPECT_LT(dialog->cancel_button()->x(), dialog->confirm_button()->x());
    EXPECT_GT(dialog->cancel_button()->x(), card.width() / 3);
    QTest::mouseClick(dialog, Qt::LeftButton, {}, card.center());
    testing::pump();
    EXPECT_TRUE(answers.empty()) << "a click on the card is not a cancel";
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(4, 4));
    testing::pump();
    EXPECT_EQ(answers, std::vector<bool>{false});
}

// Opened in light, the window switched to dark: the dimmed picture behind the
// card is the dark window, not the light one it was opened over.
TEST_F(AlertTest, TheBackdropFollowsALightDarkSwitch) {
    // The dialog opens under light, and the backdrop image's pixel at (2, 2) must equal the
    // theme's background. After each switch it must match the new theme, so the picture behind the
    // card is taken again rather than kept. reject() at the end closes the dialog.
    platform::theme::apply_brand(false);
    testing::pump();
    AlertDialog* dialog = open();
    testing::pump();
    auto behind = [&] { return dialog->backdrop().toImage().pixelColor(2, 2).rgb(); };
    const QRgb light =
        platform::theme::make_theme(false).color(platform::theme::Role::Background).rgb();
    const QRgb dark =
        platform::theme::make_theme(true).color(platform::theme::Role::Background).rgb();
    ASSERT_EQ(behind(), light);
    platform::theme::apply_brand(true);
    testing::pump();
    EXPECT_EQ(behind(), dark);
    platform::theme::apply_brand(false);
    testing::pump();
    EXPECT_EQ(behind(), light);
    dialog->reject();
    testing::pump();
}

// Two buttons in an active window.
class FocusRing : public ::testing::Test {
  protected:
    // The second button is moved below the first so they do not overlap. The window must be active
    // for focus and key events to land.
    void SetUp() override {
        second->move(0, 40);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    QWidget window;
    QPushButton* first =
        make_button(QStringLiteral("One"), ButtonStyle::Secondary, ButtonSize::Medium, &window);
    QPushButton* second =
        make_button(QStringLiteral("Two"), ButtonStyle::Secondary, ButtonSize::Medium, &window);
};

TEST_F(FocusRing, OnlyKeyboardFocusShowsIt) {
    // A mouse click gives focus with no ring. Tab gives the ring to the next button and takes it
    // from the previous one. Another click clears it everywhere.
    QTest::mouseClick(first, Qt::LeftButton);
    ASSERT_TRUE(first->hasFocus());
    EXPECT_FALSE(focus_visible(*first)) << "a click shows no ring";
    QTest::keyClick(first, Qt::Key_Tab);
    ASSERT_TRUE(second->hasFocus());
    EXPECT_TRUE(focus_visible(*second)) << "Tab shows it";
    EXPECT_FALSE(focus_visible(*first));
    QTest::mouseClick(first, Qt::LeftButton);
    EXPECT_FALSE(focus_visible(*first));
    EXPECT_FALSE(focus_visible(*second));
}

// Focus the program gives (a dialog's Cancel as it opens) follows the last
// input: after a click no ring, after a key the ring.
TEST_F(FocusRing, FocusTheProgramGivesFollowsTheLastInput) {
    // setFocus() from code shows the ring according to the last input: after a click none, after a
    // key press the ring, and Shift alone counts as one.
    QTest::mouseClick(first, Qt::LeftButton);
    second->setFocus();
    EXPECT_FALSE(focus_visible(*second)) << "opened by a click";
    QTest::keyClick(second, Qt::Key_Shift);
    first->setFocus();
    EXPECT_TRUE(focus_visible(*first)) << "opened by a key";
}

// Enter and Return press the focused button as Space does; held down or with
// a modifier they do nothing.
TEST_F(FocusRing, EnterPressesTheFocusedButton) {
    // Key presses are sent straight to the button so that the modifiers and the auto-repeat flag
    // can be set. Return and keypad Enter click once. With Shift, with Control, or as a repeat,
    // they do nothing.
    int clicks = 0;
    QObject::connect(second, &QPushButton::clicked, [&] { ++clicks; });
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool repeat;
        int clicks;
    };
    const Case cases[] = {
        {Qt::Key_Return, Qt::NoModifier, false, 1},
        {Qt::Key_Enter, Qt::KeypadModifier, false, 1},
        {Qt::Key_Return, Qt::ShiftModifier, false, 0},
        {Qt::Key_Return, Qt::ControlModifier, false, 0},
        {Qt::Key_Return, Qt::NoModifier, true, 0},
    };
    for (const Case& c : cases) {
        clicks = 0;
        second->setFocus(Qt::TabFocusReason);
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, QString(), c.repeat);
        QApplication::sendEvent(second, &press);
        EXPECT_EQ(clicks, c.clicks)
            << c.key << " " << c.modifiers.toInt() << " repeat " << c.repeat;
    }
    // Only the focused button: Enter sent to the other one presses nothing.
    clicks = 0;
    // The key goes to second while first holds focus, so second must not click.
    first->setFocus(Qt::TabFocusReason);
    QTest::keyClick(second, Qt::Key_Return);
    EXPECT_EQ(clicks, 0);
}

// A column of buttons in a short scroll area; every button is 30 high.
class Reveal : public ::testing::Test {
  protected:
    // Twenty rows of 30 pixels make 600 pixels of content in a 100-pixel view, so the scroll
    // ranges from 0 to 500. The outside button sits below the area.
    void SetUp() override {
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        for (int i = 0; i < 20; ++i) {
            auto* b = new QPushButton(QStringLiteral("Row %1").arg(i), content);
            b->setFixedHeight(30);
            column->addWidget(b);
            rows.push_back(b);
        }
        area->setWidget(content);
        area->setWidgetResizable(true);
        area->setFrameShape(QFrame::NoFrame);
        area->resize(200, 100);
        outside->move(0, 120);
        window.resize(220, 160);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    int scroll() const { return area->verticalScrollBar()->value(); }

    QWidget window;
    QScrollArea* area = new QScrollArea(&window);
    QPushButton* outside = new QPushButton(QStringLiteral("Outside"), &window);
    std::vector<QPushButton*> rows;
};

TEST_F(Reveal, FocusByKeysOrTheProgramScrollsAsLittleAsNeeded) {
    // Row n spans 30n to 30n + 30. Revealing row 10 (300 to 330) puts its bottom at the view's
    // bottom: 330 − 100 = 230. Row 8 (240 to 270) already lies inside 230 to 330, so nothing
    // moves. Row 2 (60 to 90) is above the view, so its top becomes the view's top: 60. At 45, row
    // 1 (30 to 60) is half hidden, yet focus by click does not scroll. Tab into row 0 from the
    // maximum brings the view back to 0.
    outside->setFocus(Qt::MouseFocusReason);
    // The program: row 10 (300..330) ends at the view's bottom edge.
    rows[10]->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(scroll(), 230);
    // Already whole: nothing moves.
    rows[8]->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(scroll(), 230);
    // Above the view: its top meets the view's top.
    rows[2]->setFocus(Qt::BacktabFocusReason);
    EXPECT_EQ(scroll(), 60);
    // A click leaves the view where it is, even on a row cut in half.
    area->verticalScrollBar()->setValue(45);
    QTest::mouseClick(rows[1], Qt::LeftButton, {}, QPoint(5, 25));
    ASSERT_TRUE(rows[1]->hasFocus());
    EXPECT_EQ(scroll(), 45);
    // Tab from outside into the area.
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    outside->setFocus(Qt::MouseFocusReason);
    QWidget::setTabOrder(outside, rows[0]);
    QTest::keyClick(outside, Qt::Key_Tab);
    ASSERT_TRUE(rows[0]->hasFocus());
    EXPECT_EQ(scroll(), 0);
}

TEST(DayWatch, AWakeAZoneChangeOrAClockJumpIsTold) {
    // Both clocks are injected. A change is told when the wall clock and the steady clock part by
    // far more than drift, or when the UTC offset changes. Two seconds of drift is not told. An
    // hour's suspend is (61 wall minutes against 1 steady minute), and so are the wall clock set
    // back three hours and a move from +3600 to −18000 seconds of offset. Waking from sleep is
    // told; going to sleep is not.
    QDateTime wall = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::OffsetFromUTC, 3600);
    std::chrono::milliseconds steady{1'000'000};
    DayWatch watch(nullptr, {[&] { return wall; }, [&] { return steady; }});
    QSignalSpy changed(&watch, &DayWatch::changed);
    struct Case {
        const char* what;
        std::chrono::milliseconds wall_passes, steady_passes;
        int offset;
        bool told;
    };
    const Case cases[] = {
        {"a minute passes", std::chrono::minutes(1), std::chrono::minutes(1), 3600, false},
        {"a little drift", std::chrono::seconds(62), std::chrono::seconds(60), 3600, false},
        {"a suspend of an hour", std::chrono::minutes(61), std::chrono::minutes(1), 3600, true},
        {"the clock set back", std::chrono::hours(-3), std::chrono::minutes(1), 3600, true},
        {"another time zone", std::chrono::minutes(1), std::chrono::minutes(1), -18000, true},
    };
    for (const auto& c : cases) {
        changed.clear();
        // The wall time advances by the case's amount and takes the case's offset, while steady
        // time advances on its own.
        wall = QDateTime::fromMSecsSinceEpoch(wall.toMSecsSinceEpoch() + c.wall_passes.count(),
                                              Qt::OffsetFromUTC, c.offset);
        steady += c.steady_passes;
        watch.check();
        EXPECT_EQ(changed.count(), c.told ? 1 : 0) << c.what;
    }
    changed.clear();
    watch.on_prepare_for_sleep(true);
    EXPECT_EQ(changed.count(), 0) << "going to sleep";
    watch.on_prepare_for_sleep(false);
    EXPECT_EQ(changed.count(), 1) << "awake again";
}

TEST(TextInput, ReportsEnterEscapeAndFocus) {
    // Return and Enter each submit the current text, Escape is reported once, and moving focus to
    // the other button reports focus and blur at least once each.
    QWidget window;
    auto* input = new TextInput(&window);
    auto* other = new QPushButton(&window);
    other->move(0, 40);
    window.show();
    QSignalSpy submitted(input, &TextInput::submitted);
    QSignalSpy escaped(input, &TextInput::escaped);
    QSignalSpy focused(input, &TextInput::focused);
    QSignalSpy blurred(input, &TextInput::blurred);
    window.activateWindow();
    input->setFocus();
    testing::pump();
    QTest::keyClicks(input, QStringLiteral("New list"));
    QTest::keyClick(input, Qt::Key_Return);
    QTest::keyClick(input, Qt::Key_Enter);
    QTest::keyClick(input, Qt::Key_Escape);
    other->setFocus();
    testing::pump();
    ASSERT_EQ(submitted.count(), 2);
    EXPECT_EQ(submitted.at(0).at(0).toString(), QStringLiteral("New list"));
    EXPECT_EQ(escaped.count(), 1);
    EXPECT_GE(focused.count(), 1);
    EXPECT_GE(blurred.count(), 1);
}

// Whatever text an input is given (a title from the service, a pasted
// address) it holds whole: QLineEdit's own limit is 32,767 characters.
TEST(TextInput, HoldsLongTextsWhole) {
    // Lengths at and above QLineEdit's default limit of 32,767 are all kept whole. Typing at the
    // end of a 40,000-character text still adds to it: 40,000 + 2 = 40,002.
    TextInput input;
    for (const qsizetype n : {32'767, 32'768, 40'000, 200'000}) {
        const QString text(n, QLatin1Char('x'));
        input.setText(text);
        EXPECT_EQ(input.text().size(), n);
    }
    input.setText(QString(40'000, QLatin1Char('x')));
    input.end(false);
    QTest::keyClicks(&input, QStringLiteral("yz"));
    EXPECT_EQ(input.text().size(), 40'002);
}

// The core's UTF-8 and Qt's UTF-16 meet here: the whole text crosses, a NUL
// in it too, and broken UTF-8 shows as U+FFFD instead of vanishing.
TEST(Texts, Utf8CrossesWhole) {
    using namespace std::string_view_literals;
    // A character outside the BMP crosses both ways. The NUL case has size 3, so qstr takes the
    // view's length rather than stopping at the NUL, and the substr case shows that only the
    // view's bytes are read. The invalid byte 0xFF becomes U+FFFD. The round-trip string is built
    // with an explicit length of 10 because its literal holds a NUL: r, two bytes of é, s, u, m,
    // two bytes of é, the NUL and "!".
    EXPECT_EQ(platform::qstr("caf\xC3\xA9 \xF0\x9F\x9A\x80"sv),
              QStringLiteral("caf\u00E9 \U0001F680"));
    EXPECT_EQ(platform::qstr("a\0b"sv).size(), 3);
    EXPECT_EQ(platform::qstr("ab"sv.substr(0, 1)), QStringLiteral("a")) << "only the view's bytes";
    EXPECT_EQ(platform::qstr("x\xFFy"sv), QStringLiteral("x\uFFFDy"));
    EXPECT_EQ(platform::utf8(QStringLiteral("caf\u00E9 \U0001F680")),
              "caf\xC3\xA9 \xF0\x9F\x9A\x80");
    const std::string bytes("r\xC3\xA9sum\xC3\xA9\0!", 10);
    EXPECT_EQ(platform::utf8(platform::qstr(bytes)), bytes);
}

TEST(Texts, MnemonicsAndPlainLabels) {
    // Every "&" is doubled for display. A button shows the doubled label but keeps the plain text
    // as its accessible name, and its style and size are set as the "variant" and "scale"
    // properties. The button has no parent, so it is deleted here.
    EXPECT_EQ(escape_mnemonic(QStringLiteral("R&D & Co")), QStringLiteral("R&&D && Co"));
    auto* b = make_button(QStringLiteral("Save & close"), ButtonStyle::Primary, ButtonSize::Small);
    EXPECT_EQ(b->text(), QStringLiteral("Save && close"));
    EXPECT_EQ(b->accessibleName(), QStringLiteral("Save & close"));
    EXPECT_EQ(b->property("variant").toString(), QStringLiteral("primary"));
    EXPECT_EQ(b->property("scale").toString(), QStringLiteral("small"));
    delete b;
    // plain_label sets PlainText, so markup in a label is shown as written.
    std::unique_ptr<QLabel> label(plain_label(QStringLiteral("<b>x</b>")));
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST(ElidedLabel, CutsWithAnEllipsisAndKeepsTheWholeText) {
    // At 80 pixels the long name is cut and ends with "…". The tooltip keeps the whole text,
    // HTML-escaped when it holds markup characters, and the accessible name is the whole text. At
    // 2000 pixels nothing is cut.
    const QString text =
        QStringLiteral("A very long board name that cannot fit in a narrow column");
    ElidedLabel label(text);
    label.resize(80, 20);
    EXPECT_TRUE(label.shown_text().endsWith(QChar(0x2026)));
    EXPECT_LT(label.shown_text().size(), text.size());
    EXPECT_TRUE(label.toolTip().contains(text));
    // Outside text in a tooltip is escaped, never taken as markup.
    label.set_text(QStringLiteral("<img src=x> & co"));
    EXPECT_TRUE(label.toolTip().contains(QStringLiteral("&lt;img src=x&gt; &amp; co")));
    label.set_text(text);
    EXPECT_EQ(label.accessibleName(), text);
    label.resize(2000, 20);
    EXPECT_EQ(label.shown_text(), text);
}

TEST(ElidedLabel, ItsLayoutGivesItRoomForTheWholeText) {
    // The font grows to 40 pixels after the first layout. The label's size hint must follow, so
    // that the layout, with a stretch beside the label, widens it and the name stays uncut. The
    // failure output gives the width and the hint.
    QWidget host;
    auto* row = new QHBoxLayout(&host);
    auto* label = new ElidedLabel(QStringLiteral("Roadmap"), &host);
    row->addWidget(label);
    row->addStretch(1);
    host.resize(800, 60);
    host.show();
    testing::pump();
    QFont big = label->font();
    big.setPixelSize(40);
    label->setFont(big);
    testing::pump();
    EXPECT_EQ(label->shown_text(), QStringLiteral("Roadmap"))
        << label->width() << " " << label->sizeHint().width();
}

TEST(Menus, EntriesShowTheirTextAndOpenWithoutWaiting) {
    // add_entry doubles "&" for display, and popup() returns with the menu already shown.
    QMenu menu;
    QAction* entry = add_entry(menu, QStringLiteral("Research & Development"));
    EXPECT_EQ(entry->text(), QStringLiteral("Research && Development"));
    popup(menu, QPoint(10, 10));
    // popup() returned with the menu open: no nested loop.
    EXPECT_TRUE(menu.isVisible());
    menu.close();
}

TEST(Spinner, TurnsOnlyWhileShown) {
    // The spinner turns only while shown, and it has an accessible name.
    Spinner spinner;
    EXPECT_FALSE(spinner.is_spinning());
    spinner.show();
    EXPECT_TRUE(spinner.is_spinning());
    spinner.hide();
    EXPECT_FALSE(spinner.is_spinning());
    EXPECT_FALSE(spinner.accessibleName().isEmpty());
}

class OpenerTest : public ::testing::Test {
  protected:
    OpenerTest() {
        // Records each address and returns opens, so each test decides whether opening succeeds.
        platform::set_launcher([this](const QUrl& u) {
            opened.push_back(u.toString());
            return opens;
        });
    }
    ~OpenerTest() override {
        // Installs a launcher that captures nothing and refuses, so no later test reaches a real
        // browser or this fixture's members.
        platform::set_launcher([](const QUrl&) { return false; });
    }
    std::vector<QString> opened;
    bool opens = true;
};

TEST_F(OpenerTest, OnlyHttpAndHttps) {
    struct Case {
        const char* url;
        bool opens;
    };
    const Case cases[] = {
        {"https://app.mirl.example/boards/b/tickets/t", true},
        {"http://127.0.0.1:4000/forgot-password", true},
        {"HTTPS://app.mirl.example/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"mailto:someone@example.test", false},
        {"/relative/path", false},
        {"https://", false},
        {"", false},
        {"smb://host/share", false},
    };
    for (const auto& c : cases) {
        opened.clear();
        EXPECT_EQ(platform::open_url(QUrl(QString::fromLatin1(c.url))), c.opens) << c.url;
        EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.url;
    }
}

TEST_F(OpenerTest, TheCoresOpenerOnlyPostsToTheMainThread) {
    // The core's opener, called from another thread, only posts to the main thread, so nothing
    // opens until events are pumped. The file address, posted the same way, is refused.
    platform::Dispatcher dispatcher;
    auto opener = platform::core_opener();
    std::thread([&] { opener("https://backend.test/auth/v1/authorize?provider=google"); }).join();
    EXPECT_TRUE(opened.empty());
    ASSERT_TRUE(testing::pump_until([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<QString>{QStringLiteral(
                          "https://backend.test/auth/v1/authorize?provider=google")});
    std::thread([&] { opener("file:///bin/sh"); }).join();
    testing::pump();
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(OpenerTest, TheCoresOpenerHandsBackAnAddressTheBrowserCouldNotOpen) {
    // When the launcher reports failure, the address the core asked to open goes to the callback
    // given to core_opener. When the launcher succeeds, the callback is not called.
    platform::Dispatcher dispatcher;
    std::vector<std::string> unopened;
    auto opener = platform::core_opener([&](std::string address) { unopened.push_back(address); });
    const std::string address = "https://backend.test/auth/v1/authorize?provider=apple";
    std::thread([&] { opener(address); }).join();
    ASSERT_TRUE(testing::pump_until([&] { return !opened.empty(); }));
    EXPECT_TRUE(unopened.empty()) << "the browser opened";

    // Makes the launcher report failure from here on.
    opens = false;
    std::thread([&] { opener(address); }).join();
    ASSERT_TRUE(testing::pump_until([&] { return !unopened.empty(); }));
    EXPECT_EQ(unopened, std::vector<std::string>{address});
}

TEST_F(OpenerTest, ALinkTheBrowserCannotOpenIsToldWithACopyAction) {
    // When the link opens, open_or_tell returns true and shows nothing. When it fails, it returns
    // false and shows one error that stays. The error's text holds the address, and its "Copy
    // link" action puts the address on the clipboard without dismissing the notice.
    WindowRoot root;
    auto* inside = new QWidget;
    root.set_content(inside);
    const QString address = QStringLiteral("https://app.test/forgot-password");
    EXPECT_TRUE(open_or_tell(inside, address));
    EXPECT_TRUE(root.notifications().shown().empty()) << "nothing to say when it opened";

    opens = false;
    EXPECT_FALSE(open_or_tell(inside, address));
    const auto shown = root.notifications().shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, NotificationKind::Error);
    EXPECT_FALSE(shown[0].hides_itself);
    EXPECT_EQ(shown[0].text, QStringLiteral("Couldn't open your browser. Open this link in one: "
                                            "https://app.test/forgot-password"));
    EXPECT_EQ(shown[0].action, QStringLiteral("Copy link"));
    // The clipboard is cleared first so the check cannot pass on earlier content.
    QGuiApplication::clipboard()->clear();
    root.notifications().act(0);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), address);
    EXPECT_EQ(root.notifications().shown().size(), 1u) << "copying leaves it on screen";
}

}  // namespace
}  // namespace mirl_desktop::ui
