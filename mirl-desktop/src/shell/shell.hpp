// The root view of the window: the title bar always, and below it nothing
// until the core has said whether someone is signed in, then the sign-in view,
// or the sidebar beside the board area. Also shows the core's warnings and
// refusals as notifications and handles Ctrl+K while signed in.
#pragma once

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

#include "state/app_state.hpp"
#include "views/search.hpp"

class QAction;
class QLabel;
class QStackedWidget;

namespace mirl_desktop::platform::theme {
class Appearance;
}
namespace mirl_desktop::views::sign_in {
class SignInBackend;
}
namespace mirl_desktop::views::sidebar {
class LastOpen;
}
namespace mirl_desktop::views::title_bar {
class Account;
}
namespace mirl_desktop::views::board {
class BoardBackend;
}
namespace mirl_desktop::views::board_tile {
class LogoCache;
}

namespace mirl_desktop::shell {

// What the views reach the core through; all but `later` and `logos` are
// required.
struct Backends {
    std::shared_ptr<views::sign_in::SignInBackend> sign_in;
    std::shared_ptr<views::sidebar::LastOpen> last_open;
    std::shared_ptr<views::title_bar::Account> account;
    // Runs the release check's next round later; a Qt timer when empty.
    std::function<void(std::chrono::seconds, QObject*, std::function<void()>)> later;
    // Board logos for every tile; null shows their glyphs.
    views::board_tile::LogoCache* logos = nullptr;
    // Opens boards for the board screen.
    std::shared_ptr<views::board::BoardBackend> boards;
};

class Shell : public QWidget {
    Q_OBJECT
  public:
    // The action's name and key; hints show the same text.
    static constexpr const char* open_search_name = views::search::action_name;
    static constexpr const char* open_search_keys = views::search::keys;

    Shell(state::AppState& state, Backends backends, QWidget* parent = nullptr);

    // Re-reads the state and shows its layout.
    void render();
    void open_search();
    // Whether a first frame would show what is so: the light or dark mode is
    // known and the content is ready.
    bool ready_to_show() const;
    // The core has said whether someone is signed in, and a signed-in window
    // is back at its last workspace and board, with that board read.
    bool content_ready() const;

    QAction* open_search_action() const { return open_search_; }
    QWidget* title_bar() const { return title_bar_; }
    QWidget* sign_in_view() const { return sign_in_; }
    QWidget* sidebar() const { return sidebar_; }
    QWidget* title_bar_contents() const { return title_bar_contents_; }
    platform::theme::Appearance* appearance() const { return appearance_; }

  private:
    void on_state_changed();
    void on_core_event(const state::CoreEvent& event);
    // Closes the window's menus and dialogs when the session ends.
    void close_popups();
    // Shows `page` of `stack`; true when it was not showing before.
    bool show_page(QStackedWidget& stack, QWidget* page);
    // Typing goes into the sign-in form as soon as it shows.
    void focus_first_empty_field();

    QPointer<state::AppState> state_;
    QWidget* title_bar_ = nullptr;
    QWidget* title_bar_contents_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QWidget* starting_page_ = nullptr;
    QWidget* sign_in_page_ = nullptr;
    QWidget* shell_page_ = nullptr;
    QWidget* sign_in_ = nullptr;
    QWidget* sidebar_ = nullptr;
    QStackedWidget* board_area_ = nullptr;
    QWidget* board_ = nullptr;
    QLabel* pick_board_ = nullptr;
    QWidget* board_waiting_ = nullptr;
    QAction* open_search_ = nullptr;
    platform::theme::Appearance* appearance_ = nullptr;
};

// What the signed-in window shows while the last workspace and board are
// still being reached (`restoring`): a page that says nothing, as while
// starting, until something of the user's is known (a board list, a notice,
// the board itself); none of it is "pick a board" to a user who has one.
enum class Waiting { Nothing, Page, BoardArea };
Waiting waiting_for_last_place(const state::AppState& s, bool restoring);

// A refused change or board load, as an error notification on `w`'s window.
void notify_refused(QWidget* w, const std::string& message);

}  // namespace mirl_desktop::shell
