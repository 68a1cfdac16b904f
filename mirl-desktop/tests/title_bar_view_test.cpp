// The title bar's contents against a fake account: the release check on a
// fake clock, the sign-out request with its confirmation, the menus and what
// the bar shows.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <boost/json.hpp>

#include "fakes.hpp"
#include "platform/dispatcher.hpp"
#include "platform/opener.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "support.hpp"
#include "ui/elided_label.hpp"
#include "views/sidebar.hpp"
#include "views/sign_in.hpp"
#include "views/title_bar.hpp"

namespace mirl_desktop::views::title_bar {
namespace {

namespace ev = mirl_core::service::event;
namespace json = boost::json;
using mirl_core::service::SyncStatus;
using mirl_core::update::Release;

// Each case pairs an optional address with the avatar text initial() must give. A missing, empty
// or blank address gives "?", including one made only of the ideographic space U+3000, and so does
// one with no letter or digit. Leading spaces and punctuation are passed over, so "_9lives" gives
// "9". The character found is upper-cased with full case mapping, so "ß" becomes the two letters
// "SS", and a character outside the BMP comes back as its whole surrogate pair.
TEST(TitleBarText, Initial) {
    struct Case {
        std::optional<std::string> email;
        const char* letter;
    };
    const Case cases[] = {
        {std::nullopt, "?"},
        {"", "?"},
        {" \t\u3000 ", "?"},
        {"rowan@example.com", "R"},
        {"  rowan@example.com", "R"},
        {"_9lives@example.com", "9"},
        {"...!", "?"},
        {"\u00DFeta@example.com", "SS"},
        {"\u00E9lan@example.com", "\u00C9"},
        {"\U0001D400@example.com", "\U0001D400"},  // a letter outside the BMP stays whole
    };
    for (const auto& c : cases) {
        EXPECT_EQ(initial(c.email), QString::fromUtf8(c.letter)) << c.email.value_or("<none>");
    }
}

TEST(TitleBarText, UnsentChanges) {
    // One change takes the singular wording and two the plural. The 1234 case checks only the
    // opening, which shows the count is written without a thousands separator. A missing count
    // means the count failed, and it gets its own wording that gives no number.
    EXPECT_EQ(
        unsent_text(1),
        QStringLiteral("1 change hasn't reached Mirl yet. It'll be lost if you sign out now."));
    EXPECT_EQ(unsent_text(2), QStringLiteral("2 changes haven't reached Mirl yet. They'll be lost "
                                             "if you sign out now."));
    EXPECT_EQ(unsent_text(1234).left(13), QStringLiteral("1234 changes "));
    EXPECT_EQ(unsent_text(std::nullopt),
              QStringLiteral("Mirl couldn't count the changes that haven't reached it yet. Any "
                             "there are will be lost if you sign out now."));
}

class TitleBarTest : public ::testing::Test {
  protected:
    // Builds a whole shell over fake services and takes the title bar from inside it, so the bar
    // is tested where it sits in the window rather than alone. The launcher is replaced before
    // anything could open a link. The window must be exposed because several tests read visibility
    // and geometry.
    TitleBarTest() {
        // Records each address instead of starting a browser, and reports that it opened.
        platform::set_launcher([this](const QUrl& url) {
            launched.push_back(url.toString());
            return true;
        });
        // Each board-list request the state makes takes the next promise from selects, which stays
        // pending until a test fills it, so selects.size() counts the requests.
        state = new state::AppState(
            {"https://app.test", "https://backend.test", "k"},
            [this](const std::string&) { return selects.next(); }, &window);
        // The fake account, last-open store and sign-in service are shared with the fixture, so
        // tests can read and answer what the shell asked of them. later.later() lets the release
        // check's delay run only when a test calls run_due().
        shell = new shell::Shell(*state, {sign_in, last_open, account, later.later(), nullptr,
                                          std::make_shared<testing::FakeBoards>()});
        // The cast relies on title_bar_contents() returning the TitleBarView the shell built.
        view = static_cast<TitleBarView*>(shell->title_bar_contents());
        window.root().set_content(shell);
        window.resize(1200, 600);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) {
            ADD_FAILURE() << "the window was not exposed";
        }
    }
    // The launcher lambda captures this, so it is cleared before launched is destroyed; otherwise
    // a later test that opens a link would write into a dead fixture.
    ~TitleBarTest() override { platform::set_launcher(nullptr); }

    // Pumping after delivery lets queued reactions and awaited results run before the test
    // asserts.
    void feed(state::CoreEvent e) {
        state->deliver(e);
        testing::pump();
    }
    // The SignedIn payload carries user as its third field and the email as its fourth; the other
    // fields are fixed.
    void sign_in_as(const char* user, std::optional<std::string> email = "rowan@example.com") {
        feed(ev::SignedIn{{"a", "r", user, std::move(email), 0}});
    }
    template <class W = QWidget>
    W* find(const char* id) const {
        return view->findChild<W*>(QLatin1String(id));
    }
    bool visible(const char* id) const {
        // A missing id counts as hidden rather than being dereferenced, so checks on absent
        // controls do not crash.
        auto* w = find(id);
        return w && w->isVisible();
    }
    QString sync_text() const { return find<QLabel>("sync-text")->text(); }
    // Chooses the account menu's sign-out entry.
    void choose_sign_out() {
        // The menu is opened and pumped so it is shown, then its entry is triggered by object name
        // and the menu closed, as a user's click would leave it.
        QMenu* menu = view->open_account_menu();
        testing::pump();
        menu->findChild<QAction*>(QStringLiteral("sign-out"))->trigger();
        menu->close();
        testing::pump();
    }
    std::pair<QString, bool> entry_state() {
        // Opens the account menu to read the sign-out entry's label and enabled state at that
        // moment, then closes it, so tests can follow the entry as a sign-out request moves on.
        QMenu* menu = view->open_account_menu();
        testing::pump();
        auto* entry = menu->findChild<QAction*>(QStringLiteral("sign-out"));
        std::pair<QString, bool> out{entry->text(), entry->isEnabled()};
        menu->close();
        testing::pump();
        return out;
    }

    // Declared first, so it is constructed before and destroyed after every other member.
    platform::Dispatcher dispatcher;
    shell::MainWindow window;
    std::vector<QString> launched;
    // Holds one promise per board-list request; see the AppState constructor call.
    testing::Promises<state::SelectResult> selects;
    std::shared_ptr<testing::FakeSignIn> sign_in = std::make_shared<testing::FakeSignIn>();
    std::shared_ptr<testing::FakeLastOpen> last_open = std::make_shared<testing::FakeLastOpen>();
    std::shared_ptr<testing::FakeAccount> account = std::make_shared<testing::FakeAccount>();
    testing::FakeLater later;
    state::AppState* state = nullptr;
    shell::Shell* shell = nullptr;
    TitleBarView* view = nullptr;
};

TEST_F(TitleBarTest, ReleaseCheckAtStartThenADayAfterEachCheck) {
    struct Step {
        std::optional<const char*> version;  // none: the check found nothing
        const char* kept;                    // the release held afterwards, "" for none
    };
    const Step steps[] = {
        {"0.1.0", ""},           {"v0.2.0", ""},     {"0.2", ""},
        {"0.2.0-beta", ""},      {"1.0.0.0", ""},    {"1.0.0", "1.0.0"},
        {std::nullopt, "1.0.0"}, {"0.1.0", "1.0.0"}, {"0.1.1", "0.1.1"},
    };
    // The bar asks for a release once when it is created, before any timer runs.
    ASSERT_EQ(account->releases.size(), 1u) << "checked at creation";
    EXPECT_TRUE(later.pending.empty()) << "the next check waits for this one to end";
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        if (s.version) {
            account->releases.last().put(
                Release{*s.version, std::string("https://app.test/") + *s.version, "", ""});
        } else {
            account->releases.last().put(std::nullopt);
        }
        testing::pump();
        // An empty string stands for no release, so it can be compared directly with kept.
        const std::string held = view->release() ? view->release()->version : "";
        EXPECT_EQ(held, s.kept) << i;
        EXPECT_EQ(visible("update-available"), !held.empty()) << i;
        // Exactly one next check is queued after each answer, a day (86,400 seconds) after that
        // check ended.
        ASSERT_EQ(later.pending.size(), 1u);
        EXPECT_EQ(later.pending[0].delay, std::chrono::seconds(86'400));
        later.run_due();
        // Running the queued check sends a new request, so after step i there have been i + 2
        // requests in all.
        EXPECT_EQ(account->releases.size(), i + 2);
    }
}

TEST_F(TitleBarTest, TheUpdateButtonOpensOnlyASecurePage) {
    // No one is signed in here; the release is still shown, and its button opens the page through
    // the launcher.
    account->releases.last().put(Release{"0.3.0", "https://app.test/download", "", ""});
    testing::pump();
    ASSERT_TRUE(visible("update-available")) << "shown signed out too";
    QTest::mouseClick(find("update-available"), Qt::LeftButton);
    EXPECT_EQ(launched, std::vector<QString>{QStringLiteral("https://app.test/download")});
    // Runs the next check so a fresh request exists: the previous one is already answered, so the
    // next put must go to a new one.
    later.run_due();
    // A plain http address, a file address and a javascript address are each held and shown, but
    // none is handed to the launcher. The button is therefore stricter than open_url, which
    // accepts http.
    for (const char* bad : {"http://app.test/x", "file:///etc/passwd", "javascript:alert(1)"}) {
        account->releases.last().put(Release{"0.4.0", bad, "", ""});
        testing::pump();
        QTest::mouseClick(find("update-available"), Qt::LeftButton);
        later.run_due();
    }
    EXPECT_EQ(launched.size(), 1u);
}

TEST_F(TitleBarTest, NoUnsentChangeSignsOutAtOnce) {
    // The count of unsent changes is awaited before anything is decided, and with zero the bar
    // skips the dialog and signs out at once. While counting, the sign-out entry is disabled.
    // While signing out it reads "Signing out…" and a further request sends no new count. Only the
    // end of the sign-out request clears signing_out.
    sign_in_as("u1");
    EXPECT_EQ(entry_state(), std::pair(QStringLiteral("Sign out"), true));
    choose_sign_out();
    EXPECT_TRUE(view->confirming());
    EXPECT_EQ(entry_state().second, false) << "disabled while counting";
    account->counts.last().put(0);
    testing::pump();
    EXPECT_EQ(view->dialog(), nullptr);
    EXPECT_TRUE(view->signing_out());
    EXPECT_EQ(account->sign_outs.size(), 1u);
    EXPECT_EQ(entry_state(), std::pair(QStringLiteral("Signing out\u2026"), false));
    view->ask_to_sign_out();
    EXPECT_EQ(account->counts.size(), 1u) << "ignored while signing out";
    account->sign_outs.last().put({});
    testing::pump();
    EXPECT_FALSE(view->signing_out());
}

TEST_F(TitleBarTest, UnsentChangesAskFirstAndEveryDismissalIsCancel) {
    // Each of four ways to dismiss the dialog must act as Cancel: the button, Escape, closing the
    // window and reject(). Asking twice in a row sends one count, and asking while the dialog is
    // open sends none. The Cancel round uses a count of 1 and the others 5, so the message is
    // checked in both singular and plural. After each dismissal the flags clear, the entry is
    // usable again and no sign-out was requested.
    sign_in_as("u1");
    enum class Dismiss { Cancel, Escape, Close, Reject };
    for (Dismiss how : {Dismiss::Cancel, Dismiss::Escape, Dismiss::Close, Dismiss::Reject}) {
        const std::size_t asked = account->counts.size();
        view->ask_to_sign_out();
        view->ask_to_sign_out();
        ASSERT_EQ(account->counts.size(), asked + 1) << "one count per request";
        account->counts.last().put(how == Dismiss::Cancel ? 1 : 5);
        testing::pump();
        ui::AlertDialog* d = view->dialog();
        ASSERT_NE(d, nullptr);
        // Window-modal: the dialog blocks only its own window.
        EXPECT_EQ(d->windowModality(), Qt::WindowModal);
        EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("alert-title"))->text(),
                  QStringLiteral("Sign out and discard unsent changes?"));
        EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("alert-message"))->text(),
                  unsent_text(how == Dismiss::Cancel ? 1 : 5));
        EXPECT_EQ(d->confirm_button()->text(), QStringLiteral("Sign out"));
        EXPECT_EQ(d->cancel_button()->text(), QStringLiteral("Cancel"));
        view->ask_to_sign_out();
        EXPECT_EQ(account->counts.size(), asked + 1) << "ignored while the dialog is open";
        switch (how) {
            case Dismiss::Cancel:
                QTest::mouseClick(d->cancel_button(), Qt::LeftButton);
                break;
            case Dismiss::Escape:
                QTest::keyClick(d, Qt::Key_Escape);
                break;
            case Dismiss::Close:
                d->close();
                break;
            case Dismiss::Reject:
                d->reject();
                break;
        }
        testing::pump();
        EXPECT_EQ(view->dialog(), nullptr);
        EXPECT_FALSE(view->confirming());
        EXPECT_EQ(entry_state(), std::pair(QStringLiteral("Sign out"), true));
        EXPECT_TRUE(account->sign_outs.all.empty());
    }
    // After the four cancels, confirming is the only answer that leads to a sign-out request, and
    // the SignedOut that follows clears both flags.
    view->ask_to_sign_out();
    account->counts.last().put(2);
    testing::pump();
    ASSERT_NE(view->dialog(), nullptr);
    QTest::mouseClick(view->dialog()->confirm_button(), Qt::LeftButton);
    testing::pump();
    EXPECT_EQ(account->sign_outs.size(), 1u);
    EXPECT_TRUE(view->signing_out());
    feed(ev::SignedOut{});
    EXPECT_FALSE(view->signing_out());
    EXPECT_FALSE(view->confirming());
}

// The store could not be read: the changes were not counted, which is no sign
// that there are none.
TEST_F(TitleBarTest, ChangesThatCouldNotBeCountedAskFirst) {
    // A count that came back empty is treated like a non-zero one: the dialog opens with the
    // wording that gives no number, and no sign-out is sent before the user answers.
    sign_in_as("u1");
    view->ask_to_sign_out();
    account->counts.last().put(std::nullopt);
    testing::pump();
    ui::AlertDialog* d = view->dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(account->sign_outs.all.empty());
    EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("alert-message"))->text(),
              unsent_text(std::nullopt));
    QTest::mouseClick(d->cancel_button(), Qt::LeftButton);
    testing::pump();
    EXPECT_TRUE(account->sign_outs.all.empty());
    EXPECT_FALSE(view->confirming());
}

TEST_F(TitleBarTest, SignedOutWhileTheDialogIsOpenClearsTheFlagsAndTheDialogStays) {
    // Runs once answering "Sign out" and once "Cancel". A QPointer holds the dialog so its
    // deletion after the answer can be seen. Each round signs in again and ends with SignedOut, so
    // the next round starts signed out.
    for (const bool confirm : {true, false}) {
        sign_in_as("u1");
        view->ask_to_sign_out();
        account->counts.last().put(3);
        testing::pump();
        QPointer<ui::AlertDialog> d = view->dialog();
        ASSERT_NE(d, nullptr);
        // The session ends while the dialog is open: the flags clear, and the
        // question stays on screen until the user answers it.
        feed(ev::SignedOut{});
        EXPECT_FALSE(view->confirming());
        EXPECT_FALSE(view->signing_out());
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(view->dialog(), d.data());
        // Either answer ends it; "Sign out" signs out nobody, for the user it
        // was asked for is gone.
        QTest::mouseClick(confirm ? d->confirm_button() : d->cancel_button(), Qt::LeftButton);
        testing::pump();
        // The dialog deleted itself once answered.
        EXPECT_FALSE(d) << confirm;
        EXPECT_TRUE(account->sign_outs.all.empty()) << confirm;
        EXPECT_FALSE(view->confirming());
        EXPECT_FALSE(view->signing_out());
        // The next user's sign-out works as ever.
        sign_in_as("u2", "other@example.com");
        EXPECT_EQ(entry_state(), std::pair(QStringLiteral("Sign out"), true));
        feed(ev::SignedOut{});
    }
}

// Another dialog of the session (a list's delete confirmation) goes with it.
// The sign-in form says why only when the user did not ask to sign out.
TEST_F(TitleBarTest, OnlyASessionEndedWithoutAskingIsToldOnTheSignInForm) {
    // The sign-in form's error is read after each way the session ends. A sign-out the user chose
    // leaves no error, whether there were no unsent changes or it went through the confirmation,
    // even though SignedOut arrives before the sign-out request finishes. A SignedOut that arrives
    // while the confirmation is still unanswered counts as an expired session and sets the form's
    // message.
    auto* form = static_cast<views::sign_in::SignInView*>(shell->sign_in_view());
    // Signed out from the account menu, through the confirmation too.
    for (const std::uint64_t unsent : {0u, 2u}) {
        sign_in_as("u1");
        choose_sign_out();
        account->counts.last().put(unsent);
        testing::pump();
        if (unsent > 0) {
            ASSERT_NE(view->dialog(), nullptr);
            QTest::mouseClick(view->dialog()->confirm_button(), Qt::LeftButton);
            testing::pump();
        }
        ASSERT_TRUE(view->signing_out());
        feed(ev::SignedOut{});
        account->sign_outs.last().put({});
        testing::pump();
        EXPECT_EQ(form->error(), std::nullopt) << unsent;
    }
    // The service ends the session while the user was answering the
    // confirmation: not their sign-out.
    sign_in_as("u1");
    choose_sign_out();
    account->counts.last().put(1);
    testing::pump();
    feed(ev::SignedOut{});
    EXPECT_EQ(form->error(), "Your session has expired. Sign in again.");
    // The dialog stayed open through SignedOut, so it is answered here to close it.
    QTest::mouseClick(view->dialog()->cancel_button(), Qt::LeftButton);
    testing::pump();
}

TEST_F(TitleBarTest, SignedOutClosesTheSessionsOtherDialogs) {
    // A dialog opened on the bar through show_alert, not the sign-out one, is closed by SignedOut,
    // and its callback answers false, as a cancel would.
    sign_in_as("u1");
    std::vector<bool> answers;
    QPointer<ui::AlertDialog> other =
        ui::show_alert(view, {QStringLiteral("Delete this list?"), QString()},
                       [&](bool confirmed) { answers.push_back(confirmed); });
    testing::pump();
    feed(ev::SignedOut{});
    EXPECT_FALSE(other);
    EXPECT_EQ(answers, std::vector<bool>{false});
}

TEST_F(TitleBarTest, ACountForAnotherUsersSessionIsDropped) {
    // The count asked for in u1's session arrives after u2 has signed in. The bar drops it, so u2
    // is neither signed out nor asked, and confirming stays clear.
    sign_in_as("u1");
    view->ask_to_sign_out();
    feed(ev::SignedOut{});
    sign_in_as("u2");
    account->counts.last().put(0);
    testing::pump();
    EXPECT_TRUE(account->sign_outs.all.empty());
    EXPECT_EQ(view->dialog(), nullptr);
    EXPECT_FALSE(view->confirming());
}

TEST_F(TitleBarTest, SignedOutShowsTheBrandOnly) {
    // Signed out, the bar keeps only the brand. The update button is hidden too, because this test
    // supplies no release.
    feed(ev::SignedOut{});
    EXPECT_TRUE(visible("title-brand"));
    for (const char* id : {"workspace-switcher", "title-board", "title-search", "sync-status",
                           "account-menu", "update-available"}) {
        EXPECT_FALSE(visible(id)) << id;
    }
}

TEST_F(TitleBarTest, WhatTheSignedInBarShows) {
    // Signed in with no email, the avatar falls back to "?". The account menu's first entry is a
    // disabled "Signed in" line followed by a separator, and the menu is at least 220 wide. Before
    // the workspace list arrives, the switcher is named "Workspace" and its menu is empty.
    sign_in_as("u1", std::nullopt);
    EXPECT_EQ(find<QPushButton>("workspace-switcher")->accessibleName(),
              QStringLiteral("Workspace"));
    QMenu* menu = view->open_workspace_menu();
    EXPECT_TRUE(menu->actions().isEmpty());
    menu->close();
    EXPECT_EQ(find<QLabel>("avatar")->text(), QStringLiteral("?"));
    EXPECT_TRUE(find("account-menu")->toolTip().contains(QStringLiteral("Signed in")));
    menu = view->open_account_menu();
    EXPECT_EQ(menu->actions().at(0)->text(), QStringLiteral("Signed in"));
    EXPECT_FALSE(menu->actions().at(0)->isEnabled());
    EXPECT_TRUE(menu->actions().at(1)->isSeparator());
    EXPECT_GE(menu->minimumWidth(), 220);
    menu->close();
    testing::pump();

    // Once workspaces arrive the switcher takes the first one's name, its "&" kept as written in
    // the accessible name.
    feed(ev::Workspaces{
        {{"w1", "Acme & Co", std::nullopt, "owner"}, {"w2", "Side", std::nullopt, "member"}}});
    EXPECT_EQ(find<QPushButton>("workspace-switcher")->accessibleName(),
              QStringLiteral("Acme & Co"));
    // A board selected whose row has not come: no name, but a status.
    state->selected_board = "b1";
    // notify() makes the bar read selected_board, which was set directly on the state.
    state->notify();
    EXPECT_FALSE(visible("title-board"));
    EXPECT_TRUE(visible("sync-status"));
    EXPECT_EQ(sync_text(), QStringLiteral("Saved"));

    struct Row {
        json::value row;
        const char* title;
    };
    // Only a string title is shown. A missing or non-string title shows "Untitled", while an empty
    // string stays empty rather than falling back.
    const Row rows[] = {{json::object{{"id", "b1"}, {"title", "Roadmap"}}, "Roadmap"},
                        {json::object{{"id", "b1"}}, "Untitled"},
                        {json::object{{"id", "b1"}, {"title", 4}}, "Untitled"},
                        {json::object{{"id", "b1"}, {"title", ""}}, ""}};
    for (const auto& r : rows) {
        feed(ev::Boards{"w1", {r.row}});
        EXPECT_TRUE(visible("title-board"));
        EXPECT_EQ(find<ui::ElidedLabel>("title-board-name")->text(), QString::fromUtf8(r.title));
        EXPECT_TRUE(visible("title-board-tile"));
    }

    const std::pair<SyncStatus, const char*> statuses[] = {
        {SyncStatus::Sending, "Saving\u2026"},
        {SyncStatus::Waiting, "Offline, will retry"},
        {SyncStatus::Synced, "Saved"}};
    for (auto [status, text] : statuses) {
        feed(ev::SyncChanged{"b1", status});
        EXPECT_EQ(sync_text(), QString::fromUtf8(text));
    }
    // A status for a board other than the selected one leaves the text alone.
    feed(ev::SyncChanged{"b2", SyncStatus::Waiting});
    EXPECT_EQ(sync_text(), QStringLiteral("Saved")) << "another board's status changes nothing";
}

TEST_F(TitleBarTest, WorkspaceMenuSwitchesThroughTheSidebar) {
    // The menu lists one checkable entry per workspace with the selected one checked, and doubles
    // "&" so it is shown rather than taken as a shortcut marker. Choosing the second goes through
    // the sidebar: the state selects it, and the last-open store saves it with no board.
    sign_in_as("u1");
    feed(ev::Workspaces{
        {{"w1", "Acme & Co", std::nullopt, "owner"}, {"w2", "Side", std::nullopt, "member"}}});
    QMenu* menu = view->open_workspace_menu();
    testing::pump();
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Acme && Co")) << "no mnemonic";
    EXPECT_TRUE(menu->actions()[0]->isChecked());
    EXPECT_FALSE(menu->actions()[1]->isChecked());
    menu->actions()[1]->trigger();
    testing::pump();
    EXPECT_EQ(state->selected_workspace, "w2");
    ASSERT_EQ(last_open->saved.size(), 1u);
    EXPECT_EQ(json::serialize(last_open->saved[0]), R"({"workspace_id":"w2","board_id":null})");
}

// A menu belongs to the session it was opened in: sign-out closes it, and a
// choice from it that still arrives (chosen as the session ended) changes
// nothing. The next sign-in then selects and loads a workspace as usual.
TEST_F(TitleBarTest, SignOutClosesTheMenusAndALateChoiceChangesNothing) {
    // apply() and the core_event signal are called apart rather than through feed(), so the
    // action, still alive, is triggered after the bar has hidden the menu but before queued work
    // runs. The late choice must leave no workspace selected, no notice, no board-list request and
    // nothing saved. After a new sign-in the first workspace is selected and its boards load as
    // usual.
    const std::vector<mirl_core::service::Workspace> workspaces{
        {"w1", "One", std::nullopt, "owner"}, {"w2", "Two", std::nullopt, "member"}};
    sign_in_as("u1");
    feed(ev::Workspaces{workspaces});
    // The one board-list request came from the first workspace being selected.
    ASSERT_EQ(selects.size(), 1u);
    QPointer<QMenu> menu = view->open_workspace_menu();
    testing::pump();
    ASSERT_TRUE(menu && menu->isVisible());
    QPointer<QAction> two = menu->actions().at(1);

    state->apply(ev::SignedOut{});
    Q_EMIT state->core_event(ev::SignedOut{});
    EXPECT_FALSE(menu->isVisible());
    ASSERT_TRUE(two);
    two->trigger();
    state->notify();
    testing::pump();
    EXPECT_FALSE(menu);
    EXPECT_FALSE(state->selected_workspace);
    EXPECT_FALSE(state->notice);
    EXPECT_EQ(selects.size(), 1u) << "no board list asked for without a session";
    EXPECT_TRUE(last_open->saved.empty());

    sign_in_as("u1");
    feed(ev::Workspaces{workspaces});
    EXPECT_EQ(state->selected_workspace, "w1");
    ASSERT_EQ(selects.size(), 2u);
    feed(ev::Boards{"w1", {json::object{{"id", "b1"}, {"title", "Roadmap"}}}});
    EXPECT_EQ(state->boards.size(), 1u);
    EXPECT_FALSE(state->notice);
}

TEST_F(TitleBarTest, EscapeClosesTheMenus) {
    // Escape on either menu leaves it hidden or deleted; the QPointer allows for both.
    sign_in_as("u1");
    for (int i = 0; i < 2; ++i) {
        QMenu* menu = i == 0 ? view->open_workspace_menu() : view->open_account_menu();
        QPointer<QMenu> alive(menu);
        testing::pump();
        ASSERT_TRUE(menu->isVisible());
        QTest::keyClick(menu, Qt::Key_Escape);
        testing::pump();
        EXPECT_TRUE(!alive || !alive->isVisible());
    }
}

TEST_F(TitleBarTest, SearchFieldSaysItIsComingAndTabGoesAcrossTheBar) {
    // A release is supplied first, so the update button is in the bar and in the Tab order.
    // Clicking search shows a notification, and Tab then moves through the switcher, search,
    // update and account buttons in that order.
    account->releases.last().put(Release{"0.3.0", "https://app.test/download", "", ""});
    sign_in_as("u1");
    QTest::mouseClick(find("title-search"), Qt::LeftButton);
    testing::pump();
    const auto shown = window.root().notifications().shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().text, QStringLiteral("Search is coming soon"));
    const char* order[] = {"workspace-switcher", "title-search", "update-available",
                           "account-menu"};
    find("workspace-switcher")->setFocus();
    for (const char* id : order) {
        EXPECT_EQ(QApplication::focusWidget(), find(id)) << id;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
}

TEST_F(TitleBarTest, TheStatusLeavesNoGapAndAtTheSmallestWindowNothingIsClipped) {
    // Lays out the bar with every part present, at 1200 and at 800 wide, and goes through each
    // sync status. The update and status texts must be whole, and the parts must keep their
    // left-to-right order without overlap. The status text must end within 16 pixels of the
    // account button. The board name may be shortened but keeps at least 40 pixels and some text.
    account->releases.last().put(Release{"0.3.0", "https://app.test/download", "", ""});
    sign_in_as("u1");
    feed(ev::Workspaces{{{"w1", "Acme Studio", std::nullopt, "owner"}}});
    feed(ev::Boards{"w1", {json::object{{"id", "b1"}, {"title", "Website relaunch"}}}});
    state->selected_board = "b1";
    state->notify();
    auto* update = find("update-available");
    auto* status = find("sync-status");
    auto* text = find<QLabel>("sync-text");
    auto* account_button = find("account-menu");
    auto* search = find("title-search");
    auto* name = find<ui::ElidedLabel>("title-board-name");
    // Edges are taken in the bar's own coordinates, so widgets with different parents can be
    // compared.
    auto left = [&](QWidget* w) { return w->mapTo(view, QPoint(0, 0)).x(); };
    auto right = [&](QWidget* w) { return left(w) + w->width(); };
    for (int width : {1200, 800}) {
        window.resize(width, 500);
        testing::pump();
        std::optional<int> first_x;
        for (auto s : {SyncStatus::Synced, SyncStatus::Sending, SyncStatus::Waiting}) {
            feed(ev::SyncChanged{"b1", s});
            testing::pump();
            SCOPED_TRACE(sync_text().toStdString() + " at " + std::to_string(width));
            // Whole, inside its group and apart from its neighbours.
            EXPECT_GE(update->width(), update->sizeHint().width()) << "the update text is whole";
            EXPECT_GE(text->width(), text->fontMetrics().horizontalAdvance(text->text()));
            EXPECT_LE(right(text), right(status));
            EXPECT_LE(right(update), left(status));
            EXPECT_LE(right(status), left(account_button));
            // The status sits against the account button, whatever its length.
            EXPECT_LE(left(account_button) - right(text), 16);
            // The board's name is cut short, not dropped, and stays clear of the search.
            EXPECT_TRUE(name->isVisible());
            EXPECT_GE(name->width(), 40);
            EXPECT_FALSE(name->shown_text().isEmpty());
            EXPECT_LE(right(name), left(search));
            auto* word = find("title-search-text");
            EXPECT_GE(word->width(), word->sizeHint().width()) << "the search says what it is";
            // Only at 1200, where there is room, must the update button's left edge stay where the
            // first status put it; at 800 it may shift.
            if (width > 800) {
                // With room to spare the bar does not shift when the status changes.
                first_x = first_x.value_or(left(update));
                EXPECT_EQ(left(update), *first_x);
            }
        }
    }
}

// Counts the presses that reach the bar itself, which starts a window move.
struct PressCounter : QObject {
    // Mouse presses a control does not accept propagate to its parent, so the presses that reach
    // the bar are those on parts that do not handle them.
    int presses = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        presses += e->type() == QEvent::MouseButtonPress ? 1 : 0;
        // Returning false passes every event on unchanged.
        return false;
    }
};

TEST_F(TitleBarTest, ControlsBlockTheWindowMoveAndTheRestLetsItThrough) {
    // Each control must accept the press so it never reaches the bar, while the board name, the
    // status and the brand let it through to start a window move. The press lands 2 pixels from
    // the widget's left edge, at half its height.
    account->releases.last().put(Release{"0.3.0", "https://app.test/download", "", ""});
    sign_in_as("u1");
    feed(ev::Workspaces{{{"w1", "Acme", std::nullopt, "owner"}}});
    feed(ev::Boards{"w1", {json::object{{"id", "b1"}, {"title", "Roadmap"}}}});
    state->selected_board = "b1";
    state->notify();
    testing::pump();
    PressCounter counter;
    shell->title_bar()->installEventFilter(&counter);
    struct Case {
        const char* id;
        bool moves;
    };
    const Case cases[] = {{"workspace-switcher", false}, {"title-search", false},
                          {"update-available", false},   {"account-menu", false},
                          {"title-board", true},         {"sync-status", true},
                          {"title-brand", true}};
    for (const auto& c : cases) {
        QWidget* w = find(c.id);
        ASSERT_TRUE(w && w->isVisible()) << c.id;
        const int before = counter.presses;
        QTest::mousePress(w, Qt::LeftButton, {}, QPoint(2, w->height() / 2));
        QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(2, w->height() / 2));
        testing::pump();
        // Closes any menu a control opened, so it cannot catch the next case's press.
        if (auto* m = view->menu()) {
            m->close();
            testing::pump();
        }
        EXPECT_EQ(counter.presses > before, c.moves) << c.id;
    }
    shell->title_bar()->removeEventFilter(&counter);
}

TEST_F(TitleBarTest, ResultsAfterTheBarIsGoneAreDropped) {
    // The shell is deleted while a count and a release check are pending. Their results arrive
    // afterwards and are dropped, and no further check is scheduled, so running due work sends no
    // new release request.
    sign_in_as("u1");
    view->ask_to_sign_out();
    delete shell;
    account->counts.last().put(4);
    account->releases.last().put(Release{"0.3.0", "https://app.test/download", "", ""});
    testing::pump();
    later.run_due();
    EXPECT_EQ(account->releases.size(), 1u);
}

}  // namespace
}  // namespace mirl_desktop::views::title_bar
