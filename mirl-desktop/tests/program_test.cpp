// The quit hook, and the whole window over the real core and the fake service.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <filesystem>

#include "app/program.hpp"
#include "auth/session_store.hpp"
#include "fake_service/service.hpp"
#include "fakes.hpp"
#include "platform/dispatcher.hpp"
#include "service/shared.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "state/bridge.hpp"
#include "support.hpp"
#include "ui/window_root.hpp"

namespace mirl_desktop::app {
namespace {

namespace svc = mirl_core::service;

// The stop callback records whether the dispatcher is still open when it runs; with two calls to
// run(), the expected vector of one false says the stop ran only once and always after the
// dispatcher closed, while runs() still counts both calls (2).
TEST(QuitHook, RunsOnceClosingTheDispatcherBeforeTheCoreStops) {
    platform::Dispatcher dispatcher;
    std::vector<bool> open_when_stopped;
    QuitHook hook(dispatcher, [&] { open_when_stopped.push_back(dispatcher.is_open()); });
    hook.run();
    hook.run();
    EXPECT_EQ(open_when_stopped, std::vector<bool>{false});
    EXPECT_EQ(hook.runs(), 2);
}

// Where no lock works, the window says once that a second start won't be
// kept out; otherwise it says nothing about the lock.
TEST(TellAboutSeat, OnlyAnUnguardedStartSaysSoOnce) {
    using platform::instance::SeatState;
    // Each seat state gets a fresh WindowRoot, so a notification raised for one state cannot be
    // counted against the next.
    for (const auto state : {SeatState::Mine, SeatState::Unguarded}) {
        ui::WindowRoot root(nullptr);
        tell_about_seat(root, state);
        const auto shown = root.notifications().shown();
        if (state == SeatState::Mine) {
            EXPECT_TRUE(shown.empty());
            continue;
        }
        // Only the unguarded state warns: exactly one notification, a warning that does not hide
        // itself, with the text taken from unguarded_text.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].kind, ui::NotificationKind::Warning);
        EXPECT_FALSE(shown[0].hides_itself) << "it stays until read";
        EXPECT_EQ(shown[0].text, QString::fromUtf8(platform::instance::unguarded_text));
    }
}

// Keeps the saved login in memory only, so the core starts with nothing saved (saved is empty) and
// nothing outlives the test; save always succeeds and clear empties it.
class MemoryLogins final : public mirl_core::auth::session_store::LoginStore {
  public:
    std::optional<mirl_core::auth::session_store::SavedLogin> load() override { return saved; }
    mirl_core::expected<void, std::string> save(
        const mirl_core::auth::session_store::SavedLogin& login) override {
        saved = login;
        return {};
    }
    void clear() override { saved.reset(); }
    std::optional<mirl_core::auth::session_store::SavedLogin> saved;
};

// Makes a fresh directory from the template that only the owner may use (owner_all); the
// destructor removes it with everything in it, passing an error_code so that a failed removal does
// not throw.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/mirl-desktop-test-XXXXXX";
        path = mkdtemp(tmpl);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

// The real core runs against the fake service seeded with the demo user, keeping its data in the
// temporary directory and its login in MemoryLogins.
TEST(WindowOverTheCore, SignsInAndShowsTheSignedInShell) {
    mirl_fake::Options options;
    options.seed_demo = true;
    options.demo_password = "demo-password-1";
    auto service = mirl_fake::FakeService::start(options);
    ASSERT_TRUE(service) << service.error();
    // The service's base URL serves as both the app URL and the backend URL.
    const mirl_core::util::Config config{service->base_url(), service->base_url(),
                                         std::string(mirl_fake::default_publishable_key)};
    TempDir data;
    auto core_options = svc::CoreOptions::live(config);
    core_options.data_dir = data.path;
    core_options.logins = std::make_shared<MemoryLogins>();

    // The core sits in an optional outside the block: the window, state and fakes made inside are
    // destroyed at the block's end, before the core is reset after it.
    platform::Dispatcher dispatcher;
    std::optional<svc::Core> core;
    {
        // The core's event stream is handed to AppState through the bridge; the workspace selector
        // captures a copy of the core by value.
        auto [c, events] = svc::Core::start_with(config, std::move(core_options));
        core.emplace(std::move(c));
        testing::FakeBackends fakes;
        shell::MainWindow window;
        auto* state = new state::AppState(
            config, [c = *core](const std::string& id) { return c.select_workspace(id); },
            state::bridge::EventStream::of(std::move(events)), &window);
        auto* shell = new shell::Shell(*state, fakes.backends());
        window.root().set_content(shell);
        window.show();

        // No saved login: the sign-in layout.
        ASSERT_TRUE(testing::wait_until([&] { return state->ready; }, std::chrono::seconds(10)));
        EXPECT_EQ(shell->objectName(), QStringLiteral("sign-in-root"));

        // Signs in through the core directly, not through the form; pumping until is_ready lets
        // the event loop run, and wait() then gives the result.
        auto signed_in =
            core->sign_in_password(std::string(mirl_fake::demo::user_email), "demo-password-1");
        ASSERT_TRUE(
            testing::wait_until([&] { return signed_in.is_ready(); }, std::chrono::seconds(10)));
        ASSERT_TRUE(std::move(signed_in).wait());
        ASSERT_TRUE(
            testing::wait_until([&] { return !state->boards.empty(); }, std::chrono::seconds(10)));
        // One read of the last open place was started; answering it with nullopt means nothing was
        // saved, so the shell settles on the pick-board hint.
        ASSERT_EQ(fakes.last_open->loads.size(), 1u);
        fakes.last_open->loads.last().put(std::nullopt);  // no saved board
        testing::pump();
        EXPECT_EQ(shell->objectName(), QStringLiteral("shell-root"));
        EXPECT_TRUE(state->session);
        EXPECT_FALSE(state->workspaces.empty());
        EXPECT_EQ(state->selected_workspace, state->workspaces.front().id);
        EXPECT_FALSE(state->notice);
        auto* pick = window.findChild<QLabel*>(QStringLiteral("pick-board"));
        ASSERT_TRUE(pick);
        EXPECT_TRUE(pick->isVisible());

        // The quit hook's order: the dispatcher first, then the core's stop.
        QuitHook hook(dispatcher, [c = *core] { c.shutdown_blocking(); });
        // The timing covers the whole hook, including the core's blocking shutdown, and must stay
        // under 6 s.
        const auto before = std::chrono::steady_clock::now();
        hook.run();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(6));
    }
    // Reset only after the window and state inside the block are gone.
    core.reset();
}

}  // namespace
}  // namespace mirl_desktop::app
