// The per-user local key-value store: JSON texts under string keys in one
// SQLite table.
//
// Every operation blocks on SQLite. Callers run them on the blocking pool,
// never on a runtime worker thread and never on the UI thread.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "util/expected.hpp"
#include "util/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace mirl_core::store {

// The statements, as the database sees them. Keys and values are always bound,
// never written into these texts.
namespace sql {
inline constexpr std::string_view create_table =
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
inline constexpr std::string_view select_value = "SELECT value FROM kv WHERE key = ?1";
inline constexpr std::string_view upsert =
    "INSERT INTO kv (key, value) VALUES (?1, ?2)\n"
    "             ON CONFLICT(key) DO UPDATE SET value = excluded.value";
inline constexpr std::string_view select_keys =
    "SELECT key FROM kv WHERE substr(key, 1, ?1) = ?2 ORDER BY key";
inline constexpr std::string_view delete_key = "DELETE FROM kv WHERE key = ?1";
}  // namespace sql

// How long a statement waits for another connection's lock before failing.
inline constexpr int busy_timeout_ms = 5000;
// The log of a database on file is written back into it by `checkpoint`, run
// beside the writes, never by a commit; it is due once the log holds this
// many pages that were not written back.
inline constexpr int checkpoint_pages = 1000;

struct StoreError {
    enum class Kind {
        Sqlite,  // reported by SQLite (open, pragma, prepare, bind, step, column)
        Json,    // stored text not of the requested shape, or a value not writable as JSON
        Io,      // creating the database's folder
    };
    Kind kind = Kind::Sqlite;
    std::string cause;  // the cause's own display text
    int code = 0;       // SQLite's extended result code (Sqlite) or errno (Io); 0 for Json

    static StoreError sqlite(int code, std::string cause) {
        return {Kind::Sqlite, std::move(cause), code};
    }
    static StoreError json(std::string cause) { return {Kind::Json, std::move(cause), 0}; }
    static StoreError io(std::error_code ec) { return {Kind::Io, ec.message(), ec.value()}; }

    // The display text, e.g. "local database error: database is locked".
    std::string text() const;
    // The variant name with the cause, e.g. `Sqlite("database is locked")`.
    std::string debug() const;

    friend bool operator==(const StoreError&, const StoreError&) = default;
};

std::string_view kind_name(StoreError::Kind kind);
// Writes the display text.
std::ostream& operator<<(std::ostream& os, const StoreError& e);

// How a type travels through the store as compact JSON text. `read` fails with
// a short reason; `write` fails only when the value cannot be written as JSON.
// The layers above specialise it for their record types.
template <class T>
struct Codec;

template <>
struct Codec<boost::json::value> {
    static expected<boost::json::value, std::string> read(std::string_view text) {
        return json::parse(text);
    }
    static expected<std::string, std::string> write(const boost::json::value& v);
};

// One change of a batch: the text to store under the key, or none to delete it.
// A text may be shared with its maker instead of handed over: a whole board's
// runs to hundreds of MB, and a copy of it would stand beside the one the
// database makes while it writes.
struct KeyWrite {
    using Text = std::variant<std::string, std::shared_ptr<const std::string>>;
    std::string key;
    std::optional<Text> text;
};

// One user's database. Shared by reference count; the connection closes when
// the last holder lets it go. Operations run one at a time under the store's
// mutex, which stays usable after any failure.
class Store {
    // Only `open` makes stores.
    struct Private {
        explicit Private() = default;
    };

  public:
    // Creates or opens the database at `path`; ":memory:" opens a private
    // in-memory database. Missing folders are created for the owner only, and
    // the database files are readable by the owner only. A data folder or
    // database file that another user owns or may change, or a link in place
    // of one of the database's files, is refused (Io). A database that
    // cannot be written, or whose pages fail SQLite's quick check, is refused
    // (Sqlite "attempt to write a readonly database" or "database disk image
    // is malformed") and left as it is.
    static expected<std::shared_ptr<Store>, StoreError> open(const std::filesystem::path& path);
    Store(Private, sqlite3* db) : db_(db) {}

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Nothing when the key is absent.
    template <class T = boost::json::value>
    expected<std::optional<T>, StoreError> get(std::string_view key) {
        std::optional<T> out;
        std::optional<std::string> parse_error;
        auto found = read_text(key, [&](std::string_view text) {
            auto r = Codec<T>::read(text);
            if (r) {
                out.emplace(std::move(*r));
            } else {
                parse_error = std::move(r).error();
            }
        });
        if (!found)
            return unexpected(std::move(found).error());
        if (parse_error)
            return unexpected(StoreError::json(std::move(*parse_error)));
        return out;
    }

    // Inserts the value under the key or replaces the one there.
    template <class T>
    expected<void, StoreError> set(std::string_view key, const T& value) {
        auto text = Codec<T>::write(value);
        if (!text)
            return unexpected(StoreError::json(std::move(text).error()));
        return write_text(key, *text);
    }

    // Makes every change of the batch, in order, or none of them: one
    // transaction, so that records that must agree are never found apart.
    expected<void, StoreError> write_all(const std::vector<KeyWrite>& writes);

    // Every key starting with `prefix`, in ascending bytewise (so code point) order.
    expected<std::vector<std::string>, StoreError> keys(std::string_view prefix);

    // Removes the key; an absent key is fine.
    expected<void, StoreError> delete_key(std::string_view key);

    // A database on file keeps its commits in a log that is written back into
    // the database by checkpoints. A commit never runs one (it would wait for
    // the disk to take the whole log); this does, on a connection of its own,
    // without the lock the other operations take, so that writes go on while
    // it runs and never wait for it. Nothing to do for a database in memory,
    // or while another checkpoint runs.
    expected<void, StoreError> checkpoint();
    // The log holds at least `checkpoint_pages` pages not yet written back.
    bool checkpoint_due() const;

  private:
    struct StmtDeleter {
        void operator()(sqlite3_stmt* s) const;
    };
    using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

    // Runs the read statement and hands the stored text to `take` while the
    // lock is held. False when the key is absent.
    expected<bool, StoreError> read_text(std::string_view key,
                                         const std::function<void(std::string_view)>& take);
    expected<void, StoreError> write_text(std::string_view key, std::string_view text);

    // The kept statement in `slot`, prepared from `text` on first use.
    expected<sqlite3_stmt*, StoreError> statement(Stmt& slot, std::string_view text);
    // Runs a kept statement that returns no rows (write and delete) to its end.
    expected<void, StoreError> run(Stmt& slot, std::string_view text, std::string_view key,
                                   std::optional<std::string_view> value);

    // Called by SQLite after each commit with the pages the log holds.
    static int on_commit(void* store, sqlite3* db, const char* name, int pages);

    std::mutex mutex_;
    sqlite3* db_;
    // Checkpoints only, under `checkpoint_mutex_`; none in memory.
    std::mutex checkpoint_mutex_;
    sqlite3* checkpoint_db_ = nullptr;
    // Pages in the log after the last commit, and of them written back by
    // the last checkpoint.
    std::atomic<int> log_pages_{0};
    std::atomic<int> written_back_{0};
    // Prepared on first use and kept, reset after every use (whatever happened);
    // finalized before the connection closes. Preparing costs about as much as
    // running a small write.
    Stmt select_value_;
    Stmt select_keys_;
    Stmt upsert_;
    Stmt delete_key_;
};

// Removes the database file, then its "-wal" and "-shm" companions. A missing
// file is fine; otherwise the first error is returned and the rest still tried.
// The store must have been let go first.
expected<void, std::error_code> delete_db_files(const std::filesystem::path& path);

// `folder`, made for the owner only when missing, with every link on the way
// to it resolved, when it may hold a user's data: another user who owns it or
// may change it is refused (Io), as `Store::open` refuses it for a database
// in it.
expected<std::filesystem::path, StoreError> private_folder(const std::filesystem::path& folder);

// The same rule for what is already open, without a link followed on the
// way: a regular file (the `what` names it in the error) or a folder of the
// user's own, which nobody else may change. Group and other access is dropped
// from such a file, as from the database's files.
expected<void, StoreError> check_private_file(int fd, const std::string& what);
expected<void, StoreError> check_private_folder(int fd);

// `folder` joined with the user id made safe as a file name (one "_" for every
// character other than A-Z, a-z, 0-9 and "-") plus ".sqlite".
std::filesystem::path user_db_path_in(const std::filesystem::path& folder,
                                      std::string_view user_id);

// "$XDG_DATA_HOME/Mirl", else "$HOME/.local/share/Mirl", else "./Mirl".
std::filesystem::path default_data_dir();

// The number of characters in `text` as SQLite's substr() counts them (one per
// UTF-8 lead byte).
std::int64_t sqlite_char_count(std::string_view text);

}  // namespace mirl_core::store
