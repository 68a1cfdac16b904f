// One Mirl per data folder: the seat, the request to come forward, and that
// nobody but the user is heard.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <atomic>
#include <cstring>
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

// A lock file that can't be had (a link or a folder in its place) leaves the
// seat unknown: the start goes on, and nothing the link points at is touched.
TEST_F(InstanceTest, ALockThatCannotBeUsedIsUnknown) {
    const fs::path elsewhere = runtime() / "elsewhere";
    fs::create_symlink(elsewhere, place.lock);
    EXPECT_EQ(take_seat(place).state, SeatState::Unknown);
    EXPECT_FALSE(fs::exists(elsewhere));
    fs::remove(place.lock);
    fs::create_directory(place.lock);
    EXPECT_EQ(take_seat(place).state, SeatState::Unknown);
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
