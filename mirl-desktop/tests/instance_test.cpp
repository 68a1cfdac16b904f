// One Mirl per data folder: the seat, the request to come forward, and that
// nobody but the user is heard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>

#include "platform/instance.hpp"
#include "support.hpp"

namespace mirl_desktop::platform::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ::chmod(dir.path().toLocal8Bit().constData(), 0700);
        fs::create_directories(data());
        place = place_of(data(), runtime());
        ASSERT_TRUE(place.socket);
    }
    fs::path runtime() const { return fs::path(dir.path().toStdString()); }
    fs::path data() const { return runtime() / "data" / "Mirl"; }

    // Asks from another thread, as a second start would, while this thread
    // runs the listener's event loop.
    bool ask(std::chrono::milliseconds limit) {
        auto asked = std::async(std::launch::async,
                                [this, limit] { return ask_to_show(*place.socket, limit); });
        testing::wait_until([&] { return asked.wait_for(0s) == std::future_status::ready; },
                            limit + 2s);
        return asked.get();
    }

    QTemporaryDir dir;
    Place place;
};

TEST_F(InstanceTest, OneSeatPerDataFolder) {
    const Place other = place_of(runtime() / "other", runtime());
    fs::create_directories(runtime() / "other");
    EXPECT_NE(other.lock, place.lock);
    EXPECT_NE(other.socket, place.socket);
    EXPECT_EQ(place_of(runtime() / "data" / "." / "Mirl", runtime()).socket, place.socket);
    EXPECT_LT(place.socket->native().size(), sizeof(sockaddr_un::sun_path));
    // The lock is in the data folder, where only the user may write, and is
    // the same one whether or not a start has a runtime folder for its socket.
    EXPECT_EQ(place.lock.parent_path(), data());
    const Place no_runtime = place_of(data(), std::nullopt);
    EXPECT_EQ(no_runtime.lock, place.lock);
    EXPECT_EQ(no_runtime.socket, std::nullopt);

    auto first = take_seat(no_runtime);
    ASSERT_EQ(first.state, SeatState::Mine);
    struct stat st {};
    ASSERT_EQ(::stat(place.lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the lock file is the user's alone";
    EXPECT_EQ(take_seat(place).state, SeatState::Taken);
    EXPECT_EQ(take_seat(no_runtime).state, SeatState::Taken);
    EXPECT_EQ(take_seat(other).state, SeatState::Mine) << "another folder is another Mirl";
    first.seat.reset();  // the first Mirl quits
    EXPECT_EQ(take_seat(place).state, SeatState::Mine);
}

// Whatever stands at the lock file's path, the folder's own lock keeps a
// second start out, and nothing a link points at is made or locked.
TEST_F(InstanceTest, NothingAtTheLockFilesPathLetsASecondStartIn) {
    const fs::path elsewhere = runtime() / "elsewhere";
    struct Case {
        const char* name;
        std::function<bool()> make;  // false: can't be made here
        LockTry file;                // what the lock file comes to
    };
    const std::vector<Case> cases = {
        {"a link to nothing",
         [&] {
             fs::create_symlink(elsewhere, place.lock);
             return true;
         },
         LockTry::Unusable},
        {"a link to a file of the user",
         [&] {
             std::ofstream(elsewhere.string()) << "";
             fs::create_symlink(elsewhere, place.lock);
             return true;
         },
         LockTry::Unusable},
        {"a folder", [&] { return fs::create_directory(place.lock); }, LockTry::Unusable},
        {"a pipe", [&] { return ::mkfifo(place.lock.c_str(), 0600) == 0; }, LockTry::Unusable},
        {"a file others may change",
         [&] {
             std::ofstream(place.lock.string()) << "";
             return ::chmod(place.lock.c_str(), 0666) == 0;
         },
         LockTry::Unusable},
        {"another user's file",
         [&] {
             std::ofstream(place.lock.string()) << "";
             // Only the superuser can give a file away.
             return ::geteuid() == 0 && ::chown(place.lock.c_str(), 65534, 65534) == 0;
         },
         LockTry::Unusable},
        {"a file of the user that others may read",
         [&] {
             std::ofstream(place.lock.string()) << "";
             return ::chmod(place.lock.c_str(), 0644) == 0;
         },
         LockTry::Held},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(place.lock);
        fs::remove_all(elsewhere);
        if (!c.make()) {
            continue;
        }
        auto first = take_seat(place);
        EXPECT_EQ(first.state, SeatState::Mine);
        EXPECT_EQ(first.folder, LockTry::Held);
        EXPECT_EQ(first.file, c.file);
        EXPECT_EQ(take_seat(place).state, SeatState::Taken);
        if (fs::exists(elsewhere)) {
            const int fd = ::open(elsewhere.c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "what the link points at is not locked";
            ::close(fd);
        }
        if (c.file == LockTry::Held) {
            struct stat st {};
            ASSERT_EQ(::stat(place.lock.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 077, 0u) << "nobody else may open the lock file";
        }
        first.seat.reset();
        EXPECT_EQ(take_seat(place).state, SeatState::Mine) << "the first Mirl quit";
        if (std::string_view(c.name) == "a link to nothing") {
            EXPECT_FALSE(fs::exists(elsewhere)) << "nothing was made where the link points";
        }
    }
}

// A folder others may enter (a group-writable one, which the store accepts
// when the group is the user's own) becomes the user's alone: a member of the
// group could otherwise open it and hold its lock. A start that changes the
// mode says so once on stderr, with the folder and both modes; one that
// changes nothing says nothing.
TEST_F(InstanceTest, TheDataFolderBecomesTheUsersAloneAndTheStartSaysSo) {
    struct Case {
        mode_t was;
        mode_t now;
        const char* said;  // none: nothing
    };
    const Case cases[] = {
        {0775, 0700, "was mode 0775 and is now 0700"},
        {0770, 0700, "was mode 0770 and is now 0700"},
        {02750, 02700, "was mode 02750 and is now 02700"},
        {0700, 0700, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.was);
        ASSERT_EQ(::chmod(data().c_str(), c.was), 0);
        struct stat st {};
        ASSERT_EQ(::stat(data().c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, c.was) << "the mode can be set here";
        ::testing::internal::CaptureStderr();
        auto first = take_seat(place);
        auto second = take_seat(place);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(first.state, SeatState::Mine);
        EXPECT_EQ(second.state, SeatState::Taken);
        ASSERT_EQ(::stat(data().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.now);
        if (!c.said) {
            EXPECT_EQ(said, "");
            continue;
        }
        const std::string line = "mirl: the data folder " + data().string() + " " + c.said;
        EXPECT_EQ(said.find(line), 0u) << said;
        EXPECT_EQ(said.find("mirl:", 1), std::string::npos) << "said once: " << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
}

// A read-only data folder, where no lock file can be made: the folder's own
// lock still keeps a second start out. As the superuser, who may write
// anywhere, the starts run as another user, in a folder of that user.
TEST_F(InstanceTest, AReadOnlyFolderStillKeepsASecondStartOut) {
    auto both_starts = [](const Place& at) {
        auto first = take_seat(at);
        const auto second = take_seat(at);
        // 0: the first start took the folder, the second was kept out, and no
        // lock file was made.
        return first.state == SeatState::Mine && first.folder == LockTry::Held &&
                       second.state == SeatState::Taken
                   ? (fs::exists(at.lock) ? 2 : 0)
                   : 1;
    };
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(data().c_str(), 0500), 0);
        EXPECT_EQ(both_starts(place), 0);
        ::chmod(data().c_str(), 0700);
        return;
    }
    const fs::path open_root = runtime() / "open";
    const fs::path folder = open_root / "Mirl";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(runtime().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(open_root.c_str(), 0711), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    const Place at = place_of(folder, std::nullopt);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(9);
        }
        ::_exit(both_starts(at));
    }
    int status = -1;
    testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
    ::chmod(runtime().c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Where flock fails (ENOLCK or EOPNOTSUPP on some network file systems, or
// EBADF for a folder where only what is open for writing locks), either lock
// that works keeps the second start out; where none does, both starts go on,
// unguarded, and say so.
TEST_F(InstanceTest, WhereFlockFailsAnyLockThatWorksIsEnough) {
    auto failing = [](int err, bool on_folders, bool on_files) {
        return [=](int fd, int op) {
            struct stat st {};
            const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
            if ((folder && on_folders) || (!folder && on_files)) {
                errno = err;
                return -1;
            }
            return ::flock(fd, op);
        };
    };
    struct Case {
        const char* name;
        Flock flock;
        SeatState first;
        SeatState second;
    };
    const std::vector<Case> cases = {
        {"no flock at all", failing(ENOLCK, true, true), SeatState::Unguarded,
         SeatState::Unguarded},
        {"not supported at all", failing(EOPNOTSUPP, true, true), SeatState::Unguarded,
         SeatState::Unguarded},
        {"only files lock", failing(EBADF, true, false), SeatState::Mine, SeatState::Taken},
        {"only folders lock", failing(ENOLCK, false, true), SeatState::Mine, SeatState::Taken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = take_seat(place, c.flock);
        EXPECT_EQ(first.state, c.first);
        EXPECT_EQ(first.seat != nullptr, c.first == SeatState::Mine);
        EXPECT_EQ(take_seat(place, c.flock).state, c.second);
    }
    // No flock, and the lock file a link: still unguarded, never taken.
    fs::remove(place.lock);
    fs::create_symlink(runtime() / "elsewhere", place.lock);
    EXPECT_EQ(take_seat(place, failing(ENOLCK, true, true)).state, SeatState::Unguarded);
    // A Mirl that holds only the lock file (an earlier version) keeps a
    // start out as well.
    fs::remove(place.lock);
    auto earlier = take_seat(place, failing(EBADF, true, false));
    ASSERT_EQ(earlier.state, SeatState::Mine);
    EXPECT_EQ(earlier.folder, LockTry::Unsupported);
    auto now = take_seat(place);
    EXPECT_EQ(now.state, SeatState::Taken);
    EXPECT_EQ(now.folder, LockTry::Held) << "the folder was free";
    EXPECT_EQ(now.file, LockTry::Busy);
    now.seat.reset();
    earlier.seat.reset();
    EXPECT_EQ(take_seat(place).state, SeatState::Mine) << "nothing was left held";
}

TEST_F(InstanceTest, ASecondStartBringsTheRunningWindowForward) {
    auto seat = take_seat(place);
    ASSERT_EQ(seat.state, SeatState::Mine);
    int shown = 0;
    Listener listener(*place.socket, [&] { ++shown; });
    ASSERT_TRUE(listener.listening());
    struct stat st {};
    ASSERT_EQ(::stat(place.socket->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is the user's alone";
    EXPECT_TRUE(ask(3s));
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(ask(3s));
    EXPECT_EQ(shown, 2);
}

// The running Mirl answers nothing (an older one, or one that hangs): the
// second start gives up within its limit and says so.
TEST_F(InstanceTest, NobodyListeningIsToldWithinTheLimit) {
    auto seat = take_seat(place);
    ASSERT_EQ(seat.state, SeatState::Mine);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(ask_to_show(*place.socket, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_NE(std::string(already_open_text).find("already open"), std::string::npos);
}

// A stale socket a crashed Mirl left behind does not keep the next one from
// listening.
TEST_F(InstanceTest, AStaleSocketIsReplaced) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, place.socket->c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // a socket file nobody listens on
    int shown = 0;
    Listener listener(*place.socket, [&] { ++shown; });
    ASSERT_TRUE(listener.listening());
    EXPECT_TRUE(ask(3s));
    EXPECT_EQ(shown, 1);
}

// Another user can neither reach the socket nor, when its file is opened to
// everyone, be heard by the running Mirl.
TEST_F(InstanceTest, AnotherUserIsNotHeard) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    int shown = 0;
    Listener listener(*place.socket, [&] { ++shown; });
    ASSERT_TRUE(listener.listening());
    // In the child, as "nobody": connect and ask. 0 connected and heard,
    // 1 connected but not heard, 2 could not connect.
    auto as_nobody = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(9);
            }
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, place.socket->c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::_exit(2);
            }
            (void)::send(fd, "show\n", 5, MSG_NOSIGNAL);
            char buf[8];
            ::_exit(::recv(fd, buf, sizeof buf, 0) > 0 ? 0 : 1);
        }
        int status = -1;
        testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(as_nobody(), 2) << "the private folder keeps others out";
    // Folder and socket opened to all: the caller's user is still checked.
    ::chmod(dir.path().toLocal8Bit().constData(), 0777);
    ::chmod(place.socket->c_str(), 0777);
    EXPECT_EQ(as_nobody(), 1);
    EXPECT_EQ(shown, 0);
}

TEST(InstanceRuntimeDir, OnlyAFolderOfTheUserThatNobodyElseMayEnter) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray path = dir.path().toLocal8Bit();
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray saved_tmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", path);
    ::chmod(path.constData(), 0700);
    qputenv("XDG_RUNTIME_DIR", path);
    EXPECT_EQ(private_runtime_dir(), fs::path(path.toStdString()));
    // Others may enter it: a folder of our own under the temporary folder.
    ::chmod(path.constData(), 0755);
    const fs::path own = fs::path(path.toStdString()) / ("mirl-" + std::to_string(::geteuid()));
    EXPECT_EQ(private_runtime_dir(), own);
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // That folder opened to others is not used.
    ::chmod(own.c_str(), 0777);
    EXPECT_EQ(private_runtime_dir(), std::nullopt);
    // Nor a link in its place.
    fs::remove(own);
    fs::create_directory_symlink(path.toStdString(), own);
    EXPECT_EQ(private_runtime_dir(), std::nullopt);
    // Nor one in the folder a program starts in, when the temporary folder
    // named is not there.
    qputenv("TMPDIR", path + "/not-there");
    EXPECT_EQ(private_runtime_dir(), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::current_path() / ("mirl-" + std::to_string(::geteuid()))));
    qunsetenv("XDG_RUNTIME_DIR");
    if (!saved.isNull()) {
        qputenv("XDG_RUNTIME_DIR", saved);
    }
    qunsetenv("TMPDIR");
    if (!saved_tmp.isNull()) {
        qputenv("TMPDIR", saved_tmp);
    }
}

}  // namespace
}  // namespace mirl_desktop::platform::instance
