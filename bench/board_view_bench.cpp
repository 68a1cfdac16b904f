// The board screen over a board of 5,000 tickets in 20 lists, on Qt's
// offscreen platform: from selecting the board to its first complete paint,
// from a local change to the repainted screen, and a burst of 200 realtime
// announcements handled in one turn of the event loop. Prints the figures
// against their targets and the resident memory.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "app.hpp"
#include "board/view.hpp"
#include "board_fakes.hpp"
#include "theme.hpp"

namespace {

namespace json = boost::json;
namespace sync = mirl_core::sync;
using mirl_desktop::board::BoardView;

constexpr int lists = 20;
constexpr int tickets = 5000;

std::shared_ptr<mirl_desktop::testing::FakeBoards> big_boards() {
    auto boards = std::make_shared<mirl_desktop::testing::FakeBoards>();
    for (const char* id : {"big", "other"}) {
        auto& b = *boards->board(id);
        b.set_meta(json::object{{"id", id}, {"title", "Big board"}, {"key_prefix", "BIG"}});
        for (int l = 0; l < lists; ++l) {
            b.add_list("list-" + std::to_string(l), "List " + std::to_string(l), l);
        }
        for (int t = 0; t < tickets; ++t) {
            json::object extra{{"ticket_number", t + 1}};
            if (t % 3 == 0) {
                extra["priority"] = "high";
                extra["due_date"] = "2030-01-01";
                extra["ticket_labels"] =
                    json::array{json::object{{"name", "backend"}, {"color", "#2B6CB0"}}};
            }
            b.add_ticket("ticket-" + std::to_string(t), "list-" + std::to_string(t % lists),
                         "Ticket number " + std::to_string(t), t / lists, std::move(extra));
        }
    }
    return boards;
}

// One window with the board view, as the shell shows it.
struct Screen {
    Screen()
        : boards(big_boards()),
          state({"https://app.test", "https://backend.test", "k"},
                mirl_desktop::app::SelectWorkspace{}) {
        view = std::make_unique<BoardView>(state, boards, nullptr);
        view->resize(1400, 900);
        view->show();
        QCoreApplication::processEvents();
    }
    void select(const char* id) {
        state.selected_board = id;
        state.notify();
    }
    // The whole screen drawn afresh.
    void paint() {
        QCoreApplication::sendPostedEvents();
        const QImage image = view->grab().toImage();
        benchmark::DoNotOptimize(image.constBits());
    }
    // What the window system would show next: pending work done and only
    // the regions that changed repainted into the window's backing store.
    void flush() {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    std::shared_ptr<mirl_desktop::testing::FakeBoards> boards;
    mirl_desktop::app::AppState state;
    std::unique_ptr<BoardView> view;
};

void BM_OpenToFirstPaint(benchmark::State& bm) {
    Screen s;
    bool big = false;
    for (auto _ : bm) {
        big = !big;
        s.select(big ? "big" : "other");
        s.paint();
    }
}
BENCHMARK(BM_OpenToFirstPaint)->Unit(benchmark::kMillisecond);

void BM_LocalChangeToPaint(benchmark::State& bm) {
    Screen s;
    s.select("big");
    s.paint();
    int n = 0;
    for (auto _ : bm) {
        json::object patch{{"title", "Renamed " + std::to_string(++n)}};
        s.view->mutate(sync::TicketUpdate{"ticket-0", std::move(patch), std::nullopt});
        s.flush();
    }
}
BENCHMARK(BM_LocalChangeToPaint)->Unit(benchmark::kMillisecond);

// The parts of a change: the view model and widgets brought up to date, and
// the paint of the whole screen.
void BM_RefreshOnly(benchmark::State& bm) {
    Screen s;
    s.select("big");
    s.paint();
    auto& board = *s.boards->board("big");
    int n = 0;
    for (auto _ : bm) {
        bm.PauseTiming();
        sync::reduce::apply_mutation_in_place(
            board.state, sync::TicketUpdate{
                             "ticket-0", json::object{{"title", "Renamed " + std::to_string(++n)}},
                             std::nullopt});
        bm.ResumeTiming();
        s.view->refresh();
    }
}
BENCHMARK(BM_RefreshOnly)->Unit(benchmark::kMillisecond);

void BM_PaintOnly(benchmark::State& bm) {
    Screen s;
    s.select("big");
    s.paint();
    for (auto _ : bm) {
        s.paint();
    }
}
BENCHMARK(BM_PaintOnly)->Unit(benchmark::kMillisecond);

// 200 announcements arrive before the loop turns: one refresh handles them.
void BM_BurstOf200Changes(benchmark::State& bm) {
    Screen s;
    s.select("big");
    s.paint();
    auto& board = *s.boards->board("big");
    int n = 0;
    for (auto _ : bm) {
        // The replica changes as the core applies them; only the view's
        // share is timed.
        bm.PauseTiming();
        for (int i = 0; i < 200; ++i) {
            sync::reduce::apply_mutation_in_place(
                board.state,
                sync::TicketUpdate{"ticket-" + std::to_string(i),
                                   json::object{{"title", "Burst " + std::to_string(++n)}},
                                   std::nullopt});
        }
        bm.ResumeTiming();
        for (int i = 0; i < 200; ++i) {
            Q_EMIT s.state.core_event(mirl_core::service::event::BoardChanged{"big"});
        }
        s.flush();
    }
}
BENCHMARK(BM_BurstOf200Changes)->Unit(benchmark::kMillisecond);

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

class Recorder : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            ms[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    benchmark::Initialize(&argc, argv);
    QApplication app(argc, argv);
    mirl_desktop::theme::register_fonts();
    mirl_desktop::theme::apply_brand(false);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    auto get = [&](const char* name) {
        auto it = rec.ms.find(name);
        return it == rec.ms.end() ? -1.0 : it->second;
    };
    std::printf("\nTargets, a board of %d tickets in %d lists (ms per operation):\n", tickets,
                lists);
    std::printf("  selecting the board to its first complete paint: %.1f ms (target < 150)\n",
                get("BM_OpenToFirstPaint"));
    std::printf("  a local change to the repainted screen: %.1f ms (target < 16)\n",
                get("BM_LocalChangeToPaint"));
    std::printf("  200 realtime changes in one turn, handled and painted: %.1f ms (target < 50)\n",
                get("BM_BurstOf200Changes"));
    std::printf(
        "  the view model and widgets alone: %.1f ms; the whole screen drawn afresh: %.1f ms\n",
        get("BM_RefreshOnly"), get("BM_PaintOnly"));
    std::printf("  resident memory with two such boards built: %.0f MB (target < 120)\n",
                resident_mb());
    return 0;
}
