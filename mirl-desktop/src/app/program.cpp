#include "app/program.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "platform/dispatcher.hpp"
#include "platform/http.hpp"
#include "platform/instance.hpp"
#include "platform/started.hpp"
#include "platform/theme.hpp"
#include "platform/utf8.hpp"
#include "service/core.hpp"
#include "shell/first_show.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "state/bridge.hpp"
#include "ui/focus_ring.hpp"
#include "ui/keyboard.hpp"
#include "ui/window_root.hpp"
#include "util/config.hpp"
#include "views/board/backend.hpp"
#include "views/board_tile/logos.hpp"
#include "views/sidebar.hpp"
#include "views/sign_in.hpp"
#include "views/title_bar.hpp"

namespace mirl_desktop::app {

QuitHook::QuitHook(platform::Dispatcher& dispatcher, std::function<void()> stop, QObject* parent)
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

namespace {

void bring_forward(QWidget& window) {
    if (window.isMinimized()) {
        window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    }
    window.show();
    window.raise();
    window.activateWindow();
}

// Another Mirl holds the data: it is asked to come forward, and this start
// ends. When it can't be asked, the user is told where it is.
int defer_to_running(int argc, char** argv, const platform::instance::Place& place,
                     const NoteShown& shown) {
    if (place.socket && platform::instance::ask_to_show(*place.socket, std::chrono::seconds(3))) {
        return 0;
    }
    std::fprintf(stderr, "mirl: %s\n", platform::instance::already_open_text);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Mirl"));
    QMessageBox note(QMessageBox::Information, QStringLiteral("Mirl"),
                     platform::qstr(platform::instance::already_open_text), QMessageBox::Ok);
    if (shown) {
        QTimer::singleShot(0, &note, [&note, &shown] { shown(note); });
    }
    note.exec();
    return 1;
}

}  // namespace

void tell_about_seat(ui::WindowRoot& root, platform::instance::SeatState state) {
    if (state == platform::instance::SeatState::Unguarded) {
        root.notify(ui::NotificationKind::Warning,
                    platform::qstr(platform::instance::unguarded_text));
    }
}

int main(int argc, char** argv, const Extras& extras) {
    const auto started = platform::process_started();
    auto config = mirl_core::util::Config::from_env();

    // One Mirl per data folder: a second one would find the data taken and
    // open a window in which nothing can be saved. The lock is in the data
    // folder itself, which the store uses only when it is the user's own; a
    // folder it refuses holds no data to share, and each program then keeps
    // its own in memory.
    std::optional<platform::instance::Place> place;
    if (auto data = mirl_core::service::data_dir()) {
        place = platform::instance::place_of(*data, platform::instance::private_runtime_dir());
    } else {
        std::fprintf(stderr, "mirl: a second start isn't kept out (%s)\n", data.error().c_str());
    }
    platform::instance::SeatResult seat;
    if (place) {
        seat = platform::instance::take_seat(*place);
        if (seat.state == platform::instance::SeatState::Taken) {
            return defer_to_running(argc, argv, *place, extras.already_open_shown);
        }
        if (seat.state == platform::instance::SeatState::Unguarded) {
            std::fprintf(stderr, "mirl: %s\n", platform::instance::unguarded_text);
        } else if (!place->socket) {
            std::fputs(
                "mirl: no private runtime folder; a second start can't bring this window "
                "forward\n",
                stderr);
        }
    }

    // The core starts while the application connects to the display: both
    // take tens of milliseconds (the TLS roots, the X connection), and the
    // window is built only once the core has started.
    auto starting =
        std::async(std::launch::async, [config] { return state::bridge::start_core(config); });

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Mirl"));
    QApplication::setApplicationVersion(QStringLiteral(MIRL_VERSION));
    QApplication::setDesktopFileName(platform::qstr(mirl_core::util::bundle_id()));
    // The kit: one style whose look the brand's palette and style sheet decide.
    QApplication::setStyle(QStringLiteral("Fusion"));
    ui::track_focus_visible(app);
    ui::track_keyboard(app);
    platform::Dispatcher dispatcher;
    platform::theme::register_fonts();

    auto [core, events] = starting.get();
    platform::http::install(std::make_shared<const platform::http::CoreHttpClient>(
        [core = core](std::string url) { return core.download(std::move(url)); }));
    QuitHook quit_hook(dispatcher, [core = core] { core.shutdown_blocking(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &quit_hook, &QuitHook::run);
    // Closing the one window quits (Qt's default for the last window).
    QApplication::setQuitOnLastWindowClosed(true);

    int status = 0;
    bool after_show_failed = false;
    {
        shell::MainWindow window;
        std::unique_ptr<shell::FirstShow> first_show;
        // A start while this window is being built waits for it (ask_to_show
        // tries again while nobody listens); one that asks before the window
        // first showed has it shown at once.
        std::unique_ptr<platform::instance::Listener> listener;
        if (seat.state == platform::instance::SeatState::Mine && place->socket) {
            auto show = [w = QPointer<shell::MainWindow>(&window), &first_show] {
                if (first_show) {
                    first_show->show_now();
                }
                if (w) {
                    bring_forward(*w);
                }
            };
            listener =
                std::make_unique<platform::instance::Listener>(*place->socket, std::move(show));
        }
        auto* state = new state::AppState(
            std::move(config),
            [core = core](const std::string& id) { return core.select_workspace(id); },
            std::move(events), &window);
        shell::Backends backends{
            std::make_shared<views::sign_in::CoreBackend>(core),
            std::make_shared<views::sidebar::CoreLastOpen>(core),
            std::make_shared<views::title_bar::CoreAccount>(state->config.supabase_url, core),
            {},
            nullptr,
            std::make_shared<views::board::CoreBoards>(core)};
        // Downloads go through the HTTP client installed above, which lives
        // longer than the window.
        backends.logos =
            new views::board_tile::LogoCache(views::board_tile::core_fetcher(&window), &window);
        auto* shell = new shell::Shell(*state, std::move(backends));
        window.root().set_content(shell);
        if (place) {
            tell_about_seat(window.root(), seat.state);
        }
        first_show = std::make_unique<shell::FirstShow>(
            window, *shell,
            shell::FirstShowWaits{
                started + extras.appearance_wait,
                started + extras.first_show_limit,
            },
            [&] {
                if (!window.windowHandle()) {
                    std::fputs("failed to open window\n", stderr);
                    std::abort();
                }
                if (extras.after_show && !extras.after_show(window, core)) {
                    after_show_failed = true;
                    QTimer::singleShot(0, &window, &QWidget::close);
                }
            });
        status = QApplication::exec();
        // The state (and with it the bridge and its core handle) goes here.
    }
    platform::http::install(nullptr);
    return after_show_failed ? 2 : status;
}

}  // namespace mirl_desktop::app
