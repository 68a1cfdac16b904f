/*
 * Drives a live window from a script read one step per line. `start` reads the file, splits it on
 * newlines and gives the lines to a `Runner`, which the window owns. The runner's timer calls
 * `tick`, which skips blank and `#` lines and tries the current step through `attempt`. A step
 * that is not yet possible is retried on later ticks until `step_limit` has passed since its first
 * try; a step that sets a reason fails at once. Each step that succeeds is printed and ends that
 * tick. `finish` stops the timer, prints the outcome and closes the window; card steps go through
 * `card_step`, which finds painted cards with `card`.
 */
#include "ui_script.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTextStream>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "platform/utf8.hpp"
#include "ui/alert.hpp"
#include "views/board/card_list.hpp"
#include "views/board/drag.hpp"

namespace mirl_desktop::scripted::ui_script {

namespace {

using Clock = std::chrono::steady_clock;
// How long one step may keep answering "not yet" before it fails as timed out, counted from that
// step's first attempt and not from the script's start.
constexpr auto step_limit = std::chrono::seconds(20);

// Parented to the window, so it is deleted along with the window; its timer is a member and stops
// with it.
class Runner : public QObject {
  public:
    Runner(QWidget* window, QStringList lines, Mutate mutate)
        : QObject(window), window_(window), lines_(std::move(lines)), mutate_(std::move(mutate)) {
        // A try every 20 ms; since each tick completes at most one step, a script of N steps takes
        // at least N ticks.
        timer_.setInterval(20);
        connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_.start();
    }

  private:
    // The first widget of that name, in the window or in a popup.
    QWidget* find(const QString& id) const {
        // Looks in the main window first, whether or not the widget is visible; callers check
        // visibility themselves.
        if (auto* w = window_->findChild<QWidget*>(id)) {
            return w;
        }
        // Then any visible top-level widget (a popup or dialog), which may carry the name itself.
        for (auto* top : QApplication::topLevelWidgets()) {
            if (top->objectName() == id && top->isVisible()) {
                return top;
            }
            if (auto* w = top->findChild<QWidget*>(id); w && top->isVisible()) {
                return w;
            }
        }
        return nullptr;
    }

    // The card list of the column of `list` and the index of its first
    // shown card titled `title`; the list alone when there is none.
    std::pair<views::board::CardList*, std::optional<std::size_t>> card(
        const QString& list, const QString& title) const {
        // Columns are named "column-LIST"; a missing or hidden list gives no list, so "nocard"
        // keeps waiting while the board is not shown.
        auto* column = find(QStringLiteral("column-%1").arg(list));
        auto* cards = column ? column->findChild<views::board::CardList*>() : nullptr;
        if (!cards || !cards->isVisible()) {
            return {nullptr, std::nullopt};
        }
        const auto& all = cards->cards();
        // Only the first `shown()` cards count, and the first card with a matching title wins when
        // several share it.
        for (std::size_t i = 0; i < cards->shown(); ++i) {
            if (all[i].title == title) {
                return {cards, i};
            }
        }
        return {cards, std::nullopt};
    }

    static void mouse(QWidget* target, QEvent::Type type, QPoint at, Qt::MouseButton button) {
        const QPointF local(at);
        const QPointF global(target->mapToGlobal(at));
        // Delivered straight to the target; on a release no button is held, otherwise the event
        // button is also the one held.
        QMouseEvent event(type, local, global, button,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : button,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }

    // The menu on screen, if one is open.
    static QMenu* open_menu() {
        // Keeps the last visible menu in `topLevelWidgets` order when several are open.
        QMenu* open = nullptr;
        for (auto* top : QApplication::topLevelWidgets()) {
            if (auto* m = qobject_cast<QMenu*>(top); m && m->isVisible()) {
                open = m;
            }
        }
        return open;
    }

    // Chooses `entry` as a click would, then closes `menu` unless choosing
    // it already did: the entry's action may take the menu away.
    static void choose(QMenu* menu, QAction* entry) {
        // The QPointer becomes null if triggering deletes the menu, so `close` is never called on
        // a menu that is gone.
        QPointer<QMenu> alive = menu;
        entry->trigger();
        if (alive) {
            alive->close();
        }
    }

    // Card steps: "LIST TITLE" or "LIST TITLE | ARGUMENT".
    bool card_step(const QString& command, const QString& list, const QString& rest, QString& why) {
        const QString title = rest.section(QStringLiteral(" | "), 0, 0);
        const QString argument = rest.section(QStringLiteral(" | "), 1);
        auto [cards, index] = card(list, title);
        if (command == QLatin1String("nocard")) {
            // Passes only while the list is shown and holds no such card; it never acts.
            return cards && !index;
        }
        if (!cards || !index) {
            return false;
        }
        const QString id = cards->cards()[*index].id;
        // Scrolls the card into view before its rect is taken, so the centre point lies inside the
        // viewport; this also happens for the plain "card" check.
        cards->ensure_visible(id);
        const QPoint at = cards->card_rect(id).center();
        QWidget* viewport = cards->viewport();
        if (command == QLatin1String("card")) {
            return true;
        }
        if (command == QLatin1String("card-focus")) {
            QWidget* focus = window_->focusWidget();
            return focus && focus->isAncestorOf(cards) && cards->is_selected(id);
        }
        if (command == QLatin1String("card-click")) {
            mouse(viewport, QEvent::MouseButtonPress, at, Qt::LeftButton);
            mouse(viewport, QEvent::MouseButtonRelease, at, Qt::LeftButton);
            return true;
        }
        if (command == QLatin1String("card-dblclick")) {
            mouse(viewport, QEvent::MouseButtonPress, at, Qt::LeftButton);
            mouse(viewport, QEvent::MouseButtonRelease, at, Qt::LeftButton);
            mouse(viewport, QEvent::MouseButtonDblClick, at, Qt::LeftButton);
            mouse(viewport, QEvent::MouseButtonRelease, at, Qt::LeftButton);
            return true;
        }
        if (command == QLatin1String("card-menu")) {
            // The menu is looked for right after the release; when no menu is visible then, the
            // step fails for good instead of being retried.
            mouse(viewport, QEvent::MouseButtonPress, at, Qt::RightButton);
            mouse(viewport, QEvent::MouseButtonRelease, at, Qt::RightButton);
            QMenu* open = open_menu();
            // Entries are matched by the QAction's object name, not by its text.
            auto* entry = open ? open->findChild<QAction*>(argument) : nullptr;
            if (!entry) {
                why = QStringLiteral("no menu entry named %1").arg(argument);
                if (open) {
                    open->close();
                }
                return false;
            }
            choose(open, entry);
            return true;
        }
        if (command == QLatin1String("card-drop")) {
            // The drop a released drag delivers, on the target column's header:
            // the end of that list.
            auto* target = find(QStringLiteral("column-header-%1").arg(argument));
            // The drop is delivered to the column widget, at the header's centre mapped into the
            // column's coordinates.
            auto* column = find(QStringLiteral("column-%1").arg(argument));
            if (!target || !column) {
                why = QStringLiteral("no column %1").arg(argument);
                return false;
            }
            const auto& c = cards->cards()[*index];
            // No QDrag takes the mime data, so the unique_ptr keeps it until the step returns.
            std::unique_ptr<QMimeData> mime(views::board::drag::ticket_mime(
                views::board::drag::DraggedTicket{c.id, c.key, c.title}));
            const QPointF pos(target->mapTo(column, target->rect().center()));
            // The enter comes first, in the order a real drag delivers it.
            QDragEnterEvent enter(pos.toPoint(), Qt::MoveAction, mime.get(), Qt::LeftButton,
                                  Qt::NoModifier);
            QApplication::sendEvent(column, &enter);
            QDropEvent drop(pos, Qt::MoveAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(column, &drop);
            // A drop the column does not accept fails the step for good.
            if (!drop.isAccepted()) {
                why = QStringLiteral("the column took no drop");
                return false;
            }
            return true;
        }
        why = QStringLiteral("unknown step");
        return false;
    }

    // One attempt at the current step: true when done, false to try again;
    // `why` set means it failed for good.
    bool attempt(const QString& line, QString& why) {
        const QString command = line.section(QLatin1Char(' '), 0, 0);
        const QString id = line.section(QLatin1Char(' '), 1, 1);
        const QString rest = line.section(QLatin1Char(' '), 2);
        // Resolved once per attempt; a step without an id, such as "confirm", gets null.
        QWidget* w = id.isEmpty() ? nullptr : find(id);
        if (command == QLatin1String("type")) {
            auto* input = qobject_cast<QLineEdit*>(w);
            // A missing or hidden input returns false without a reason, so the step is tried again
            // until the limit.
            if (input && input->isVisible()) {
                input->setFocus();
                input->setText(rest);
                return true;
            }
            return false;
        }
        if (command == QLatin1String("click")) {
            auto* button = qobject_cast<QAbstractButton*>(w);
            // A button that is hidden or disabled is waited for, not failed.
            if (button && button->isVisible() && button->isEnabled()) {
                button->click();
                return true;
            }
            return false;
        }
        if (command == QLatin1String("enter")) {
            if (w && w->isVisible()) {
                w->setFocus();
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
                QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
                QApplication::sendEvent(w, &press);
                QApplication::sendEvent(w, &release);
                return true;
            }
            return false;
        }
        if (command == QLatin1String("wait")) {
            return w && w->isVisible();
        }
        if (command == QLatin1String("text")) {
            if (auto* label = qobject_cast<QLabel*>(w)) {
                // A label is compared by its text and any other widget by its accessible name,
                // both as exact matches.
                return label->isVisible() && label->text() == rest;
            }
            return w && w->isVisible() && w->accessibleName() == rest;
        }
        if (command == QLatin1String("menu")) {
            auto* button = qobject_cast<QAbstractButton*>(w);
            if (!button || !button->isVisible()) {
                return false;
            }
            // Clicks the button only when no menu is held from before; the menu must be visible
            // straight after the click, otherwise the step fails for good.
            if (!menu_) {
                button->click();
                menu_ = open_menu();
                if (!menu_) {
                    why = QStringLiteral("no menu opened");
                    return false;
                }
            }
            auto* entry = menu_->findChild<QAction*>(rest);
            if (!entry) {
                why = QStringLiteral("the menu has no entry named %1").arg(rest);
                menu_->close();
                return false;
            }
            // The held menu is cleared before the entry runs, so the runner keeps no pointer to it
            // afterwards.
            QMenu* menu = menu_;
            menu_ = nullptr;
            choose(menu, entry);
            return true;
        }
        if (command == QLatin1String("confirm")) {
            for (auto* top : QApplication::topLevelWidgets()) {
                // Confirms the first visible alert dialog in top-level order; with none visible,
                // the step waits.
                if (auto* d = qobject_cast<ui::AlertDialog*>(top); d && d->isVisible()) {
                    d->confirm_button()->click();
                    return true;
                }
            }
            return false;
        }
        if (command == QLatin1String("mutate")) {
            // An empty result means the change went through; any other text becomes the reason,
            // and the step fails for good.
            const std::string failed = mutate_ ? mutate_(platform::utf8(id), platform::utf8(rest))
                                               : std::string("no core");
            if (!failed.empty()) {
                why = platform::qstr(failed);
                return false;
            }
            return true;
        }
        if (command == QLatin1String("focus")) {
            QWidget* f = window_->focusWidget();
            // Compares object names; with nothing focused, the step waits.
            return f && f->objectName() == id;
        }
        if (command == QLatin1String("key")) {
            static const std::pair<const char*, Qt::Key> keys[] = {{"Tab", Qt::Key_Tab},
                                                                   {"Backtab", Qt::Key_Backtab},
                                                                   {"Return", Qt::Key_Return},
                                                                   {"Enter", Qt::Key_Enter},
                                                                   {"Escape", Qt::Key_Escape}};
            std::optional<Qt::Key> key;
            // An exact, case-sensitive match against the table; an unknown name fails at once.
            for (const auto& [name, k] : keys) {
                if (rest == QLatin1String(name)) {
                    key = k;
                }
            }
            if (!key) {
                why = QStringLiteral("unknown key %1").arg(rest);
                return false;
            }
            // The id "-" means whatever has the focus at this moment.
            QWidget* target = id == QLatin1String("-") ? window_->focusWidget() : w;
            if (!target || !target->isVisible()) {
                return false;
            }
            if (target != window_->focusWidget()) {
                // Gives the focus with the reason a Tab would, and only when the widget lacks it.
                target->setFocus(Qt::TabFocusReason);
            }
            QKeyEvent press(QEvent::KeyPress, *key, Qt::NoModifier);
            QKeyEvent release(QEvent::KeyRelease, *key, Qt::NoModifier);
            QApplication::sendEvent(target, &press);
            // The press may have closed what held the key.
            if (QWidget* now = window_->focusWidget(); now == target) {
                QApplication::sendEvent(target, &release);
            }
            return true;
        }
        if (command == QLatin1String("popup")) {
            // Takes everything after the first space as the entry name, so names may contain
            // spaces; while no menu is open, the step waits.
            const QString entry_name = line.section(QLatin1Char(' '), 1);
            QMenu* open = open_menu();
            if (!open) {
                return false;
            }
            auto* entry = open->findChild<QAction*>(entry_name);
            if (!entry) {
                why = QStringLiteral("the menu has no entry named %1").arg(entry_name);
                open->close();
                return false;
            }
            choose(open, entry);
            return true;
        }
        if (command == QLatin1String("shot")) {
            const QString dir = qEnvironmentVariable("MIRL_SCREENSHOT_DIR");
            if (!dir.isEmpty()) {
                QDir().mkpath(dir);
                // Renders the window anew, unlike the frame probe's screen grab; without
                // MIRL_SCREENSHOT_DIR the step passes without saving anything.
                window_->grab().save(QStringLiteral("%1/%2.png").arg(dir, id));
            }
            return true;
        }
        // Every command that begins with "card" goes to card_step, which rejects the ones it does
        // not know.
        if (command.startsWith(QLatin1String("card")) || command == QLatin1String("nocard")) {
            return card_step(command, id, rest, why);
        }
        why = QStringLiteral("unknown step");
        return false;
    }

    void tick() {
        // A loop so that blank and comment lines cost no tick.
        while (next_ < lines_.size()) {
            const QString line = lines_[next_];
            if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#'))) {
                ++next_;
                continue;
            }
            // Marks the first attempt of the current step; it is reset once the step succeeds.
            if (!started_) {
                started_ = Clock::now();
            }
            QString why;
            if (attempt(line, why)) {
                std::printf("mirl-script: ok %s\n", line.toUtf8().constData());
                std::fflush(stdout);
                ++next_;
                started_.reset();
                return;  // one step a tick, so the window settles in between
            }
            // With no reason and time left, the step is tried on the next tick; a "wait" first
            // tried at t=0 fails as "timed out" on the first tick after 20 s.
            if (why.isEmpty() && Clock::now() - *started_ < step_limit) {
                return;
            }
            finish(QStringLiteral("FAILED %1: %2")
                       .arg(line, why.isEmpty() ? QStringLiteral("timed out") : why));
            return;
        }
        // Reached once next_ passes the last line, also for a file holding only blank or comment
        // lines.
        finish(QStringLiteral("done"));
    }

    void finish(const QString& what) {
        // The timer is stopped first, so no further tick runs while the window closes.
        timer_.stop();
        std::printf("mirl-script: %s\n", what.toUtf8().constData());
        std::fflush(stdout);
        window_->close();
    }

    QWidget* window_;
    QStringList lines_;
    Mutate mutate_;
    QTimer timer_;
    // Index into lines_ of the step being tried.
    qsizetype next_ = 0;
    std::optional<Clock::time_point> started_;
    // The menu a "menu" step opened; a QPointer, so it reads as null once that menu is deleted.
    QPointer<QMenu> menu_;
};

}  // namespace

bool start(QWidget* window, const QString& file, Mutate mutate) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return false;
    }
    // Splitting on '\n' leaves an empty last line after a final newline; tick skips it as blank.
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    // Owned by the window through its QObject parent.
    new Runner(window, lines, std::move(mutate));
    return true;
}

}  // namespace mirl_desktop::scripted::ui_script
