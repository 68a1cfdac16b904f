// The board screen with 5,000, 50,000 and 200,000 tickets in 20 lists (or
// the sizes given as arguments), in the offscreen platform: the first open of
// a board in a new window, selecting the board again to its first complete
// paint, a rename and a drop to the repainted card, the longest main-thread
// stall during a burst of 200 remote changes in one second with a local
// change pending, and the resident memory with each board open. Ends with one
// summary line per figure, and how the drop and the stall grow from the
// smallest board to the largest (the drop renumbers the list it lands in, so
// only the stall is held to a bound).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_fakes.hpp"
#include "platform/dispatcher.hpp"
#include "platform/theme.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "sync/engine.hpp"
#include "views/board/view.hpp"

namespace {

namespace json = boost::json;
namespace sync = mirl_core::sync;
namespace ev = mirl_core::driver::event;
using namespace mirl_desktop;
using namespace mirl_desktop::views;

constexpr int lists = 20;
std::vector<int> sizes = {5000, 50000, 200000};

std::string list_id(int l) {
    return "list-" + std::to_string(l);
}
std::string ticket_id(int l, int t) {
    return "ticket-" + std::to_string(l) + "-" + std::to_string(t);
}

// Cards of every kind the board draws: priorities, due dates, labels,
// claims, checklists, comments and assignees, on about every other card.
void fill(testing::FakeBoard& board, int per_list) {
    board.set_meta(json::object{{"id", "big"},
                                {"title", "Big"},
                                {"key_prefix", "BIG"},
                                {"description", "A board of many tickets"}});
    const char* priorities[] = {"critical", "high", "medium", "low"};
    for (int l = 0; l < lists; ++l) {
        board.add_list(list_id(l), "Stage " + std::to_string(l + 1), l, l % 7 == 3);
        for (int t = 0; t < per_list; ++t) {
            json::object extra{{"number", l * per_list + t + 1}};
            if (t % 2 == 0) {
                extra["priority"] = priorities[t % 4];
            }
            if (t % 3 == 0) {
                extra["due_date"] = t % 6 == 0 ? "2026-12-01" : "2027-02-14";
            }
            if (t % 5 == 0) {
                extra["ticket_labels"] = json::array{
                    json::object{
                        {"labels", json::object{{"name", "design"}, {"color", "#7c3aed"}}}},
                    json::object{
                        {"labels", json::object{{"name", "backend"}, {"color", "#059669"}}}}};
            }
            if (t % 4 == 1) {
                extra["ticket_assignees"] = json::array{
                    json::object{
                        {"profiles", json::object{{"id", "u1"}, {"display_name", "Ada Lovelace"}}}},
                    json::object{{"profiles",
                                  json::object{{"id", "u2"}, {"display_name", "Grace Hopper"}}}}};
                extra["comment_count"] = t % 9;
            }
            const std::string suffix =
                t % 3 == 0 ? " with a longer title that wraps onto a second line" : "";
            board.add_ticket(ticket_id(l, t), list_id(l),
                             "Ticket " + std::to_string(l * per_list + t + 1) + suffix, t,
                             std::move(extra));
        }
    }
}

double resident_mb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb / 1024.0;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// Lays out and paints what is pending, as the event loop would before the
// next frame.
void settle(QWidget& window) {
    // The event loop would delete what the view let go of.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
    (void)window;
}

// The board behind the screen as the core keeps it: an engine whose view
// takes the screen's changes and remote rows, read through its journal (the
// core makes the same calls under the board's mutex).
struct EngineBoard {
    std::mutex mutex;
    sync::BoardEngine engine{"big"};
    std::optional<mirl_core::driver::BoardMeta> meta;
    int entries = 0;
};

class EngineLink : public board::BoardLink {
  public:
    explicit EngineLink(std::shared_ptr<EngineBoard> board) : board_(std::move(board)) {}
    const std::string& board_id() const override { return board_->engine.board_id; }
    sync::reduce::RowChanges changes_since(const sync::BoardState& known,
                                           sync::ViewMark& mark) const override {
        std::lock_guard lock(board_->mutex);
        return board_->engine.view_changes(known, mark);
    }
    std::optional<mirl_core::driver::BoardMeta> meta() const override { return board_->meta; }
    std::string mutate(sync::Mutation m) override {
        std::lock_guard lock(board_->mutex);
        return board_->engine.mutate(
            std::move(m), 1, [this] { return "entry-" + std::to_string(++board_->entries); });
    }

  private:
    std::shared_ptr<EngineBoard> board_;
};

struct EngineBoards : board::BoardBackend {
    std::shared_ptr<EngineBoard> board = std::make_shared<EngineBoard>();
    std::unique_ptr<board::BoardLink> open(const std::string&) override {
        return std::make_unique<EngineLink>(board);
    }
    bool open_url(const std::string&) override { return true; }
};

struct Screen {
    explicit Screen(int tickets) : per_list(tickets / lists) {
        state = new state::AppState(
            {"https://app.test/", "https://backend.test", "k"},
            [](const std::string&) {
                return mirl_core::rt::Future<state::SelectResult>::ready(state::SelectResult{});
            },
            &window);
        state->session = mirl_core::api::Session{"a", "r", "u1", std::nullopt, 0};
        state->ready = true;
        backend = std::make_shared<EngineBoards>();
        {
            testing::FakeBoard rows;
            fill(rows, per_list);
            backend->board->meta = rows.meta;
            backend->board->engine.set_snapshot(std::move(rows.state), 1);
        }
        view = new board::BoardView(*state, backend, nullptr);
        window.root().set_content(view);
        window.resize(1440, 900);
        window.show();
        settle(window);
    }
    void select(std::optional<std::string> id) {
        state->selected_board = std::move(id);
        state->notify();
        settle(window);
    }

    int per_list;
    platform::Dispatcher dispatcher;
    shell::MainWindow window;
    state::AppState* state = nullptr;
    std::shared_ptr<EngineBoards> backend;
    board::BoardView* view = nullptr;
};

// Made once for every case of a size and gone before the application.
std::unique_ptr<Screen> the_screen;
Screen& screen(int tickets) {
    if (!the_screen || the_screen->per_list * lists != tickets) {
        the_screen.reset();
        the_screen = std::make_unique<Screen>(tickets);
    }
    return *the_screen;
}

// The figures of the summary, by name and size: milliseconds.
struct Figure {
    const char* name;
    double target_ms;
};
std::map<std::pair<std::string, int>, double> figures;
std::map<int, double> memory_mb;

double mean_ms(const std::vector<double>& samples) {
    double sum = 0;
    for (double s : samples) {
        sum += s;
    }
    return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
}

// The first open of a board in a window that has shown none: nothing of it
// is made yet. Each iteration is a new window over a new board; the figure is
// the slowest.
void BM_FirstOpen(benchmark::State& st, int tickets) {
    double slowest = 0;
    for (auto _ : st) {
        st.PauseTiming();
        the_screen.reset();
        Screen& s = screen(tickets);
        st.ResumeTiming();
        QElapsedTimer t;
        t.start();
        s.select("big");
        slowest = std::max(slowest, static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    figures[{"select → first paint (first open)", tickets}] = slowest;
    st.SetLabel("target < 600 ms");
}

void BM_OpenBoard(benchmark::State& st, int tickets) {
    Screen& s = screen(tickets);
    std::vector<double> samples;
    for (auto _ : st) {
        st.PauseTiming();
        s.select(std::nullopt);
        st.ResumeTiming();
        QElapsedTimer t;
        t.start();
        s.select("big");
        samples.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    figures[{"select → first paint", tickets}] = mean_ms(samples);
    st.counters["resident_MB"] = resident_mb();
    memory_mb[tickets] = resident_mb();
    st.SetLabel("target < 150 ms");
}

void BM_RenameToPaint(benchmark::State& st, int tickets) {
    Screen& s = screen(tickets);
    s.select("big");
    int n = 0;
    std::vector<double> samples;
    for (auto _ : st) {
        QElapsedTimer t;
        t.start();
        s.view->mutate(sync::TicketUpdate{ticket_id(0, 1),
                                          json::object{{"title", "Renamed " + std::to_string(++n)}},
                                          std::nullopt});
        settle(s.window);
        samples.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    figures[{"rename → repaint", tickets}] = mean_ms(samples);
    st.SetLabel("target < 16 ms");
}

void BM_DropToPaint(benchmark::State& st, int tickets) {
    Screen& s = screen(tickets);
    s.select("big");
    int n = 0;
    std::vector<double> samples;
    for (auto _ : st) {
        QElapsedTimer t;
        t.start();
        // Back and forth between the first two lists' tops.
        const int from = n % 2;
        s.view->drop_ticket(board::drag::DraggedTicket{QString::fromStdString(ticket_id(0, 2)),
                                                       std::nullopt, QStringLiteral("t")},
                            QString::fromStdString(list_id(1 - from)), std::nullopt);
        ++n;
        settle(s.window);
        samples.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    figures[{"drop → repaint", tickets}] = mean_ms(samples);
    st.SetLabel("target < 16 ms");
}

// 200 remote changes over one second, each taken in on a thread of its own
// under the board's lock and announced to the screen the way the core does,
// while a 1 ms heartbeat measures how long the main thread was away. A local
// change is pending throughout (nothing confirms it), so each remote row is
// taken in under it; every row sent holds a title it never held before.
void BM_RemoteBurst(benchmark::State& st, int tickets) {
    Screen& s = screen(tickets);
    s.select("big");
    const int per_list = s.per_list;
    EngineBoard& board = *s.backend->board;
    double worst = 0;
    int round = 0;
    for (auto _ : st) {
        ++round;
        s.view->mutate(sync::TicketUpdate{
            ticket_id(lists - 1, 0),
            json::object{{"title", "Pending here " + std::to_string(round)}}, std::nullopt});
        settle(s.window);
        qint64 longest = 0;
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        QTimer beat;
        beat.setTimerType(Qt::PreciseTimer);
        beat.setInterval(1);
        QObject::connect(&beat, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        QEventLoop loop;
        beat.start();
        std::jthread core([&] {
            for (int sent = 0; sent < 200; ++sent) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                {
                    std::lock_guard lock(board.mutex);
                    const int l = sent % lists;
                    const int t = (sent * 7) % per_list;
                    sync::SyncTicket row = *board.engine.view.tickets.at(ticket_id(l, t));
                    row.title =
                        "Changed elsewhere " + std::to_string(round) + "." + std::to_string(sent);
                    board.engine.apply_server_row(sync::SyncTable::Tickets, false,
                                                  sync::to_value(row));
                }
                QMetaObject::invokeMethod(
                    s.state, [&s] { Q_EMIT s.state->core_event(ev::BoardChanged{"big"}); },
                    Qt::QueuedConnection);
            }
            QMetaObject::invokeMethod(
                &loop, [&loop] { QTimer::singleShot(50, &loop, &QEventLoop::quit); },
                Qt::QueuedConnection);
        });
        loop.exec();
        st.SetIterationTime(static_cast<double>(longest) / 1e9);
        st.counters["longest_stall_ms"] = static_cast<double>(longest) / 1e6;
        worst = std::max(worst, static_cast<double>(longest) / 1e6);
    }
    figures[{"longest stall while 200 remote changes arrive in 1 s", tickets}] = worst;
    st.SetLabel("longest main-thread stall, target < 50 ms");
}

void summary() {
    const Figure order[] = {{"rename → repaint", 16},
                            {"drop → repaint", 16},
                            {"select → first paint (first open)", 600},
                            {"select → first paint", 150},
                            {"longest stall while 200 remote changes arrive in 1 s", 50}};
    for (const Figure& f : order) {
        for (int n : sizes) {
            if (auto it = figures.find({f.name, n}); it != figures.end()) {
                std::printf("bench-board: %s at %d tickets: %.1f ms (target < %g ms)\n", f.name, n,
                            it->second, f.target_ms);
            }
        }
    }
    for (const auto& [n, mb] : memory_mb) {
        std::printf("bench-board: memory with the board of %d tickets open: %.0f MB\n", n, mb);
    }
    // Work per remote change must not grow with the board. A drop renumbers
    // the list it lands in, so it grows with that list: its growth is shown
    // without a target.
    const int small = sizes.front();
    const int large = sizes.back();
    if (large != small) {
        const std::pair<const char*, const char*> growths[] = {
            {"drop → repaint", ""},
            {"longest stall while 200 remote changes arrive in 1 s", " (target < 2x)"}};
        for (const auto& [name, target] : growths) {
            const auto a = figures.find({name, small});
            const auto b = figures.find({name, large});
            if (a != figures.end() && b != figures.end() && a->second > 0) {
                std::printf("bench-board: %s growth from %d to %d tickets: %.1fx%s\n", name, small,
                            large, b->second / a->second, target);
            }
        }
    }
    std::fflush(stdout);
}

// Board sizes from the arguments Google Benchmark left: whole numbers of at
// least one ticket per list.
bool read_sizes(int argc, char** argv) {
    std::vector<int> given;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        int n = 0;
        const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
        if (ec != std::errc() || end != arg.data() + arg.size() || n < lists) {
            std::fprintf(stderr,
                         "bench-board: '%s' is not a board size; give whole numbers of "
                         "tickets, at least %d (e.g. bench-board 20000 100000)\n",
                         argv[i], lists);
            return false;
        }
        given.push_back(n / lists * lists);
    }
    if (!given.empty()) {
        std::sort(given.begin(), given.end());
        given.erase(std::unique(given.begin(), given.end()), given.end());
        sizes = std::move(given);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    platform::theme::register_fonts();
    platform::theme::apply_brand(false);
    benchmark::Initialize(&argc, argv);
    if (!read_sizes(argc, argv)) {
        return 2;
    }
    for (int n : sizes) {
        const std::string at = "/" + std::to_string(n);
        // First, while nothing of this size is made.
        benchmark::RegisterBenchmark(("BM_FirstOpen" + at).c_str(), BM_FirstOpen, n)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        benchmark::RegisterBenchmark(("BM_OpenBoard" + at).c_str(), BM_OpenBoard, n)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(n > 10000 ? 5 : 20);
        benchmark::RegisterBenchmark(("BM_RenameToPaint" + at).c_str(), BM_RenameToPaint, n)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(50);
        benchmark::RegisterBenchmark(("BM_DropToPaint" + at).c_str(), BM_DropToPaint, n)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(50);
        benchmark::RegisterBenchmark(("BM_RemoteBurst" + at).c_str(), BM_RemoteBurst, n)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    the_screen.reset();
    summary();
    return 0;
}
