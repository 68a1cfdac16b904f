// The board screen in the real program under an X server against the fake
// service, driven by a UI script: open a board, add a ticket, rename it, drag
// it to another list, delete another; each change reaches the service in
// turn, and a ticket written there by someone else shows on the open board.
// A second board of 5,000 tickets is opened for its screenshot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth/session_store.hpp"
#include "fake_service/service.hpp"
#include "run_app.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using mirl_desktop::testing::AppRun;
using mirl_desktop::testing::expect_script_done;
using mirl_desktop::testing::run_app;

// These are the ids of the demo board's three lists and of its "Write the release notes" ticket.
// The watcher treats that ticket's absence as the delete having arrived.
const std::string todo = "3a1b5c7d-0001-4e2f-8a9b-0c1d2e3f4a01";
const std::string doing = "3a1b5c7d-0002-4e2f-8a9b-0c1d2e3f4a02";
const std::string review = "3a1b5c7d-0003-4e2f-8a9b-0c1d2e3f4a03";
const std::string notes_ticket = "7c2d4e6f-0001-4a1b-9c2d-3e4f5a6b7c01";

// A missing key or a non-string value gives an empty string, so a comparison against an id fails
// instead of throwing.
std::string text(const json::object& row, const char* key) {
    const auto* v = row.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The board's ticket so titled, as the service holds it.
std::optional<json::object> ticket_titled(mirl_fake::FakeService& service,
                                          const std::string& title) {
    // Every call scans all tickets of the demo board, and the first row with that title wins.
    for (auto& row : service.store().tickets_of(mirl_fake::demo::board_id)) {
        if (text(row, "title") == title) {
            return row;
        }
    }
    return std::nullopt;
}

TEST(BoardEndToEnd, ChangesReachTheServiceAndOthersChangesShow) {
    // Without an X server there is no window to drive, so the test skips instead of failing.
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X server (the CTest entry runs this under xvfb-run)";
    }
    mirl_fake::Options options;
    options.seed_demo = true;
    options.demo_password = "demo-password-1";
    auto service = mirl_fake::FakeService::start(options);
    ASSERT_TRUE(service) << service.error();

    // The large board: 20 lists of 250 tickets.
    const std::string big = "b16b0a4d-0000-4000-8000-000000005000";
    ASSERT_TRUE(
        service->store().add_board(json::object{{"id", big},
                                                {"workspace_id", mirl_fake::demo::workspace_id},
                                                {"title", "Five Thousand"},
                                                {"key_prefix", "BIG"},
                                                {"color", "#0ea5e9"},
                                                {"icon", "layers"}}));
    // Only tickets with an even t get a priority, and t%4 is then 0 or 2. So only "critical" and
    // "medium" ever appear.
    const char* priorities[] = {"critical", "high", "medium", "low"};
    for (int l = 0; l < 20; ++l) {
        char list_id[40];
        // %012d fills the last 12-digit group of the UUID. For example, l=0 gives …000000000000,
        // the list the script checks last.
        std::snprintf(list_id, sizeof list_id, "b16b0a4d-1111-4000-8000-%012d", l);
        ASSERT_TRUE(
            service->store().add_list(json::object{{"id", list_id},
                                                   {"board_id", big},
                                                   {"title", "Stage " + std::to_string(l + 1)},
                                                   {"position", l},
                                                   {"needs_person", l % 7 == 3}}));
        for (int t = 0; t < 250; ++t) {
            char ticket_id[40];
            // l and t take six digits each to form the last group. For example, l=3, t=17 gives
            // …000003000017.
            std::snprintf(ticket_id, sizeof ticket_id, "b16b0a4d-2222-4000-8000-%06d%06d", l, t);
            json::object row{{"id", ticket_id},
                             {"list_id", list_id},
                             {"title", "Ticket " + std::to_string(l * 250 + t + 1) +
                                           (t % 3 == 0 ? " with a longer title that wraps onto a "
                                                         "second line of the card"
                                                       : "")},
                             {"position", t},
                             {"number", l * 250 + t + 1}};
            if (t % 2 == 0) {
                row["priority"] = priorities[t % 4];
            }
            // The rows as the service sends them: labels and assignees
            // joined with their records.
            if (t % 5 == 0) {
                // Every fifth ticket carries two labels, nested as the service joins them.
                row["ticket_labels"] = json::array{
                    json::object{
                        {"labels", json::object{{"name", "design"}, {"color", "#7c3aed"}}}},
                    json::object{
                        {"labels", json::object{{"name", "backend"}, {"color", "#059669"}}}}};
            }
            if (t % 4 == 1) {
                // When t%4==1 the ticket gets two assignees and a comment count of t%9, from 0 to
                // 8.
                row["ticket_assignees"] = json::array{
                    json::object{
                        {"profiles", json::object{{"id", "u1"}, {"display_name", "Ada Lovelace"}}}},
                    json::object{{"profiles",
                                  json::object{{"id", "u2"}, {"display_name", "Grace Hopper"}}}}};
                row["comment_count"] = t % 9;
            }
            if (t % 3 == 1) {
                // When t%3==1 the ticket gets a due date, and t%6 picks which of two values.
                row["due_date"] = t % 6 == 1 ? "2026-01-05" : "2031-02-14";
            }
            // ASSERT inside the loop ends the test at the first row the store rejects.
            ASSERT_TRUE(service->store().add_ticket(std::move(row)));
        }
    }

    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. The folder
    // is passed to scripted_env as the home and holds the script.
    char tmpl[] = "/tmp/mirl-board-e2e-XXXXXX";
    const std::filesystem::path home = mkdtemp(tmpl);
    const std::string board(mirl_fake::demo::board_id);
    const std::string script = home / "script";
    {
        std::ofstream s(script);
        // The script makes its four changes in the order the watcher expects them. The watcher
        // writes "Written elsewhere" only after it has seen all four, so the script's check for
        // that card depends on every earlier change having reached the service.
        s << "wait email\n"
          << "type email " << mirl_fake::demo::user_email << "\n"
          << "type password demo-password-1\n"
          << "enter password\n"
          << "wait board-" << board << "\n"
          << "click board-" << board << "\n"
          << "card " << todo << " Write the release notes\n"
          << "shot e2e-board\n"
          << "click add-ticket-" << todo << "\n"
          << "type new-ticket-input Plan the launch party\n"
          << "enter new-ticket-input\n"
          << "card " << todo << " Plan the launch party\n"
          << "card-dblclick " << todo << " Plan the launch party\n"
          << "type ticket-title-input Plan the launch dinner\n"
          << "enter ticket-title-input\n"
          << "card " << todo << " Plan the launch dinner\n"
          << "card-drop " << todo << " Plan the launch dinner | " << doing << "\n"
          << "card " << doing << " Plan the launch dinner\n"
          << "card-menu " << todo << " Write the release notes | Delete ticket\n"
          << "nocard " << todo << " Write the release notes\n"
          << "card " << review << " Written elsewhere\n"
          << "shot e2e-board-changed\n"
          << "text sync-text Saved\n"
          << "click board-" << big << "\n"
          << "card b16b0a4d-1111-4000-8000-000000000000 Ticket 2\n"
          << "shot e2e-board-5000\n";
    }

    // Meanwhile, each change is looked for on the service in turn; once all
    // have arrived, another writer adds a ticket.
    std::vector<std::string> seen;
    // stop lets the watcher leave its polling if the app exits before the changes arrive; without
    // it, join would wait forever.
    std::atomic<bool> stop = false;
    std::thread watcher([&] {
        // The steps are checked strictly in turn, and a step is not looked for until the one
        // before it is seen. So seen records the order in which the changes arrived.
        const std::vector<std::pair<std::string, std::function<bool()>>> steps = {
            {"created",
             [&] {
                 auto t = ticket_titled(*service, "Plan the launch party");
                 return t && text(*t, "list_id") == todo;
             }},
            {"renamed",
             [&] { return ticket_titled(*service, "Plan the launch dinner").has_value(); }},
            {"moved",
             [&] {
                 auto t = ticket_titled(*service, "Plan the launch dinner");
                 // The move counts once the renamed ticket's list_id is the doing list.
                 return t && text(*t, "list_id") == doing;
             }},
            {"deleted", [&] { return !service->store().ticket(notes_ticket).has_value(); }},
        };
        for (const auto& [name, reached] : steps) {
            // The watcher polls every 20 ms, checking stop before each sleep.
            while (!reached()) {
                if (stop) {
                    return;
                }
                std::this_thread::sleep_for(20ms);
            }
            // Only the watcher writes seen, and the main thread reads it after join, so no lock is
            // needed.
            seen.push_back(name);
        }
        (void)service->store().add_ticket(
            json::object{{"id", "7c2d4e6f-0009-4a1b-9c2d-3e4f5a6b7c09"},
                         {"list_id", review},
                         {"title", "Written elsewhere"}});
        seen.push_back("written elsewhere");
    });
    const auto env = mirl_desktop::testing::scripted_env(
        service->base_url(), std::string(mirl_fake::default_publishable_key), home.string(),
        script);
    // run_app is given up to 150 s for the whole script, including the 5,000-ticket board.
    const AppRun run = run_app(env, 150s);
    // stop is set only after the app has exited. If any change never arrived, the watcher returns
    // early and seen comes out short, which fails the comparison below.
    stop = true;
    watcher.join();
    expect_script_done(run);
    EXPECT_EQ(seen, (std::vector<std::string>{"created", "renamed", "moved", "deleted",
                                              "written elsewhere"}));
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing after the checks have run.
    std::filesystem::remove_all(home, ec);
}

// From a cold start to a change, by keyboard: the form takes the typing,
// the focus leaves with it, and the board's buttons answer Enter with their
// menus and composers. Each rename or composer that ends gives the focus
// back to its card or column, and Tab goes on from there; so does a list
// deleted from its menu, to the column that takes its place.
TEST(BoardEndToEnd, TheKeyboardFromTheSignInFormToANewTicket) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X server (the CTest entry runs this under xvfb-run)";
    }
    // From an empty form: a login an earlier test saved would come back
    // refused by this new service, with its e-mail filled in.
    mirl_core::auth::session_store::SessionStore("login").clear();
    mirl_fake::Options options;
    options.seed_demo = true;
    options.demo_password = "demo-password-1";
    auto service = mirl_fake::FakeService::start(options);
    ASSERT_TRUE(service) << service.error();

    // Each test gets its own temporary home, so the two runs share no files.
    char tmpl[] = "/tmp/mirl-board-keys-XXXXXX";
    const std::filesystem::path home = mkdtemp(tmpl);
    const std::string board(mirl_fake::demo::board_id);
    const std::string script = home / "script";
    {
        std::ofstream s(script);
        // Each focus line after an Escape, Return, Tab or confirm checks where focus lands. That
        // is the list menu after a cancelled rename, the renamed card, the composer's add-ticket
        // button, add-list, and review's list menu once doing is deleted.
        s << "wait email\n"
          << "focus email\n"
          << "type email " << mirl_fake::demo::user_email << "\n"
          << "type password demo-password-1\n"
          << "enter password\n"
          << "wait board-" << board << "\n"
          << "focus shell-root\n"
          << "click board-" << board << "\n"
          << "card " << todo << " Write the release notes\n"
          << "key list-menu-" << todo << " Return\n"
          << "popup Rename list\n"
          << "focus list-title-input\n"
          << "key - Escape\n"
          << "focus list-menu-" << todo << "\n"
          << "key - Tab\n"
          << "focus add-ticket-" << todo << "\n"
          << "card-dblclick " << todo << " Pick the launch date\n"
          << "focus ticket-title-input\n"
          << "type ticket-title-input Pick the launch day\n"
          << "key - Return\n"
          << "card-focus " << todo << " Pick the launch day\n"
          << "shot e2e-board-keyboard-ticket-renamed\n"
          << "key - Tab\n"
          << "focus add-ticket-" << todo << "\n"
          << "key add-ticket-" << review << " Enter\n"
          << "focus new-ticket-input\n"
          << "type new-ticket-input Typed at the keyboard\n"
          << "enter new-ticket-input\n"
          << "card " << review << " Typed at the keyboard\n"
          << "shot e2e-board-keyboard-composer\n"
          << "key - Escape\n"
          << "focus add-ticket-" << review << "\n"
          << "shot e2e-board-keyboard-composer-left\n"
          << "key - Tab\n"
          << "focus add-list\n"
          << "key - Return\n"
          << "focus new-list-input\n"
          << "shot e2e-board-keyboard-new-list\n"
          << "key - Escape\n"
          << "focus add-list\n"
          << "key list-menu-" << doing << " Return\n"
          << "popup Delete list\n"
          << "confirm\n"
          << "focus list-menu-" << review << "\n"
          << "shot e2e-board-keyboard-list-deleted\n"
          << "key - Tab\n"
          << "focus add-ticket-" << review << "\n";
    }
    const auto env = mirl_desktop::testing::scripted_env(
        service->base_url(), std::string(mirl_fake::default_publishable_key), home.string(),
        script);
    // This run is given 120 s.
    const AppRun run = run_app(env, 120s);
    expect_script_done(run);
    std::error_code ec;
    // Removal errors are ignored here as well.
    std::filesystem::remove_all(home, ec);
}

}  // namespace
