#include "startup_probe.hpp"

#include <unistd.h>
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/theme.hpp"

namespace mirl_desktop::scripted::startup_probe {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds since the process started, from the kernel's own record
// (10 ms steps), so that loading the libraries counts too.
double ms_since_process_start() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    // The command name may hold spaces; the fields after it are plain.
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 22) {
            start_ticks = std::stoull(field);
        }
    }
    std::ifstream uptime_file("/proc/uptime");
    double uptime = 0;
    uptime_file >> uptime;
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (uptime - static_cast<double>(start_ticks) / hz) * 1000.0;
}

double resident_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return -1;
}

// Reports once the first paint of the watched widget has reached the screen.
class StartupProbe : public QObject {
  public:
    StartupProbe(QWidget* painted, Clock::time_point main_entered)
        : QObject(painted), main_entered_(main_entered) {
        painted->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            // Reported once the paint has reached the screen.
            QTimer::singleShot(0, this, [this, w = static_cast<QWidget*>(watched)] { report(w); });
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    void report(QWidget* painted) {
        const double since_main =
            std::chrono::duration<double, std::milli>(Clock::now() - main_entered_).count();
        int windows = 0;
        QString titles;
        for (auto* w : QApplication::topLevelWidgets()) {
            if (w->isVisible()) {
                ++windows;
                titles += QStringLiteral(" \"%1\"").arg(w->windowTitle());
            }
        }
        std::printf(
            "mirl: first frame %.0f ms after process start (%.0f ms after main), resident "
            "memory %.1f MB\nmirl: windows: %d%s\n",
            ms_since_process_start(), since_main, resident_mb(), windows,
            titles.toUtf8().constData());
        std::fflush(stdout);
        // MIRL_STARTUP_PROBE_HOLD_MS keeps the window open a while first, so
        // that the core's first requests are under way when it closes.
        const int hold = std::max(0, qEnvironmentVariableIntValue("MIRL_STARTUP_PROBE_HOLD_MS"));
        QTimer::singleShot(hold, painted->window(), [window = painted->window()] {
            std::puts("mirl: closing the window");
            std::fflush(stdout);
            window->close();
        });
    }

    Clock::time_point main_entered_;
    bool seen_ = false;
};

// One line per frame: paints in one turn of the event loop make one frame.
class FrameProbe : public QObject {
  public:
    FrameProbe(QWidget* window, int count)
        : QObject(window), window_(window), left_(count), since_(Clock::now()) {
        qApp->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !pending_ && left_ > 0 && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == window_) {
            // What is being painted now; printed once the paints of this turn
            // have reached the screen.
            pending_ = true;
            line_ = describe();
            dark_ = platform::theme::is_dark();
            QTimer::singleShot(0, this, [this] { report(); });
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    bool shows(const char* name) const {
        auto* w = window_->findChild<QWidget*>(QLatin1String(name));
        return w && w->isVisible();
    }

    QString describe() const {
        QString line = QStringLiteral("+%1 ms:").arg(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since_).count());
        for (const char* root : {"starting", "sign-in-root", "shell-root"}) {
            if (window_->findChild<QWidget*>(QLatin1String(root))) {
                line += QLatin1Char(' ') + QLatin1String(root);
            }
        }
        line += platform::theme::is_dark() ? QStringLiteral(" dark") : QStringLiteral(" light");
        int rows = 0;
        if (auto* list = window_->findChild<QWidget*>(QStringLiteral("board-rows"))) {
            for (auto* row : list->findChildren<QAbstractButton*>()) {
                rows += row->isVisible() ? 1 : 0;
            }
        }
        line += QStringLiteral(" rows=%1").arg(rows);
        for (const char* name :
             {"boards-empty", "pick-board", "board-loading", "board-columns", "sign-in-error"}) {
            if (shows(name)) {
                line += QLatin1Char(' ') + QLatin1String(name);
            }
        }
        // The title bar's pictures, where they are in the window: the brand
        // and the open board's tile.
        for (const char* name : {"title-logo", "title-board-tile"}) {
            auto* w = window_->findChild<QWidget*>(QLatin1String(name));
            if (w && w->isVisible()) {
                const QRect at(w->mapTo(window_, QPoint(0, 0)), w->size());
                line += QStringLiteral(" %1@%2,%3,%4x%5")
                            .arg(QLatin1String(name))
                            .arg(at.x())
                            .arg(at.y())
                            .arg(at.width())
                            .arg(at.height());
            }
        }
        if (auto* email = window_->findChild<QLineEdit*>(QStringLiteral("email"));
            email && email->isVisible()) {
            line += QStringLiteral(" email=\"%1\"").arg(email->text());
        }
        return line;
    }

    void report() {
        pending_ = false;
        --left_;
        ++frames_;
        std::printf("mirl: frame %d %s\n", frames_, line_.toUtf8().constData());
        std::fflush(stdout);
        if (const QString dir = qEnvironmentVariable("MIRL_SCREENSHOT_DIR"); !dir.isEmpty()) {
            // What the screen shows, not the window painted anew: a change
            // made since would show in a picture the user never saw.
            QDir().mkpath(dir);
            if (QScreen* screen = window_->screen()) {
                screen->grabWindow(window_->winId())
                    .save(QStringLiteral("%1/start-frame-%2-%3.png")
                              .arg(dir)
                              .arg(frames_)
                              .arg(dark_ ? QLatin1String("dark") : QLatin1String("light")));
            }
        }
        if (left_ == 0) {
            qApp->removeEventFilter(this);
        }
    }

    QWidget* window_;
    int left_;
    int frames_ = 0;
    bool pending_ = false;
    QString line_;
    bool dark_ = false;
    Clock::time_point since_;
};

}  // namespace

void watch_frames(QWidget* window, int count) {
    new FrameProbe(window, count);  // owned by `window`
}

void start(QWidget* painted, Clock::time_point main_entered) {
    new StartupProbe(painted, main_entered);  // owned by `painted`
}

void note_shown(QWidget& note) {
    const auto* box = qobject_cast<QMessageBox*>(&note);
    std::printf("mirl: note: %s\n", box ? box->text().toUtf8().constData() : "?");
    std::fflush(stdout);
    note.close();
}

}  // namespace mirl_desktop::scripted::startup_probe
