#include "program.hpp"

#include <unistd.h>
#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "app.hpp"
#include "board/backend.hpp"
#include "board/logos.hpp"
#include "bridge.hpp"
#include "http.hpp"
#include "service/core.hpp"
#include "shell.hpp"
#include "sidebar.hpp"
#include "sign_in.hpp"
#include "sync/model.hpp"
#include "theme.hpp"
#include "title_bar_view.hpp"
#include "ui/dispatcher.hpp"
#include "ui/focus_ring.hpp"
#include "ui_script.hpp"
#include "util/config.hpp"
#include "window.hpp"

namespace mirl_desktop {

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

// MIRL_STARTUP_PROBE=1: after the first frame, prints how long start-up took,
// the resident memory and the open windows, then closes the window as a user
// would (and prints when). For the start-up benchmark and the end-to-end test.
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

// The UI script's "mutate": a change recorded on a board through the core.
ui_script::Mutate ui_script_mutate(const mirl_core::service::Core& core) {
    return [core](const std::string& board, const std::string& json) -> std::string {
        auto mutation = mirl_core::sync::read_mutation_text(json);
        if (!mutation) {
            return "not a change: " + mutation.error();
        }
        auto handle = core.open_board(board);
        if (!handle) {
            return "nobody is signed in";
        }
        return handle->mutate(std::move(*mutation)).empty() ? "the board has stopped" : "";
    };
}

}  // namespace

QuitHook::QuitHook(ui::Dispatcher& dispatcher, std::function<void()> stop, QObject* parent)
    : QObject(parent), dispatcher_(dispatcher), stop_(std::move(stop)) {}

void QuitHook::run() {
    if (runs_++ > 0) {
        return;
    }
    dispatcher_.close();
    if (auto stop = std::exchange(stop_, nullptr)) {
        stop();
    }
}

int main(int argc, char** argv) {
    const auto main_entered = Clock::now();
    auto config = mirl_core::api::Config::from_env();

    // The core starts while the application connects to the display: both
    // take tens of milliseconds (the TLS roots, the X connection), and the
    // window is built only once the core has started.
    auto starting = std::async(std::launch::async, [config] { return bridge::start_core(config); });

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Mirl"));
    QApplication::setApplicationVersion(QStringLiteral(MIRL_VERSION));
    QApplication::setDesktopFileName(QString::fromUtf8(
        mirl_core::api::bundle_id().data(), qsizetype(mirl_core::api::bundle_id().size())));
    // The kit: one style whose look the brand's palette and style sheet decide.
    QApplication::setStyle(QStringLiteral("Fusion"));
    ui::track_focus_visible(app);
    ui::Dispatcher dispatcher;
    theme::register_fonts();

    auto [core, events] = starting.get();
    http::install(std::make_shared<const http::CoreHttpClient>(
        [core = core](std::string url) { return core.download(std::move(url)); }));
    QuitHook quit_hook(dispatcher, [core = core] { core.shutdown_blocking(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &quit_hook, &QuitHook::run);
    // Closing the one window quits (Qt's default for the last window).
    QApplication::setQuitOnLastWindowClosed(true);

    int status = 0;
    bool script_failed = false;
    {
        MainWindow window;
        auto* state = new app::AppState(
            std::move(config),
            [core = core](const std::string& id) { return core.select_workspace(id); },
            std::move(events), &window);
        app::Backends backends{
            std::make_shared<sign_in::CoreBackend>(core),
            std::make_shared<sidebar::CoreLastOpen>(core),
            std::make_shared<title_bar::CoreAccount>(state->config.supabase_url, core),
            {},
            nullptr,
            std::make_shared<board::CoreBoards>(core)};
        // Downloads go through the HTTP client installed above, which lives
        // longer than the window.
        backends.logos = new board_tile::LogoCache(board_tile::core_fetcher(&window), &window);
        window.root().set_content(new app::Shell(*state, std::move(backends)));
        window.show();
        if (!window.windowHandle()) {
            std::fputs("failed to open window\n", stderr);
            std::abort();
        }
        if (const QString script = qEnvironmentVariable("MIRL_UI_SCRIPT"); !script.isEmpty()) {
            if (!ui_script::start(&window, script, ui_script_mutate(core))) {
                std::fputs("mirl: cannot read the UI script\n", stderr);
                script_failed = true;
                QTimer::singleShot(0, &window, &QWidget::close);
            }
        }
        if (qEnvironmentVariableIntValue("MIRL_STARTUP_PROBE") == 1) {
            new StartupProbe(&window.root(), main_entered);
        }
        status = QApplication::exec();
        // The state (and with it the bridge and its core handle) goes here.
    }
    http::install(nullptr);
    return script_failed ? 2 : status;
}

}  // namespace mirl_desktop
