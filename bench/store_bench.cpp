// The key-value store against raw SQLite running the same statements on a
// database opened the same way, once in memory (where the store's own work
// shows) and once on file: 10,000 writes of 1 KB values, 10,000 reads, and one
// write of a 5 MB board record. Prints each time and the ratio (target at most
// 1.2x).
#include <sqlite3.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "store/store.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace store = mirl_core::store;

constexpr int count = 10000;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Both sides write and read the same keys, from "board:0" to "board:9999", so their tables end up
// holding the same rows.
std::string key(int i) { return "board:" + std::to_string(i); }

boost::json::value small_value(int i) {
    // About 1 KB of JSON text.
    return boost::json::object{{"id", i}, {"text", std::string(1000, 'a' + i % 26)}};
}

boost::json::value big_value() {
    boost::json::array rows;
    // The loop stops once 25,000 rows are in. Each row is about 200 bytes of text (a 150-character
    // title plus the id and position), which gives roughly 5 MB; main prints the exact size.
    for (int i = 0; rows.size() < 25000; ++i)
        rows.push_back(boost::json::object{{"id", "ticket-" + std::to_string(i)},
                                           {"title", std::string(150, 'x')},
                                           {"position", i}});
    return boost::json::object{{"version", 2}, {"rows", std::move(rows)}};
}

// A bare SQLite connection that uses the store's own table, statements and busy timeout, so the
// difference in timing is what the store adds on top.
struct Raw {
    sqlite3* db = nullptr;
    sqlite3_stmt* put = nullptr;
    sqlite3_stmt* get = nullptr;

    explicit Raw(const fs::path& path) {
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                            SQLITE_OPEN_NOMUTEX,
                        nullptr);
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, store::busy_timeout_ms);
        sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(db, std::string(store::sql::create_table).c_str(), nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, store::sql::upsert.data(), int(store::sql::upsert.size()), &put,
                           nullptr);
        sqlite3_prepare_v2(db, store::sql::select_value.data(),
                           int(store::sql::select_value.size()), &get, nullptr);
    }
    ~Raw() {
        sqlite3_finalize(put);
        sqlite3_finalize(get);
        sqlite3_close(db);
    }
    void set(const std::string& k, const boost::json::value& v) {
        // The value is serialised inside the timed loops here as well, so both sides pay for
        // producing the text.
        const std::string text = boost::json::serialize(v);
        // SQLITE_STATIC is enough because `k` and `text` both outlive the step below. Reset
        // afterwards lets the same prepared statement be reused on the next call.
        sqlite3_bind_text(put, 1, k.data(), int(k.size()), SQLITE_STATIC);
        sqlite3_bind_text(put, 2, text.data(), int(text.size()), SQLITE_STATIC);
        sqlite3_step(put);
        sqlite3_reset(put);
    }
    boost::json::value read(const std::string& k) {
        sqlite3_bind_text(get, 1, k.data(), int(k.size()), SQLITE_STATIC);
        boost::json::value out;
        if (sqlite3_step(get) == SQLITE_ROW) {
            // The column pointer stays valid only until the reset, so the value is parsed from it
            // before the statement is reset. A missing key leaves `out` null.
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(get, 0));
            out = *mirl_core::json::parse(std::string_view(p, sqlite3_column_bytes(get, 0)));
        }
        sqlite3_reset(get);
        return out;
    }
};

// Milliseconds spent on the small writes, the small reads and the single large write.
struct Times {
    double set_small, get_small, set_big;
};

// A new database file in `dir`, or the in-memory database when `dir` is empty.
fs::path fresh(const fs::path& dir, const char* name) {
    // In SQLite, every connection opened on ":memory:" gets its own empty database, so each round
    // starts from nothing.
    if (dir.empty())
        return ":memory:";
    // Removing the database file together with its WAL and shared-memory files from the previous
    // round makes the next round insert into an empty table rather than overwrite rows.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir / (std::string(name) + suffix));
    return dir / name;
}

Times run_raw(const fs::path& dir, const boost::json::value& big) {
    Raw raw(fresh(dir, "raw.sqlite"));
    Times t{};
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) raw.set(key(i), small_value(i));
    t.set_small = ms_since(t0);
    t0 = Clock::now();
    // The reads run after all 10,000 writes, so every lookup finds its row.
    for (int i = 0; i < count; ++i) (void)raw.read(key(i));
    t.get_small = ms_since(t0);
    t0 = Clock::now();
    raw.set("board:big", big);
    t.set_big = ms_since(t0);
    return t;
}

Times run_store(const fs::path& dir, const boost::json::value& big) {
    auto s = store::Store::open(fresh(dir, "store.sqlite"));
    if (!s) {
        std::fprintf(stderr, "store did not open: %s\n", s.error().text().c_str());
        std::exit(1);
    }
    Times t{};
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) (void)(*s)->set(key(i), small_value(i));
    t.set_small = ms_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < count; ++i) (void)(*s)->get(key(i));
    t.get_small = ms_since(t0);
    t0 = Clock::now();
    (void)(*s)->set("board:big", big);
    t.set_big = ms_since(t0);
    return t;
}

// Best of three rounds each, alternating the two so that neither always runs
// on a warmer cache.
void compare(const char* where, const fs::path& dir, const boost::json::value& big) {
    // The 1e18 start values lose to any real time, so the first round's times take their place
    // through the min below.
    Times raw{1e18, 1e18, 1e18}, ours{1e18, 1e18, 1e18};
    for (int round = 0; round < 3; ++round) {
        auto r = run_raw(dir, big);
        auto o = run_store(dir, big);
        // Each phase keeps its own best time, so the three minimums may come from different
        // rounds.
        raw = {std::min(raw.set_small, r.set_small), std::min(raw.get_small, r.get_small),
               std::min(raw.set_big, r.set_big)};
        ours = {std::min(ours.set_small, o.set_small), std::min(ours.get_small, o.get_small),
                std::min(ours.set_big, o.set_big)};
    }
    // The ratio is store time over raw time. For example, 12 ms against 10 ms prints 1.20x, which
    // is exactly the edge of the target.
    auto line = [&](const char* what, double o, double r) {
        std::printf("%-7s %-27s store %9.2f ms   raw SQLite %9.2f ms   ratio %.2fx (target <= 1.2)\n",
                    where, what, o, r, o / r);
    };
    line("10000 x set of 1 KB values", ours.set_small, raw.set_small);
    line("10000 x get", ours.get_small, raw.get_small);
    line("1 x set of a 5 MB record", ours.set_big, raw.set_big);
}

}  // namespace

int main() {
    // Naming the folder after the process id keeps two runs at the same time from sharing files.
    const fs::path dir = fs::temp_directory_path() / ("mirl-bench-store-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The store refuses a folder that others may change.
    fs::permissions(dir, fs::perms::owner_all);
    const auto big = big_value();
    std::printf("big record: %zu bytes\n", boost::json::serialize(big).size());
    // The empty path makes fresh() return ":memory:" for both sides.
    compare("memory", {}, big);
    compare("file", dir, big);
    // This removes both database files together with their WAL and shared-memory files.
    fs::remove_all(dir);
    return 0;
}
