// One Mirl per data folder. The first start locks the data folder, where only
// the user may write, and listens on a socket in the user's private runtime
// folder; a later start finds the lock taken, asks the running Mirl over that
// socket to bring its window forward, and exits without opening a window of
// its own (a second window would hold no data and lose every change made in
// it). Without a private runtime folder there is no socket: the later start
// then only says that Mirl is already open.
//
// The lock is two flocks, and every start tries both: one on the data folder
// itself, opened without following a link, which nothing put in the folder
// can turn off, and one on `mirl.lock` in it, which is what a network file
// system that can't lock a folder still locks (and what earlier versions
// took). Either one held by another program keeps a start out; only where
// neither can be taken at all does a start go on unguarded, and say so.
#pragma once

#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLocalServer;

namespace mirl_desktop::platform::instance {

// Shown when another Mirl holds the data but cannot be asked to come forward.
inline constexpr const char* already_open_text =
    "Mirl is already open. Switch to its window (look for Mirl in your taskbar or window "
    "list), or quit it and start Mirl again.";

// The user's private folder for the lock and the socket: $XDG_RUNTIME_DIR when
// it is a folder of this user that nobody else may enter, otherwise
// <temp>/mirl-<uid>, made so when missing. None when neither can be had (a
// folder or link of that name belongs to someone else, others may enter it,
// or there is no temporary folder to make it in).
std::optional<std::filesystem::path> private_runtime_dir();

// Shown once in the window when no lock works in the data folder.
inline constexpr const char* unguarded_text =
    "Mirl can't lock its data folder here, so it can't keep a second Mirl from opening the "
    "same data. Keep to this one window: changes made in a second one may be lost.";

// Where the Mirl of `data_dir` keeps its lock (that folder, which must be the
// user's own, and `mirl.lock` in it) and listens (in `runtime_dir`, when there
// is one).
struct Place {
    std::filesystem::path folder;
    std::filesystem::path lock;
    std::optional<std::filesystem::path> socket;
};
Place place_of(const std::filesystem::path& data_dir,
               const std::optional<std::filesystem::path>& runtime_dir);

// The locks of one data folder, held while this object lives (and by no
// program this one starts).
class Seat {
  public:
    Seat(int folder_fd, int file_fd) : folder_fd_(folder_fd), file_fd_(file_fd) {}
    ~Seat();
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

  private:
    int folder_fd_ = -1;
    int file_fd_ = -1;
};

// What trying one of the two locks came to.
enum class LockTry {
    Held,         // taken
    Busy,         // another program holds it
    Unusable,     // nothing fit to lock: a link, a folder, another user's file, no access
    Unsupported,  // flock fails there (ENOLCK, EOPNOTSUPP on some network file systems)
};

enum class SeatState {
    Mine,       // this is the only Mirl of the folder
    Taken,      // another Mirl holds it
    Unguarded,  // no lock works here; the start goes on, and says so in its window
};

// The rule: a lock another program holds keeps this start out; one this start
// holds is enough to keep the next one out; with neither, it is unguarded.
SeatState seat_state(LockTry folder, LockTry file);

struct SeatResult {
    SeatState state = SeatState::Unguarded;
    std::unique_ptr<Seat> seat;  // with Mine
    LockTry folder = LockTry::Unusable;
    LockTry file = LockTry::Unusable;
};

// How a lock is taken: flock(2), unless a test puts a failure in its place.
using Flock = std::function<int(int fd, int operation)>;

// Tries the folder's lock, then the file's (each without waiting), and keeps
// what it took when the seat is this start's. The lock file is made for the
// user alone; one that is a link, not a regular file, another user's or
// changeable by others is not used, as the store would not use it. Group and
// other access is dropped from the folder, so that nobody else can open it to
// hold its lock.
SeatResult take_seat(const Place& place, const Flock& flock = {});

// Asks the Mirl listening at `socket` to bring its window forward. Blocks,
// without an event loop, trying again while that Mirl is still starting, for
// at most `limit`. True once it answered that it did.
bool ask_to_show(const std::filesystem::path& socket, std::chrono::milliseconds limit);

// Listens at `socket` for later starts and runs `show` for each (on the main
// thread). Only a program of the same user is heard: the socket is the
// user's alone, and each caller's user is checked too.
class Listener : public QObject {
    Q_OBJECT
  public:
    Listener(const std::filesystem::path& socket, std::function<void()> show,
             QObject* parent = nullptr);
    ~Listener() override;
    bool listening() const;

  private:
    void on_connection();
    QLocalServer* server_ = nullptr;
    std::function<void()> show_;
};

}  // namespace mirl_desktop::platform::instance
