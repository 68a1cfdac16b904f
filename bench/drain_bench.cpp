// Draining a backlog at the top of a big list while the service tells what
// it writes: a board of 50,000 tickets in 3 lists on the local fake service,
// the board's driver over a real store, and N unsent creations at the top of
// the first list (about 16,700 tickets). For 30 s the user makes one more
// creation there every 250 ms and the window reads the board every 50 ms.
// Printed per backlog: the creations the service confirmed in the 30 s, the
// longest wait of a board read and of a change for the board's lock, and the
// longest time from a change being taken (its acknowledgement) to its being
// in the stored outbox.
//
//   bench-drain [PENDING...]          (defaults 100 and 300)
//
// Environment: MIRL_ECHO and MIRL_ECHO_LEAD_MS (echo.hpp) make the service
// tell what it writes over realtime, before its answer; MIRL_DRAIN_SECONDS the
// length of the drain (30 by default); MIRL_DRAIN_TICKETS the board's size
// (50000 by default).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/app_api.hpp"
#include "api/transport.hpp"
#include "driver/driver.hpp"
#include "driver/hub.hpp"
#include "driver/persist.hpp"
#include "driver/records.hpp"
#include "driver/snapshot.hpp"
#include "echo.hpp"
#include "fake_service/service.hpp"
#include "rt/future_await.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "sync/model.hpp"

namespace {

namespace bj = boost::json;
namespace api = mirl_core::api;
namespace util = mirl_core::util;
namespace rt = mirl_core::rt;
namespace msync = mirl_core::sync;
namespace drv = mirl_core::driver;
using mirl_bench::Echo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view board_id = "b-drain";
constexpr std::string_view workspace_id = "w-drain";
constexpr int list_count = 3;
const std::string top_list = "list-0";

int env_int(const char* name, int fallback, int lo, int hi) {
    const char* set = std::getenv(name);
    return set != nullptr && *set != '\0' ? std::clamp(std::atoi(set), lo, hi) : fallback;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

class FixedToken final : public api::TokenSource {
  public:
    rt::Future<api::TokenResult> access_token() override {
        return rt::Future<api::TokenResult>::ready(std::string("drain-token"));
    }
    rt::Future<api::TokenResult> refresh() override { return access_token(); }
};

bj::object ticket_row(int l, int t) {
    const int n = l * 100'000 + t;
    return bj::object{{"id", "ticket-" + std::to_string(l) + "-" + std::to_string(t)},
                      {"board_id", board_id},
                      {"list_id", "list-" + std::to_string(l)},
                      {"title", "Ticket number " + std::to_string(n) + " of the launch plan"},
                      {"position", t},
                      {"priority", n % 2 == 0 ? bj::value("high") : bj::value(nullptr)},
                      {"content_format", "html"},
                      {"comment_count", n % 9},
                      {"created_at", "2024-05-01T10:00:00.000Z"},
                      {"updated_at", "2024-05-01T10:00:00.000Z"}};
}

// Stores the service's board as a driver stores its first snapshot, so that
// the driver starts from it as on any later day.
bool store_snapshot(mirl_fake::Store& service, mirl_core::store::Store& store) {
    auto board =
        service.call("boards_get", bj::object{{"board_id", board_id}}, std::string(workspace_id));
    std::vector<bj::value> tickets;
    for (auto& t : service.tickets_of(board_id)) {
        tickets.emplace_back(std::move(t));
    }
    msync::SavedBoard saved;
    saved.base = drv::snapshot_state(*board, tickets);
    saved.serverTime = drv::unix_ms_now();
    saved.meta = drv::to_value(drv::snapshot_meta(std::string(workspace_id), *board));
    saved.savedAt = saved.serverTime;
    saved.generation = 1;
    return store.write_all({{drv::board_key(board_id), msync::saved_board_text(saved)}})
        .has_value();
}

struct Result {
    int pending = 0;
    int made = 0;
    int confirmed = 0;
    double seconds = 0;
    double longest_read_ms = 0;
    double longest_change_ms = 0;
    double longest_to_disk_ms = 0;
    // Taken in the drain and never seen in the stored outbox: confirmed
    // before a save took it (the stored board holds it then), or not stored
    // by the drain's end.
    int confirmed_first = 0;
    int never_stored = 0;
};

// The ids of the creations the stored outbox holds.
std::set<std::string> stored_creations(mirl_core::store::Store& store) {
    std::set<std::string> out;
    auto got = store.get<bj::value>(drv::outbox_key(board_id));
    if (!got || !*got) {
        return out;
    }
    auto outbox = msync::read_saved_outbox(**got);
    if (!outbox) {
        return out;
    }
    for (const auto& p : outbox->pending) {
        if (const auto* c = std::get_if<msync::TicketCreate>(&p.mutation)) {
            out.insert(c->ticket.id);
        }
    }
    return out;
}

Result drain(mirl_fake::FakeService& service, rt::Runtime& runtime, int pending, int round,
             Echo echo, int seconds) {
    Result r;
    r.pending = pending;
    const auto folder =
        std::filesystem::temp_directory_path() /
        ("mirl-drain-bench-" + std::to_string(::getpid()) + "-" + std::to_string(round));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto opened = mirl_core::store::Store::open(folder / "user.sqlite");
    auto watcher = mirl_core::store::Store::open(folder / "user.sqlite");
    if (!opened || !watcher || !store_snapshot(service.store(), **opened)) {
        std::fprintf(stderr, "the store could not be prepared\n");
        std::exit(2);
    }

    const util::Config config{service.base_url(), service.base_url(), "key"};
    auto raw =
        std::make_shared<api::AppApi>(api::AppApi::create(config, runtime.handle().executor));
    auto transport = std::make_shared<api::AppApiTransport>(raw, std::make_shared<FixedToken>(),
                                                            runtime.handle().executor);
    auto hub = mirl_bench::echo_hub(echo, service.base_url(), runtime.handle());
    auto [tx, rx] = drv::event_channel();
    drv::DriverDeps deps{transport, *opened, hub, std::move(tx),
                         std::make_shared<std::atomic<bool>>(false)};
    auto driver = drv::spawn_driver(runtime.handle(), std::string(board_id), std::move(deps));
    for (int i = 0; i < 120'000 && !driver.shared->unsent().loaded; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    driver.shared->handles = 1;
    driver.shared->send(drv::cmd::Open{std::string(workspace_id)});
    // The opening fetches (and the one a join brings 5 s later) end before
    // the drain starts: the board has been quiet for 6 s.
    {
        std::size_t seen = 0;
        auto quiet_since = Clock::now();
        for (auto began = Clock::now(); Clock::now() - began < 180s;) {
            const auto n = service.requests_for("tickets_list").size();
            if (n != seen) {
                seen = n;
                quiet_since = Clock::now();
            } else if (seen > 0 && Clock::now() - quiet_since > 6s) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    auto create = [&](const std::string& id) {
        auto row = msync::read_ticket(
            bj::object{{"id", id}, {"list_id", top_list}, {"title", "New " + id}, {"position", 0}});
        return driver.shared->mutate(msync::TicketCreate{std::move(*row), 0});
    };
    for (int i = 0; i < pending; ++i) {
        (void)create("d" + std::to_string(round) + "-backlog-" + std::to_string(i));
    }
    const std::size_t before = driver.shared->unsent().count;

    std::atomic<bool> done{false};
    std::mutex mutex;
    std::map<std::string, Clock::time_point> taken;  // made in the drain, not yet seen stored
    const auto began = Clock::now();
    std::thread reader([&] {
        for (auto next = began; !done.load(); next += 50ms) {
            std::this_thread::sleep_until(next);
            const auto t = Clock::now();
            (void)driver.shared->with_slot(
                [](const drv::Slot& s) { return s.engine.pending.size(); });
            r.longest_read_ms = std::max(r.longest_read_ms, ms_since(t));
        }
    });
    std::thread disk([&] {
        while (!done.load()) {
            auto stored = stored_creations(**watcher);
            const auto now = Clock::now();
            std::lock_guard lock(mutex);
            for (auto it = taken.begin(); it != taken.end();) {
                if (stored.contains(it->first)) {
                    r.longest_to_disk_ms = std::max(
                        r.longest_to_disk_ms,
                        std::chrono::duration<double, std::milli>(now - it->second).count());
                    it = taken.erase(it);
                } else {
                    ++it;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    for (auto next = began + 250ms; Clock::now() - began < std::chrono::seconds(seconds);
         next += 250ms) {
        std::this_thread::sleep_until(next);
        const std::string id = "d" + std::to_string(round) + "-new-" + std::to_string(r.made++);
        const auto t = Clock::now();
        (void)create(id);
        const auto acknowledged = Clock::now();
        r.longest_change_ms = std::max(r.longest_change_ms, ms_since(t));
        std::lock_guard lock(mutex);
        taken.emplace(id, acknowledged);
    }
    const std::size_t after = driver.shared->unsent().count;
    r.seconds = ms_since(began) / 1000.0;
    // Time for the last ones to be saved before they count as never stored.
    std::this_thread::sleep_for(1s);
    done.store(true);
    reader.join();
    disk.join();
    for (const auto& [id, at] : taken) {
        (service.store().ticket(id) ? r.confirmed_first : r.never_stored) += 1;
    }
    r.confirmed = static_cast<int>(before + static_cast<std::size_t>(r.made) - after);

    auto [stop_tx, stop_rx] = rt::make_oneshot<std::monostate>();
    driver.shared->send(drv::cmd::Stop{std::move(stop_tx)});
    (void)rt::future_of(std::move(stop_rx), [](auto) { return 0; }).wait_for(600s);
    if (hub) {
        hub->stop();
    }
    (void)rx;
    watcher->reset();
    opened->reset();
    std::filesystem::remove_all(folder);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    // bench/run hands every program the same options: only numbers count here.
    std::vector<int> backlogs;
    for (int i = 1; i < argc; ++i) {
        if (std::isdigit(static_cast<unsigned char>(argv[i][0]))) {
            backlogs.push_back(std::max(0, std::atoi(argv[i])));
        }
    }
    if (backlogs.empty()) {
        backlogs = {100, 300};
    }
    const Echo echo = mirl_bench::echo_mode();
    const int seconds = env_int("MIRL_DRAIN_SECONDS", 30, 1, 3600);
    const int tickets = env_int("MIRL_DRAIN_TICKETS", 50'000, list_count, 10'000'000);

    auto fake = mirl_fake::FakeService::start();
    auto started = rt::Runtime::start();
    if (!fake || !started) {
        std::fprintf(stderr, "the fake service or the runtime did not start\n");
        return 2;
    }
    mirl_bench::set_echo(*fake, echo);
    auto& s = fake->store();
    (void)s.add_workspace(mirl_fake::Workspace{std::string(workspace_id), "Drain", "drain"});
    (void)s.add_board(bj::object{{"id", board_id}, {"workspace_id", workspace_id}, {"title", "B"}});
    const int per_list = tickets / list_count;
    for (int l = 0; l < list_count; ++l) {
        (void)s.add_list(bj::object{{"id", "list-" + std::to_string(l)},
                                    {"board_id", board_id},
                                    {"title", "List " + std::to_string(l)},
                                    {"position", l}});
        for (int t = 0; t < per_list; ++t) {
            (void)s.add_ticket(ticket_row(l, t));
        }
    }
    std::printf(
        "board of %d tickets in %d lists; %s (MIRL_ECHO_LEAD_MS %lld); one creation at "
        "the top every 250 ms, a board read every 50 ms, %d s\n",
        per_list * list_count, list_count, mirl_bench::echo_text(echo),
        static_cast<long long>(mirl_bench::echo_lead().count()), seconds);
    int round = 0;
    for (int pending : backlogs) {
        const Result r = drain(*fake, **started, pending, ++round, echo, seconds);
        std::printf(
            "%4d unsent at the top: %4d confirmed in %.1f s (%.1f per 30 s) of %d made meanwhile; "
            "longest board read %.1f ms, change %.1f ms; longest acknowledgement to disk %.1f ms"
            "%s%s\n",
            r.pending, r.confirmed, r.seconds, r.confirmed * 30.0 / r.seconds, r.made,
            r.longest_read_ms, r.longest_change_ms, r.longest_to_disk_ms,
            r.confirmed_first > 0
                ? (" (" + std::to_string(r.confirmed_first) + " confirmed before a save)").c_str()
                : "",
            r.never_stored > 0 ? (", " + std::to_string(r.never_stored) + " never stored").c_str()
                               : "");
        std::fflush(stdout);
    }
    fake->stop();
    (*started)->shutdown();
    return 0;
}
