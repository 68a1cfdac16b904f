// The real program under an X server against the fake service, driven by a
// UI script (MIRL_UI_SCRIPT) through its widgets' names: sign in with the
// demo user, see the workspace and its boards, switch workspace and back,
// make a change the service will not take, sign out and confirm losing it;
// and the board screen's changes reaching the service.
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
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/service.hpp"
#include "run_app.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using mirl_desktop::testing::AppRun;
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
    std::vector<std::string> env = {
        "MIRL_URL=" + service->base_url(),
        "MIRL_SUPABASE_URL=" + service->base_url(),
        "MIRL_SUPABASE_PUBLISHABLE_KEY=" + std::string(mirl_fake::default_publishable_key),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "QT_QPA_PLATFORM=xcb",
        "MIRL_UI_SCRIPT=" + script};
    const AppRun run = run_app(env, 120s);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("mirl-script: done"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

// The board screen in the real program: a ticket added, renamed, dragged to
// another list and deleted, each change seen arriving at the service, then a
// ticket another writer adds shows on the open board.
TEST(ViewsEndToEnd, BoardChangesReachTheServiceAndAnotherWritersShow) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X server (the CTest entry runs this under xvfb-run)";
    }
    mirl_fake::Options options;
    options.seed_demo = true;
    options.demo_password = "demo-password-1";
    auto service = mirl_fake::FakeService::start(options);
    ASSERT_TRUE(service) << service.error();
    const std::string board(mirl_fake::demo::board_id);
    const std::string todo = "3a1b5c7d-0001-4e2f-8a9b-0c1d2e3f4a01";
    const std::string doing = "3a1b5c7d-0002-4e2f-8a9b-0c1d2e3f4a02";

    // What reaches the service, in order.
    std::mutex mutex;
    std::vector<std::string> seen;
    auto subscription = service->store().on_change([&](const mirl_fake::RowChange& c) {
        if (c.table != "tickets") {
            return;
        }
        const auto& row = c.kind == mirl_fake::ChangeKind::Delete ? c.old_record : c.record;
        const auto* title = row.if_contains("title");
        const auto* list = row.if_contains("list_id");
        std::string line(mirl_fake::change_kind_name(c.kind));
        line += " ";
        line += title && title->is_string() ? std::string(title->as_string()) : "?";
        line += " in ";
        line += list && list->is_string() ? std::string(list->as_string()) : "?";
        std::lock_guard lock(mutex);
        seen.push_back(std::move(line));
    });

    char tmpl[] = "/tmp/mirl-board-e2e-XXXXXX";
    const std::filesystem::path home = mkdtemp(tmpl);
    const std::string script = home / "script";
    {
        std::ofstream s(script);
        s << "wait email\n"
          << "type email " << mirl_fake::demo::user_email << "\n"
          << "type password demo-password-1\n"
          << "enter password\n"
          << "wait board-" << board << "\n"
          << "click board-" << board << "\n"
          << "wait column-" << todo << "\n"
          << "click add-ticket-" << todo << "\n"
          << "type new-ticket-input Write the launch post\n"
          << "enter new-ticket-input\n"
          << "card " << todo << " Write the launch post\n"
          << "card-dblclick " << todo << " Write the launch post\n"
          << "type ticket-title-input Write the launch announcement\n"
          << "enter ticket-title-input\n"
          << "card " << todo << " Write the launch announcement\n"
          << "card-drop " << todo << " Write the launch announcement | " << doing << "\n"
          << "card " << doing << " Write the launch announcement\n"
          << "shot e2e-board\n"
          << "card-menu " << doing << " Write the launch announcement | Delete ticket\n"
          << "nocard " << doing
          << " Write the launch announcement\n"
          // Added by the test once the deletion has reached the service.
          << "card " << todo << " From a colleague\n"
          << "shot e2e-board-colleague\n";
    }
    std::vector<std::string> env = {
        "MIRL_URL=" + service->base_url(),
        "MIRL_SUPABASE_URL=" + service->base_url(),
        "MIRL_SUPABASE_PUBLISHABLE_KEY=" + std::string(mirl_fake::default_publishable_key),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "QT_QPA_PLATFORM=xcb",
        "MIRL_UI_SCRIPT=" + script};
    auto running = std::async(std::launch::async, [&] { return run_app(env, 120s); });

    const std::vector<std::string> expected = {
        "INSERT Write the launch post in " + todo,
        "UPDATE Write the launch announcement in " + todo,
        "UPDATE Write the launch announcement in " + doing,
        "DELETE Write the launch announcement in " + doing,
    };
    auto arrived = [&] {
        std::lock_guard lock(mutex);
        std::vector<std::string> ours;
        for (const auto& line : seen) {
            if (line.find("Write the launch") != std::string::npos) {
                ours.push_back(line);
            }
        }
        // A move may renumber its neighbours too; only this ticket's
        // changes count, in order, each once or repeated.
        std::size_t at = 0;
        for (const auto& line : ours) {
            if (at < expected.size() && line == expected[at]) {
                ++at;
            } else if (at == 0 || line != expected[at - 1]) {
                return false;
            }
        }
        return at == expected.size();
    };
    const auto until = Clock::now() + 60s;
    while (!arrived() && Clock::now() < until &&
           running.wait_for(50ms) != std::future_status::ready) {
    }
    const bool all_arrived = arrived();
    if (all_arrived) {
        EXPECT_TRUE(service->store().add_ticket(
            boost::json::object{{"id", "7c2d4e6f-0009-4a1b-9c2d-3e4f5a6b7c09"},
                                {"list_id", todo},
                                {"title", "From a colleague"}}));
    }
    const AppRun run = running.get();
    {
        std::lock_guard lock(mutex);
        std::string all;
        for (const auto& line : seen) {
            all += line + "\n";
        }
        EXPECT_TRUE(all_arrived) << all;
    }
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("mirl-script: done"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

}  // namespace
