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
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
