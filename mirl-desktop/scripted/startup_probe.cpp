#include "startup_probe.hpp"

#include <unistd.h>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace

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
