// The real program under an X server against the fake service, driven by a
// UI script (MIRL_UI_SCRIPT) through its widgets' names: sign in with the
// demo user, see the workspace and its boards, switch workspace and back,
// make a change the service will not take, sign out and confirm losing it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/session_store.hpp"
#include "fake_service/service.hpp"
#include "run_app.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using mirl_desktop::testing::AppRun;
using mirl_desktop::testing::expect_script_done;
using mirl_desktop::testing::run_app;

TEST(ViewsEndToEnd, SignInSwitchWorkspaceAndSignOutWithAnUnsentChange) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X server (the CTest entry runs this under xvfb-run)";
    }
    mirl_fake::Options options;
    options.seed_demo = true;
    options.demo_password = "demo-password-1";
    auto service = mirl_fake::FakeService::start(options);
    ASSERT_TRUE(service) << service.error();
    ASSERT_TRUE(
        service->store().add_workspace({"ws-second", "Second Workspace", "second", "member"}));
    ASSERT_TRUE(service->store().add_board(boost::json::object{
        {"id", "board-second"}, {"workspace_id", "ws-second"}, {"title", "Second Board"}}));
    // The change made below stays unsent.
    service->fail_tool("tickets_create", mirl_fake::Fault::answer(503, "Down"));

    char tmpl[] = "/tmp/mirl-views-e2e-XXXXXX";
    const std::filesystem::path home = mkdtemp(tmpl);
    const std::string board(mirl_fake::demo::board_id);
    const std::string script = home / "script";
    {
        std::ofstream s(script);
        s << "wait email\n"
          << "type email " << mirl_fake::demo::user_email << "\n"
          << "type password demo-password-1\n"
          << "shot e2e-sign-in\n"
          << "enter password\n"
          << "wait board-" << board << "\n"
          << "text workspace-switcher Demo Workspace\n"
          << "menu workspace-switcher Second Workspace\n"
          << "wait board-board-second\n"
          << "text workspace-switcher Second Workspace\n"
          << "menu workspace-switcher Demo Workspace\n"
          << "wait board-" << board << "\n"
          << "click board-" << board << "\n"
          << "text title-board Launch Plan\n"
          << "mutate " << board
          << R"( {"type":"ticket.create","ticket":{"id":"6d1c0c1e-1111-4aaa-8bbb-000000000002",)"
          << R"("list_id":"3a1b5c7d-0001-4e2f-8a9b-0c1d2e3f4a01","title":"Unsent","position":0},)"
          << R"("index":0})"
          << "\n"
          << "shot e2e-signed-in\n"
          << "menu account-menu sign-out\n"
          << "text alert-message 1 change hasn't reached Mirl yet. It'll be lost if you sign "
             "out now.\n"
          << "shot e2e-confirm\n"
          << "confirm\n"
          << "wait sign-in-button\n"
          << "shot e2e-signed-out\n";
    }
    const auto env = mirl_desktop::testing::scripted_env(
        service->base_url(), std::string(mirl_fake::default_publishable_key), home.string(),
        script);
    const AppRun run = run_app(env, 120s);
    expect_script_done(run);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

// The desktop portal, answering light or dark after a delay, as a child
// process on this session bus until it goes.
class FakePortal {
  public:
    FakePortal(unsigned scheme, int delay_ms) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string path = MIRL_FAKE_PORTAL_PATH;
        std::string scheme_arg = std::to_string(scheme);
        std::string delay_arg = std::to_string(delay_ms);
        char* argv[] = {path.data(), scheme_arg.data(), delay_arg.data(), nullptr};
        const bool spawned =
            posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string said;
        for (auto until = Clock::now() + 20s;
             spawned && said.find("ready") == std::string::npos && Clock::now() < until;) {
            pollfd p{out[0], POLLIN, 0};
            char buf[64];
            if (::poll(&p, 1, 100) > 0) {
                const ssize_t n = ::read(out[0], buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                said.append(buf, static_cast<std::size_t>(n));
            }
        }
        ::close(out[0]);
        ready_ = said.find("ready") != std::string::npos;
        if (!spawned) {
            pid_ = -1;
        }
    }
    ~FakePortal() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The lines the start-up probe prints for each frame.
std::vector<std::string> frames_of(const std::string& out) {
    std::vector<std::string> frames;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("mirl: frame ")) {
            frames.push_back(line);
        }
    }
    return frames;
}

// A start with a saved login shows, from its very first frame, the board the
// user had open, in the desktop's own light or dark (whose portal answers
// slowly here): never a bare title bar, "No boards yet." or "Pick a board"
// on the way, nor the title bar's board tile anywhere but in its place.
TEST(ViewsEndToEnd, AStartWithASavedLoginShowsItsBoardFromTheFirstFrame) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X server (the CTest entry runs this under xvfb-run)";
    }
    // The login this test saves is its own, and goes with it.
    mirl_core::auth::session_store::SessionStore logins("login");
    logins.clear();
    struct Forget {
        mirl_core::auth::session_store::SessionStore& logins;
        ~Forget() { logins.clear(); }
    } forget{logins};
    mirl_fake::Options options;
    options.seed_demo = true;
    options.demo_password = "demo-password-1";
    auto service = mirl_fake::FakeService::start(options);
    ASSERT_TRUE(service) << service.error();
    char tmpl[] = "/tmp/mirl-frames-e2e-XXXXXX";
    const std::filesystem::path home = mkdtemp(tmpl);
    const std::string board(mirl_fake::demo::board_id);
    const std::string script = home / "script";
    {
        std::ofstream s(script);
        s << "wait email\n"
          << "type email " << mirl_fake::demo::user_email << "\n"
          << "type password demo-password-1\n"
          << "enter password\n"
          << "wait board-" << board << "\n"
          << "click board-" << board << "\n"
          << "wait board-columns\n";
    }
    auto env = mirl_desktop::testing::scripted_env(service->base_url(),
                                                   std::string(mirl_fake::default_publishable_key),
                                                   home.string(), script);
    expect_script_done(run_app(env, 120s));

    std::erase_if(env, [](const std::string& e) { return e.starts_with("MIRL_UI_SCRIPT="); });
    env.push_back("MIRL_STARTUP_PROBE=1");
    env.push_back("MIRL_STARTUP_PROBE_HOLD_MS=1500");
    env.push_back("MIRL_STARTUP_FRAMES=6");
    // A loaded test machine must not make the window give up waiting.
    env.push_back("MIRL_FIRST_SHOW_LIMIT_MS=20000");
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        FakePortal portal(dark ? 1 : 2, 300);
        ASSERT_TRUE(portal.ready());
        const AppRun run = run_app(env, 60s);
        EXPECT_EQ(run.status, 0) << run.out;
        const auto frames = frames_of(run.out);
        ASSERT_FALSE(frames.empty()) << run.out;
        std::optional<std::string> tile;
        for (const auto& frame : frames) {
            EXPECT_NE(frame.find(dark ? " shell-root dark rows=1 board-columns "
                                      : " shell-root light rows=1 board-columns "),
                      std::string::npos)
                << frame;
            const auto at = frame.find(" title-board-tile@");
            ASSERT_NE(at, std::string::npos) << frame;
            const std::string here = frame.substr(at);
            EXPECT_EQ(tile.value_or(here), here) << "the board's tile moved";
            tile = here;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

}  // namespace
