// One Mirl per data folder. The first start takes a lock in the data folder,
// where only the user may write, and listens on a socket in the user's
// private runtime folder; a later start finds the lock taken, asks the
// running Mirl over that socket to bring its window forward, and exits
// without opening a window of its own (a second window would hold no data and
// lose every change made in it). Without a private runtime folder there is no
// socket: the later start then only says that Mirl is already open.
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

// Where the Mirl of `data_dir` keeps its lock (in that folder, which must be
// the user's own) and listens (in `runtime_dir`, when there is one).
struct Place {
    std::filesystem::path lock;
    std::optional<std::filesystem::path> socket;
};
Place place_of(const std::filesystem::path& data_dir,
               const std::optional<std::filesystem::path>& runtime_dir);

// The lock of one data folder, held while this object lives (and by no
// program this one starts).
class Seat {
  public:
    explicit Seat(int fd) : fd_(fd) {}
    ~Seat();
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

  private:
    int fd_ = -1;
};

enum class SeatState {
    Mine,     // this is the only Mirl of the folder
    Taken,    // another Mirl holds it
    Unknown,  // the lock file cannot be used; the start goes on as if alone
};
struct SeatResult {
    SeatState state = SeatState::Unknown;
    std::unique_ptr<Seat> seat;  // with Mine
};
SeatResult take_seat(const Place& place);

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
