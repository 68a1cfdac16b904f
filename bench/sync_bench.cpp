// Costs of the board replica on generated boards: state copies, recording a
// mutation with a pending outbox, settling, merging, and the stored records'
// JSON text against a plain Boost.JSON parse + serialise of the same text.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <map>
#include <string>

#include "sync/engine.hpp"
#include "sync/model.hpp"
#include "sync/reduce.hpp"
#include "util/json.hpp"

namespace {

using namespace mirl_core::sync;
namespace bj = boost::json;

constexpr int list_count = 20;

std::string list_id(int i) {
    return "list-" + std::to_string(i);
}
std::string ticket_id(int i) {
    return "0b1e" + std::to_string(100000 + i) + "-4c2d-8e7f-ticket";
}

SyncTicket make_ticket(int i) {
    SyncTicket t;
    t.id = ticket_id(i);
    t.list_id = list_id(i % list_count);
    t.title = "Ticket number " + std::to_string(i) + " with a realistic title";
    t.position = i / list_count;
    t.updated_at = "2024-05-01T12:00:00.123456+00:00";
    t.extra.emplace("board_id", "board-1");
    t.extra.emplace("number", i);
    t.extra.emplace("priority", i % 4 == 0 ? bj::value("high") : bj::value(nullptr));
    t.extra.emplace("due_date", "2024-06-01");
    t.extra.emplace("labels", bj::array{"bug", "frontend"});
    t.extra.emplace("assignees", bj::array{bj::object{{"id", "u1"}, {"name", "Ada"}}});
    t.extra.emplace(
        "checklists",
        bj::array{bj::object{{"title", "Done when"},
                             {"items", bj::array{bj::object{{"text", "tests"}, {"done", true}},
                                                 bj::object{{"text", "docs"}, {"done", false}}}}}});
    t.extra.emplace("comment_count", 3);
    return t;
}

BoardState make_board(int tickets) {
    BoardState s;
    for (int i = 0; i < list_count; ++i) {
        SyncList l{list_id(i), "board-1", "List " + std::to_string(i), i, "2024-05-01T12:00:00Z",
                   {}};
        l.extra.emplace("needs_person", false);
        auto id = l.id;
        s.lists.emplace(std::move(id), share(std::move(l)));
    }
    for (int i = 0; i < tickets; ++i) {
        auto t = make_ticket(i);
        auto id = t.id;
        s.tickets.emplace(std::move(id), share(std::move(t)));
    }
    return s;
}

Mutation rename(int i, int n) {
    return TicketUpdate{ticket_id(i), bj::object{{"title", "Renamed " + std::to_string(n)}},
                        std::nullopt};
}

// An engine with `pending` unsent renames of different tickets (so none fold).
BoardEngine make_engine(int tickets, int pending) {
    SavedBoard b;
    b.base = make_board(tickets);
    b.serverTime = 1;
    auto e = BoardEngine::from_saved("board-1", b, std::nullopt);
    int next = 0;
    auto ids = [&] { return "entry-" + std::to_string(next++); };
    for (int i = 0; i < pending; ++i)
        e.mutate(rename(i * 7 % tickets, i), 1000 + i, ids);
    return e;
}

void BM_StateCopy(benchmark::State& st) {
    const auto board = make_board(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        BoardState copy = board;
        benchmark::DoNotOptimize(copy);
    }
}

void BM_RecordMutation(benchmark::State& st) {
    auto e = make_engine(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    int n = 0;
    auto ids = [&] { return "bench-" + std::to_string(n); };
    for (auto _ : st) {
        // A move never folds into the renames before it: every round appends and replays.
        e.mutate(TicketMove{ticket_id(n % 50), list_id(n % list_count), 0}, 5000 + n, ids);
        st.PauseTiming();
        e.pending.pop_back();
        ++n;
        st.ResumeTiming();
    }
}

void BM_ConfirmHead(benchmark::State& st) {
    const auto proto =
        make_engine(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)) + 1);
    for (auto _ : st) {
        st.PauseTiming();
        auto e = proto;
        auto head = e.next_to_send();
        st.ResumeTiming();
        e.confirm(head->first, PushResult{});
        benchmark::DoNotOptimize(e.view);
    }
}

void BM_MergeSnapshot(benchmark::State& st) {
    const auto e = make_engine(static_cast<int>(st.range(0)), 0);
    const auto snapshot = make_board(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        auto merged = mirl_core::sync::reduce::merge_snapshot(e.base, snapshot, 2);
        benchmark::DoNotOptimize(merged);
    }
}

void BM_ApplyServerRow(benchmark::State& st) {
    auto e = make_engine(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    int n = 0;
    for (auto _ : st) {
        bj::object row{{"id", ticket_id(n % 100)},
                       {"title", "From the server " + std::to_string(n)},
                       {"updated_at", "2025-01-01T00:00:00Z"}};
        benchmark::DoNotOptimize(e.apply_server_row(SyncTable::Tickets, false, row));
        ++n;
    }
}

struct Records {
    std::string board, outbox;
};

Records records(int tickets, int pending) {
    auto e = make_engine(tickets, pending);
    e.meta = bj::object{{"name", "Board"}, {"key", "MRL"}};
    auto [b, o] = e.to_saved();
    return {saved_board_text(b), saved_outbox_text(o)};
}

void BM_SavedWriteRead(benchmark::State& st) {
    auto e = make_engine(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    auto [b, o] = e.to_saved();
    for (auto _ : st) {
        auto bt = saved_board_text(b);
        auto ot = saved_outbox_text(o);
        auto bv = mirl_core::json::parse(bt);
        auto ov = mirl_core::json::parse(ot);
        auto rb = read_saved_board(std::move(*bv));  // as the driver's load does
        auto ro = read_saved_outbox(*ov);
        benchmark::DoNotOptimize(rb);
        benchmark::DoNotOptimize(ro);
    }
}

// The floor: Boost.JSON alone, parsing and serialising the same two texts.
void BM_PlainJsonFloor(benchmark::State& st) {
    const auto r = records(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    for (auto _ : st) {
        auto bv = bj::parse(r.board);
        auto ov = bj::parse(r.outbox);
        auto bt = bj::serialize(bv);
        auto ot = bj::serialize(ov);
        benchmark::DoNotOptimize(bt);
        benchmark::DoNotOptimize(ot);
    }
}

void boards(benchmark::internal::Benchmark* b) {
    for (int t : {1000, 10000})
        b->Arg(t);
}
void boards_outboxes(benchmark::internal::Benchmark* b) {
    for (int t : {1000, 10000})
        for (int p : {0, 10, 100})
            b->Args({t, p});
}

BENCHMARK(BM_StateCopy)->Apply(boards)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordMutation)->Apply(boards_outboxes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfirmHead)->Apply(boards_outboxes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergeSnapshot)->Apply(boards)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyServerRow)->Apply(boards_outboxes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SavedWriteRead)->Apply(boards_outboxes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainJsonFloor)->Apply(boards_outboxes)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration so the targets can be printed as ratios.
class Recorder : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            ms[r.benchmark_name()] = r.GetAdjustedRealTime() / 1000.0;  // unit is µs
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    auto get = [&](const std::string& n) {
        auto it = rec.ms.find(n);
        return it == rec.ms.end() ? -1.0 : it->second;
    };
    std::printf("\nTargets (ms per operation):\n");
    std::printf("  state copy, 10000 tickets:                       %.3f ms (target < 2)\n",
                get("BM_StateCopy/10000"));
    std::printf("  record a mutation, 10000 tickets, 100 pending:   %.3f ms (target < 5)\n",
                get("BM_RecordMutation/10000/100"));
    for (int t : {1000, 10000})
        for (int p : {0, 10, 100}) {
            auto suffix = "/" + std::to_string(t) + "/" + std::to_string(p);
            double ours = get("BM_SavedWriteRead" + suffix),
                   floor = get("BM_PlainJsonFloor" + suffix);
            std::printf(
                "  saved records write+read %5d tickets %3d pending: %.3f ms vs floor %.3f ms = "
                "%.2fx (target <= 2)\n",
                t, p, ours, floor, floor > 0 ? ours / floor : 0.0);
        }
    benchmark::Shutdown();
    return 0;
}
