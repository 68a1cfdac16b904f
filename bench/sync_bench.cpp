// Costs of the board replica on generated boards: state copies, recording the
// worst-case and a cheap move with a pending outbox, settling, server rows,
// snapshot merges, alone and into an engine (rows equal, and local rows newer),
// and the stored records' JSON text, read the way the store reads it, against a
// plain Boost.JSON parse + serialise of the same text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// Rows are made by the row reader, as every row the engine holds is (from the
// service's JSON, the saved board or an overlay).
SyncTicket make_ticket(int i) {
    bj::object row{
        {"id", ticket_id(i)},
        {"list_id", list_id(i % list_count)},
        {"title", "Ticket number " + std::to_string(i) + " with a realistic title"},
        {"position", i / list_count},
        {"updated_at", "2024-05-01T12:00:00.123456+00:00"},
        {"board_id", "board-1"},
        {"number", i},
        {"priority", i % 4 == 0 ? bj::value("high") : bj::value(nullptr)},
        {"due_date", "2024-06-01"},
        {"labels", bj::array{"bug", "frontend"}},
        {"assignees", bj::array{bj::object{{"id", "u1"}, {"name", "Ada"}}}},
        {"checklists", bj::array{bj::object{
                           {"title", "Done when"},
                           {"items", bj::array{bj::object{{"text", "tests"}, {"done", true}},
                                               bj::object{{"text", "docs"}, {"done", false}}}}}}},
        {"comment_count", 3},
    };
    return *read_ticket(row);
}

BoardState make_board(int tickets) {
    BoardState s;
    for (int i = 0; i < list_count; ++i) {
        SyncList l = *read_list(bj::object{{"id", list_id(i)},
                                           {"board_id", "board-1"},
                                           {"title", "List " + std::to_string(i)},
                                           {"position", i},
                                           {"updated_at", "2024-05-01T12:00:00Z"},
                                           {"needs_person", false}});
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

// An engine on `base` with `pending` unsent renames of different tickets (so
// none fold).
BoardEngine make_engine(BoardState base, int tickets, int pending) {
    SavedBoard b;
    b.base = std::move(base);
    b.serverTime = 1;
    auto e = BoardEngine::from_saved("board-1", b, std::nullopt);
    int next = 0;
    auto ids = [&] { return "entry-" + std::to_string(next++); };
    for (int i = 0; i < pending; ++i)
        e.mutate(rename(i * 7 % tickets, i), 1000 + i, ids);
    return e;
}

BoardEngine make_engine(int tickets, int pending) {
    return make_engine(make_board(tickets), tickets, pending);
}

void BM_StateCopy(benchmark::State& st) {
    const auto board = make_board(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        BoardState copy = board;
        benchmark::DoNotOptimize(copy);
    }
}

// A ticket of list `from % list_count` moved to the head of the next list: the
// target list's siblings all shift by one, so about tickets / list_count rows
// are renumbered (the worst case of a move).
Mutation worst_move(int n) {
    return TicketMove{ticket_id(n), list_id((n % list_count + 1) % list_count), 0};
}
// The same ticket moved to the end of the next list: only the moved row changes.
Mutation cheap_move(int n) {
    return TicketMove{ticket_id(n), list_id((n % list_count + 1) % list_count), 1 << 30};
}

// Recording one move on top of `pending` unsent renames. The move never folds
// into a rename, so each round appends an entry; it is refused again between
// rounds so that every round starts from the same outbox.
template <Mutation (*Move)(int)>
void BM_Record(benchmark::State& st) {
    const int tickets = static_cast<int>(st.range(0));
    auto e = make_engine(tickets, static_cast<int>(st.range(1)));
    int n = 0;
    auto ids = [&] { return "bench-" + std::to_string(n); };
    for (auto _ : st) {
        const std::string id = e.mutate(Move(n % tickets), 5000 + n, ids);
        st.PauseTiming();
        e.reject(id);
        ++n;
        st.ResumeTiming();
    }
}
void BM_RecordWorstMove(benchmark::State& st) {
    BM_Record<worst_move>(st);
}
void BM_RecordCheapMove(benchmark::State& st) {
    BM_Record<cheap_move>(st);
}

// Confirming the head entry, as the driver does after a successful push, with
// the reply's row (range 2 = 1) or without one.
void BM_ConfirmHead(benchmark::State& st) {
    const auto proto =
        make_engine(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)) + 1);
    const bool with_row = st.range(2) != 0;
    std::optional<BoardEngine> engine;
    for (auto _ : st) {
        st.PauseTiming();
        engine.reset();  // the last round's copy goes while the clock stands
        auto& e = engine.emplace(proto);
        auto head = e.next_to_send();
        PushResult result;
        if (with_row) {
            const auto& update = std::get<TicketUpdate>(head->second);
            result.rows.emplace_back(SyncTable::Tickets,
                                     bj::object{{"id", update.id},
                                                {"title", update.patch.at("title")},
                                                {"updated_at", "2025-01-01T00:00:00Z"}});
        }
        st.ResumeTiming();
        e.confirm(head->first, std::move(result));
        benchmark::DoNotOptimize(e.view);
    }
}

// A backlog at the top of a long list: a board of `tickets` in three lists,
// and `pending` unsent creations at the head of the first. The service answers
// each creation with its row, dated, and tells the siblings it renumbered,
// which then stand where the confirmation put them.
constexpr int long_lists = 3;

BoardEngine backlog_engine(int tickets, int pending) {
    SavedBoard b;
    b.serverTime = 1;
    for (int i = 0; i < long_lists; ++i)
        b.base.lists.emplace(
            list_id(i),
            share(*read_list(bj::object{
                {"id", list_id(i)}, {"board_id", "board-1"}, {"title", "List"}, {"position", i}})));
    for (int i = 0; i < tickets; ++i) {
        bj::object row = to_value(make_ticket(i));
        row["list_id"] = list_id(i % long_lists);
        row["position"] = i / long_lists;
        b.base.tickets.emplace(ticket_id(i), share(*read_ticket(row)));
    }
    auto e = BoardEngine::from_saved("board-1", std::move(b), std::nullopt);
    int next = 0;
    auto ids = [&] { return "entry-" + std::to_string(next++); };
    for (int i = 0; i < pending; ++i) {
        SyncTicket t = make_ticket(tickets + i);
        t.list_id = list_id(0);
        e.mutate(TicketCreate{std::move(t), 0}, 1000 + i, ids);
    }
    return e;
}

void BM_ConfirmCreationAtTheTop(benchmark::State& st) {
    const auto proto = backlog_engine(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    std::optional<BoardEngine> engine;
    for (auto _ : st) {
        st.PauseTiming();
        engine.reset();
        auto& e = engine.emplace(proto);
        auto head = e.next_to_send();
        bj::object answer = to_value(std::get<TicketCreate>(head->second).ticket);
        answer["position"] = 0;
        answer["updated_at"] = "2025-01-01T00:00:00Z";
        PushResult result;
        result.rows.emplace_back(SyncTable::Tickets, std::move(answer));
        st.ResumeTiming();
        e.confirm(head->first, std::move(result));
        benchmark::DoNotOptimize(e.view);
    }
}

// Recording one more creation there: what a placement in that list costs.
void BM_RecordCreationAtTheTop(benchmark::State& st) {
    auto e = backlog_engine(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    int n = 0;
    int entries = 0;
    auto ids = [&] { return "bench-" + std::to_string(entries++); };
    for (auto _ : st) {
        SyncTicket t = make_ticket(1'000'000 + n);
        t.list_id = list_id(0);
        benchmark::DoNotOptimize(e.mutate(TicketCreate{std::move(t), 0}, 5000 + n, ids));
        st.PauseTiming();
        // Moved to the bottom, the siblings stand where they stood: the next
        // creation renumbers them all again.
        e.mutate(TicketMove{ticket_id(1'000'000 + n), list_id(0), 1'000'000}, 5000 + n, ids);
        ++n;
        st.ResumeTiming();
    }
}

// The service's answer to the head of that backlog: its row, dated, at the
// top; with `told`, the siblings it renumbered as well.
PushResult creation_answer(const Mutation& head) {
    bj::object answer = to_value(std::get<TicketCreate>(head).ticket);
    answer["position"] = 0;
    answer["updated_at"] = "2025-01-01T00:00:00Z";
    PushResult result;
    result.rows.emplace_back(SyncTable::Tickets, std::move(answer));
    return result;
}

// The backlog drained one confirmation after another, as the driver sends
// it: per confirmation. With `echo`, realtime tells each created row before
// its answer arrives (the service's echo of our own change).
void BM_DrainBacklogAtTheTop(benchmark::State& st) {
    const bool echo = st.range(2) != 0;
    std::optional<BoardEngine> engine;
    for (auto _ : st) {
        st.PauseTiming();
        if (!engine || engine->pending.empty())
            engine.emplace(
                backlog_engine(static_cast<int>(st.range(0)), static_cast<int>(st.range(1))));
        auto& e = *engine;
        auto head = e.next_to_send();
        PushResult result = creation_answer(head->second);
        const bj::value told = result.rows.front().second;
        st.ResumeTiming();
        std::vector<HeardRow> heard;
        if (echo) {
            e.apply_server_row(SyncTable::Tickets, false, told);
            heard.push_back(HeardRow{SyncTable::Tickets, false, told});
        }
        e.confirm(head->first, std::move(result), heard);
        benchmark::DoNotOptimize(e.view);
    }
}

// The service refuses the head of that backlog.
void BM_RefuseHeadOfBacklog(benchmark::State& st) {
    std::optional<BoardEngine> engine;
    for (auto _ : st) {
        st.PauseTiming();
        if (!engine || engine->pending.empty())
            engine.emplace(
                backlog_engine(static_cast<int>(st.range(0)), static_cast<int>(st.range(1))));
        auto& e = *engine;
        auto head = e.next_to_send();
        st.ResumeTiming();
        benchmark::DoNotOptimize(e.reject(head->first));
    }
}

// A start with that backlog stored: the board and its outbox read back into
// an engine, whose view replays every stored creation.
void BM_RestoreBacklog(benchmark::State& st) {
    const auto proto = backlog_engine(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    auto [board, outbox] = proto.to_saved();
    board.serverTime = 1;
    for (auto _ : st) {
        st.PauseTiming();
        auto b = board;
        auto o = outbox;
        st.ResumeTiming();
        auto e = BoardEngine::from_saved("board-1", std::move(b), std::move(o));
        benchmark::DoNotOptimize(e.view);
        st.PauseTiming();
        { auto gone = std::move(e); }
        st.ResumeTiming();
    }
}

// Another writer's ticket moved into that list, near its top, as the
// service tells it: every placement of the backlog lands elsewhere.
void BM_RemoteMoveBehindBacklog(benchmark::State& st) {
    auto e = backlog_engine(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    int n = 0;
    for (auto _ : st) {
        st.PauseTiming();
        bj::object row = to_value(*e.base.tickets.at(ticket_id(long_lists * (n % 1000) + 1)));
        row["list_id"] = list_id(n % 2 == 0 ? 0 : 1);
        row["position"] = n % 7;
        row["updated_at"] = "2025-01-01T00:00:" + std::to_string(10 + n % 50) + "Z";
        ++n;
        st.ResumeTiming();
        benchmark::DoNotOptimize(e.apply_server_row(SyncTable::Tickets, false, row));
    }
}

// Another writer's creation at the top of that list, as the service tells
// it: 500 of the siblings it renumbered, taken in at once as the driver
// takes a burst.
void BM_RenumberBurstBehindBacklog(benchmark::State& st) {
    auto e = backlog_engine(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    int n = 0;
    for (auto _ : st) {
        st.PauseTiming();
        std::vector<HeardRow> rows;
        for (int i = 0; i < 500; ++i) {
            bj::object row = to_value(*e.base.tickets.at(ticket_id(long_lists * i)));
            row["position"] = row["position"].as_int64() + 1;
            row["updated_at"] = "2025-01-01T00:00:" + std::to_string(10 + n % 50) + "Z";
            rows.push_back(HeardRow{SyncTable::Tickets, false, std::move(row)});
        }
        ++n;
        st.ResumeTiming();
        benchmark::DoNotOptimize(e.apply_server_rows(rows));
    }
}

// Then one sibling's row as the service renumbered it (same place, newer).
void BM_RenumberedSiblingBehindBacklog(benchmark::State& st) {
    auto e = backlog_engine(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    const auto sibling = e.base.tickets.at(ticket_id(long_lists * 10));
    int n = 0;
    for (auto _ : st) {
        bj::object row = to_value(*sibling);
        row["updated_at"] = "2025-01-01T00:00:" + std::to_string(10 + n++ % 50) + "Z";
        benchmark::DoNotOptimize(e.apply_server_row(SyncTable::Tickets, false, row));
    }
}

// A snapshot equal to the local state (the usual fetch), and one where every
// local row is newer than the snapshot's, so each is written over it.
BoardState newer_board(int tickets) {
    BoardState s = make_board(tickets);
    for (auto& [id, row] : s.tickets) {
        bj::object newer = to_value(*row);
        newer["updated_at"] = "2024-05-01T12:00:01.5+00:00";
        newer["title"] = row->title + " (edited)";
        row = share(*read_ticket(newer));
    }
    return s;
}

void BM_MergeSnapshot(benchmark::State& st) {
    const auto local = make_board(static_cast<int>(st.range(0)));
    const auto snapshot = make_board(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        auto merged = mirl_core::sync::reduce::merge_snapshot(local, snapshot, 2);
        benchmark::DoNotOptimize(merged);
    }
}

void BM_MergeSnapshotLocalNewer(benchmark::State& st) {
    const auto local = newer_board(static_cast<int>(st.range(0)));
    const auto snapshot = make_board(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        auto merged = mirl_core::sync::reduce::merge_snapshot(local, snapshot, 2);
        benchmark::DoNotOptimize(merged);
    }
}

// The merge as the engine makes it, on its base itself: rows written alike are
// kept as they are, so nothing is allocated for them.
void BM_MergeSnapshotInPlace(benchmark::State& st) {
    const auto local = make_board(static_cast<int>(st.range(0)));
    const auto snapshot = make_board(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        st.PauseTiming();
        auto base = local;
        st.ResumeTiming();
        benchmark::DoNotOptimize(
            mirl_core::sync::reduce::merge_snapshot_in_place(base, snapshot, 2));
        st.PauseTiming();
        base = {};
        st.ResumeTiming();
    }
}

// What runs under the board's mutex after a fetch: the merge into the engine's
// base and bringing the view up to date, with 10 renames pending; the base
// equal to the snapshot, or every base row newer than the snapshot's.
template <BoardState (*Base)(int)>
void BM_SetSnapshotOn(benchmark::State& st) {
    const int tickets = static_cast<int>(st.range(0));
    auto e = make_engine(Base(tickets), tickets, 10);
    const auto snapshot = make_board(tickets);
    std::int64_t time = 2;
    for (auto _ : st) {
        st.PauseTiming();
        auto copy = snapshot;
        st.ResumeTiming();
        e.set_snapshot(std::move(copy), ++time);
        benchmark::DoNotOptimize(e.view);
    }
}

void BM_SetSnapshot(benchmark::State& st) {
    BM_SetSnapshotOn<make_board>(st);
}
void BM_SetSnapshotLocalNewer(benchmark::State& st) {
    BM_SetSnapshotOn<newer_board>(st);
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

// Remote rows behind a pending move: a move to the head of the next list (so
// that list's rows are renumbered in the view), then remote title changes of
// tickets of that list, each followed by a reader bringing its copy of the view
// up to date through the engine's journal, as the board screen does.
void BM_RemoteRowBehindMove(benchmark::State& st) {
    const int tickets = static_cast<int>(st.range(0));
    auto e = make_engine(tickets, 0);
    int next = 0;
    e.mutate(worst_move(0), 1000, [&] { return "entry-" + std::to_string(next++); });
    BoardState known;
    ViewMark mark;
    auto catch_up = [&] {
        auto changes = e.view_changes(known, mark);
        for (auto& [id, row] : changes.tickets) {
            if (row)
                known.tickets.insert_or_assign(id, std::move(row));
            else
                known.tickets.erase(id);
        }
        for (auto& [id, row] : changes.lists) {
            if (row)
                known.lists.insert_or_assign(id, std::move(row));
            else
                known.lists.erase(id);
        }
        return changes.tickets.size();
    };
    catch_up();
    int n = 0;
    std::size_t told = 0;
    for (auto _ : st) {
        // Tickets of list 1, the move's target: i % list_count == 1.
        const int i = (n * list_count + 1) % tickets;
        bj::object row{{"id", ticket_id(i)},
                       {"title", "From the server " + std::to_string(n)},
                       {"updated_at", "2025-01-01T00:00:00Z"}};
        benchmark::DoNotOptimize(e.apply_server_row(SyncTable::Tickets, false, row));
        told += catch_up();
        ++n;
    }
    st.counters["rows_told"] = static_cast<double>(told) / std::max(n, 1);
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

// Both records written and read back as the store does: the board parsed into a
// value and read from it, the outbox read straight from its text (tracing
// repeated keys).
void BM_SavedWriteRead(benchmark::State& st) {
    auto e = make_engine(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    auto [b, o] = e.to_saved();
    for (auto _ : st) {
        auto bt = saved_board_text(b);
        auto ot = saved_outbox_text(o);
        auto bv = mirl_core::json::parse(bt);
        auto rb = read_saved_board(std::move(*bv));
        auto ro = read_saved_outbox_text(ot);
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
void boards_long_outboxes(benchmark::internal::Benchmark* b) {
    for (int t : {1000, 10000})
        for (int p : {0, 10, 100, 300})
            b->Args({t, p});
}
void boards_outboxes_replies(benchmark::internal::Benchmark* b) {
    for (int t : {1000, 10000})
        for (int p : {0, 10, 100})
            for (int row : {0, 1})
                b->Args({t, p, row});
}

BENCHMARK(BM_StateCopy)->Apply(boards)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordWorstMove)->Apply(boards_long_outboxes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordCheapMove)->Apply(boards_long_outboxes)->Unit(benchmark::kMicrosecond);
// Each round copies an engine with the clock stopped, which costs far more than
// the confirm itself: a fixed number of rounds keeps the program's run short.
BENCHMARK(BM_ConfirmHead)
    ->Apply(boards_outboxes_replies)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfirmCreationAtTheTop)
    ->Args({50000, 300})
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordCreationAtTheTop)
    ->Args({50000, 300})
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrainBacklogAtTheTop)
    ->Args({50000, 300, 0})
    ->Args({50000, 300, 1})
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefuseHeadOfBacklog)
    ->Args({50000, 300})
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RestoreBacklog)->Args({50000, 300})->Iterations(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemoteMoveBehindBacklog)
    ->Args({50000, 300})
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenumberBurstBehindBacklog)
    ->Args({50000, 300})
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenumberedSiblingBehindBacklog)->Args({50000, 300})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyServerRow)->Apply(boards_outboxes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemoteRowBehindMove)->Arg(10000)->Arg(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergeSnapshot)->Apply(boards)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergeSnapshotLocalNewer)->Apply(boards)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergeSnapshotInPlace)->Apply(boards)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetSnapshot)->Apply(boards)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetSnapshotLocalNewer)->Apply(boards)->Unit(benchmark::kMicrosecond);
// Both sides warm up first, so that neither pays alone for growing the heap to
// the size of the largest records (a few rounds only are timed).
BENCHMARK(BM_SavedWriteRead)
    ->Apply(boards_outboxes)
    ->MinWarmUpTime(0.5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainJsonFloor)
    ->Apply(boards_outboxes)
    ->MinWarmUpTime(0.5)
    ->Unit(benchmark::kMicrosecond);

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
    // A run's name may carry its options after the arguments ("/iterations:200").
    auto get = [&](const std::string& n) {
        auto it = rec.ms.lower_bound(n);
        if (it == rec.ms.end() || !it->first.starts_with(n))
            return -1.0;
        const std::string_view rest = std::string_view(it->first).substr(n.size());
        return rest.empty() || rest.find(':') != std::string_view::npos ? it->second : -1.0;
    };
    auto line = [&](const char* what, const std::string& name, const char* target) {
        const double v = get(name);
        if (v >= 0)
            std::printf("  %-58s %8.3f ms (target %s)\n", what, v, target);
    };
    std::printf("\nTargets (ms per operation):\n");
    line("state copy, 10000 tickets:", "BM_StateCopy/10000", "< 2");
    line("record the worst-case move, 10000 tickets:", "BM_RecordWorstMove/10000/0", "< 2");
    line("record the worst-case move, 10000 tickets, 300 pending:", "BM_RecordWorstMove/10000/300",
         "< 1");
    line("record a cheap move, 10000 tickets, 300 pending:", "BM_RecordCheapMove/10000/300", "< 1");
    line("confirm the head, 10000 tickets, 10 pending:", "BM_ConfirmHead/10000/10/0", "< 1");
    line("confirm the head with its reply row, 10000 tickets, 10 pending:",
         "BM_ConfirmHead/10000/10/1", "< 1");
    line("confirm a creation at the top of a 16,700-ticket list, 300 pending:",
         "BM_ConfirmCreationAtTheTop/50000/300", "about a placement there");
    line("record a creation there (a placement in that list):",
         "BM_RecordCreationAtTheTop/50000/300", "-");
    line("confirm each of those 300 in turn:", "BM_DrainBacklogAtTheTop/50000/300/0",
         "about a placement there");
    line("the same, each created row told over realtime first:",
         "BM_DrainBacklogAtTheTop/50000/300/1", "about a placement there");
    line("the service refuses the head of those 300:", "BM_RefuseHeadOfBacklog/50000/300",
         "about a placement there");
    line("a start with those 300 stored:", "BM_RestoreBacklog/50000/300", "-");
    line("another writer's move into that list behind those 300:",
         "BM_RemoteMoveBehindBacklog/50000/300", "about a placement there");
    line("500 siblings renumbered by another writer, taken in at once:",
         "BM_RenumberBurstBehindBacklog/50000/300", "about a placement there");
    line("a renumbered sibling's row behind those 300:",
         "BM_RenumberedSiblingBehindBacklog/50000/300", "< 1");
    line("apply_server_row, 10000 tickets, 10 pending:", "BM_ApplyServerRow/10000/10", "< 1");
    line("merge_snapshot, 10000 tickets, no conflicts:", "BM_MergeSnapshot/10000", "< 5");
    line("merge_snapshot, 10000 tickets, every local row newer:",
         "BM_MergeSnapshotLocalNewer/10000", "< 5");
    line("merge_snapshot in place (the engine's), 10000 tickets, no conflicts:",
         "BM_MergeSnapshotInPlace/10000", "< 5");
    line("set_snapshot, 10000 tickets, no conflicts, 10 pending:", "BM_SetSnapshot/10000", "< 5");
    line("set_snapshot, 10000 tickets, every base row newer, 10 pending:",
         "BM_SetSnapshotLocalNewer/10000", "< 5");
    for (int t : {1000, 10000})
        for (int p : {0, 10, 100}) {
            std::string suffix = "/";  // (literal + temporary trips a false -Wrestrict in g++ 12)
            suffix += std::to_string(t) + "/" + std::to_string(p);
            double ours = get("BM_SavedWriteRead" + suffix),
                   floor = get("BM_PlainJsonFloor" + suffix);
            if (ours < 0 || floor < 0)
                continue;
            std::printf(
                "  saved records write+read %5d tickets %3d pending: %.3f ms vs floor %.3f ms = "
                "%.2fx (target <= 2)\n",
                t, p, ours, floor, floor > 0 ? ours / floor : 0.0);
        }
    benchmark::Shutdown();
    return 0;
}
