// The view shown while nobody is signed in: sign in with a password, create
// an account, sign in through the browser with Google or Apple, or open the
// forgot-password page. It never calls the core itself: every request goes
// through a SignInBackend, so tests drive it with a fake one.
#pragma once

#include <QPointer>
#include <QScrollArea>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/session.hpp"
#include "rt/future.hpp"
#include "service/core.hpp"

class QLabel;
class QPushButton;
class QWidget;

namespace mirl_desktop::state {
class AppState;
}
namespace mirl_desktop::ui {
class TextInput;
class Spinner;
}  // namespace mirl_desktop::ui

namespace mirl_desktop::views::sign_in {

using mirl_core::api::AuthError;
using mirl_core::service::AuthResult;
using mirl_core::service::SignUpOutcome;
using mirl_core::service::SignUpResult;

namespace mode {
struct SignIn {
    friend bool operator==(const SignIn&, const SignIn&) = default;
};
struct SignUp {
    friend bool operator==(const SignUp&, const SignUp&) = default;
};
// After a sign-up that still needs confirming: where the confirmation went.
struct CheckInbox {
    std::string email;
    friend bool operator==(const CheckInbox&, const CheckInbox&) = default;
};
}  // namespace mode
using Mode = std::variant<mode::SignIn, mode::SignUp, mode::CheckInbox>;

// What is in flight; the two provider codes double as the browser's values.
inline constexpr std::uint8_t provider_google = 0;
inline constexpr std::uint8_t provider_apple = 1;
inline constexpr std::uint8_t idle = 2;
inline constexpr std::uint8_t busy_form = 3;

class SignInBackend {
  public:
    virtual ~SignInBackend() = default;
    virtual mirl_core::rt::Future<AuthResult> password(std::string email, std::string password) = 0;
    virtual mirl_core::rt::Future<SignUpOutcome> sign_up(std::string email, std::string password,
                                                         std::optional<std::string> name) = 0;
    // `unopened` gets the sign-in address, on the main thread, when the
    // browser could not be asked to open it; the attempt goes on.
    virtual mirl_core::rt::Future<AuthResult> browser(
        std::uint8_t provider, std::function<void(std::string)> unopened) = 0;
    virtual void cancel_browser() = 0;
    // False when the browser could not be asked to open the address.
    virtual bool open_url(std::string url) = 0;
};

// The backend over the core: one call each; the browser is the system's.
class CoreBackend : public SignInBackend {
  public:
    explicit CoreBackend(mirl_core::service::Core core) : core_(std::move(core)) {}
    mirl_core::rt::Future<AuthResult> password(std::string email, std::string password) override;
    mirl_core::rt::Future<SignUpOutcome> sign_up(std::string email, std::string password,
                                                 std::optional<std::string> name) override;
    mirl_core::rt::Future<AuthResult> browser(std::uint8_t provider,
                                              std::function<void(std::string)> unopened) override;
    void cancel_browser() override;
    bool open_url(std::string url) override;

  private:
    mirl_core::service::Core core_;
};

// True when the text has no white space and some "@" after its first
// character has a "." at least two characters later and before the last one.
// Counted in code points.
bool valid_email(std::string_view email);
// Unicode characters, not bytes nor UTF-16 units.
std::size_t code_point_count(std::string_view text);
std::string describe(const AuthError& error, bool password);
std::string describe_sign_up(const AuthError& error);

inline constexpr const char* browser_unopened_text =
    "Couldn't open your browser. To finish signing in, open this link in a browser on this "
    "computer:";

inline constexpr const char* no_key_text =
    "This build of Mirl has no sign-in key, so it can't sign in. Set "
    "MIRL_SUPABASE_PUBLISHABLE_KEY and start it again.";

class SignInView : public QScrollArea {
    Q_OBJECT
  public:
    SignInView(state::AppState& state, std::shared_ptr<SignInBackend> backend,
               QWidget* parent = nullptr);

    // The mode switch; refused while a request is in flight.
    void show_mode(Mode mode);
    void clear_errors();
    void submit();
    void sign_up();
    void browser(std::uint8_t provider);
    void cancel_browser();
    void forgot_password();

    const Mode& mode() const { return mode_; }
    std::uint8_t busy() const { return busy_; }
    std::uint64_t generation() const { return generation_; }
    const std::optional<std::string>& error() const { return error_; }
    // The browser sign-in's address, while the browser could not open it.
    const std::optional<std::string>& unopened_address() const { return unopened_; }
    const std::optional<std::string>& email_error() const { return email_error_; }
    const std::optional<std::string>& password_error() const { return password_error_; }

    ui::TextInput* name_input() const { return name_input_; }
    ui::TextInput* email_input() const { return email_input_; }
    ui::TextInput* password_input() const { return password_input_; }

    // Brings the widgets in line with the state.
    void render();

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void wait_for(mirl_core::rt::Future<AuthResult> future, bool password);
    void browser_unopened(std::uint64_t generation, std::string address);
    void on_state_changed();
    void on_core_event(const mirl_core::service::CoreEvent& event);
    bool has_key() const;
    void apply_style();
    void build();

    QPointer<state::AppState> state_;
    std::shared_ptr<SignInBackend> backend_;
    std::optional<std::string> error_;
    std::optional<std::string> email_error_;
    std::optional<std::string> password_error_;
    std::optional<std::string> unopened_;
    Mode mode_;
    std::uint64_t generation_ = 0;
    std::uint8_t busy_ = idle;
    std::optional<bool> styled_dark_;

    ui::TextInput* name_input_ = nullptr;
    ui::TextInput* email_input_ = nullptr;
    ui::TextInput* password_input_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* error_line_ = nullptr;
    QWidget* browser_wait_ = nullptr;
    QWidget* unopened_box_ = nullptr;
    QWidget* error_balance_ = nullptr;
    ui::TextInput* unopened_address_ = nullptr;
    QPushButton* provider_busy_ = nullptr;
    QWidget* form_ = nullptr;
    QWidget* name_field_ = nullptr;
    QLabel* email_error_line_ = nullptr;
    QLabel* password_error_line_ = nullptr;
    QPushButton* sign_in_button_ = nullptr;
    QPushButton* sign_up_button_ = nullptr;
    ui::Spinner* sign_in_spinner_ = nullptr;
    ui::Spinner* sign_up_spinner_ = nullptr;
    QWidget* forgot_row_ = nullptr;
    QPushButton* google_ = nullptr;
    QPushButton* apple_ = nullptr;
    QWidget* show_sign_up_row_ = nullptr;
    QWidget* show_sign_in_row_ = nullptr;
    QPushButton* show_sign_up_ = nullptr;
    QPushButton* show_sign_in_ = nullptr;
    QWidget* check_inbox_ = nullptr;
    QLabel* check_inbox_message_ = nullptr;
};

}  // namespace mirl_desktop::views::sign_in
