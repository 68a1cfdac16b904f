// The sign-in view against a fake backend: its checks, its busy states and
// modes, stale results, the keyboard and what each state shows.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include "fakes.hpp"
#include "platform/dispatcher.hpp"
#include "platform/theme.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "support.hpp"
#include "ui/spinner.hpp"
#include "ui/text_input.hpp"
#include "views/sign_in.hpp"

namespace mirl_desktop::views::sign_in {
namespace {

namespace ae = mirl_core::api::auth_error;
namespace ev = mirl_core::service::event;
using testing::FakeSignIn;

// The table fixes the rule: something before the first at sign, a dot after that at sign that is
// neither right after it nor the last character, and no whitespace anywhere, Unicode spaces
// included. Later at signs are ignored, and a dot before the at sign doesn't count.
TEST(SignInChecks, EmailRule) {
    struct Case {
        const char* email;
        bool valid;
    };
    const Case cases[] = {
        {"a@b.c", true},
        {"rowan@example.com", true},
        {"@b.co", false},   // starts with the at sign
        {"a@.bc", false},   // the dot right after the at sign
        {"a@bc.", false},   // the dot is the last character
        {"a@b@c.d", true},  // a second at sign does not matter
        {"a@b.c@d", true},  // the first at sign has its dot
        {"x@@y", false},
        {"a@bcd", false},                // no dot
        {"a b@c.d", false},              // a space inside
        {"a@b.c\u00A0", false},          // no-break space
        {"a@b\u2003.cd", false},         // em space
        {"a\u3000@b.cd", false},         // ideographic space
        {"\u00E9@\u00E9.\u00E9", true},  // code points, not bytes
        {"\U0001F600@x.y", true},
        {"", false},
        {"@", false},
        {"a.b@c", false},  // the only dot is before the at sign
    };
    for (const auto& c : cases) {
        // Streaming the email into the expectation names the failing case in the output.
        EXPECT_EQ(valid_email(c.email), c.valid) << c.email;
    }
}

TEST(SignInChecks, LengthsCountCodePoints) {
    // Plain ASCII, so bytes and code points agree: 8.
    EXPECT_EQ(code_point_count("abcdefgh"), 8u);
    // Each é is two UTF-8 bytes, so a byte count would give 14; the expected 7 shows that code
    // points are counted.
    EXPECT_EQ(code_point_count("\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"), 7u);  // 14 bytes
    // Four characters beyond the Basic Multilingual Plane: 8 UTF-16 units.
    EXPECT_EQ(code_point_count("\U0001F600\U0001F600\U0001F600\U0001F600"), 4u);
}

// describe maps an AuthError to the text the user sees; the bool selects the password flow. A
// Declined credentials message is rewritten only on that flow, and other Declined messages pass
// through as given. Cancelled, TimedOut and Unreachable give fixed texts whatever their detail.
TEST(SignInChecks, Describe) {
    using mirl_core::api::AuthError;
    struct Case {
        AuthError error;
        bool password;
        const char* text;
    };
    const Case cases[] = {
        {ae::Declined{"Invalid login credentials"}, true,
         "That email and password don't match an account."},
        {ae::Declined{"Signups not allowed for this instance"}, false,
         "Signups not allowed for this instance"},
        {ae::Cancelled{}, false, "Sign-in was cancelled."},
        {ae::Cancelled{}, true, "Sign-in was cancelled."},
        {ae::TimedOut{}, false, "Sign-in took too long. Start it again."},
        {ae::Unreachable{"tls failure"}, true,
         "Can't reach Mirl. Check your connection and try again."},
        {ae::Unreachable{"stopped"}, false,
         "Can't reach Mirl. Check your connection and try again."},
    };
    for (const auto& c : cases) {
        // The password flag and the error together pick the text, so each row pins one
        // combination.
        EXPECT_EQ(describe(c.error, c.password), c.text);
    }
    const std::string exists = "An account with this email already exists. Sign in instead.";
    // describe_sign_up maps both of these differently worded and differently cased messages to the
    // one account-exists text, while a message it doesn't recognise, like the weak-password one,
    // passes through unchanged.
    EXPECT_EQ(describe_sign_up(ae::Declined{"User already registered"}), exists);
    EXPECT_EQ(describe_sign_up(ae::Declined{"EMAIL EXISTS"}), exists);
    EXPECT_EQ(describe_sign_up(ae::Declined{"Password Too Weak"}), "Password Too Weak");
    EXPECT_EQ(describe_sign_up(ae::TimedOut{}), "Sign-in took too long. Start it again.");
    EXPECT_EQ(describe_sign_up(ae::Unreachable{"x"}),
              "Can't reach Mirl. Check your connection and try again.");
}

// Builds a real main window around a SignInView driven by a FakeSignIn. Tests complete the fake's
// pending results themselves, so every result arrives at a point the test chooses.
class SignInViewTest : public ::testing::Test {
  protected:
    // The default key is non-empty so sign-in can start; SignInWithoutKey passes an empty key to
    // reach the no-key state.
    explicit SignInViewTest(std::string key = "k") {
        // The three config values are the app address, the backend address and the key; the
        // forgot-password link is built from the first one.
        state = new state::AppState({"https://app.test", "https://backend.test", std::move(key)},
                                    nullptr, &window);
        backend = std::make_shared<FakeSignIn>();
        view = new SignInView(*state, backend);
        // The view must sit in the shown window, because isVisible and focus checks need a visible
        // ancestor chain.
        window.root().set_content(view);
        window.resize(900, 760);
        window.show();
        // Until the window is exposed, visibility and focus checks could fail. ADD_FAILURE marks
        // the test failed but lets it run on.
        if (!QTest::qWaitForWindowExposed(&window)) {
            ADD_FAILURE() << "the window was not exposed";
        }
    }

    // deliver only queues the event's effects; pumping lets the view react before the test checks
    // it.
    void feed(state::CoreEvent e) {
        state->deliver(e);
        testing::pump();
    }
    // Looks a child up by objectName and returns null when none matches or the type differs.
    template <class W = QWidget>
    W* find(const char* id) const {
        return view->findChild<W*>(QLatin1String(id));
    }
    // A missing widget counts as hidden.
    bool visible(const char* id) const {
        auto* w = find(id);
        return w && w->isVisible();
    }
    // Returns an empty string when no QLabel has that id.
    QString text(const char* id) const {
        auto* l = find<QLabel>(id);
        return l ? l->text() : QString();
    }
    // Sets the text directly rather than typing keys. The id must name an existing TextInput.
    void type(const char* id, const QString& t) {
        auto* input = find<ui::TextInput>(id);
        input->setFocus();
        input->setText(t);
    }
    void enter(const char* id) {
        // The key goes to the named widget, not the focused one; the pump then runs whatever the
        // key queued.
        QTest::keyClick(find(id), Qt::Key_Return);
        testing::pump();
    }
    void click(const char* id) {
        QTest::mouseClick(find(id), Qt::LeftButton);
        testing::pump();
    }
    std::string error() const { return view->error().value_or("<none>"); }

    // Other tests make and drop dispatchers of their own; results reach the
    // views through this one.
    platform::Dispatcher dispatcher;
    shell::MainWindow window;
    state::AppState* state = nullptr;
    // Shared with the view, so the test can read the recorded calls and complete pending results.
    std::shared_ptr<FakeSignIn> backend;
    // Owned through the window once set as its content; the fixture keeps only a pointer.
    SignInView* view = nullptr;
};

TEST_F(SignInViewTest, SubmitChecksTheFieldsAndSendsTrimmedEmailWithPasswordAsTyped) {
    // Enter with both fields empty sets the error line and sends nothing.
    enter("password");
    EXPECT_EQ(error(), "Enter your email and password.");
    EXPECT_EQ(text("sign-in-error"), QStringLiteral("Enter your email and password."));
    // The email is whitespace only while the password is filled, so this checks that the email is
    // trimmed before the emptiness test.
    type("email", QStringLiteral("   "));
    type("password", QStringLiteral("secret"));
    enter("password");
    EXPECT_EQ(backend->requests(), 0u) << "an e-mail of spaces counts as empty";

    // The trailing ideographic space is trimmed too, so trimming covers Unicode whitespace and not
    // just ASCII.
    type("email", QStringLiteral("  rowan@example.com\u3000"));
    type("password", QStringLiteral("  "));
    enter("password");
    ASSERT_EQ(backend->password_calls.size(), 1u);
    EXPECT_EQ(backend->password_calls[0].email, "rowan@example.com");
    // Two spaces count as a non-empty password and are sent exactly as typed.
    EXPECT_EQ(backend->password_calls[0].password, "  ");
    EXPECT_EQ(view->busy(), busy_form);
    EXPECT_EQ(view->error(), std::nullopt);
    // The generation counts started requests: the two rejected submits left it at 0, and the first
    // accepted one makes it 1.
    EXPECT_EQ(view->generation(), 1u);
}

TEST_F(SignInViewTest, FailedSignInShowsItsTextAndGoesIdle) {
    type("email", QStringLiteral("rowan@example.com"));
    type("password", QStringLiteral("wrong"));
    click("sign-in-button");
    // While a password request is in flight, the submit, provider and mode-switch buttons are
    // disabled and the providers are faded by a graphics effect. Forgot-password stays available.
    EXPECT_FALSE(find<QPushButton>("sign-in-button")->isEnabled()) << "loading";
    EXPECT_FALSE(find<QPushButton>("google")->isEnabled());
    EXPECT_NE(find("google")->graphicsEffect(), nullptr) << "faded";
    EXPECT_FALSE(find<QPushButton>("show-sign-up")->isEnabled());
    EXPECT_TRUE(find<QPushButton>("forgot-password")->isEnabled());
    // A second Enter and the switch link do nothing while in flight.
    enter("password");
    click("show-sign-up");
    EXPECT_EQ(backend->password_calls.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<mode::SignIn>(view->mode()));

    // auth.last() is the pending result of the latest auth request; put completes it, and the pump
    // delivers it to the view.
    backend->auth.last().put(mirl_core::unexpected(ae::Declined{"Invalid login credentials"}));
    testing::pump();
    EXPECT_EQ(view->busy(), idle);
    EXPECT_EQ(text("sign-in-error"),
              QStringLiteral("That email and password don't match an account."));
    EXPECT_TRUE(find<QPushButton>("sign-in-button")->isEnabled());
    // The user can try again at once.
    enter("password");
    // The result turned the view idle again, so the next Enter starts a second request at once.
    EXPECT_EQ(backend->password_calls.size(), 2u);
}

TEST_F(SignInViewTest, CancelledBrowserSignInDropsTheLateCancelledResult) {
    // A provider button starts a browser attempt; busy then holds that provider's code instead of
    // busy_form.
    click("apple");
    ASSERT_EQ(backend->browser_calls, std::vector<std::uint8_t>{provider_apple});
    EXPECT_EQ(view->busy(), provider_apple);
    EXPECT_TRUE(visible("browser-wait"));
    EXPECT_EQ(text("browser-wait"), QStringLiteral("Finish signing in in your browser\u2026"));
    EXPECT_TRUE(visible("provider-busy"));
    EXPECT_FALSE(find("provider-busy")->isEnabled());
    EXPECT_EQ(find("provider-busy")->accessibleName(), QStringLiteral("Continue with Apple"));
    EXPECT_FALSE(visible("email"));
    // The title stays the mode's own during the wait.
    EXPECT_EQ(text("sign-in-title"), QStringLiteral("Mirl"));

    // Cancelling asks the backend to cancel and returns to idle straight away, without waiting for
    // the result.
    click("cancel-browser");
    EXPECT_EQ(backend->cancels, 1);
    EXPECT_EQ(view->busy(), idle);
    EXPECT_TRUE(visible("email"));
    // The Cancelled result that comes after the cancel shows no "Sign-in was cancelled." error.
    backend->auth.last().put(mirl_core::unexpected(ae::Cancelled{}));
    testing::pump();
    EXPECT_EQ(view->error(), std::nullopt);
    EXPECT_FALSE(visible("sign-in-error"));
}

TEST_F(SignInViewTest, ABrowserThatCannotOpenShowsTheLinkAndTheAttemptGoesOn) {
    const std::string address = "https://backend.test/auth/v1/authorize?provider=google";
    click("google");
    // unopened is the callback the view gave the backend for this attempt; calling it reports a
    // browser that didn't open, along with the address to open by hand.
    ASSERT_TRUE(backend->unopened);
    backend->unopened(address);
    testing::pump();
    // The view goes idle and swaps the waiting text for an error line and a panel holding the
    // address and a copy button.
    EXPECT_EQ(view->busy(), idle);
    EXPECT_FALSE(visible("browser-wait"));
    EXPECT_EQ(text("sign-in-error"), QLatin1String(browser_unopened_text));
    EXPECT_TRUE(visible("browser-unavailable"));
    EXPECT_EQ(find<ui::TextInput>("browser-address")->text(), QString::fromStdString(address));
    QGuiApplication::clipboard()->clear();
    click("copy-browser-address");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(address));
    // The view doesn't cancel, because the attempt can still finish through the link the user
    // opens.
    EXPECT_EQ(backend->cancels, 0) << "the link opened by hand still completes the attempt";

    // The attempt's end is still told: here, its time limit.
    backend->auth.last().put(mirl_core::unexpected(ae::TimedOut{}));
    testing::pump();
    // The attempt's later result is still shown, and it hides the address panel.
    EXPECT_EQ(error(), "Sign-in took too long. Start it again.");
    EXPECT_FALSE(visible("browser-unavailable"));

    // A browser that did open keeps the waiting text.
    click("apple");
    EXPECT_TRUE(visible("browser-wait"));
    EXPECT_FALSE(visible("browser-unavailable"));
    EXPECT_EQ(view->error(), std::nullopt);

    // An address reported for an attempt that was overtaken changes nothing.
    auto stale = backend->unopened;
    click("cancel-browser");
    stale(address);
    testing::pump();
    EXPECT_EQ(view->error(), std::nullopt);
    EXPECT_FALSE(visible("browser-unavailable"));
}

TEST_F(SignInViewTest, AForgotPasswordPageTheBrowserCannotOpenIsToldWithItsLink) {
    // Makes the fake report that the browser failed to open the forgot-password page.
    backend->browser_opens = false;
    click("forgot-password");
    const auto shown = window.root().notifications().shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, ui::NotificationKind::Error);
    // The link is the app address from the config with /forgot-password appended, and the
    // notification offers an action to copy it.
    EXPECT_EQ(shown[0].text, QStringLiteral("Couldn't open your browser. Open this link in one: "
                                            "https://app.test/forgot-password"));
    EXPECT_EQ(shown[0].action, QStringLiteral("Copy link"));
}

TEST_F(SignInViewTest, TheFormStaysPutWhenTheErrorLineComesAndGoes) {
    // Tall enough that the card is centred, not scrolled.
    window.resize(900, 1100);
    testing::pump();
    ASSERT_EQ(view->verticalScrollBar()->maximum(), 0);
    // Measured in window coordinates, so a move anywhere above the field shows up.
    auto top = [&] { return find("email")->mapTo(&window, QPoint(0, 0)).y(); };
    const int before = top();
    enter("password");
    ASSERT_TRUE(visible("sign-in-error"));
    // Each of three changes keeps the field within a pixel of where it was: the error line
    // appearing, the address panel appearing, and the mode reset that clears both.
    EXPECT_NEAR(top(), before, 1);
    click("google");
    backend->unopened("https://backend.test/auth/v1/authorize?provider=google");
    testing::pump();
    ASSERT_TRUE(visible("browser-unavailable"));
    EXPECT_NEAR(top(), before, 1);
    view->show_mode(mode::SignIn{});
    testing::pump();
    EXPECT_FALSE(visible("sign-in-error"));
    EXPECT_NEAR(top(), before, 1);
}

TEST_F(SignInViewTest, TheBusySpinnerTakesTheButtonsTextColour) {
    // The theme is process-wide state, so each mode is applied and the view re-rendered before its
    // colours are read.
    for (bool dark : {false, true}) {
        platform::theme::apply_brand(dark);
        view->render();
        for (const char* button : {"sign-in-button", "sign-up-button"}) {
            // The spinner is a child of each submit button even when idle; the ASSERT stops the
            // test when one is missing.
            auto* spinner = find(button)->findChild<ui::Spinner*>();
            ASSERT_TRUE(spinner);
            EXPECT_EQ(
                spinner->palette().color(QPalette::WindowText),
                platform::theme::current().color(platform::theme::Role::PrimaryButtonForeground))
                << button << (dark ? " dark" : " light");
        }
    }
    // Restores the light brand so later tests don't start in dark mode.
    platform::theme::apply_brand(false);
}

TEST_F(SignInViewTest, ANewerRequestOvertakesAnOlderOne) {
    click("google");
    // Cancel and retry give two pending results; only the second belongs to the running attempt.
    click("cancel-browser");
    click("google");
    ASSERT_EQ(backend->auth.size(), 2u);
    backend->auth.at(0).put(mirl_core::unexpected(ae::TimedOut{}));
    testing::pump();
    // The first attempt's timeout arrives late and is ignored: the view is still busy with the
    // second attempt.
    EXPECT_EQ(view->busy(), provider_google) << "the first attempt's result is stale";
    backend->auth.at(1).put(mirl_core::unexpected(ae::Declined{"access_denied by user"}));
    testing::pump();
    EXPECT_EQ(view->busy(), idle);
    // A provider attempt isn't the password flow, so the Declined message is shown as the backend
    // gave it.
    EXPECT_EQ(error(), "access_denied by user");
}

TEST_F(SignInViewTest, SessionResetsTheFormKeepsTheEmailAndDropsLateResults) {
    type("email", QStringLiteral("rowan@example.com"));
    type("password", QStringLiteral("secret"));
    // Switching to sign-up keeps the typed email and password fields.
    click("show-sign-up");
    type("name", QStringLiteral("Rowan"));
    type("password", QStringLiteral("long enough"));
    click("sign-up-button");
    ASSERT_EQ(backend->sign_up_calls.size(), 1u);
    // A SignedIn event from the core resets the form: back to sign-in mode, idle, password and
    // name emptied, email kept.
    feed(ev::SignedIn{{"a", "r", "u1", "rowan@example.com", 0}});
    EXPECT_TRUE(std::holds_alternative<mode::SignIn>(view->mode()));
    EXPECT_EQ(view->busy(), idle);
    EXPECT_TRUE(view->password_input()->text().isEmpty());
    EXPECT_TRUE(view->name_input()->text().isEmpty());
    EXPECT_EQ(view->email_input()->text(), QStringLiteral("rowan@example.com"));
    // The sign-up's answer comes after the reset: dropped, no error later.
    backend->sign_ups.last().put(mirl_core::unexpected(ae::Unreachable{"stopped"}));
    testing::pump();
    // Marks the next sign-out as the user's own, so it brings no expiry message.
    state->sign_out_asked();
    feed(ev::SignedOut{});
    EXPECT_EQ(view->error(), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<mode::SignIn>(view->mode()));
}

// A session the service ended (a refused refresh, a revoked session) brings
// the form back with the reason and that login's e-mail, whether it was
// typed here or restored at start; a sign-out of the user's own, or a start
// without a saved login, brings it back without them.
TEST_F(SignInViewTest, ASessionTheServiceEndedSaysWhy) {
    const std::string expired = "Your session has expired. Sign in again.";
    const ev::SignedIn signed_in{{"a", "r", "u1", "rowan@example.com", 0}};
    // A SignedOut with no session before it is a start without a saved login: no message, empty
    // email.
    feed(ev::SignedOut{});  // a start without a saved login
    EXPECT_EQ(view->error(), std::nullopt);
    EXPECT_FALSE(visible("sign-in-error"));
    EXPECT_TRUE(view->email_input()->text().isEmpty());

    // A saved login restored at start, which the service then refuses: the
    // form never saw its e-mail.
    feed(ev::SignedIn{{"", "r", "u2", "sasha@example.com", 0}});
    // This session came from a restored login, not the form, yet its email still fills the field
    // when the service ends it. The password stays empty.
    feed(ev::SignedOut{});
    EXPECT_EQ(error(), expired);
    EXPECT_EQ(view->email_input()->text(), QStringLiteral("sasha@example.com"));
    EXPECT_TRUE(view->password_input()->text().isEmpty());

    type("email", QStringLiteral("rowan@example.com"));
    feed(signed_in);
    // No sign_out_asked came first, so this counts as ended by the service.
    feed(ev::SignedOut{});  // nobody asked
    EXPECT_EQ(error(), expired);
    EXPECT_TRUE(visible("sign-in-error"));
    EXPECT_EQ(text("sign-in-error"), QString::fromStdString(expired));
    EXPECT_EQ(view->email_input()->text(), QStringLiteral("rowan@example.com"));
    // A second SignedOut (the core says it again) changes nothing.
    type("email", QStringLiteral("rowan@example.co"));
    feed(ev::SignedOut{});
    EXPECT_EQ(error(), expired);
    EXPECT_EQ(view->email_input()->text(), QStringLiteral("rowan@example.co"));

    // Signing in clears it; the user's own sign-out then says nothing.
    feed(signed_in);
    EXPECT_EQ(view->error(), std::nullopt);
    // sign_out_asked marks only the next SignedOut as the user's own.
    state->sign_out_asked();
    feed(ev::SignedOut{});
    EXPECT_EQ(view->error(), std::nullopt);
    EXPECT_FALSE(visible("sign-in-error"));
    // The user's request counts once: the next session ended by the service
    // is told again.
    feed(signed_in);
    // The mark was used up by the previous sign-out, so this service-ended session shows the
    // message again.
    feed(ev::SignedOut{});
    EXPECT_EQ(error(), expired);
}

TEST_F(SignInViewTest, SignUpChecksBothFieldsInCodePoints) {
    click("show-sign-up");
    // Sign-up mode changes the title.
    EXPECT_EQ(text("sign-in-title"), QStringLiteral("Create your account"));
    type("email", QStringLiteral("not-an-address"));
    type("password", QStringLiteral("1234567"));
    // In sign-up mode, field checks show under each field rather than on the shared error line,
    // and nothing is sent.
    enter("password");
    EXPECT_EQ(backend->requests(), 0u);
    EXPECT_EQ(text("email-error"), QStringLiteral("Enter a valid email address."));
    EXPECT_EQ(text("password-error"), QStringLiteral("Use at least 8 characters."));
    EXPECT_TRUE(visible("email-error"));
    EXPECT_TRUE(visible("password-error"));
    EXPECT_FALSE(visible("sign-in-error"));

    type("email", QStringLiteral("rowan@example.com"));
    // Seven two-byte characters; four emoji are eight UTF-16 units.
    for (const QString& short_one : {QStringLiteral("\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"),
                                     QStringLiteral("\U0001F600\U0001F600\U0001F600\U0001F600")}) {
        type("password", short_one);
        enter("password");
        EXPECT_EQ(backend->requests(), 0u);
        // The email is now valid, so its error line is gone while the password's stays.
        EXPECT_FALSE(visible("email-error"));
        EXPECT_TRUE(visible("password-error"));
    }
    // A whitespace-only name is sent as no name at all.
    type("name", QStringLiteral("   "));
    // Exactly 8 characters meets the minimum.
    type("password", QStringLiteral("12345678"));
    enter("password");
    ASSERT_EQ(backend->sign_up_calls.size(), 1u);
    EXPECT_EQ(backend->sign_up_calls[0].name, std::nullopt) << "a name of spaces is no name";
    EXPECT_FALSE(visible("password-error"));
}

TEST_F(SignInViewTest, SignUpResults) {
    click("show-sign-up");
    // The name and email are both surrounded by spaces, to show that both are trimmed before
    // sending.
    type("name", QStringLiteral(" Rowan Pell "));
    type("email", QStringLiteral(" rowan@example.com "));
    type("password", QStringLiteral("correct horse"));
    click("sign-up-button");
    ASSERT_EQ(backend->sign_up_calls.size(), 1u);
    EXPECT_EQ(backend->sign_up_calls[0].name, "Rowan Pell");
    // A differently cased already-registered message still gives the account-exists text.
    backend->sign_ups.last().put(mirl_core::unexpected(ae::Declined{"User already Registered"}));
    testing::pump();
    EXPECT_EQ(error(), "An account with this email already exists. Sign in instead.");

    // The fields kept their values after the failure, so a second click sends again.
    click("sign-up-button");
    backend->sign_ups.last().put(SignUpResult::ConfirmationSent);
    testing::pump();
    // ConfirmationSent switches to the check-inbox mode, which carries the trimmed email.
    ASSERT_TRUE(std::holds_alternative<mode::CheckInbox>(view->mode()));
    EXPECT_EQ(std::get<mode::CheckInbox>(view->mode()).email, "rowan@example.com");
    EXPECT_EQ(text("sign-in-title"), QStringLiteral("Check your inbox"));
    EXPECT_FALSE(visible("sign-in-subtitle"));
    EXPECT_EQ(text("check-inbox-message"),
              QStringLiteral("We sent a confirmation link to rowan@example.com. Open it, then come "
                             "back and sign in."));
    click("back-to-sign-in");
    EXPECT_TRUE(std::holds_alternative<mode::SignIn>(view->mode()));
    // Going back restores the email field exactly as typed, spaces included, not the trimmed copy
    // the mode held.
    EXPECT_EQ(view->email_input()->text(), QStringLiteral(" rowan@example.com "));
    EXPECT_EQ(view->error(), std::nullopt);

    click("show-sign-up");
    click("sign-up-button");
    // SignedUp leaves the view in sign-up mode, idle and without an error.
    backend->sign_ups.last().put(SignUpResult::SignedUp);
    testing::pump();
    EXPECT_EQ(view->busy(), idle);
    EXPECT_TRUE(std::holds_alternative<mode::SignUp>(view->mode()));
    EXPECT_EQ(view->error(), std::nullopt);
}

TEST_F(SignInViewTest, ResultAfterTheViewIsGoneIsDropped) {
    type("email", QStringLiteral("rowan@example.com"));
    type("password", QStringLiteral("secret"));
    enter("password");
    // The view is destroyed while its request is pending. Clearing the pointer keeps later fixture
    // code from touching it.
    delete view;
    view = nullptr;
    // Completing the result after the view is gone must not reach it; getting through the pump
    // without a crash is the check.
    backend->auth.last().put(mirl_core::unexpected(ae::Declined{"no"}));
    testing::pump();
    SUCCEED();
}

TEST_F(SignInViewTest, EnterMovesOnAndTabFollowsTheCard) {
    find("email")->setFocus();
    // Enter in the email field moves focus to the password field and doesn't submit.
    enter("email");
    EXPECT_EQ(QApplication::focusWidget(), find("password"));
    // The tab order follows the card from top to bottom; each Tab must land on the next id.
    const char* sign_in_order[] = {"email",  "password", "sign-in-button", "forgot-password",
                                   "google", "apple",    "show-sign-up"};
    find("email")->setFocus();
    for (const char* id : sign_in_order) {
        EXPECT_EQ(QApplication::focusWidget(), find(id)) << id;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    click("show-sign-up");
    // In sign-up mode the name field leads, forgot-password is left out, and the switch link
    // points back to sign-in.
    const char* sign_up_order[] = {"name",   "email", "password",    "sign-up-button",
                                   "google", "apple", "show-sign-in"};
    find("name")->setFocus();
    for (const char* id : sign_up_order) {
        EXPECT_EQ(QApplication::focusWidget(), find(id)) << id;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    find("name")->setFocus();
    // Enter in the name field moves on to the email field.
    enter("name");
    EXPECT_EQ(QApplication::focusWidget(), find("email"));
}

TEST_F(SignInViewTest, ForgotPasswordOpensTheServicePageEvenWhileBusy) {
    type("email", QStringLiteral("rowan@example.com"));
    type("password", QStringLiteral("secret"));
    // The password request is pending, so the view is busy while the link is clicked.
    enter("password");
    click("forgot-password");
    // The page opens despite the busy state, and it is built from the app address.
    EXPECT_EQ(backend->opened, std::vector<std::string>{"https://app.test/forgot-password"});
}

TEST_F(SignInViewTest, WhatEachStateShows) {
    // Rows run in order on one view, so each row's actions start from the state the previous row
    // left.
    struct Row {
        const char* what;
        std::function<void()> go;
        const char* title;
        // Every row has a subtitle, so the null case is never used here.
        const char* subtitle;  // null: none
        const char* body;
    };
    const Row rows[] = {
        {"sign-in", [] {}, "Mirl", "Consider it Mirl.", "sign-in-button"},
        {"sign-up", [&] { click("show-sign-up"); }, "Create your account",
         "Track your projects with people and AI agents.", "sign-up-button"},
        {"sign-up busy",
         [&] {
             type("email", QStringLiteral("a@b.cd"));
             type("password", QStringLiteral("12345678"));
             click("sign-up-button");
         },
         "Create your account", "Track your projects with people and AI agents.", "sign-up-button"},
    };
    for (const auto& r : rows) {
        r.go();
        EXPECT_EQ(text("sign-in-title"), QLatin1String(r.title)) << r.what;
        // The subtitle label must be visible exactly when the row has one.
        EXPECT_EQ(visible("sign-in-subtitle"), r.subtitle != nullptr) << r.what;
        if (r.subtitle) {
            EXPECT_EQ(text("sign-in-subtitle"), QLatin1String(r.subtitle)) << r.what;
        }
        EXPECT_TRUE(visible(r.body)) << r.what;
        // None of these states is a browser wait.
        EXPECT_FALSE(visible("browser-wait")) << r.what;
    }
    // Browser wait in sign-up mode keeps the mode's header.
    backend->sign_ups.last().put(mirl_core::unexpected(ae::Declined{"x"}));
    testing::pump();
    click("google");
    EXPECT_EQ(text("sign-in-title"), QStringLiteral("Create your account"));
    EXPECT_TRUE(visible("browser-wait"));
    EXPECT_FALSE(visible("sign-up-button"));
    // The failed sign-up left "x" on the error line; starting a new attempt clears it.
    EXPECT_FALSE(visible("sign-in-error")) << "a new request clears the old error";
    EXPECT_EQ(find("provider-busy")->accessibleName(), QStringLiteral("Continue with Google"));
}

class SignInWithoutKey : public SignInViewTest {
  protected:
    // An empty key is the no-key case.
    SignInWithoutKey() : SignInViewTest("") {}
};

TEST_F(SignInWithoutKey, NothingStartsAndTheNoKeyTextShowsInEveryMode) {
    const QString no_key = QLatin1String(no_key_text);
    // The no-key text is on the error line from the start, with no action taken.
    EXPECT_EQ(text("sign-in-error"), no_key);
    EXPECT_FALSE(find<QPushButton>("sign-in-button")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("google")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("apple")->isEnabled());
    // Forgot-password doesn't need the key, so it stays enabled.
    EXPECT_TRUE(find<QPushButton>("forgot-password")->isEnabled());
    type("email", QStringLiteral("rowan@example.com"));
    type("password", QStringLiteral("secret secret"));
    enter("password");
    // Calling the actions directly, past the disabled buttons, shows that the methods check the
    // key themselves.
    view->submit();
    view->browser(provider_google);
    view->browser(provider_apple);
    click("show-sign-up");
    EXPECT_EQ(text("sign-in-error"), no_key);
    EXPECT_FALSE(find<QPushButton>("sign-up-button")->isEnabled());
    enter("password");
    view->sign_up();
    EXPECT_EQ(backend->requests(), 0u);
    EXPECT_EQ(view->busy(), idle);
    // The generation still being 0 shows no request was even started.
    EXPECT_EQ(view->generation(), 0u);
    click("show-sign-in");
    click("forgot-password");
    // The forgot-password page still opens without a key.
    EXPECT_EQ(backend->opened, std::vector<std::string>{"https://app.test/forgot-password"});
}

}  // namespace
}  // namespace mirl_desktop::views::sign_in
