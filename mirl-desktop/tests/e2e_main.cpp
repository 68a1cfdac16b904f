// The real program under an X server (the CTest entry runs this under
// scripts/with-keyring and xvfb-run): one window titled "Mirl" appears, and
// closing it ends the process with status 0 within 5 s, even while the
// service leaves every request hanging.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "auth/session_store.hpp"
#include "run_app.hpp"

namespace {

using mirl_desktop::testing::AppRun;
using mirl_desktop::testing::run_app;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts connections on 127.0.0.1 and never answers; closes them when stopped.
class HangingService {
  public:
    HangingService() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~HangingService() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int c : clients_) {
            ::close(c);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return accepted_.load(); }

  private:
    void run() {
        // Bounded by the test: polls in short steps until told to stop.
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    clients_.push_back(c);
                    ++accepted_;
                }
            }
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> clients_;
    std::thread thread_;
};

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "no X server (the CTest entry runs this under xvfb-run)";
        }
        char tmpl[] = "/tmp/mirl-e2e-XXXXXX";
        home_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    std::vector<std::string> env() const {
        return {"MIRL_URL=" + service_.url(),
                "MIRL_SUPABASE_URL=" + service_.url(),
                "MIRL_SUPABASE_PUBLISHABLE_KEY=e2e-key",
                "XDG_DATA_HOME=" + home_.string() + "/data",
                "QT_QPA_PLATFORM=xcb",
                "MIRL_STARTUP_PROBE=1"};
    }
    HangingService service_;
    std::filesystem::path home_;
};

TEST_F(EndToEnd, OneWindowTitledMirlThenAQuietExit) {
    const AppRun run = run_app(env(), 30s);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("mirl: windows: 1 \"Mirl\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("mirl: first frame"), std::string::npos) << run.out;
}

TEST_F(EndToEnd, ClosingWhileEveryRequestHangsExitsWithin5s) {
    // A saved login makes the core refresh the session at once; the service
    // never answers.
    mirl_core::auth::session_store::SessionStore logins("login");
    if (!logins.save({"refresh-token", "e2e-user", std::string("e2e@mirl.test")})) {
        GTEST_SKIP() << "no Secret Service here (the CTest entry runs this under "
                        "scripts/with-keyring)";
    }
    auto e = env();
    e.push_back("MIRL_STARTUP_PROBE_HOLD_MS=1500");
    const AppRun run = run_app(e, 40s);
    logins.clear();
    EXPECT_GE(service_.connections(), 1) << "the core sent nothing to the service";
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("mirl: windows: 1 \"Mirl\""), std::string::npos) << run.out;
    EXPECT_LT(run.close_to_exit, 5s) << std::chrono::duration<double>(run.close_to_exit).count();
}

// A second start while Mirl runs opens no second window: it asks the running
// one to come forward and exits at once.
TEST_F(EndToEnd, ASecondStartOpensNoSecondWindow) {
    const std::filesystem::path runtime = home_ / "run";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    auto e = env();
    e.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    auto first_env = e;
    first_env.push_back("MIRL_STARTUP_PROBE_HOLD_MS=8000");
    auto first = std::async(std::launch::async, [&] { return run_app(first_env, 40s); });
    // The first one listens once its socket is there.
    bool listening = false;
    for (auto until = Clock::now() + 30s; !listening && Clock::now() < until;) {
        for (const auto& f : std::filesystem::directory_iterator(runtime)) {
            listening = listening || f.path().extension() == ".sock";
        }
        std::this_thread::sleep_for(50ms);  // a child process has no fake clock
    }
    ASSERT_TRUE(listening) << "the first start never listened";
    const auto started = Clock::now();
    const AppRun second = run_app(e, 20s);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(second.out.find("mirl: windows:"), std::string::npos) << second.out;
    EXPECT_LT(Clock::now() - started, 5s);
    const AppRun run = first.get();
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("mirl: windows: 1 \"Mirl\""), std::string::npos) << run.out;
}

// A link or a folder in place of the lock file turns no lock off: the
// data folder's own lock keeps the second start out, and it brings the
// running window forward.
TEST_F(EndToEnd, ALinkOrAFolderAtTheLockFilesPathLetsNoSecondStartIn) {
    namespace fs = std::filesystem;
    const fs::path data = home_ / "data" / "Mirl";
    const fs::path lock = data / "mirl.lock";
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"a link", [&] { fs::create_symlink(home_ / "elsewhere", lock); }},
        {"a folder", [&] { fs::create_directory(lock); }},
    };
    int n = 0;
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        fs::create_directories(data);
        fs::permissions(data, fs::perms::owner_all);
        fs::remove_all(lock);
        make();
        const fs::path runtime = home_ / ("run-" + std::to_string(n++));
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        auto e = env();
        e.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        auto first_env = e;
        first_env.push_back("MIRL_STARTUP_PROBE_HOLD_MS=8000");
        auto first = std::async(std::launch::async, [&] { return run_app(first_env, 40s); });
        bool listening = false;
        for (auto until = Clock::now() + 30s; !listening && Clock::now() < until;) {
            for (const auto& f : fs::directory_iterator(runtime)) {
                listening = listening || f.path().extension() == ".sock";
            }
            std::this_thread::sleep_for(50ms);  // a child process has no fake clock
        }
        ASSERT_TRUE(listening) << "the first start never listened";
        const AppRun second = run_app(e, 20s);
        EXPECT_EQ(second.status, 0) << second.out;
        EXPECT_EQ(second.out.find("mirl: windows:"), std::string::npos) << second.out;
        const AppRun run = first.get();
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("mirl: windows: 1 \"Mirl\""), std::string::npos) << run.out;
        EXPECT_FALSE(fs::exists(home_ / "elsewhere"));
    }
}

// Whether some process holds an flock on `file` (from /proc/locks, which
// names the file by its inode), without taking the lock: a probe that took it
// even for a moment could make the program it watches think Mirl is open.
bool flock_held(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return false;
    }
    std::ifstream locks("/proc/locks");
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find(" FLOCK ") != std::string::npos && line.find(inode) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Without a private runtime folder (none given, and the temporary folder's
// mirl-<uid> is a link, an open folder, another user's or cannot be made) a
// start has no socket to be found at, yet the data folder stays its own: a
// second start finds the lock taken, says that Mirl is already open and
// exits without a window.
TEST_F(EndToEnd, WithoutAPrivateRuntimeFolderASecondStartSaysMirlIsOpen) {
    namespace fs = std::filesystem;
    const std::string uid = std::to_string(::geteuid());
    struct Place {
        const char* name;
        std::function<bool(const fs::path& tmp)> make;  // false: not here
    };
    const std::vector<Place> places = {
        {"a link",
         [&](const fs::path& tmp) {
             fs::create_directories(tmp / "elsewhere");
             fs::create_directory_symlink(tmp / "elsewhere", tmp / ("mirl-" + uid));
             return true;
         }},
        {"an open folder",
         [&](const fs::path& tmp) {
             fs::create_directories(tmp / ("mirl-" + uid));
             fs::permissions(tmp / ("mirl-" + uid), fs::perms::all);
             return true;
         }},
        {"another user's folder",
         [&](const fs::path& tmp) {
             if (::geteuid() != 0) {
                 return false;  // only the superuser can give a folder away
             }
             fs::create_directories(tmp / ("mirl-" + uid));
             fs::permissions(tmp / ("mirl-" + uid), fs::perms::owner_all);
             return ::chown((tmp / ("mirl-" + uid)).c_str(), 65534, 65534) == 0;
         }},
        {"no runtime folder at all",
         [&](const fs::path&) {
             return true;  // a temporary folder that is not there
         }},
    };
    auto env_for = [&](const fs::path& tmp) {
        auto e = env();
        e.push_back("XDG_RUNTIME_DIR=");
        e.push_back("TMPDIR=" + tmp.string());
        return e;
    };
    auto first_env = env_for(home_ / "tmp-first");
    ASSERT_TRUE(places[0].make(home_ / "tmp-first"));
    first_env.push_back("MIRL_STARTUP_PROBE_HOLD_MS=8000");
    auto first = std::async(std::launch::async, [&] { return run_app(first_env, 60s); });
    const fs::path lock = home_ / "data" / "Mirl" / "mirl.lock";
    bool held = false;
    for (auto until = Clock::now() + 30s; !held && Clock::now() < until;) {
        held = flock_held(lock);
        std::this_thread::sleep_for(50ms);  // a child process has no fake clock
    }
    ASSERT_TRUE(held) << "the first start never took the data folder's lock";

    int n = 0;
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        const fs::path tmp = home_ / ("tmp-" + std::to_string(n++));
        if (!place.make(tmp)) {
            continue;
        }
        const AppRun second = run_app(env_for(tmp), 30s);
        EXPECT_EQ(second.status, 1) << second.out;
        EXPECT_NE(second.out.find(std::string("mirl: note: ") +
                                  "Mirl is already open. Switch to its window"),
                  std::string::npos)
            << second.out;
        EXPECT_EQ(second.out.find("mirl: windows:"), std::string::npos) << second.out;
    }
    const AppRun run = first.get();
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("mirl: windows: 1 \"Mirl\""), std::string::npos) << run.out;
}

}  // namespace
