#include "store/store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdlib>
#include <ostream>

namespace mirl_core::store {

namespace fs = std::filesystem;

namespace {

// Board data is private to the user: folders the store creates are 0700 and
// its database files 0600 (SQLite gives "-wal" and "-shm" the main file's mode).
constexpr mode_t folder_mode = 0700;
constexpr mode_t file_mode = 0600;

std::error_code errno_code(int e) {
    return {e, std::generic_category()};
}

StoreError sqlite_error(sqlite3* db, int rc) {
    // The connection's message names the failure precisely ("no such table: kv");
    // without a connection only the code's generic text is known.
    const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return StoreError::sqlite(rc, msg != nullptr ? msg : "unknown error");
}

StoreError sqlite_error(sqlite3* db) {
    return sqlite_error(db, sqlite3_extended_errcode(db));
}

// Creates `dir` and every missing ancestor, owner-only.
std::error_code create_private_dirs(const fs::path& dir) {
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty();) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return errno_code(ENOTDIR);
            break;
        }
        if (errno != ENOENT)
            return errno_code(errno);
        missing.push_back(p);
        fs::path up = p.parent_path();
        if (up == p)
            break;
        p = std::move(up);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), folder_mode) == 0)
            continue;
        int e = errno;
        struct stat st {};
        // Another process may have made it meanwhile.
        if (e == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        return errno_code(e);
    }
    return {};
}

bool names_a_file(const fs::path& path) {
    const std::string& s = path.native();
    return !s.empty() && s != ":memory:" && !s.starts_with("file:");
}

StoreError refused(std::string why) {
    return {StoreError::Kind::Io, std::move(why), EPERM};
}

// Whether someone besides the user may change it. A folder writable by the
// user's own primary group is the common umask-002 set-up (one private group
// per user) and is taken as the user's; any other group or everyone is not.
bool changeable_by_others(const struct stat& st) {
    if ((st.st_mode & S_IWOTH) != 0)
        return true;
    return (st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid();
}

// Another user who owns the data folder, or may write to it, could swap the
// database for a link to anything; such a folder is not used.
expected<void, StoreError> check_folder_stat(const struct stat& st) {
    if (!S_ISDIR(st.st_mode))
        return unexpected(StoreError::io(errno_code(ENOTDIR)));
    if (st.st_uid != ::geteuid())
        return unexpected(refused("the data folder belongs to another user"));
    if (changeable_by_others(st))
        return unexpected(refused("the data folder can be changed by other users"));
    return {};
}

expected<void, StoreError> check_folder(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return unexpected(StoreError::io(errno_code(errno)));
    return check_folder_stat(st);
}

struct Fd {
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
};

// Creates the database file owner-only before SQLite would create it with its
// default mode, and checks the files that are there, none of which may be a
// link. Other failures to open are left for SQLite's open to report in its
// own words.
expected<void, StoreError> prepare_private_files(const fs::path& path) {
    // Non-blocking, so that a pipe put in its place cannot stall the open.
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    const std::pair<std::string, std::string> files[] = {
        {path.native(), "database file"},
        {path.native() + "-wal", "database's log file"},
        {path.native() + "-shm", "database's shared-memory file"},
    };
    for (const auto& [name, what] : files) {
        const bool main = name == path.native();
        const Fd file(main ? ::open(name.c_str(), flags | O_CREAT, file_mode)
                           : ::open(name.c_str(), flags));
        if (file.fd < 0 && errno == ELOOP)
            return unexpected(refused("the " + what + " is a symbolic link"));
        if (file.fd >= 0) {
            if (auto ok = check_private_file(file.fd, what); !ok)
                return ok;
        }
    }
    return {};
}

// The folder with every link on the way to it resolved: SQLite, told not to
// follow links, refuses a path with a link anywhere in it, and only a link in
// place of one of the database's files is to be refused.
expected<fs::path, StoreError> resolved_folder(const fs::path& folder) {
    char* real = ::realpath(folder.empty() ? "." : folder.c_str(), nullptr);
    if (real == nullptr)
        return unexpected(StoreError::io(errno_code(errno)));
    fs::path out(real);
    std::free(real);
    return out;
}

sqlite3_stmt* prepare(sqlite3* db, std::string_view text, unsigned flags, StoreError* err) {
    sqlite3_stmt* stmt = nullptr;
    int rc =
        sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()), flags, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        *err = sqlite_error(db, rc);
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

// An empty view may carry a null pointer, which SQLite would bind as NULL.
int bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
    const char* data = text.data() != nullptr ? text.data() : "";
    return sqlite3_bind_text64(stmt, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// Leaves a kept statement clean for its next use, whatever happened.
struct ResetOnExit {
    sqlite3_stmt* stmt;
    ~ResetOnExit() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "an integer";
        case SQLITE_FLOAT:
            return "a real";
        case SQLITE_BLOB:
            return "a blob";
        case SQLITE_NULL:
            return "null";
        default:
            return "text";
    }
}

expected<std::string_view, StoreError> column_text(sqlite3* db, sqlite3_stmt* stmt) {
    int type = sqlite3_column_type(stmt, 0);
    if (type != SQLITE_TEXT) {
        return unexpected(StoreError::sqlite(
            SQLITE_MISMATCH, std::string("column 0 holds ") + type_name(type) + ", not text"));
    }
    const unsigned char* p = sqlite3_column_text(stmt, 0);
    if (p == nullptr)
        return unexpected(sqlite_error(db));  // out of memory
    int n = sqlite3_column_bytes(stmt, 0);
    return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

// A database that opens is not yet one that can be used: a file the process
// may only read opens read-only, and damaged pages show only when they are
// read. Both are found here, before anything is trusted to the store.
expected<void, StoreError> check_usable(sqlite3* db) {
    if (sqlite3_db_readonly(db, "main") != 0) {
        return unexpected(StoreError::sqlite(SQLITE_READONLY, sqlite3_errstr(SQLITE_READONLY)));
    }
    StoreError err;
    sqlite3_stmt* stmt = prepare(db, "PRAGMA quick_check", 0, &err);
    if (stmt == nullptr)
        return unexpected(std::move(err));
    struct Finalize {
        sqlite3_stmt* s;
        ~Finalize() { sqlite3_finalize(s); }
    } finalize{stmt};
    // A sound database answers one row, "ok"; a damaged one rows that name
    // the problems, or an error.
    bool sound = false;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        sound = text != nullptr && std::string_view(reinterpret_cast<const char*>(text)) == "ok";
        rc = sqlite3_step(stmt);
        sound = sound && rc == SQLITE_DONE;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return unexpected(sqlite_error(db));
    if (!sound)
        return unexpected(StoreError::sqlite(SQLITE_CORRUPT, sqlite3_errstr(SQLITE_CORRUPT)));
    return {};
}

}  // namespace

std::string_view kind_name(StoreError::Kind kind) {
    switch (kind) {
        case StoreError::Kind::Sqlite:
            return "Sqlite";
        case StoreError::Kind::Json:
            return "Json";
        case StoreError::Kind::Io:
            return "Io";
    }
    return "Sqlite";
}

std::string StoreError::text() const {
    switch (kind) {
        case Kind::Sqlite:
            return "local database error: " + cause;
        case Kind::Json:
            return "local data could not be read: " + cause;
        case Kind::Io:
            return "local data folder error: " + cause;
    }
    return "local database error: " + cause;
}

std::string StoreError::debug() const {
    std::string out(kind_name(kind));
    out += "(\"";
    out += cause;
    out += "\")";
    return out;
}

std::ostream& operator<<(std::ostream& os, const StoreError& e) {
    return os << e.text();
}

expected<std::string, std::string> Codec<boost::json::value>::write(const boost::json::value& v) {
    // JSON has no form for these; writing them would store text no reader takes.
    if (json::has_non_finite(v))
        return unexpected(std::string("number is not finite"));
    return boost::json::serialize(v);
}

void Store::StmtDeleter::operator()(sqlite3_stmt* s) const {
    sqlite3_finalize(s);
}

expected<void, StoreError> check_private_file(int fd, const std::string& what) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return unexpected(StoreError::io(errno_code(errno)));
    if (!S_ISREG(st.st_mode))
        return unexpected(refused("the " + what + " is not a regular file"));
    if (st.st_uid != ::geteuid())
        return unexpected(refused("the " + what + " belongs to another user"));
    if (changeable_by_others(st))
        return unexpected(refused("the " + what + " can be changed by other users"));
    if ((st.st_mode & 077) != 0)
        (void)::fchmod(fd, st.st_mode & 0700);
    return {};
}

expected<void, StoreError> check_private_folder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return unexpected(StoreError::io(errno_code(errno)));
    return check_folder_stat(st);
}

expected<fs::path, StoreError> private_folder(const fs::path& folder) {
    if (!folder.empty()) {
        if (auto ec = create_private_dirs(folder))
            return unexpected(StoreError::io(ec));
    }
    auto resolved = resolved_folder(folder);
    if (!resolved)
        return unexpected(std::move(resolved).error());
    if (auto ok = check_folder(*resolved); !ok)
        return unexpected(std::move(ok).error());
    return resolved;
}

expected<std::shared_ptr<Store>, StoreError> Store::open(const fs::path& path) {
    fs::path parent = path.parent_path();
    fs::path file = path;
    if (names_a_file(path)) {
        auto folder = private_folder(parent);
        if (!folder)
            return unexpected(std::move(folder).error());
        file = *folder / path.filename();
        if (auto ok = prepare_private_files(file); !ok)
            return unexpected(std::move(ok).error());
    } else if (!parent.empty()) {
        if (auto ec = create_private_dirs(parent))
            return unexpected(StoreError::io(ec));
    }

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                 SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    // From here the store owns the connection, so every failure closes it.
    auto store = std::make_shared<Store>(Private{}, db);
    if (rc != SQLITE_OK) {
        if (db == nullptr)
            return unexpected(sqlite_error(nullptr, rc));
        return unexpected(sqlite_error(db));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busy_timeout_ms);
    // The pragma answers with the mode now in force; nobody needs it.
    if (sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return unexpected(sqlite_error(db));
    }
    std::string create(sql::create_table);
    if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return unexpected(sqlite_error(db));
    }
    if (auto usable = check_usable(db); !usable)
        return unexpected(std::move(usable).error());
    if (names_a_file(path)) {
        // A commit that fills the log past SQLite's mark would write the whole
        // log back into the database, and wait for the disk, before it
        // returns; that is left to `checkpoint`, on a connection of its own.
        // Without that connection SQLite's own checkpoints stay.
        sqlite3* checkpointer = nullptr;
        bool usable =
            sqlite3_open_v2(file.c_str(), &checkpointer,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                            nullptr) == SQLITE_OK;
        if (usable) {
            sqlite3_extended_result_codes(checkpointer, 1);
            sqlite3_busy_timeout(checkpointer, busy_timeout_ms);
            // A connection finds the log when it first reads the database;
            // before that a checkpoint has nothing to write back.
            usable = sqlite3_exec(checkpointer, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr,
                                  nullptr, nullptr) == SQLITE_OK;
        }
        if (usable) {
            store->checkpoint_db_ = checkpointer;
            // Replaces SQLite's own hook, which is what runs its checkpoints.
            sqlite3_wal_hook(db, &Store::on_commit, store.get());
        } else {
            sqlite3_close_v2(checkpointer);
        }
    }
    return store;
}

Store::~Store() {
    select_value_.reset();
    select_keys_.reset();
    upsert_.reset();
    delete_key_.reset();
    // The main connection closes last: it writes the log back and removes it.
    sqlite3_close_v2(checkpoint_db_);
    sqlite3_close_v2(db_);
}

int Store::on_commit(void* store, sqlite3*, const char*, int pages) {
    static_cast<Store*>(store)->log_pages_.store(pages, std::memory_order_relaxed);
    return SQLITE_OK;
}

expected<void, StoreError> Store::checkpoint() {
    if (checkpoint_db_ == nullptr)
        return {};
    // One is enough: the running one takes what this one would.
    std::unique_lock lock(checkpoint_mutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return {};
    int log = 0;
    int written = 0;
    // Passive: it takes no lock a writer waits for, and writes back what no
    // reader still needs; the rest goes with the next one.
    const int rc = sqlite3_wal_checkpoint_v2(checkpoint_db_, "main", SQLITE_CHECKPOINT_PASSIVE,
                                             &log, &written);
    if (rc != SQLITE_OK)
        return unexpected(sqlite_error(checkpoint_db_, rc));
    written_back_.store(std::max(written, 0), std::memory_order_relaxed);
    return {};
}

bool Store::checkpoint_due() const {
    if (checkpoint_db_ == nullptr)
        return false;
    const int log = log_pages_.load(std::memory_order_relaxed);
    const int written = written_back_.load(std::memory_order_relaxed);
    // A log smaller than what was written back was started over since.
    const int left = log >= written ? log - written : log;
    return left >= checkpoint_pages;
}

expected<sqlite3_stmt*, StoreError> Store::statement(Stmt& slot, std::string_view text) {
    if (!slot) {
        StoreError err;
        slot.reset(prepare(db_, text, SQLITE_PREPARE_PERSISTENT, &err));
        if (!slot)
            return unexpected(std::move(err));
    }
    return slot.get();
}

expected<void, StoreError> Store::run(Stmt& slot, std::string_view text, std::string_view key,
                                      std::optional<std::string_view> value) {
    auto prepared = statement(slot, text);
    if (!prepared)
        return unexpected(std::move(prepared).error());
    sqlite3_stmt* stmt = *prepared;
    ResetOnExit reset{stmt};
    if (bind_text(stmt, 1, key) != SQLITE_OK)
        return unexpected(sqlite_error(db_));
    if (value && bind_text(stmt, 2, *value) != SQLITE_OK)
        return unexpected(sqlite_error(db_));
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        return unexpected(sqlite_error(db_));
    return {};
}

expected<bool, StoreError> Store::read_text(std::string_view key,
                                            const std::function<void(std::string_view)>& take) {
    std::lock_guard lock(mutex_);
    auto prepared = statement(select_value_, sql::select_value);
    if (!prepared)
        return unexpected(std::move(prepared).error());
    sqlite3_stmt* stmt = *prepared;
    ResetOnExit reset{stmt};
    if (bind_text(stmt, 1, key) != SQLITE_OK)
        return unexpected(sqlite_error(db_));
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE)
        return false;
    if (rc != SQLITE_ROW)
        return unexpected(sqlite_error(db_));
    auto text = column_text(db_, stmt);
    if (!text)
        return unexpected(std::move(text).error());
    take(*text);
    return true;
}

expected<void, StoreError> Store::write_text(std::string_view key, std::string_view text) {
    std::lock_guard lock(mutex_);
    return run(upsert_, sql::upsert, key, text);
}

namespace {

std::string_view text_of(const KeyWrite::Text& text) {
    if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&text)) {
        return *shared ? std::string_view(**shared) : std::string_view();
    }
    return std::get<std::string>(text);
}

}  // namespace

expected<void, StoreError> Store::write_all(const std::vector<KeyWrite>& writes) {
    std::lock_guard lock(mutex_);
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return unexpected(sqlite_error(db_));
    auto written = [&]() -> expected<void, StoreError> {
        for (const auto& w : writes) {
            auto done = w.text ? run(upsert_, sql::upsert, w.key, text_of(*w.text))
                               : run(delete_key_, sql::delete_key, w.key, std::nullopt);
            if (!done)
                return done;
        }
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            return unexpected(sqlite_error(db_));
        return {};
    }();
    if (!written) {
        // Nothing of the batch stays; a failed COMMIT leaves the transaction open too.
        if (sqlite3_get_autocommit(db_) == 0)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return written;
}

expected<void, StoreError> Store::delete_key(std::string_view key) {
    std::lock_guard lock(mutex_);
    return run(delete_key_, sql::delete_key, key, std::nullopt);
}

expected<std::vector<std::string>, StoreError> Store::keys(std::string_view prefix) {
    std::int64_t count = sqlite_char_count(prefix);
    std::lock_guard lock(mutex_);
    auto prepared = statement(select_keys_, sql::select_keys);
    if (!prepared)
        return unexpected(std::move(prepared).error());
    sqlite3_stmt* stmt = *prepared;
    ResetOnExit reset{stmt};
    if (sqlite3_bind_int64(stmt, 1, count) != SQLITE_OK)
        return unexpected(sqlite_error(db_));
    if (bind_text(stmt, 2, prefix) != SQLITE_OK)
        return unexpected(sqlite_error(db_));
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        auto text = column_text(db_, stmt);
        if (!text)
            return unexpected(std::move(text).error());
        out.emplace_back(*text);
    }
    if (rc != SQLITE_DONE)
        return unexpected(sqlite_error(db_));
    return out;
}

expected<void, std::error_code> delete_db_files(const fs::path& path) {
    std::error_code first;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string name = path.native() + suffix;
        if (::unlink(name.c_str()) != 0 && errno != ENOENT && !first)
            first = errno_code(errno);
    }
    if (first)
        return unexpected(first);
    return {};
}

fs::path user_db_path_in(const fs::path& folder, std::string_view user_id) {
    std::string name;
    name.reserve(user_id.size() + 7);
    std::size_t i = 0;
    while (i < user_id.size()) {
        auto c = static_cast<unsigned char>(user_id[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-') {
            name += static_cast<char>(c);
            ++i;
            continue;
        }
        name += '_';
        // One "_" per character: skip the rest of a well-formed UTF-8 sequence;
        // a stray byte counts as a character of its own.
        std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
        if (c >= 0xF5)
            len = 1;
        bool whole = i + len <= user_id.size();
        for (std::size_t k = 1; whole && k < len; ++k) {
            whole = (static_cast<unsigned char>(user_id[i + k]) & 0xC0) == 0x80;
        }
        i += whole ? len : 1;
    }
    name += ".sqlite";
    return folder / name;
}

namespace {

// Only absolute paths count; a relative one would depend on where the program started.
std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/')
        return std::nullopt;
    return fs::path(v);
}

std::optional<fs::path> home_dir() {
    if (auto home = absolute_env("HOME"))
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

fs::path default_data_dir() {
    if (auto data = absolute_env("XDG_DATA_HOME"))
        return *data / "Mirl";
    if (auto home = home_dir())
        return *home / ".local" / "share" / "Mirl";
    return fs::path(".") / "Mirl";
}

std::int64_t sqlite_char_count(std::string_view text) {
    std::int64_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // SQLite steps over a lead byte of 0xC0 or above and every 10xxxxxx after it.
        auto c = static_cast<unsigned char>(text[i++]);
        if (c >= 0xC0) {
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
                ++i;
        }
        ++n;
    }
    return n;
}

}  // namespace mirl_core::store
