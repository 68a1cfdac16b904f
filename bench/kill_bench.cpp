// Edits survive kill -9 on a board of 50,000 tickets: a program holding the
// board's driver over a real store (which holds the board as an earlier
// session stored it) and the local fake service makes bursts of new tickets
// while the outbox left by the last round is sent, and is killed with SIGKILL
// in the middle of a burst. The store is then read as the next
// start reads it, and checked:
//   - no edit acknowledged more than the save delay plus 200 ms before the
//     kill is lost (neither in the stored outbox nor on the service);
//   - no edit reached the service twice;
//   - the stored records agree: an edit the service has and the stored
//     outbox no longer holds is in the stored board (with its rows).
// Prints, per round, the edits made, acknowledged, kept and lost and the age
// of the oldest lost one, the stored records' sizes and how long a save of
// them takes to commit; exits non-zero when a check fails.
//
//   bench-kill [ROUNDS] [TICKETS]     (defaults 6 and 50000)
//
// MIRL_KILL_TOP_PERCENT: the share of new tickets made at the top of their
// list (10 by default); MIRL_KILL_EVERY_MS: the time between two new tickets
// (1 by default); MIRL_ECHO and MIRL_ECHO_LEAD_MS (echo.hpp): the service tells
// what it writes over realtime before its answer, and the board listens.
//
// Seeding the fake service and the first fetch take a while; each round then
// takes seconds (minutes when MIRL_KILL_EVERY_MS spaces the new tickets out).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/app_api.hpp"
#include "api/transport.hpp"
#include "driver/driver.hpp"
#include "driver/persist.hpp"
#include "driver/records.hpp"
#include "driver/snapshot.hpp"
#include "echo.hpp"
#include "fake_service/service.hpp"
#include "rt/runtime.hpp"
#include "sync/model.hpp"

namespace {

// The share of new tickets made at the top of their list, in percent.
int top_percent() {
    const char* set = std::getenv("MIRL_KILL_TOP_PERCENT");
    const int v = set != nullptr ? std::atoi(set) : 10;
    return std::clamp(v, 0, 100);
}

// The time between two new tickets of a burst.
std::chrono::milliseconds every() {
    const char* set = std::getenv("MIRL_KILL_EVERY_MS");
    return std::chrono::milliseconds(set != nullptr ? std::clamp(std::atoi(set), 1, 10'000) : 1);
}

namespace bj = boost::json;
namespace api = mirl_core::api;
namespace util = mirl_core::util;
namespace rt = mirl_core::rt;
namespace msync = mirl_core::sync;
namespace drv = mirl_core::driver;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view board_id = "b-kill";
constexpr std::string_view workspace_id = "w-kill";
constexpr int list_count = 20;
constexpr int burst = 1000;
// The drivers save an edit at most this long after it is made; the kill may
// take what came after, and what the save under way had not yet written.
constexpr std::int64_t allowed_ms = 300 + 200;

std::int64_t mono_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

std::string list_id(int l) {
    return "list-" + std::to_string(l);
}

class FixedToken final : public api::TokenSource {
  public:
    rt::Future<api::TokenResult> access_token() override {
        return rt::Future<api::TokenResult>::ready(std::string("kill-token"));
    }
    rt::Future<api::TokenResult> refresh() override { return access_token(); }
};

// ---- the program that is killed ----

// Loads the board, opens it (a snapshot of the whole board is fetched), then
// makes `burst` new tickets about one per millisecond, printing "ack ID MS"
// (monotonic ms) as each is taken; then waits to be killed.
int child(const std::string& store_path, const std::string& url, int round) {
    auto started = rt::Runtime::start();
    auto opened = mirl_core::store::Store::open(store_path);
    if (!started || !opened) {
        std::fprintf(stderr, "child: no runtime or store\n");
        return 1;
    }
    auto runtime = std::move(*started);
    auto raw = std::make_shared<api::AppApi>(
        api::AppApi::create(util::Config{url, url, "key"}, runtime->handle().executor));
    auto transport = std::make_shared<api::AppApiTransport>(raw, std::make_shared<FixedToken>(),
                                                            runtime->handle().executor);
    auto [tx, rx] = drv::event_channel();
    auto hub = mirl_bench::echo_hub(mirl_bench::echo_mode(), url, runtime->handle());
    drv::DriverDeps deps{transport, *opened, hub, std::move(tx),
                         std::make_shared<std::atomic<bool>>(false)};
    auto driver = drv::spawn_driver(runtime->handle(), std::string(board_id), std::move(deps));
    for (int i = 0; i < 60'000 && !driver.shared->unsent().loaded; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    driver.shared->handles = 1;
    driver.shared->send(drv::cmd::Open{std::string(workspace_id)});
    std::printf("ready\n");
    std::fflush(stdout);
    std::mt19937 rng(static_cast<unsigned>(round));
    for (int i = 0; i < burst; ++i) {
        const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
        auto row = msync::read_ticket(
            bj::object{{"id", id},
                       {"list_id", list_id(static_cast<int>(rng() % list_count))},
                       {"title", "Burst " + id},
                       {"position", 0}});
        // Most new tickets go to the end of their list, some to the top
        // (MIRL_KILL_TOP_PERCENT of them, 10 by default).
        const std::int64_t index = static_cast<int>(rng() % 100) < top_percent() ? 0 : 1'000'000;
        const std::string entry =
            driver.shared->mutate(msync::TicketCreate{std::move(*row), index});
        std::printf("ack %s %lld\n", id.c_str(), static_cast<long long>(mono_ms()));
        std::fflush(stdout);
        (void)entry;
        std::this_thread::sleep_for(every());
    }
    std::this_thread::sleep_for(1h);
    return 0;
}

// ---- the checking side ----

struct Ack {
    std::string id;
    std::int64_t at = 0;
};

struct RoundResult {
    int acked = 0;
    int due = 0;  // acknowledged more than allowed_ms before the kill
    int lost_due = 0;
    int lost = 0;
    std::int64_t oldest_lost = -1;  // ms before the kill
    int duplicated = 0;
    int disagree = 0;
    int unsent = 0;
    double run_ms = 0;
    // The stored records, and how long a save of them takes to commit.
    std::uint64_t generation = 0;
    std::size_t rows = 0;
    std::size_t rows_bytes = 0;
    std::size_t board_bytes = 0;
    std::pair<double, double> commit_rows_ms{0, 0};   // outbox and rows: fastest, slowest
    std::pair<double, double> commit_board_ms{0, 0};  // with the whole board as well
};

// Writes the texts as one save would, `times` times, under keys of their own;
// the fastest and the slowest commit, in ms.
std::pair<double, double> time_commits(mirl_core::store::Store& store,
                                       const std::vector<std::string>& texts, int times) {
    std::vector<mirl_core::store::KeyWrite> writes;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        writes.push_back({"bench-commit:" + std::to_string(i), texts[i]});
    }
    std::pair<double, double> out{1e9, 0};
    for (int n = 0; n < times; ++n) {
        const auto began = Clock::now();
        if (!store.write_all(writes)) {
            std::fprintf(stderr, "a timed commit failed\n");
            std::exit(2);
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        out = {std::min(out.first, ms), std::max(out.second, ms)};
    }
    std::vector<mirl_core::store::KeyWrite> gone;
    for (auto& w : writes) {
        gone.push_back({w.key, std::nullopt});
    }
    (void)store.write_all(gone);
    (void)store.checkpoint();
    return out;
}

std::optional<std::string> read_line(int fd, std::string& buffer, int timeout_ms) {
    for (;;) {
        if (auto nl = buffer.find('\n'); nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) {
            return std::nullopt;
        }
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return std::nullopt;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

RoundResult run_round(mirl_fake::FakeService& service, const std::filesystem::path& store_path,
                      int round, std::mt19937& rng) {
    RoundResult r;
    const auto began = Clock::now();
    int out[2];
    if (::pipe(out) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        const std::string r_text = std::to_string(round);
        ::execl("/proc/self/exe", "bench-kill", "--child", store_path.c_str(),
                service.base_url().c_str(), r_text.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(out[1]);
    std::string buffer;
    auto ready = read_line(out[0], buffer, 120'000);
    if (!ready || *ready != "ready") {
        std::fprintf(stderr, "round %d: the program did not start\n", round);
        ::kill(pid, SIGKILL);
        std::exit(2);
    }
    // The kill comes somewhere in the burst.
    const int kill_after = std::uniform_int_distribution<int>(150, burst - 50)(rng);
    std::vector<Ack> acks;
    while (static_cast<int>(acks.size()) < kill_after) {
        auto line = read_line(out[0], buffer, 30'000);
        if (!line) {
            std::fprintf(stderr, "round %d: the program went quiet\n", round);
            break;
        }
        if (line->rfind("ack ", 0) == 0) {
            const auto space = line->find(' ', 4);
            acks.push_back(Ack{line->substr(4, space - 4), std::atoll(line->c_str() + space + 1)});
        }
    }
    ::kill(pid, SIGKILL);
    const std::int64_t killed_at = mono_ms();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Acknowledgements already written before the kill count too.
    while (auto line = read_line(out[0], buffer, 0)) {
        if (line->rfind("ack ", 0) == 0) {
            const auto space = line->find(' ', 4);
            acks.push_back(Ack{line->substr(4, space - 4), std::atoll(line->c_str() + space + 1)});
        }
    }
    ::close(out[0]);
    r.acked = static_cast<int>(acks.size());

    // What the next start reads.
    auto store = mirl_core::store::Store::open(store_path);
    if (!store) {
        std::fprintf(stderr, "round %d: the store does not open: %s\n", round,
                     store.error().text().c_str());
        std::exit(1);
    }
    auto records = drv::read_saved_records(**store, board_id);
    std::optional<msync::SavedBoard> board;
    std::optional<drv::SavedRows> rows;
    std::set<std::string> in_outbox;
    if (records.board && *records.board) {
        if (auto b = msync::read_saved_board(**records.board)) {
            board = std::move(*b);
        }
    }
    if (records.rows && *records.rows) {
        if (auto x = drv::read_saved_rows(**records.rows)) {
            rows = std::move(*x);
        }
    }
    if (records.outbox && *records.outbox) {
        auto o = msync::read_saved_outbox(**records.outbox);
        if (!o) {
            std::fprintf(stderr, "round %d: the stored outbox does not read\n", round);
            std::exit(1);
        }
        for (const auto& p : o->pending) {
            if (const auto* c = std::get_if<msync::TicketCreate>(&p.mutation)) {
                in_outbox.insert(c->ticket.id);
            }
        }
        r.unsent = static_cast<int>(o->pending.size());
    }
    {
        std::vector<std::string> texts;
        if (records.outbox && *records.outbox) {
            texts.push_back(bj::serialize(**records.outbox));
        }
        if (rows) {
            r.rows = rows->lists.size() + rows->tickets.size();
            texts.push_back(drv::saved_rows_text(*rows));
            r.rows_bytes = texts.back().size();
        }
        r.commit_rows_ms = time_commits(**store, texts, 3);
        if (board) {
            r.generation = board->generation;
            texts.push_back(msync::saved_board_text(*board));
            r.board_bytes = texts.back().size();
            r.commit_board_ms = time_commits(**store, texts, 3);
        }
    }
    auto restored = drv::restore_board(std::move(board), std::move(rows));
    store->reset();

    std::map<std::string, int> on_service;
    for (const auto& t : service.store().tickets_of(board_id)) {
        ++on_service[std::string(t.at("id").as_string())];
    }
    for (const auto& [id, copies] : on_service) {
        r.duplicated += copies > 1 ? 1 : 0;
    }
    for (const auto& a : acks) {
        const bool due = a.at + allowed_ms < killed_at;
        const bool stored = in_outbox.contains(a.id);
        const bool sent = on_service.contains(a.id);
        r.due += due ? 1 : 0;
        if (!stored && !sent) {
            ++r.lost;
            r.lost_due += due ? 1 : 0;
            r.oldest_lost = std::max(r.oldest_lost, killed_at - a.at);
        }
        if (sent && !stored && (!restored.board || !restored.board->base.tickets.contains(a.id))) {
            ++r.disagree;
        }
    }
    r.run_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    return r;
}

bj::object ticket_row(int l, int t) {
    const int n = l * 100'000 + t;
    return bj::object{{"id", "ticket-" + std::to_string(l) + "-" + std::to_string(t)},
                      {"board_id", board_id},
                      {"list_id", list_id(l)},
                      {"title", "Ticket number " + std::to_string(n) + " of the launch plan"},
                      {"position", t},
                      {"priority", n % 2 == 0 ? bj::value("high") : bj::value(nullptr)},
                      {"content_format", "html"},
                      {"ticket_labels", bj::array{}},
                      {"ticket_assignees", bj::array{}},
                      {"comment_count", n % 9},
                      {"created_at", "2024-05-01T10:00:00.000Z"},
                      {"updated_at", "2024-05-01T10:00:00.000Z"}};
}

// Stores the service's board as a driver stores its first snapshot.
void store_first_snapshot(mirl_fake::Store& service, const std::filesystem::path& store_path,
                          int per_list) {
    auto board =
        service.call("boards_get", bj::object{{"board_id", board_id}}, std::string(workspace_id));
    std::vector<bj::value> tickets;
    for (auto& t : service.tickets_of(board_id)) {
        tickets.emplace_back(std::move(t));
    }
    msync::SavedBoard saved;
    saved.base = drv::snapshot_state(*board, tickets);
    saved.serverTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    saved.meta = drv::to_value(drv::snapshot_meta(std::string(workspace_id), *board));
    saved.savedAt = saved.serverTime;
    saved.generation = 1;
    auto store = mirl_core::store::Store::open(store_path);
    if (!store || saved.base.tickets.size() != static_cast<std::size_t>(per_list * list_count) ||
        !(*store)->write_all({{drv::board_key(board_id), msync::saved_board_text(saved)}})) {
        std::fprintf(stderr, "the board could not be stored before the rounds\n");
        std::exit(2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--child") {
        if (argc != 5) {
            return 2;
        }
        return child(argv[2], argv[3], std::atoi(argv[4]));
    }
    // bench/run hands every program the same options: only numbers count here.
    std::vector<int> numbers;
    for (int i = 1; i < argc; ++i) {
        if (std::isdigit(static_cast<unsigned char>(argv[i][0]))) {
            numbers.push_back(std::atoi(argv[i]));
        }
    }
    const int rounds = numbers.size() > 0 ? std::max(1, numbers[0]) : 6;
    const int tickets = numbers.size() > 1 ? std::max(list_count, numbers[1]) : 50'000;
    ::signal(SIGPIPE, SIG_IGN);

    const auto folder =
        std::filesystem::temp_directory_path() / ("mirl-kill-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    const auto store_path = folder / "user.sqlite";

    auto fake = mirl_fake::FakeService::start();
    if (!fake) {
        std::fprintf(stderr, "fake service: %s\n", fake.error().c_str());
        return 2;
    }
    auto& s = fake->store();
    (void)s.add_workspace(mirl_fake::Workspace{std::string(workspace_id), "Kill", "kill"});
    (void)s.add_board(bj::object{{"id", board_id},
                                 {"workspace_id", workspace_id},
                                 {"title", "Launch Plan"},
                                 {"key_prefix", "KILL"}});
    const int per_list = tickets / list_count;
    for (int l = 0; l < list_count; ++l) {
        (void)s.add_list(bj::object{{"id", list_id(l)},
                                    {"board_id", board_id},
                                    {"title", "List " + std::to_string(l)},
                                    {"position", l}});
        for (int t = 0; t < per_list; ++t) {
            (void)s.add_ticket(ticket_row(l, t));
        }
    }
    // The board was opened in an earlier session: its snapshot is stored, so
    // that the rounds, far shorter than the first fetch of such a board, keep
    // what the service confirms in the records.
    store_first_snapshot(s, store_path, per_list);
    // Creations answered slowly, so that a backlog builds up and each round
    // starts by sending the one the last left.
    fake->fail_tool("tickets_create", mirl_fake::Fault::slow(2ms));
    mirl_bench::set_echo(*fake, mirl_bench::echo_mode());

    std::mt19937 rng(7);
    bool ok = true;
    std::printf(
        "board of %d tickets, %d rounds of up to %d new tickets %lld ms apart, kill -9 "
        "mid-burst; %s\n",
        per_list * list_count, rounds, burst, static_cast<long long>(every().count()),
        mirl_bench::echo_text(mirl_bench::echo_mode()));
    for (int round = 1; round <= rounds; ++round) {
        const RoundResult r = run_round(*fake, store_path, round, rng);
        std::printf(
            "round %d: %4d acknowledged, %4d older than %lld ms at the kill; lost %3d (of them "
            "older: %d), oldest lost %4lld ms before the kill; stored unsent %4d; duplicated %d; "
            "records disagree on %d; %.1f s\n",
            round, r.acked, r.due, static_cast<long long>(allowed_ms), r.lost, r.lost_due,
            static_cast<long long>(r.oldest_lost), r.unsent, r.duplicated, r.disagree,
            r.run_ms / 1000.0);
        std::printf(
            "         stored board generation %llu, rows record %zu rows (%.1f MB); a save of "
            "the outbox and rows commits in %.1f-%.1f ms, with the board (%.1f MB) in "
            "%.1f-%.1f ms\n",
            static_cast<unsigned long long>(r.generation), r.rows, r.rows_bytes / 1e6,
            r.commit_rows_ms.first, r.commit_rows_ms.second, r.board_bytes / 1e6,
            r.commit_board_ms.first, r.commit_board_ms.second);
        ok = ok && r.lost_due == 0 && r.duplicated == 0 && r.disagree == 0;
    }
    fake.value().stop();
    std::filesystem::remove_all(folder);
    std::printf("%s\n", ok ? "kill test passed" : "kill test FAILED");
    return ok ? 0 : 1;
}
