/*
 * Exercises the SQLite-backed key–value Store through its public calls and checks the results
 * twice: through the store, and through Raw, a second SQLite connection that reads or tampers with
 * the same file. The TempDir fixture gives each test a fresh folder and reopens its permissions
 * before deleting it, so tests that chmod or chown files can still be cleaned up. The tests cover
 * the schema and WAL journal, owner-only permissions, JSON round trips, atomic batches and
 * checkpoints. They also cover prefix listing, the refusal of unusable, linked or foreign files,
 * locking and concurrent callers, and the helpers that name, locate and delete database files.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using mirl_core::store::Store;
using mirl_core::store::StoreError;
namespace store = mirl_core::store;
namespace json = boost::json;

// A fresh folder per test, removed afterwards.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "mirl-store-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX of tmpl in place, so tmpl must be a writable
        // buffer, and it then holds the created folder's name; a null return fails the test before
        // dir_ is set.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // Some tests leave folders without owner write or search bits, or files read-only; adding
        // owner_all first lets remove_all descend and unlink, and the error_code overloads keep a
        // failed cleanup from throwing out of TearDown.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    // On a failed open this records a non-fatal failure carrying the store's error text and
    // returns nullptr, so callers follow it with ASSERT_TRUE on the result to stop the test.
    std::shared_ptr<Store> open_ok(const fs::path& path) {
        auto s = Store::open(path);
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
        return s ? *s : nullptr;
    }

    fs::path dir_;
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits, so a private file compares equal to 0600u.
    return st.st_mode & 07777;
}

// A second connection for looking at (or tampering with) what the store wrote.
struct Raw {
    explicit Raw(const fs::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // A 5000 ms busy timeout makes this connection wait for locks the store holds instead of
        // failing at once with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 5000);
    }
    ~Raw() { sqlite3_close(db); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "");
        sqlite3_free(err);
    }
    // Returns the first column of the first row, or nullopt when the query yields no row or that
    // column is NULL.
    std::optional<std::string> text(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        std::optional<std::string> out;
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
        return out;
    }
    sqlite3* db = nullptr;
};

TEST(StoreStatements, AreTheFixedTexts) {
    // The length pins the exact text, indentation included: the first line is 44 characters with
    // its newline, and the second is 13 spaces plus 53 characters, 110 in all.
    EXPECT_EQ(store::sql::upsert.size(), 110u);
    EXPECT_EQ(store::sql::upsert,
              "INSERT INTO kv (key, value) VALUES (?1, ?2)\n"
              "             ON CONFLICT(key) DO UPDATE SET value = excluded.value");
}

TEST_F(TempDir, OpenCreatesTheTableInWalModeAndKeepsRowsAcrossOpens) {
    // The two missing folders above the file show that open creates every parent folder.
    fs::path path = dir_ / "a" / "b" / "u.sqlite";
    {
        auto s = open_ok(path);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->set("k", json::value(json::parse(R"({"x":1})"))));
    }
    Raw raw(path);
    EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'kv'"),
              "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    // journal_mode is read from a new connection, and it reports wal there because WAL mode is
    // recorded in the database file itself.
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");

    // Reopening after the first store went out of scope shows that the row was committed to the
    // file, not just held by that connection.
    auto again = open_ok(path);
    ASSERT_TRUE(again);
    auto v = again->get("k");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, json::parse(R"({"x":1})"));
}

TEST_F(TempDir, FoldersAndFilesAreOwnerOnly) {
    fs::path mirl = dir_ / "share" / "Mirl";
    fs::path path = mirl / "u.sqlite";
    auto s = open_ok(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set("k", json::value(1)));
    // Every folder that open creates must come out 0700, not only the last one.
    EXPECT_EQ(mode_of(dir_ / "share"), 0700u);
    EXPECT_EQ(mode_of(mirl), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    // The write-ahead log and its index exist while the store is open.
    EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(path.string() + "-shm"), 0600u);
}

TEST_F(TempDir, OpenNarrowsDatabaseFilesLeftReadableByOthers) {
    fs::path path = dir_ / "u.sqlite";
    {
        Raw raw(path);
        raw.exec("CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
        raw.exec("INSERT INTO kv VALUES ('k', '2')");
    }
    // The file is widened to 0644 after Raw created it, so open has to narrow an existing file,
    // and the row written beforehand must survive that.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto s = open_ok(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(mode_of(path), 0600u);
    auto v = s->get("k");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, json::value(2));
}

TEST_F(TempDir, GetSetReplaceAndDelete) {
    auto s = open_ok(dir_ / "u.sqlite");
    ASSERT_TRUE(s);
    // Keys are bound, never part of the statement text.
    for (std::string key : {"board:1", "", "it's", "x'; DROP TABLE kv; --", "é\xF0\x9F\x98\x80"}) {
        SCOPED_TRACE(key);
        // Each key is first read while absent: get succeeds with an empty optional rather than an
        // error.
        auto absent = s->get(key);
        ASSERT_TRUE(absent);
        EXPECT_FALSE(absent->has_value());

        json::value first = json::parse(R"({"b":[1,2],"a":"t"})");
        ASSERT_TRUE(s->set(key, first));
        auto got = s->get(key);
        ASSERT_TRUE(got && got->has_value());
        EXPECT_EQ(**got, first);

        ASSERT_TRUE(s->set(key, json::value("second")));
        got = s->get(key);
        ASSERT_TRUE(got && got->has_value());
        EXPECT_EQ(**got, json::value("second"));

        // delete_key reports success both when it removes the row and, below, when there is no
        // row.
        ASSERT_TRUE(s->delete_key(key));
        got = s->get(key);
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->has_value());
        EXPECT_TRUE(s->delete_key(key)) << "deleting an absent key succeeds";
    }
    auto keys = s->keys("");
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->empty());

    // An empty view without storage is still the empty key, not SQL NULL.
    ASSERT_TRUE(s->set(std::string_view{}, json::value(3)));
    // string_view{} has a null data pointer; the store must bind it as zero-length text so that it
    // reaches the same row the empty std::string key used.
    auto empty = s->get(std::string_view{});
    ASSERT_TRUE(empty && empty->has_value());
    keys = s->keys(std::string_view{});
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, std::vector<std::string>{""});
}

TEST_F(TempDir, ABatchIsWrittenWholeOrNotAtAll) {
    auto s = open_ok(dir_ / "u.sqlite");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set("outbox", json::value("before")));
    ASSERT_TRUE(s->set("gone", json::value(1)));
    // A text shared with its maker is written as one handed over.
    ASSERT_TRUE(s->write_all({{"outbox", std::string(R"("after")")},
                              {"gone", std::nullopt},
                              {"rows", std::make_shared<const std::string>("[1]")}}));
    // Each write_all entry pairs a key with raw JSON text, given by value or through a shared_ptr,
    // or with nullopt, which deletes the key.
    EXPECT_EQ(**s->get("outbox"), json::value("after"));
    EXPECT_FALSE(s->get("gone")->has_value());
    EXPECT_EQ(**s->get("rows"), json::parse("[1]"));

    // The database refuses the last write of a batch: none of it stays, and
    // the store goes on working.
    Raw raw(dir_ / "u.sqlite");
    // The trigger aborts only inserts of the key 'trap', so the batch below fails on its third
    // entry after the first two were already applied inside the same transaction.
    raw.exec(
        "CREATE TRIGGER trap BEFORE INSERT ON kv WHEN NEW.key = 'trap' "
        "BEGIN SELECT RAISE(ABORT, 'trapped'); END");
    auto failed = s->write_all(
        {{"outbox", std::string(R"("lost")")}, {"rows", std::nullopt}, {"trap", std::string("1")}});
    ASSERT_FALSE(failed);
    // The cause carries SQLite's message, which includes the trigger's RAISE text.
    EXPECT_NE(failed.error().cause.find("trapped"), std::string::npos) << failed.error().cause;
    EXPECT_EQ(**s->get("outbox"), json::value("after"));
    EXPECT_EQ(**s->get("rows"), json::parse("[1]"));
    // A later batch succeeds, so the failed one left no open transaction or lock behind.
    ASSERT_TRUE(s->write_all({{"outbox", std::string(R"("later")")}}));
    EXPECT_EQ(**s->get("outbox"), json::value("later"));
}

// A commit that fills the log never writes it back into the database (it
// would wait for the disk to take all of it); a checkpoint does, beside the
// writes, and the log starts over after it.
TEST_F(TempDir, CommitsLeaveTheLogToCheckpointsWhichRunBesideTheWrites) {
    const fs::path path = dir_ / "u.sqlite";
    auto s = open_ok(path);
    ASSERT_TRUE(s);
    // Each value is a JSON string of 100,000 'x' plus two quotes, 100,002 bytes, so 30 writes add
    // about 3 MB to the log and 60 writes about 6 MB.
    const std::string big = "\"" + std::string(100'000, 'x') + "\"";
    auto write = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            ASSERT_TRUE(s->write_all({{"k" + std::to_string(i), big}}));
        }
    };
    write(0, 30);
    // About 3 MB of log is still below the threshold that checkpoint_due uses, while the 6 MB
    // checked next is above it.
    EXPECT_FALSE(s->checkpoint_due());
    write(30, 60);  // about 1,500 pages in the log
    EXPECT_TRUE(s->checkpoint_due());
    // The main file stays under 1 MB although about 6 MB has been committed, which shows the data
    // is still only in the log.
    EXPECT_LT(fs::file_size(path), 1'000'000u);

    // Writes go on while it runs.
    std::optional<mirl_core::expected<void, StoreError>> done;
    // checkpoint runs on its own thread while write(60, 70) commits on this one; both go through
    // the same Store, so this also checks that the two can interleave.
    std::thread beside([&] { done = s->checkpoint(); });
    write(60, 70);
    beside.join();
    ASSERT_TRUE(done && *done) << (done && !*done ? done->error().text() : "");
    // A second checkpoint copies in whatever the ten concurrent writes left in the log, after
    // which checkpoint_due is false.
    ASSERT_TRUE(s->checkpoint());
    EXPECT_FALSE(s->checkpoint_due());
    // With all 70 values of about 100 KB each now copied in, the main file exceeds 6 MB.
    EXPECT_GT(fs::file_size(path), 6'000'000u);
    write(70, 71);
    // One more value after the checkpoint is not enough to make a checkpoint due, so the log
    // started over rather than keeping its earlier size.
    EXPECT_FALSE(s->checkpoint_due());
    s.reset();
    auto again = open_ok(path);
    ASSERT_TRUE(again);
    // k69 was written during the concurrent checkpoint; reading it after a fresh open shows it was
    // not lost.
    EXPECT_EQ(**again->get("k69"), json::value(std::string(100'000, 'x')));

    // A database in memory has no log.
    auto memory = open_ok(":memory:");
    ASSERT_TRUE(memory);
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(memory->write_all({{"k" + std::to_string(i), big}}));
    }
    EXPECT_FALSE(memory->checkpoint_due());
    // checkpoint on an in-memory store still succeeds, as a call with nothing to do.
    EXPECT_TRUE(memory->checkpoint());
}

TEST_F(TempDir, ValuesAreStoredAsCompactJsonInInsertionOrder) {
    fs::path path = dir_ / "u.sqlite";
    auto s = open_ok(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set("k", json::parse(R"( { "z" : 1 , "a" : [ true , null ] } )")));
    Raw raw(path);
    // Whitespace is dropped, and object members keep the order they were parsed in, z before a,
    // rather than being sorted.
    EXPECT_EQ(raw.text("SELECT value FROM kv WHERE key = 'k'"), R"({"z":1,"a":[true,null]})");
}

TEST_F(TempDir, UnreadableStoredValues) {
    fs::path path = dir_ / "u.sqlite";
    auto s = open_ok(path);
    ASSERT_TRUE(s);
    {
        Raw raw(path);
        // These rows bypass the store: one holds text that is not JSON and the other a two-byte
        // blob instead of text.
        raw.exec("INSERT INTO kv VALUES ('outbox:b:desktop', 'not json')");
        raw.exec("INSERT INTO kv VALUES ('blob', X'00FF')");
    }
    auto bad = s->get("outbox:b:desktop");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, StoreError::Kind::Json);
    EXPECT_TRUE(bad.error().text().starts_with("local data could not be read: "))
        << bad.error().text();
    EXPECT_GT(bad.error().text().size(), std::string("local data could not be read: ").size());

    auto blob = s->get("blob");
    ASSERT_FALSE(blob);
    // A blob is reported as a database error, unlike bad JSON text, which is a Json error.
    EXPECT_EQ(blob.error().kind, StoreError::Kind::Sqlite);
    EXPECT_TRUE(blob.error().text().starts_with("local database error: ")) << blob.error().text();

    // The rows stay where they are and are still listed.
    auto keys = s->keys("outbox:");
    ASSERT_TRUE(keys);
    // Only keys starting with "outbox:" are listed; the blob row is left out because of its
    // prefix, not its value.
    EXPECT_EQ(*keys, std::vector<std::string>{"outbox:b:desktop"});
}

TEST_F(TempDir, ValuesWithoutAJsonFormAreRefusedBeforeWriting) {
    auto s = open_ok(dir_ / "u.sqlite");
    ASSERT_TRUE(s);
    for (double d : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        // Infinity and NaN have no JSON form, so each array is refused with a Json error whose
        // text uses the same prefix as an unreadable stored value.
        json::value v = json::array{1, d};
        auto r = s->set("k", v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, StoreError::Kind::Json);
        EXPECT_TRUE(r.error().text().starts_with("local data could not be read: "));
    }
    // Neither refused set wrote anything, so the key is still absent.
    auto got = s->get("k");
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
}

TEST_F(TempDir, KeysByPrefixInCodePointOrder) {
    auto s = open_ok(dir_ / "u.sqlite");
    ASSERT_TRUE(s);
    // UTF-16 order would put U+1F600 (a surrogate pair) before U+FFFD.
    const std::vector<std::string> all = {
        "",
        "board:b1",
        "board:b2",
        "boards:w1",
        "e",
        "outbox:b1:desktop",
        "outbox:b2:desktop",
        "ui:last",
        "z",
        "\u00e9",
        "\u00e9a",
        "\u00e9\u00e9",
        "\u20ac",
        "\ufffd",
        "\U0001f600",
    };
    // Written out of order.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        // Inserting in reverse means a correct result cannot come from insertion order; in UTF-8,
        // byte order matches code-point order, so the list above is also sorted by bytes.
        ASSERT_TRUE(s->set(*it, json::value(nullptr)));
    }
    struct Case {
        std::string prefix;
        std::vector<std::string> want;
    };
    // The "board:" and "boards:" cases show that a prefix matches whole leading characters only,
    // and the é cases show that multi-byte prefixes behave the same way.
    const Case cases[] = {
        {"", all},
        {"outbox:", {"outbox:b1:desktop", "outbox:b2:desktop"}},
        {"board:", {"board:b1", "board:b2"}},
        {"boards:", {"boards:w1"}},
        {"\u00e9", {"\u00e9", "\u00e9a", "\u00e9\u00e9"}},
        {"\u00e9\u00e9", {"\u00e9\u00e9"}},
        {"\xF0\x9F", {}},  // half a character matches no whole character
        {"\U0001f600", {"\U0001f600"}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        auto keys = s->keys(c.prefix);
        ASSERT_TRUE(keys);
        EXPECT_EQ(*keys, c.want);
    }
}

TEST(StoreCharCount, CountsCharactersNotBytes) {
    EXPECT_EQ(store::sqlite_char_count(""), 0);
    EXPECT_EQ(store::sqlite_char_count("outbox:"), 7);
    // é, € and U+1F600 take 2, 3 and 4 bytes in UTF-8, 9 bytes in all, yet count as 3.
    EXPECT_EQ(store::sqlite_char_count("\u00e9\u20ac\U0001f600"), 3);
}

TEST_F(TempDir, MemoryStoreCreatesNoFolderAndForgetsOnClose) {
    auto cwd = fs::current_path();
    // Working inside dir_ would expose any file created under the literal name :memory:, which the
    // emptiness check at the end relies on.
    fs::current_path(dir_);
    {
        auto s = open_ok(":memory:");
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->set("k", json::value(1)));
        auto v = s->get("k");
        ASSERT_TRUE(v && v->has_value());
        auto keys = s->keys("");
        ASSERT_TRUE(keys);
        EXPECT_EQ(*keys, std::vector<std::string>{"k"});
    }
    // Each ":memory:" open is its own database, so the second store sees none of the first store's
    // keys.
    auto again = open_ok(":memory:");
    ASSERT_TRUE(again);
    auto keys = again->keys("");
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->empty());
    EXPECT_TRUE(fs::is_empty(dir_));
    fs::current_path(cwd);
}

TEST_F(TempDir, StoresThatCannotBeOpened) {
    // A file where a folder should be.
    std::ofstream(dir_ / "file") << "x";
    // A regular file stands where a parent folder is needed, so creating the folders fails with
    // ENOTDIR and is reported as Io.
    auto under_file = Store::open(dir_ / "file" / "Mirl" / "u.sqlite");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind, StoreError::Kind::Io);
    EXPECT_EQ(under_file.error().text(), "local data folder error: Not a directory");
    // debug() shows the kind name and the quoted cause, while text() puts a readable label for the
    // kind in front of the cause.
    EXPECT_EQ(under_file.error().debug(), "Io(\"Not a directory\")");

    // A folder where the database should be.
    fs::create_directory(dir_ / "dir.sqlite");
    auto on_dir = Store::open(dir_ / "dir.sqlite");
    ASSERT_FALSE(on_dir);
    EXPECT_EQ(on_dir.error().kind, StoreError::Kind::Sqlite);
    EXPECT_EQ(on_dir.error().text(), "local database error: unable to open database file");

    // A file that is not a database.
    std::ofstream(dir_ / "junk.sqlite") << std::string(4096, 'j');
    // 4096 bytes of 'j' carry no SQLite header, so SQLite rejects the file.
    auto junk = Store::open(dir_ / "junk.sqlite");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().text(), "local database error: file is not a database");
    EXPECT_EQ(junk.error().debug(), "Sqlite(\"file is not a database\")");
    std::ifstream in(dir_ / "junk.sqlite");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, std::string(4096, 'j')) << "an unreadable file is left as it was";
}

// Overwrites `length` bytes of the file at `offset`.
void damage(const fs::path& path, std::size_t offset, const std::string& bytes) {
    // Opening for both input and output does not truncate, and it fails if the file is missing,
    // which the assert catches.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A database file that opens but could not be written to, or whose data
// cannot be read, is refused at once, so the caller falls back instead of
// losing every later change; the file is left as it was.
TEST_F(TempDir, DatabasesThatOpenButCannotBeUsedAreRefused) {
    const fs::path good = dir_ / "good.sqlite";
    // Creating the store here gives the file its kv table before Raw fills it.
    ASSERT_TRUE(open_ok(good));
    {
        Raw raw(good);
        // The recursive query inserts 2000 rows, k1 to k2000, each a JSON string of 100 hex digits
        // (the hex of 50 zero bytes), so the table spans many pages.
        raw.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO kv SELECT 'k' || i, '\"' || hex(zeroblob(50)) || '\"' FROM n");
        // A TRUNCATE checkpoint moves everything from the log into the main file and empties the
        // log, so copying only the .sqlite file copies all of the data.
        raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // At least five 4096-byte blocks must exist so that the damage below starts inside the file's
    // data.
    ASSERT_GT(fs::file_size(good), 5u * 4096u);

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string text;
    };
    const std::vector<Case> cases = {
        // The header's write version says this SQLite may only read the file.
        {"read-only by its header", [](const fs::path& p) { damage(p, 18, "\x03"); },
         "local database error: attempt to write a readonly database"},
        {"damaged table pages",
         [](const fs::path& p) { damage(p, 4 * 4096, std::string(3 * 4096, '\x5a')); },
         "local database error: database disk image is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / (std::string(c.name) + ".sqlite");
        // Each case spoils its own copy, so good stays intact for the final open.
        fs::copy_file(good, path);
        c.spoil(path);
        // The bytes are captured after spoiling and compared after the failed open, which shows
        // that open wrote nothing to the file.
        const auto before = contents(path);
        auto s = Store::open(path);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, StoreError::Kind::Sqlite);
        EXPECT_EQ(s.error().text(), c.text);
        EXPECT_EQ(contents(path), before);
    }
    // The permission bits do not stop the superuser.
    if (::geteuid() != 0) {
        const fs::path path = dir_ / "no-write.sqlite";
        fs::copy_file(good, path);
        // Mode 0400 lets the owner read but not write the file.
        ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
        auto s = Store::open(path);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), "local database error: attempt to write a readonly database");
    }
    // The untouched original still opens, so the refusals come from the damage and not from the
    // copying.
    EXPECT_TRUE(open_ok(good));
}

// A link planted where the database or its log should be would send the
// user's data (and the narrowing of permissions) wherever it points; another
// user who owns the folder or the file, or may change them, could plant one.
TEST_F(TempDir, ForeignOrLinkedDatabaseFilesAreRefused) {
    const fs::path elsewhere = dir_ / "elsewhere.sqlite";
    // elsewhere is a real store database widened to 0644; it is the target of the planted links,
    // and its bytes and mode are checked at the end.
    ASSERT_TRUE(open_ok(elsewhere));
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
    const auto elsewhere_bytes = contents(elsewhere);
    const bool root = ::geteuid() == 0;
    const uid_t nobody = 65534;

    struct Case {
        const char* name;
        bool needs_root;
        std::function<void(const fs::path& folder)> plant;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"the database is a link", false,
         [&](const fs::path& f) { fs::create_symlink(elsewhere, f / "u.sqlite"); },
         "local data folder error: the database file is a symbolic link"},
        {"a dangling link", false,
         [&](const fs::path& f) { fs::create_symlink(f / "nowhere", f / "u.sqlite"); },
         "local data folder error: the database file is a symbolic link"},
        {"the log is a link", false,
         [&](const fs::path& f) { fs::create_symlink(elsewhere, f / "u.sqlite-wal"); },
         "local data folder error: the database's log file is a symbolic link"},
        {"others may change the folder", false,
         [](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0777), 0); },
         "local data folder error: the data folder can be changed by other users"},
        {"another group may change the folder", true,
         [&](const fs::path& f) {
             ASSERT_EQ(::chown(f.c_str(), ::geteuid(), nobody), 0);
             ASSERT_EQ(::chmod(f.c_str(), 0770), 0);
         },
         "local data folder error: the data folder can be changed by other users"},
        {"others may change the database", false,
         [](const fs::path& f) {
             std::ofstream(f / "u.sqlite").flush();
             ASSERT_EQ(::chmod((f / "u.sqlite").c_str(), 0666), 0);
         },
         "local data folder error: the database file can be changed by other users"},
        {"the folder is another user's", true,
         [&](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), nobody, nobody), 0); },
         "local data folder error: the data folder belongs to another user"},
        {"the database is another user's", true,
         [&](const fs::path& f) {
             std::ofstream(f / "u.sqlite").flush();
             ASSERT_EQ(::chown((f / "u.sqlite").c_str(), nobody, nobody), 0);
         },
         "local data folder error: the database file belongs to another user"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) {
            continue;  // only the superuser can give a file away
        }
        // n advances only for cases that run, so each one gets a fresh case<n>/Mirl folder, made
        // 0700 before plant alters it.
        const fs::path folder = dir_ / ("case" + std::to_string(n++)) / "Mirl";
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        c.plant(folder);
        auto s = Store::open(folder / "u.sqlite");
        ASSERT_FALSE(s);
        // Every planted case is refused with the Io kind, the kind used for folder and file
        // checks, not as a database error.
        EXPECT_EQ(s.error().kind, StoreError::Kind::Io);
        EXPECT_EQ(s.error().text(), c.text);
    }
    // The link target's bytes and its 0644 mode are unchanged: open neither wrote through a link
    // nor narrowed the permissions of the file it points to.
    EXPECT_EQ(contents(elsewhere), elsewhere_bytes);
    EXPECT_EQ(mode_of(elsewhere), 0644u);

    // A folder that only the user's own group may also change (umask 002 with
    // a private group per user) is the user's.
    const fs::path shared = dir_ / "own-group" / "Mirl";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
    // Unlike the case above that hands the folder's group to nobody, this folder keeps the group
    // it was created with, so 0770 is accepted.
    auto s = Store::open(shared / "u.sqlite");
    EXPECT_TRUE(s) << s.error().text();
}

// Only the database's own files must not be links: a folder reached through
// one (a home folder that is a link, say) is fine.
TEST_F(TempDir, AFolderReachedThroughALinkIsUsed) {
    fs::create_directory(dir_ / "real");
    // dir_/home links to dir_/real, so opening through home must create Mirl inside real.
    fs::create_directory_symlink(dir_ / "real", dir_ / "home");
    auto s = open_ok(dir_ / "home" / "Mirl" / "u.sqlite");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set("k", json::value(1)));
    // symlink_status does not follow links, so this shows that the database itself was created as
    // a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "real" / "Mirl" / "u.sqlite")));
}

// The folder's rule alone, for what else must live only where the user's data
// may (the program's lock): made owner-only, links resolved, and refused
// where Store::open would refuse a database in it, in the same words.
TEST_F(TempDir, APrivateFolderIsTheOneTheStoreWouldUse) {
    const fs::path made = dir_ / "home" / "Mirl";
    // private_folder creates the missing folders, sets the last one to 0700 and returns its
    // canonical path.
    auto got = mirl_core::store::private_folder(made);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, fs::canonical(made));
    EXPECT_EQ(mode_of(made), 0700u);
    fs::create_directory_symlink(dir_ / "home", dir_ / "link");
    // A path through the link resolves to the same canonical folder.
    got = mirl_core::store::private_folder(dir_ / "link" / "Mirl");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, fs::canonical(made));

    ASSERT_EQ(::chmod(made.c_str(), 0777), 0);
    const auto refused = mirl_core::store::private_folder(made);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "local data folder error: the data folder can be changed by other users");
    const auto open = Store::open(made / "u.sqlite");
    ASSERT_FALSE(open);
    // The two errors compare equal as values, not just by their text.
    EXPECT_EQ(open.error(), refused.error());
}

TEST_F(TempDir, AWriteThatFailsReportsSqliteAndTheStoreStaysUsable) {
    fs::path path = dir_ / "u.sqlite";
    auto s = open_ok(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set("kept", json::value(1)));
    {
        Raw raw(path);
        // Triggers added through this second connection block every insert and delete on kv, so
        // set and delete_key fail inside SQLite while reads keep working.
        raw.exec(
            "CREATE TRIGGER no_writes BEFORE INSERT ON kv "
            "BEGIN SELECT RAISE(ABORT, 'writes are refused'); END");
        raw.exec(
            "CREATE TRIGGER no_deletes BEFORE DELETE ON kv "
            "BEGIN SELECT RAISE(ABORT, 'deletes are refused'); END");
    }
    auto w = s->set("k", json::value(2));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, StoreError::Kind::Sqlite);
    EXPECT_EQ(w.error().text(), "local database error: writes are refused");
    // code holds a nonzero SQLite result code alongside the text.
    EXPECT_NE(w.error().code, 0);

    auto d = s->delete_key("kept");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "local database error: deletes are refused");

    auto v = s->get("kept");
    ASSERT_TRUE(v && v->has_value());
    EXPECT_EQ(**v, json::value(1));
}

TEST_F(TempDir, AWriteWaitsForAnotherConnectionsLock) {
    fs::path path = dir_ / "u.sqlite";
    auto s = open_ok(path);
    ASSERT_TRUE(s);
    Raw raw(path);
    // The other connection takes an exclusive lock and holds it for about 300 ms before committing
    // on another thread; set has to wait for it rather than fail.
    raw.exec("BEGIN EXCLUSIVE");
    raw.exec("INSERT INTO kv VALUES ('other', '1')");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        raw.exec("COMMIT");
    });
    auto w = s->set("k", json::value(2));
    release.join();
    EXPECT_TRUE(w) << w.error().text();
    auto keys = s->keys("");
    ASSERT_TRUE(keys);
    // keys come back sorted, so k comes before other, and both writes are present.
    EXPECT_EQ(*keys, (std::vector<std::string>{"k", "other"}));
}

TEST_F(TempDir, ConcurrentCallersAreSerialised) {
    auto s = open_ok(dir_ / "u.sqlite");
    ASSERT_TRUE(s);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads each set, read back and list their own 50 keys on the shared Store; 4 × 50
        // gives the 200 keys checked at the end.
        threads.emplace_back([&s, t] {
            for (int i = 0; i < 50; ++i) {
                std::string key = "k" + std::to_string(t) + ":" + std::to_string(i);
                EXPECT_TRUE(s->set(key, json::value(i)));
                auto v = s->get(key);
                EXPECT_TRUE(v && v->has_value() && **v == json::value(i));
                EXPECT_TRUE(s->keys("k" + std::to_string(t)));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    auto keys = s->keys("k");
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), 200u);
}

TEST_F(TempDir, DeleteDbFiles) {
    fs::path path = dir_ / "u.sqlite";
    std::string wal = path.string() + "-wal", shm = path.string() + "-shm";

    // With no files present, deletion counts as a success.
    EXPECT_TRUE(store::delete_db_files(path)) << "nothing there";

    std::ofstream(path) << "db";
    EXPECT_TRUE(store::delete_db_files(path));
    EXPECT_FALSE(fs::exists(path));

    // A real store's three files.
    {
        auto s = open_ok(path);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->set("k", json::value(1)));
        ASSERT_TRUE(fs::exists(wal) && fs::exists(shm));
    }
    std::ofstream(wal) << "w";  // closing may have folded the log away; make sure it is there
    std::ofstream(shm) << "s";
    // A file whose name only begins the same way must be left alone: only the database, -wal and
    // -shm are removed.
    std::ofstream(dir_ / "u.sqlite.other") << "not ours";
    EXPECT_TRUE(store::delete_db_files(path));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(wal));
    EXPECT_FALSE(fs::exists(shm));
    EXPECT_TRUE(fs::exists(dir_ / "u.sqlite.other"));

    // A failure on one file does not stop the others.
    std::ofstream(path) << "db";
    // A folder named like the log cannot be removed as a file; the call reports is_a_directory but
    // still removes the database and -shm.
    fs::create_directory(wal);
    std::ofstream(shm) << "s";
    auto r = store::delete_db_files(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::is_a_directory);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(shm));
    EXPECT_TRUE(fs::is_directory(wal));
}

TEST(StorePaths, UserDbFileNames) {
    struct Case {
        std::string user_id;
        std::string file;
    };
    // Each character outside ASCII letters, digits and '-' becomes one '_': "../../etc/passwd"
    // gives six underscores for "../../", then etc, '_' for '/', and passwd.
    const Case cases[] = {
        {"3f1c2a9e-7b4d-4c1a-9e2f-0a1b2c3d4e5f", "3f1c2a9e-7b4d-4c1a-9e2f-0a1b2c3d4e5f.sqlite"},
        {"AZaz09-", "AZaz09-.sqlite"},
        {"ab.c/d", "ab_c_d.sqlite"},
        {"a b", "a_b.sqlite"},
        {"../../etc/passwd", "______etc_passwd.sqlite"},
        {"Jos\u00e9", "Jos_.sqlite"},                   // é: two bytes, one character
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", "__.sqlite"},  // € and U+1F600
        {"a\xFF"
         "b",
         "a_b.sqlite"},  // a stray byte is one character
        {"", ".sqlite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_id);
        auto p = store::user_db_path_in("/data/Mirl", c.user_id);
        EXPECT_EQ(p, fs::path("/data/Mirl") / c.file);
        // Whatever the id, the result's parent is the given folder, so no id can place the file
        // elsewhere.
        EXPECT_EQ(p.parent_path(), fs::path("/data/Mirl"));
    }
}

// Sets or unsets environment variables for one scope.
class EnvGuard {
  public:
    // Only the first set of a name records its earlier value, so several sets in one scope still
    // restore what was there before the guard.
    void set(const char* name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        // A null value unsets the variable rather than setting it to an empty string.
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Each recorded variable gets its saved value back, and those that were absent are unset
    // again.
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(StorePaths, DefaultDataDir) {
    struct Case {
        const char* xdg;
        const char* home;
        fs::path want;
    };
    // Following the XDG Base Directory rule, XDG_DATA_HOME is used only when it is set, non-empty
    // and absolute; otherwise $HOME/.local/share is used, and Mirl is appended in both cases.
    const Case cases[] = {
        {"/x/data", "/home/u", "/x/data/Mirl"},
        {nullptr, "/home/u", "/home/u/.local/share/Mirl"},
        {"", "/home/u", "/home/u/.local/share/Mirl"},
        {"relative/data", "/home/u", "/home/u/.local/share/Mirl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        // A fresh guard for each case restores both variables before the next case sets them.
        EnvGuard env;
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(store::default_data_dir(), c.want);
    }
}

}  // namespace
