// Figures of a board's sync driver on a board of 5,000 tickets in 20 lists
// whose rows carry the columns the service keeps:
//   - opening the board from the local store until the first BoardChanged
//     holds the whole board;
//   - one change of the user until its BoardChanged reaches the UI, which
//     copies the board to draw it;
//   - 1,000 changes pushed to the fake service on loopback, against the same
//     1,000 calls made one after another straight through AppApi;
//   - 1,000 realtime row changes applied while 10 changes wait in the outbox.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/app_api.hpp"
#include "api/transport.hpp"
#include "driver/driver.hpp"
#include "driver/machine.hpp"
#include "driver/records.hpp"
#include "fake_service/service.hpp"
#include "next_event.hpp"
#include "rt/future_await.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "sync/model.hpp"

namespace {

namespace bj = boost::json;
namespace api = mirl_core::api;
namespace util = mirl_core::util;
namespace rt = mirl_core::rt;
namespace sync = mirl_core::sync;
namespace drv = mirl_core::driver;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 20 lists of 250 tickets give the 5,000-ticket board; batch is the count used by the push,
// bare-call and realtime benchmarks alike.
constexpr int list_count = 20;
constexpr int tickets_per_list = 250;
constexpr int batch = 1000;
constexpr std::string_view board_id = "b-bench";
constexpr std::string_view workspace_id = "w-bench";

std::string list_id(int l) {
    return "list-" + std::to_string(l);
}
// Ticket ids carry list and index, so list 3, ticket 7 is "ticket-3-7", the id the renames and
// realtime rows address.
std::string ticket_id(int l, int t) {
    return "ticket-" + std::to_string(l) + "-" + std::to_string(t);
}
// Builds a valid millisecond timestamp from n by folding it into day, hour, minute and second. n =
// 61 gives day 1 + 5, hour 13, minute 1, second 1: "2024-05-06T13:01:01.000Z".
std::string stamp(int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-05-%02dT%02d:%02d:%02d.000Z", 1 + n % 28, n % 24, n % 60,
                  (n / 60) % 60);
    return buf;
}

// Every fifth list (0, 5, 10, 15) has needs_person set, so both values of that column are present.
bj::object list_row(int l) {
    return bj::object{
        {"id", list_id(l)},       {"board_id", board_id},  {"title", "List " + std::to_string(l)},
        {"position", l},          {"color", "#4f46e5"},    {"needs_person", l % 5 == 0},
        {"created_at", stamp(l)}, {"updated_at", stamp(l)}};
}

// n numbers tickets 0 to 4,999 across the board, and its remainders vary the optional columns. For
// list 1, ticket 2, n = 252: a bug label (divisible by 3), assignee user-0 (by 4, 252 % 7 = 0),
// high priority (even), no due date (252 % 5 = 2), comment_count 0.
bj::object ticket_row(int l, int t) {
    const int n = l * tickets_per_list + t;
    bj::array labels;
    if (n % 3 == 0) {
        labels.push_back(bj::object{{"name", "bug"}, {"color", "#dc2626"}});
    }
    bj::array assignees;
    if (n % 4 == 0) {
        assignees.push_back(bj::object{{"id", "user-" + std::to_string(n % 7)},
                                       {"full_name", "Someone " + std::to_string(n % 7)}});
    }
    return bj::object{{"id", ticket_id(l, t)},
                      {"board_id", board_id},
                      {"list_id", list_id(l)},
                      {"title", "Ticket number " + std::to_string(n) + " of the launch plan"},
                      {"position", t},
                      {"ticket_number", n + 1},
                      {"priority", n % 2 == 0 ? bj::value("high") : bj::value(nullptr)},
                      {"due_date", n % 5 == 0 ? bj::value("2024-07-01") : bj::value(nullptr)},
                      {"content_format", "html"},
                      {"claim", nullptr},
                      {"ticket_labels", std::move(labels)},
                      {"ticket_assignees", std::move(assignees)},
                      {"checklists", bj::array{}},
                      {"comment_count", n % 9},
                      {"created_at", stamp(n)},
                      {"updated_at", stamp(n)}};
}

// The same rows the fake service is seeded with in World, read through the sync model and keyed by
// id. The saved board and the service therefore start equal.
sync::BoardState big_board() {
    sync::BoardState s;
    for (int l = 0; l < list_count; ++l) {
        auto row = sync::read_list(list_row(l));
        s.lists.emplace(list_id(l), sync::share(std::move(*row)));
        for (int t = 0; t < tickets_per_list; ++t) {
            auto ticket = sync::read_ticket(ticket_row(l, t));
            s.tickets.emplace(ticket_id(l, t), sync::share(std::move(*ticket)));
        }
    }
    return s;
}

// A title-only patch for one ticket, the change every benchmark below makes.
sync::Mutation rename(int l, int t, const std::string& title) {
    return sync::TicketUpdate{ticket_id(l, t), bj::object{{"title", title}}, std::nullopt};
}

// A transport whose calls never end: nothing is sent.
class SilentTransport final : public api::Transport {
  public:
    // The sender is kept in held_, so the returned future stays open as long as this transport
    // lives. A Closed receive is turned into a no_answer error rather than a value.
    rt::Future<api::ApiResult> call(std::optional<std::string>, std::string, bj::value) override {
        auto [tx, rx] = rt::make_oneshot<api::ApiResult>();
        held_.push_back(std::move(tx));
        return rt::future_of(std::move(rx), [](mirl_core::expected<api::ApiResult, rt::Closed> g) {
            return g ? std::move(*g)
                     : api::ApiResult(mirl_core::unexpected(api::no_answer("gone")));
        });
    }

  private:
    // Grows by one sender per call and is never drained.
    std::vector<rt::OnceSender<api::ApiResult>> held_;
};

// Hands out a constant token; a refresh yields the same one.
class FixedToken final : public api::TokenSource {
  public:
    rt::Future<api::TokenResult> access_token() override {
        return rt::Future<api::TokenResult>::ready(std::string("bench-token"));
    }
    rt::Future<api::TokenResult> refresh() override { return access_token(); }
};

// The events the UI gets; waits on the bench's thread.
struct Ui {
    explicit Ui(drv::EventReceiver receiver) : rx(std::move(receiver)) {}

    // Callers treat an empty result, after up to limit (60 s by default), as a failure.
    std::optional<drv::CoreEvent> next(std::chrono::seconds limit = 60s) {
        return mirl_bench::next_event(rx, limit);
    }

    drv::EventReceiver rx;
};

// What every benchmark shares: a runtime, a store holding the saved board,
// and a fake service holding the same board.
struct World {
    std::unique_ptr<rt::Runtime> runtime;
    std::filesystem::path folder;
    std::shared_ptr<mirl_core::store::Store> store;
    // Initialised before the constructor body runs, so save_board in the constructor already sees
    // the full board.
    sync::BoardState board = big_board();
    std::optional<mirl_fake::FakeService> service;

    // Built on first use by whichever benchmark runs first and destroyed at program exit. A setup
    // failure throws out of the first call.
    static World& get() {
        static World world;
        return world;
    }

    // The runtime is started first, so the driver and AppApi have an executor. The folder is named
    // by process id, and any leftover of the same name is removed first so the store starts empty.
    World() {
        auto started = rt::Runtime::start();
        if (!started) {
            throw std::runtime_error("runtime: " + started.error());
        }
        runtime = std::move(*started);
        folder = std::filesystem::temp_directory_path() /
                 ("mirl-driver-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        auto opened = mirl_core::store::Store::open(folder / "bench.sqlite");
        if (!opened) {
            throw std::runtime_error("store: " + opened.error().text());
        }
        store = *opened;
        save_board();

        auto fake = mirl_fake::FakeService::start();
        if (!fake) {
            throw std::runtime_error("fake service: " + fake.error());
        }
        service.emplace(std::move(*fake));
        // The service gets the same workspace, board, lists and tickets as the saved board, so
        // pushes hit rows that exist.
        auto& s = service->store();
        (void)s.add_workspace(mirl_fake::Workspace{std::string(workspace_id), "Bench", "bench"});
        (void)s.add_board(bj::object{{"id", board_id},
                                     {"workspace_id", workspace_id},
                                     {"title", "Launch Plan"},
                                     {"key_prefix", "LAUNCH"}});
        for (int l = 0; l < list_count; ++l) {
            (void)s.add_list(list_row(l));
            for (int t = 0; t < tickets_per_list; ++t) {
                (void)s.add_ticket(ticket_row(l, t));
            }
        }
    }
    // Teardown reverses setup. The service goes before the runtime is shut down, and the store
    // handle is released before its folder is deleted.
    ~World() {
        service.reset();
        runtime->shutdown();
        store.reset();
        std::filesystem::remove_all(folder);
    }

    // Resets the store to the unchanged board with a fixed server time and no outbox. Benchmarks
    // call it after renaming, so the next driver starts with nothing pending.
    void save_board() {
        sync::SavedBoard saved;
        saved.base = board;
        saved.serverTime = 1'700'000'000'000;
        saved.meta =
            bj::object{{"workspaceId", workspace_id}, {"board", bj::object{{"id", board_id}}}};
        saved.savedAt = saved.serverTime;
        (void)store->set(drv::board_key(board_id), saved);
        (void)store->delete_key(drv::outbox_key(board_id));
    }

    struct Running {
        drv::SpawnedDriver driver;
        Ui ui;
        double open_ms = 0;
    };

    // Starts a driver on the saved board and waits until it has loaded.
    Running start(std::shared_ptr<api::Transport> transport) {
        // The driver gets no realtime hub (nullptr), so only the transport and store feed it.
        auto [tx, rx] = drv::event_channel();
        drv::DriverDeps deps{std::move(transport), store, nullptr, std::move(tx),
                             std::make_shared<std::atomic<bool>>(false)};
        // The open time runs from spawning to the first event. A missing first event or one that
        // is not BoardChanged throws instead.
        const auto began = Clock::now();
        auto driver = drv::spawn_driver(runtime->handle(), std::string(board_id), std::move(deps));
        Ui ui(std::move(rx));
        auto first = ui.next();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        if (!first || !std::holds_alternative<drv::event::BoardChanged>(*first)) {
            throw std::runtime_error("the board did not load");
        }
        return Running{std::move(driver), std::move(ui), ms};
    }

    // Waits up to 60 s for Stop to be acknowledged, then up to 60 s more for the task itself to
    // end. Timeouts are ignored, so a stuck driver delays but does not abort the run.
    static void stop(Running& r) {
        auto [tx, rx] = rt::make_oneshot<std::monostate>();
        r.driver.shared->send(drv::cmd::Stop{std::move(tx)});
        auto answered = rt::future_of(std::move(rx), [](auto) { return 0; });
        (void)answered.wait_for(60s);
        auto ended = std::make_shared<std::promise<void>>();
        auto finished = ended->get_future();
        r.driver.task.when_finished([ended] { ended->set_value(); });
        (void)finished.wait_for(60s);
    }
};

// ---- opening the board ----

void BM_ColdOpen(benchmark::State& state) {
    World& w = World::get();
    // Each repetition opens a fresh driver on the silent transport, so only the store's contents
    // reach the view.
    for (auto _ : state) {
        auto running = w.start(std::make_shared<SilentTransport>());
        const auto tickets = running.driver.shared->with_slot(
            [](const drv::Slot& s) { return s.engine.view.tickets.size(); });
        if (tickets != static_cast<std::size_t>(list_count * tickets_per_list)) {
            state.SkipWithError("the board is not whole");
        }
        // Only the open is timed; the ticket check and the stop fall outside it.
        state.SetIterationTime(running.open_ms / 1000.0);
        World::stop(running);
    }
}

// ---- one change of the user ----

void BM_MutateToBoardChanged(benchmark::State& state) {
    World& w = World::get();
    // The first rename goes out and never comes back; the next ones fold
    // into one entry behind it, as when someone types into a title.
    auto running = w.start(std::make_shared<SilentTransport>());
    // This second channel is separate from the driver's. The BoardChanged received below is the
    // one the loop itself sends, so the timed path is mutate, one channel hop and the view copy.
    auto [tx, rx] = drv::event_channel();
    Ui ui(std::move(rx));
    int n = 0;
    for (auto _ : state) {
        const auto began = Clock::now();
        // n makes every title new, so each mutate is a real change.
        running.driver.shared->mutate(rename(7, 100, "Typed " + std::to_string(++n)));
        tx.send(drv::event::BoardChanged{std::string(board_id)});
        auto changed = ui.next();
        // The whole view is copied, as the UI does to draw it.
        auto view =
            running.driver.shared->with_slot([](const drv::Slot& s) { return s.engine.view; });
        benchmark::DoNotOptimize(view.tickets.size());
        if (view.tickets.size() != static_cast<std::size_t>(list_count * tickets_per_list)) {
            state.SkipWithError("the board is not whole");
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        if (!changed) {
            state.SkipWithError("no BoardChanged");
        }
    }
    // The renames left an outbox entry in the store; save_board clears it for later benchmarks.
    World::stop(running);
    w.save_board();
}

// ---- pushing ----

std::shared_ptr<api::AppApi> bench_api() {
    World& w = World::get();
    // The AppApi uses the fake service's address for both URLs in the config.
    return std::make_shared<api::AppApi>(
        api::AppApi::create(util::Config{w.service->base_url(), w.service->base_url(), "key"},
                            w.runtime->handle().executor));
}

void BM_Push1000(benchmark::State& state) {
    World& w = World::get();
    auto raw = bench_api();
    // One transport serves every round; each round gets a fresh driver from the saved board.
    auto transport = std::make_shared<api::AppApiTransport>(raw, std::make_shared<FixedToken>(),
                                                            w.runtime->handle().executor);
    int round = 0;
    for (auto _ : state) {
        auto running = w.start(transport);
        ++round;
        const auto began = Clock::now();
        // i % 20 picks the list and i / 20 the ticket, so tickets 0 to 49 of every list are each
        // renamed once. The round number keeps each title different from what the service already
        // holds.
        for (int i = 0; i < batch; ++i) {
            running.driver.shared->mutate(
                rename(i % list_count, i / list_count, "Round " + std::to_string(round)));
        }
        // Each event wakes the loop to re-check the outbox. Reaching zero unsent means every
        // rename was confirmed. A 60 s gap with no event counts as a stall.
        while (running.driver.shared->unsent().count != 0) {
            if (!running.ui.next()) {
                state.SkipWithError("the pushes stalled");
                break;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        World::stop(running);
        // The fake service keeps the new titles, but the store returns to the original board.
        w.save_board();
    }
}

// Makes the same 1,000 updates one at a time, awaiting each answer. It returns 0 at the first
// failed call and batch only when all succeed.
rt::Awaitable<int> bare_batch(std::shared_ptr<api::AppApi> api, int round) {
    for (int i = 0; i < batch; ++i) {
        bj::object args{{"ticket_id", ticket_id(i % list_count, i / list_count)},
                        {"title", "Bare " + std::to_string(round)}};
        auto call = rt::get(
            api->call("bench-token", "tickets_update", std::string(workspace_id), std::move(args)));
        api::ApiResult got = co_await std::move(call);
        if (!got) {
            co_return 0;
        }
    }
    co_return batch;
}

void BM_Bare1000(benchmark::State& state) {
    World& w = World::get();
    auto api = bench_api();
    int round = 0;
    for (auto _ : state) {
        const auto began = Clock::now();
        auto task = rt::spawn(w.runtime->handle().executor, bare_batch(api, ++round));
        // A task error also maps to 0, so any result other than batch flags a failure.
        auto done = rt::future_of(std::move(task), [](const rt::TaskError&) { return 0; });
        if (std::move(done).wait() != batch) {
            state.SkipWithError("a call failed");
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    }
}

// ---- realtime rows ----

void BM_Realtime1000With10Pending(benchmark::State& state) {
    World& w = World::get();
    // Drives the machine directly, without a spawned driver, transport or store. The queue's
    // receiver is never read, so mutate's commands just accumulate.
    auto [tx, rx] = rt::make_queue<drv::DriverCmd>();
    auto shared = std::make_shared<drv::BoardShared>(std::string(board_id), std::move(tx));
    drv::DriverMachine machine(shared, std::make_shared<std::atomic<bool>>(false));
    auto at = [&] { return drv::Now{Clock::now(), 1'700'000'000'000}; };
    (void)machine.hydrate(at());
    // The saved board goes through the same text form the store holds, parsed back into a value,
    // so the machine loads it as it would from disk.
    sync::SavedBoard saved;
    saved.base = w.board;
    saved.serverTime = 1'700'000'000'000;
    (void)machine.step(
        drv::input::SavedRead{
            std::nullopt,
            drv::SavedRecords{
                std::optional<bj::value>(*mirl_core::json::parse(sync::saved_board_text(saved))),
                std::optional<bj::value>(), std::optional<bj::value>()}},
        at());
    // Ten renames of list 3's tickets 0 to 9 become the pending outbox the rows are applied over.
    for (int i = 0; i < 10; ++i) {
        shared->mutate(rename(3, i, "Pending " + std::to_string(i)));
    }
    int n = 0;
    for (auto _ : state) {
        const auto began = Clock::now();
        for (int i = 0; i < batch; ++i) {
            ++n;
            // Walks the board row by row: n = 1 is list 1, ticket 0; n = 25 is list 5, ticket 1.
            // With one iteration, n ends at 1,000, which is list 0, ticket 50.
            const int l = n % list_count;
            const int t = (n / list_count) % tickets_per_list;
            bj::object row = ticket_row(l, t);
            row["title"] = "Changed elsewhere " + std::to_string(n);
            // The fraction 100 + n % 900 always has three digits, so the stamp is valid; its year
            // is newer than every seeded stamp.
            row["updated_at"] = "2025-01-01T00:00:00." + std::to_string(100 + n % 900) + "Z";
            auto out = machine.step(
                drv::input::Realtime{drv::rt_event::Change{mirl_core::realtime::ChangeEvent{
                    "tickets", std::move(row), nullptr, mirl_core::realtime::ChangeKind::Update}}},
                at());
            benchmark::DoNotOptimize(out.size());
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    }
    // Incoming rows must not add or drop pending changes.
    if (shared->unsent().count != 10) {
        state.SkipWithError("the outbox changed");
    }
    // The last row applied (ticket-0-50 when n = 1,000) must show its new title in the view.
    const auto title = shared->with_slot([&](const drv::Slot& s) {
        return s.engine.view.tickets
            .at(ticket_id(n % list_count, (n / list_count) % tickets_per_list))
            ->title;
    });
    if (title != "Changed elsewhere " + std::to_string(n)) {
        state.SkipWithError("the rows did not reach the board");
    }
}

// With manual time and one iteration per repetition, each repetition reports one timed run. The
// library adds median aggregates over the repetitions, and Recorder keeps those.
#define MIRL_TIMED(fn, reps) \
    BENCHMARK(fn)->UseManualTime()->Iterations(1)->Repetitions(reps)->Unit(benchmark::kMillisecond)
MIRL_TIMED(BM_ColdOpen, 9);
// Per-change times are small, so 200 changes per repetition are timed and reported in
// microseconds.
BENCHMARK(BM_MutateToBoardChanged)
    ->UseManualTime()
    ->Iterations(200)
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);
MIRL_TIMED(BM_Push1000, 3);
MIRL_TIMED(BM_Bare1000, 3);
MIRL_TIMED(BM_Realtime1000With10Pending, 5);

// Keeps the median of each benchmark's repetitions, in milliseconds.
class Recorder : public benchmark::ConsoleReporter {
  public:
    // Keyed by function name; only median aggregates are kept. Microsecond results are divided by
    // 1,000, and millisecond ones are kept as they are.
    std::map<std::string, double> median_ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                double v = r.GetAdjustedRealTime();
                if (r.time_unit == benchmark::kMicrosecond) {
                    v /= 1000.0;
                }
                median_ms[r.run_name.function_name] = v;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    // Gives -1 for a benchmark that did not run, for example one filtered out on the command line.
    auto ms = [&](const char* name) {
        auto it = rec.median_ms.find(name);
        return it == rec.median_ms.end() ? -1.0 : it->second;
    };
    std::printf("\nA board of %d tickets in %d lists, medians:\n", list_count * tickets_per_list,
                list_count);
    std::printf("  %-52s %9.2f ms   (target < 50 ms)\n",
                "cold open from the store to the first BoardChanged:", ms("BM_ColdOpen"));
    std::printf("  %-52s %9.3f ms   (target < 2 ms)\n",
                "one change to its BoardChanged, view copied:", ms("BM_MutateToBoardChanged"));
    const double push = ms("BM_Push1000");
    const double bare = ms("BM_Bare1000");
    // The rate is 1,000 changes per push time. A 500 ms median gives 2,000 mutations/s and 0.500
    // ms each.
    std::printf("  %-52s %9.0f mutations/s, %.3f ms each\n",
                "1,000 changes pushed to the fake service:", push > 0 ? batch * 1000.0 / push : 0.0,
                push / batch);
    // The ratio compares the driver's push with the bare calls. 500 ms against 250 ms prints
    // 2.00x.
    std::printf("  %-52s %9.3f ms each = %.2fx the bare call\n",
                "  against bare AppApi calls of the same tools:", bare / batch,
                bare > 0 ? push / bare : 0.0);
    // The median covers 1,000 rows, so it is divided by batch to give a per-row time.
    std::printf(
        "  %-52s %9.4f ms each (target < 0.2 ms)\n",
        "1,000 realtime rows with 10 changes pending:", ms("BM_Realtime1000With10Pending") / batch);
    benchmark::Shutdown();
    return 0;
}
