// The window's memory across fetches of a big board: the desktop's shell over
// a real core and the fake service (in this process), in the offscreen
// platform, with a board of 50,000 tickets in 20 lists open. The board is then
// fetched again once quiet, as when realtime joins again after the service
// dropped the connection, ten times in a row. After the board opened and after
// each fetch, once nothing has happened for a while, one line: the process's
// resident size and the heap in use (what the allocator has handed out and
// not had back). A window that keeps a copy per fetch grows by one on every
// line; one that keeps only what the board needs stays at the level of one.
// A last line gives the resident size once the allocator has handed back
// what it kept free.
//
//     build/release/bench/window-fetch-memory [tickets] [fetches]
//
// The fake service lives in the same process: its rows (about the board's
// size again) are counted too, but do not change from one fetch to the next.
#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "auth/session_store.hpp"
#include "fake_service/service.hpp"
#include "platform/dispatcher.hpp"
#include "platform/theme.hpp"
#include "service/shared.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "state/bridge.hpp"
#include "views/board/backend.hpp"
#include "views/board/model.hpp"
#include "views/board/view.hpp"
#include "views/sidebar.hpp"
#include "views/sign_in.hpp"
#include "views/title_bar.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count of what it handed out (its header is not always
// installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

namespace json = boost::json;
namespace svc = mirl_core::service;
namespace session_store = mirl_core::auth::session_store;
using namespace mirl_desktop;
using namespace std::chrono_literals;

constexpr int lists = 20;
constexpr const char* password = "demo-password-1";

class MemoryLogins final : public session_store::LoginStore {
  public:
    std::optional<session_store::SavedLogin> load() override { return saved; }
    mirl_core::expected<void, std::string> save(const session_store::SavedLogin& login) override {
        saved = login;
        return {};
    }
    void clear() override { saved.reset(); }
    std::optional<session_store::SavedLogin> saved;
};

struct TempDir {
    TempDir() {
        char name[] = "/tmp/mirl-window-memory-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

double mib(double bytes) {
    return bytes / (1024.0 * 1024.0);
}

double resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE));
}

double heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return double(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = ::mallinfo2();
    return double(info.uordblks) + double(info.hblkhd);
#endif
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Runs the event loop until `quiet` passed with no core event and no request
// to the service.
void settle(const mirl_fake::FakeService& service, const int& events,
            std::chrono::milliseconds quiet) {
    auto seen = std::make_pair(events, service.request_count());
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < quiet) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        const auto now = std::make_pair(events, service.request_count());
        if (now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
        }
    }
}

void line(const char* what, int n) {
    std::printf("%-8s %2d  rss %7.1f MiB  heap in use %7.1f MiB\n", what, n, mib(resident_bytes()),
                mib(heap_bytes()));
    std::fflush(stdout);
}

int run(int tickets, int fetches) {
    mirl_fake::Options options;
    options.seed_demo = true;
    options.demo_password = password;
    auto service = mirl_fake::FakeService::start(options);
    if (!service) {
        std::fprintf(stderr, "the fake service: %s\n", service.error().c_str());
        return 1;
    }
    const std::string board(mirl_fake::demo::board_id);
    const std::string workspace(mirl_fake::demo::workspace_id);
    const int per_list = tickets / lists;
    for (int l = 0; l < lists; ++l) {
        const std::string list = "list-" + std::to_string(l);
        if (!service->store().add_list(json::object{
                {"id", list}, {"board_id", board}, {"title", "List " + std::to_string(l)}})) {
            return 1;
        }
        for (int t = 0; t < per_list; ++t) {
            json::object row{
                {"id", "ticket-" + std::to_string(l) + "-" + std::to_string(t)},
                {"list_id", list},
                {"title", "Ticket " + std::to_string(t) + " of list " + std::to_string(l)},
                {"position", t + 1}};
            if (t % 2 == 0) {
                row["priority"] = "medium";
                row["due_date"] = "2031-05-17";
            }
            if (!service->store().add_ticket(std::move(row))) {
                return 1;
            }
        }
    }

    const mirl_core::util::Config config{service->base_url(), service->base_url(),
                                         std::string(mirl_fake::default_publishable_key)};
    TempDir data;
    auto core_options = svc::CoreOptions::live(config);
    core_options.data_dir = data.path;
    core_options.logins = std::make_shared<MemoryLogins>();
    platform::Dispatcher dispatcher;
    auto [core, events] = svc::Core::start_with(config, std::move(core_options));
    int heard = 0;
    {
        shell::MainWindow window;
        auto* state = new state::AppState(
            config, [c = core](const std::string& id) { return c.select_workspace(id); },
            state::bridge::EventStream::of(std::move(events)), &window);
        QObject::connect(state, &state::AppState::core_event, state, [&heard] { ++heard; });
        auto* shell = new shell::Shell(
            *state, {std::make_shared<views::sign_in::CoreBackend>(core),
                     std::make_shared<views::sidebar::CoreLastOpen>(core),
                     std::make_shared<views::title_bar::CoreAccount>(config.supabase_url, core),
                     {},
                     nullptr,
                     std::make_shared<views::board::CoreBoards>(core)});
        window.root().set_content(shell);
        window.resize(1280, 800);
        window.show();

        auto signed_in = core.sign_in_password(std::string(mirl_fake::demo::user_email), password);
        if (!wait_until([&] { return signed_in.is_ready() && state->session; }, 30s) ||
            !wait_until([&] { return !state->workspaces.empty(); }, 30s)) {
            std::fputs("the demo user did not sign in\n", stderr);
            return 1;
        }
        state->select_workspace(workspace);
        if (!wait_until([&] { return state->boards_known && !state->boards.empty(); }, 30s)) {
            std::fputs("the boards were not listed\n", stderr);
            return 1;
        }
        state->selected_board = board;
        state->notify();
        auto* view = shell->findChild<views::board::BoardView*>();
        auto shown = [&] {
            const auto* model = view ? view->open_board() : nullptr;
            return model && model->loaded() &&
                   model->state().tickets.size() >= std::size_t(per_list * lists);
        };
        if (!wait_until(shown, 120s)) {
            std::fputs("the board did not open\n", stderr);
            return 1;
        }
        settle(*service, heard, 2s);
        service->clear_requests();
        service->realtime().clear_frames();
        line("open", 0);

        for (int i = 1; i <= fetches; ++i) {
            // The service's own records of what it was asked and sent would
            // grow with every fetch; they are not the window's.
            service->clear_requests();
            service->realtime().clear_frames();
            service->realtime().drop_connections();
            if (!wait_until([&] { return !service->requests_for("tickets_list").empty(); }, 60s)) {
                std::fputs("the board was not fetched again\n", stderr);
                return 1;
            }
            settle(*service, heard, 2s);
            if (!shown()) {
                std::fputs("the board is no longer shown\n", stderr);
                return 1;
            }
            line("fetch", i);
        }
#if !defined(__SANITIZE_ADDRESS__)
        // What of the resident size is memory the allocator keeps free for
        // later, not anything the window holds.
        ::malloc_trim(0);
        line("trimmed", fetches);
#endif
    }
    core.shutdown_blocking();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const int tickets = argc > 1 ? std::atoi(argv[1]) : 50000;
    const int fetches = argc > 2 ? std::atoi(argv[2]) : 10;
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    platform::theme::register_fonts();
    return run(tickets, fetches);
}
