// The three views over the real core and the fake service, driven by their
// widgets' names as a user would: password and browser sign-in, the
// workspace switch, sign-out with an unsent change, and the board screen's
// changes reaching the service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusVariant>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <thread>

#include "auth/session_store.hpp"
#include "fake_service/service.hpp"
#include "platform/dispatcher.hpp"
#include "platform/opener.hpp"
#include "platform/theme.hpp"
#include "service/shared.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "state/bridge.hpp"
#include "support.hpp"
#include "sync/model.hpp"
#include "ui/text_input.hpp"
#include "views/board/backend.hpp"
#include "views/board/card_list.hpp"
#include "views/board/column_widget.hpp"
#include "views/board/drag.hpp"
#include "views/board/view.hpp"
#include "views/sidebar.hpp"
#include "views/sign_in.hpp"
#include "views/title_bar.hpp"

namespace mirl_desktop {
namespace {

namespace svc = mirl_core::service;
namespace session_store = mirl_core::auth::session_store;
using namespace std::chrono_literals;

// A LoginStore kept in memory. load returns whatever `saved` holds, save overwrites it and always
// succeeds, and clear empties it. The fixture fills `saved` before the core starts, so each test
// decides what the keychain holds at start.
class MemoryLogins final : public session_store::LoginStore {
  public:
    std::optional<session_store::SavedLogin> load() override { return saved; }
    mirl_core::expected<void, std::string> save(const session_store::SavedLogin& login) override {
        saved = login;
        return {};
    }
    void clear() override { saved.reset(); }
    // This single slot is read and written by all three calls; an empty optional means no saved
    // login.
    std::optional<session_store::SavedLogin> saved;
};

// Gives each test a fresh directory under /tmp for the core's data. The destructor removes it with
// everything in it, so runs never see each other's files.
struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/mirl-views-XXXXXX";
        // mkdtemp replaces the trailing XXXXXX in the buffer with a unique name and creates that
        // directory; the path is copied out of the buffer before the buffer goes out of scope.
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // Removal errors land in ec instead of throwing, so the destructor cannot throw.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

// One plain GET to this computer; the answer's Location, if any.
std::optional<std::string> location_of(const std::string& address) {
    const QUrl url(QString::fromStdString(address));
    // Only http addresses are followed; any other scheme gives nullopt without connecting.
    if (url.scheme() != QLatin1String("http")) {
        return std::nullopt;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // url.port(80) gives the URL's port, or 80 when none is written. The host part is never used:
    // the connection always goes to 127.0.0.1.
    to.sin_port = htons(static_cast<std::uint16_t>(url.port(80)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string target =
            url.path(QUrl::FullyEncoded).toStdString() +
            (url.hasQuery() ? "?" + url.query(QUrl::FullyEncoded).toStdString() : std::string());
        // "Connection: close" makes the server end the stream after its answer, and that end is
        // what stops the recv loop below.
        const std::string request = "GET " + target +
                                    " HTTP/1.1\r\nHost: " + url.authority().toStdString() +
                                    "\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE. A short send
        // skips the read and leaves the answer empty, so the result is nullopt.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buf[4096];
            ssize_t n = 0;
            // Reads until the peer closes (recv returns 0) or fails (-1), appending each chunk.
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
                answer.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    // Only the head is searched: everything before the first blank line. When there is no blank
    // line, find gives npos and substr takes the whole answer.
    const QString head = QString::fromStdString(answer.substr(0, answer.find("\r\n\r\n")));
    for (const QString& line : head.split(QStringLiteral("\r\n"))) {
        // Header names match without regard to case. "location:" is 9 characters long, so mid(9)
        // leaves the value, which is then trimmed of spaces.
        if (line.startsWith(QLatin1String("location:"), Qt::CaseInsensitive)) {
            return line.mid(9).trimmed().toStdString();
        }
    }
    return std::nullopt;
}

// A fake service with the demo data, a real core talking to it, and the shell in a shown window.
// Setup ends only once the shell is on the sign-in screen.
class ViewsOverTheCore : public ::testing::Test {
  protected:
    void SetUp() override {
        mirl_fake::Options options;
        options.seed_demo = true;
        // Sets a known password for the demo user; every sign-in in these tests uses this exact
        // text.
        options.demo_password = "demo-password-1";
        auto started = mirl_fake::FakeService::start(options);
        ASSERT_TRUE(started) << started.error();
        service.emplace(std::move(*started));
        // Adds a second workspace with one board. The switch test needs somewhere to go, and later
        // checks that this board is not listed once back in the demo workspace.
        ASSERT_TRUE(
            service->store().add_workspace({"ws-second", "Second Workspace", "second", "member"}));
        ASSERT_TRUE(service->store().add_board(boost::json::object{
            {"id", "board-second"}, {"workspace_id", "ws-second"}, {"title", "Second Board"}}));
        // Both addresses in the config point at the fake service, together with its default
        // publishable key.
        config = {service->base_url(), service->base_url(),
                  std::string(mirl_fake::default_publishable_key)};
        auto core_options = svc::CoreOptions::live(config);
        // The core keeps its data in this test's own temporary directory.
        core_options.data_dir = data.path;
        auto logins = std::make_shared<MemoryLogins>();
        // Copies whatever a derived fixture put in saved_login. A derived constructor runs before
        // SetUp, which is how ARefusedSavedLogin starts the core with a login already saved.
        logins->saved = saved_login;
        core_options.logins = logins;
        // start_with returns the core and its event stream. The stream is handed to AppState
        // below, and its events move the views, for example from sign-in to the signed-in shell.
        auto [c, events] = svc::Core::start_with(config, std::move(core_options));
        core.emplace(std::move(c));
        window.emplace();
        // Workspace selection runs through a copy of the core captured by value, so the lambda
        // does not depend on the fixture's optional.
        state = new state::AppState(
            config, [c = *core](const std::string& id) { return c.select_workspace(id); },
            state::bridge::EventStream::of(std::move(events)), &*window);
        // Each view gets a backend over the same core. The fourth slot is left default-constructed
        // and the fifth is null.
        shell = new shell::Shell(
            *state, {std::make_shared<views::sign_in::CoreBackend>(*core),
                     std::make_shared<views::sidebar::CoreLastOpen>(*core),
                     std::make_shared<views::title_bar::CoreAccount>(config.supabase_url, *core),
                     {},
                     nullptr,
                     std::make_shared<views::board::CoreBoards>(*core)});
        window->root().set_content(shell);
        window->show();
        // The shell's objectName tells which screen it shows; "sign-in-root" is the sign-in
        // screen.
        ASSERT_TRUE(wait([&] { return shell->objectName() == QLatin1String("sign-in-root"); }));
    }
    // The order matters. The launcher is cleared so no new browser threads start. The browser
    // threads are joined while the service and core still run. Only then does the core shut down,
    // before the window and the core are destroyed.
    void TearDown() override {
        platform::set_launcher(nullptr);
        for (auto& t : browsers) {
            t.join();
        }
        if (core) {
            core->shutdown_blocking();
        }
        window.reset();
        core.reset();
    }

    // Polls done for up to 20 seconds and returns false on time-out. Callers wrap the wait in
    // ASSERT_TRUE, so a time-out stops the test there.
    static bool wait(const std::function<bool()>& done) { return testing::wait_until(done, 20s); }
    template <class W = QWidget>
    W* find(const QString& id) const {
        return window->findChild<W*>(id);
    }
    // A widget counts as shown only if it exists and is visible, so a hidden widget with the same
    // name does not pass.
    bool shows(const QString& id) const {
        auto* w = find(id);
        return w && w->isVisible();
    }
    void click(const QString& id) {
        auto* w = find(id);
        ASSERT_TRUE(w) << id.toStdString();
        // The pump after the click lets the work the click queued run before the test looks again.
        QTest::mouseClick(w, Qt::LeftButton);
        testing::pump();
    }
    QString demo_row() const {
        // The sidebar row for the demo board is named "board-" followed by the board's id.
        return QStringLiteral("board-%1").arg(QLatin1String(mirl_fake::demo::board_id));
    }

    // What the keychain holds at start.
    std::optional<session_store::SavedLogin> saved_login;
    platform::Dispatcher dispatcher;
    std::optional<mirl_fake::FakeService> service;
    mirl_core::util::Config config;
    TempDir data;
    std::optional<svc::Core> core;
    std::optional<shell::MainWindow> window;
    state::AppState* state = nullptr;
    shell::Shell* shell = nullptr;
    // Threads started by the fake browser launcher; TearDown joins each one.
    std::vector<std::thread> browsers;
};

TEST_F(ViewsOverTheCore, SignInSwitchWorkspaceAndSignOutWithAnUnsentChange) {
    // The e-mail is set with a space on each side. At the end, only its trimmed text is compared.
    find<ui::TextInput>(QStringLiteral("email"))
        ->setText(QStringLiteral(" %1 ").arg(QLatin1String(mirl_fake::demo::user_email)));
    find<ui::TextInput>(QStringLiteral("password"))->setText(QStringLiteral("wrong-password"));
    // A wrong password comes first, so the form must show the mismatch message before the right
    // one is tried.
    click(QStringLiteral("sign-in-button"));
    ASSERT_TRUE(wait([&] { return shows(QStringLiteral("sign-in-error")); }));
    EXPECT_EQ(find<QLabel>(QStringLiteral("sign-in-error"))->text(),
              QStringLiteral("That email and password don't match an account."));

    find<ui::TextInput>(QStringLiteral("password"))->setText(QStringLiteral("demo-password-1"));
    // Pressing Return in the password field submits the form, just as the button does.
    QTest::keyClick(find(QStringLiteral("password")), Qt::Key_Return);
    ASSERT_TRUE(wait([&] { return shows(demo_row()); }));
    EXPECT_EQ(shell->objectName(), QStringLiteral("shell-root"));
    auto* switcher = find<QPushButton>(QStringLiteral("workspace-switcher"));
    EXPECT_EQ(switcher->accessibleName(), QStringLiteral("Demo Workspace"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("avatar"))->text(), QStringLiteral("D"));

    // Switch to the second workspace through the menu, and back.
    auto* bar = static_cast<views::title_bar::TitleBarView*>(shell->title_bar_contents());
    // Each round opens the switcher's menu, triggers the entry whose object name is the workspace
    // name, and waits for the switcher's accessible name to follow. The second round goes back to
    // the demo workspace, so the demo board is listed again.
    for (const char* name : {"Second Workspace", "Demo Workspace"}) {
        click(QStringLiteral("workspace-switcher"));
        QMenu* menu = bar->menu();
        ASSERT_TRUE(menu);
        QAction* entry = menu->findChild<QAction*>(QLatin1String(name));
        ASSERT_TRUE(entry) << name;
        entry->trigger();
        // trigger() is not a click, so the menu is closed here as a click would close it.
        menu->close();
        ASSERT_TRUE(wait([&] { return switcher->accessibleName() == QLatin1String(name); }));
    }
    ASSERT_TRUE(wait([&] { return shows(demo_row()); }));
    EXPECT_FALSE(shows(QStringLiteral("board-board-second")));
    click(demo_row());
    // The click selects the board in the app state at once, before any wait.
    EXPECT_EQ(state->selected_board, std::string(mirl_fake::demo::board_id));
    ASSERT_TRUE(wait([&] { return shows(QStringLiteral("title-board")); }));

    // A change the service will not take.
    service->fail_tool("tickets_create", mirl_fake::Fault::answer(503, "Down"));
    {
        // The change is made directly through the core, not through the board screen; the handle's
        // scope ends once the mutation is handed over.
        auto handle = core->open_board(std::string(mirl_fake::demo::board_id));
        ASSERT_TRUE(handle);
        auto mutation = mirl_core::sync::read_mutation_text(
            R"({"type":"ticket.create","ticket":{"id":"6d1c0c1e-1111-4aaa-8bbb-000000000001",)"
            R"("list_id":"3a1b5c7d-0001-4e2f-8a9b-0c1d2e3f4a01","title":"Unsent","position":0},)"
            R"("index":0})");
        ASSERT_TRUE(mutation) << mutation.error();
        EXPECT_FALSE(handle->mutate(std::move(*mutation)).empty());
    }
    bar->ask_to_sign_out();
    // The dialog appears asynchronously, so the test waits for it. Its message must be the text
    // for exactly one unsent change.
    ASSERT_TRUE(wait([&] { return bar->dialog() != nullptr; }));
    EXPECT_EQ(bar->dialog()->findChild<QLabel*>(QStringLiteral("alert-message"))->text(),
              views::title_bar::unsent_text(1));
    // Confirming signs out even though the change is unsent. The shell can be back on sign-in
    // while signing_out() is still true, hence the separate wait.
    QTest::mouseClick(bar->dialog()->confirm_button(), Qt::LeftButton);
    ASSERT_TRUE(wait([&] { return shell->objectName() == QLatin1String("sign-in-root"); }));
    EXPECT_TRUE(wait([&] { return !bar->signing_out(); }));
    // After sign-out, the form keeps the e-mail, clears the password and shows no error.
    EXPECT_EQ(find<ui::TextInput>(QStringLiteral("email"))->text().trimmed(),
              QLatin1String(mirl_fake::demo::user_email));
    EXPECT_TRUE(find<ui::TextInput>(QStringLiteral("password"))->text().isEmpty());
    EXPECT_FALSE(shows(QStringLiteral("sign-in-error")));
}

TEST_F(ViewsOverTheCore, BoardChangesReachTheServiceAndOthersChangesShow) {
    find<ui::TextInput>(QStringLiteral("email"))
        ->setText(QLatin1String(mirl_fake::demo::user_email));
    find<ui::TextInput>(QStringLiteral("password"))->setText(QStringLiteral("demo-password-1"));
    QTest::keyClick(find(QStringLiteral("password")), Qt::Key_Return);
    ASSERT_TRUE(wait([&] { return shows(demo_row()); }));
    click(demo_row());
    auto* view = find<views::board::BoardView>(QStringLiteral("board"));
    ASSERT_TRUE(view);
    // The board loads asynchronously. The demo board has three lists, so there must be three
    // columns before anything is done on it.
    ASSERT_TRUE(wait([&] {
        return view->open_board() && view->open_board()->loaded() &&
               view->open_board()->columns().size() == 3;
    }));
    const std::string board_id(mirl_fake::demo::board_id);
    // Ids of the demo board's three lists. They are also the suffixes of widget names such as
    // add-ticket-<id> and list-menu-<id>.
    const QString todo = QStringLiteral("3a1b5c7d-0001-4e2f-8a9b-0c1d2e3f4a01");
    const QString doing = QStringLiteral("3a1b5c7d-0002-4e2f-8a9b-0c1d2e3f4a02");
    const QString review = QStringLiteral("3a1b5c7d-0003-4e2f-8a9b-0c1d2e3f4a03");
    auto& store = service->store();
    // A menu entry chosen as a click would: the menu closes.
    auto choose = [&](const QString& entry) {
        QMenu* menu = view->open_menu();
        ASSERT_TRUE(menu);
        QAction* action = menu->findChild<QAction*>(entry);
        ASSERT_TRUE(action);
        // A QPointer goes null when its object is deleted, which is how the wait below knows the
        // menu is gone.
        QPointer<QMenu> closing = menu;
        menu->close();
        action->trigger();
        // The closed menu goes, and with it its window; the window system's
        // word of that must not reach the next menu, which it would close.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(wait([&] { return closing.isNull(); }));
        testing::pump();
    };
    // Scans the fake store's tickets of the demo board for an exact title match. The first match
    // is returned, and no match gives nullopt.
    auto stored_ticket = [&](const std::string& title) -> std::optional<boost::json::object> {
        for (auto& t : store.tickets_of(board_id)) {
            if (t.at("title") == title.c_str()) {
                return t;
            }
        }
        return std::nullopt;
    };

    // A new ticket through the composer.
    click(QStringLiteral("add-ticket-") + todo);
    auto* composer = find<ui::TextInput>(QStringLiteral("new-ticket-input"));
    ASSERT_TRUE(composer);
    composer->setText(QStringLiteral("Write the launch post"));
    QTest::keyClick(composer, Qt::Key_Return);
    // The ticket travels from the composer through the core to the service, so the test waits for
    // it in the store rather than on screen.
    ASSERT_TRUE(wait([&] { return stored_ticket("Write the launch post").has_value(); }));
    const auto made = *stored_ticket("Write the launch post");
    EXPECT_EQ(made.at("list_id"), todo.toStdString().c_str());
    // The new ticket's id as stored; the card menu and the drop below address the card by it.
    const QString made_id = QString::fromStdString(std::string(made.at("id").as_string()));
    // Escape leaves the composer.
    QTest::keyClick(composer, Qt::Key_Escape);

    // Renamed through the card menu, then dropped on another column.
    Q_EMIT view->column_widget(todo)->cards()->menu_requested(made_id, QPoint(10, 10));
    ASSERT_TRUE(view->open_menu());
    choose(QStringLiteral("Rename ticket"));
    auto* rename = find<ui::TextInput>(QStringLiteral("ticket-title-input"));
    ASSERT_TRUE(rename);
    rename->setText(QStringLiteral("Write the launch announcement"));
    QTest::keyClick(rename, Qt::Key_Return);
    ASSERT_TRUE(wait([&] { return stored_ticket("Write the launch announcement").has_value(); }));
    // The card is dropped on the doing column with no target position. Success shows only in the
    // store, as the ticket's list_id changing to that column.
    view->drop_ticket({made_id, std::nullopt, QStringLiteral("Write")}, doing, std::nullopt);
    ASSERT_TRUE(wait([&] {
        auto t = stored_ticket("Write the launch announcement");
        return t && t->at("list_id") == doing.toStdString().c_str();
    }));

    // A list renamed through its menu, then the ticket and a list deleted.
    click(QStringLiteral("list-menu-") + doing);
    ASSERT_TRUE(view->open_menu());
    choose(QStringLiteral("Rename list"));
    auto* list_rename = find<ui::TextInput>(QStringLiteral("list-title-input"));
    ASSERT_TRUE(list_rename);
    list_rename->setText(QStringLiteral("Doing"));
    QTest::keyClick(list_rename, Qt::Key_Return);
    ASSERT_TRUE(wait([&] {
        auto l = store.list(doing.toStdString());
        return l && l->at("title") == "Doing";
    }));
    Q_EMIT view->column_widget(doing)->cards()->menu_requested(made_id, QPoint(10, 10));
    choose(QStringLiteral("Delete ticket"));
    ASSERT_TRUE(wait([&] { return !stored_ticket("Write the launch announcement"); }));
    // confirm_delete_list returns the dialog directly, so the list is deleted by clicking the
    // dialog's button rather than through a menu.
    auto* dialog = view->confirm_delete_list(review);
    ASSERT_TRUE(dialog);
    dialog->confirm_button()->click();
    ASSERT_TRUE(wait([&] { return !store.list(review.toStdString()); }));

    // Another writer's ticket shows on the open board.
    ASSERT_TRUE(store.add_ticket(boost::json::object{{"id", "7c2d4e6f-0009-4a1b-9c2d-3e4f5a6b7c09"},
                                                     {"list_id", todo.toStdString()},
                                                     {"title", "From a colleague"}}));
    ASSERT_TRUE(wait([&] {
        const auto* w = view->column_widget(todo);
        return w && !w->cards()->cards().empty() &&
               w->cards()->cards().back().title == QStringLiteral("From a colleague");
    }));
}

TEST_F(ViewsOverTheCore, BrowserSignInFollowedLikeABrowser) {
    // The fake authorization page signs the next browser sign-in in as the demo user.
    service->authorize().sign_in_as(std::string(mirl_fake::demo::user_id));
    // The browser: the authorization page redirects to the program's listener.
    platform::set_launcher([this](const QUrl& url) {
        browsers.emplace_back([address = url.toString().toStdString()] {
            auto next = location_of(address);
            if (next) {
                location_of(*next);
            }
        });
        return true;
    });
    click(QStringLiteral("google"));
    // Right after the click, the form shows its waiting-for-the-browser state.
    EXPECT_TRUE(shows(QStringLiteral("browser-wait")));
    ASSERT_TRUE(wait([&] { return shows(demo_row()); }));
    // The session belongs to the user chosen on the fake authorization page above.
    EXPECT_EQ(state->session->user_id, mirl_fake::demo::user_id);
    auto* view = static_cast<views::sign_in::SignInView*>(shell->sign_in_view());
    // Once signed in, the sign-in view is left idle with no error.
    EXPECT_EQ(view->busy(), views::sign_in::idle);
    EXPECT_EQ(view->error(), std::nullopt);
}

// A saved login the service no longer takes: the start ends on the sign-in
// form, told as when the service ends a running session, with the login's
// e-mail filled in and the password next to type.
class ARefusedSavedLogin : public ViewsOverTheCore {
  protected:
    // This runs before SetUp, so the core starts with this saved login. The fake service never
    // issued this refresh token, so it refuses it.
    ARefusedSavedLogin() {
        saved_login = session_store::SavedLogin{"a-refresh-token-it-never-issued",
                                                std::string(mirl_fake::demo::user_id),
                                                std::string(mirl_fake::demo::user_email)};
    }
};

TEST_F(ARefusedSavedLogin, ShowsTheSessionExpiredWithTheLoginsEmail) {
    auto* error = find<QLabel>(QStringLiteral("sign-in-error"));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), QStringLiteral("Your session has expired. Sign in again."));
    auto* email = find<ui::TextInput>(QStringLiteral("email"));
    EXPECT_EQ(email->text(), QLatin1String(mirl_fake::demo::user_email));
    auto* password = find<ui::TextInput>(QStringLiteral("password"));
    // Focus lands on the password field, since the e-mail is already filled.
    EXPECT_EQ(window->focusWidget(), password);
    for (const bool dark : {false, true}) {
        // As in the screenshot suite, the portal value is 1 for dark and 2 for light.
        shell->appearance()->apply_portal_value(
            QVariant::fromValue(QDBusVariant(QVariant::fromValue(dark ? 1u : 2u))));
        testing::pump();
        const QString dir = testing::screenshot_dir();
        // Pictures are written only when a screenshot directory is set; an empty one skips saving.
        if (!dir.isEmpty()) {
            const QString file =
                QStringLiteral("%1/views-session-expired-at-start-%2.png")
                    .arg(dir, dark ? QLatin1String("dark") : QLatin1String("light"));
            EXPECT_TRUE(window->grab().save(file)) << file.toStdString();
        }
    }
    // Puts the theme back before continuing, with the same call the screenshot fixture makes in
    // TearDown.
    platform::theme::apply_brand(false);

    // The password is all it takes to carry on.
    password->setText(QStringLiteral("demo-password-1"));
    QTest::keyClick(password, Qt::Key_Return);
    ASSERT_TRUE(wait([&] { return shows(demo_row()); }));
    EXPECT_FALSE(shows(QStringLiteral("sign-in-error")));
}

}  // namespace
}  // namespace mirl_desktop
