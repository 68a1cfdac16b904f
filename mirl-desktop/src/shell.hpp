// The root view of the window: the title bar always, and below it nothing
// until the core has said whether someone is signed in, then the sign-in view,
// or the sidebar beside the board area. Also shows the core's warnings and
// refusals as notifications and handles Ctrl+K while signed in.
#pragma once

#include <QPointer>
#include <QWidget>

#include "app.hpp"

class QAction;
class QLabel;
class QStackedWidget;

namespace mirl_desktop::theme {
class Appearance;
}

namespace mirl_desktop::app {

class Shell : public QWidget {
    Q_OBJECT
  public:
    // The action's name and key; hints show the same text.
    static constexpr const char* open_search_name = "mirl::OpenSearch";
    static constexpr const char* open_search_keys = "Ctrl+K";

    explicit Shell(AppState& state, QWidget* parent = nullptr);

    // Re-reads the state and shows its layout.
    void render();
    void open_search();

    QAction* open_search_action() const { return open_search_; }
    QWidget* title_bar() const { return title_bar_; }
    theme::Appearance* appearance() const { return appearance_; }

  private:
    void on_state_changed();
    void on_core_event(const CoreEvent& event);

    QPointer<AppState> state_;
    QWidget* title_bar_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QWidget* starting_page_ = nullptr;
    QWidget* sign_in_page_ = nullptr;
    QWidget* shell_page_ = nullptr;
    QWidget* sign_in_ = nullptr;
    QWidget* sidebar_ = nullptr;
    QStackedWidget* board_area_ = nullptr;
    QWidget* board_ = nullptr;
    QLabel* pick_board_ = nullptr;
    QAction* open_search_ = nullptr;
    theme::Appearance* appearance_ = nullptr;
};

// A refused change or board load, as an error notification on `w`'s window.
void notify_refused(QWidget* w, const std::string& message);

}  // namespace mirl_desktop::app
