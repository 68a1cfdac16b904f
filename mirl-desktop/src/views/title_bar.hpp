// What the title bar shows right of the window buttons: the brand, the
// workspace menu and the open board, the search field, the update notice,
// the open board's sync status and the account menu with sign-out. It also
// looks for a newer release at start and a day after each look.
#pragma once

#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rt/future.hpp"
#include "service/core.hpp"
#include "service/update.hpp"
#include "state/app_state.hpp"
#include "ui/alert.hpp"

class QLabel;
class QPushButton;
class QSpacerItem;

namespace mirl_desktop::sidebar {
class Sidebar;
}
namespace mirl_desktop::board_tile {
class LogoCache;
class TileWidget;
}  // namespace mirl_desktop::board_tile

namespace mirl_desktop::title_bar {

inline constexpr std::string_view running_version = MIRL_VERSION;
inline constexpr std::chrono::seconds release_check_every{86'400};

class Account {
  public:
    virtual ~Account() = default;
    // None when the changes could not be counted.
    virtual mirl_core::rt::Future<std::optional<std::uint64_t>> unsent_count() = 0;
    virtual mirl_core::rt::Future<mirl_core::service::Done> sign_out() = 0;
    virtual mirl_core::rt::Future<std::optional<mirl_core::update::Release>> latest_release() = 0;
};

class CoreAccount : public Account {
  public:
    CoreAccount(std::string base, mirl_core::service::Core core)
        : base_(std::move(base)), core_(std::move(core)) {}
    mirl_core::rt::Future<std::optional<std::uint64_t>> unsent_count() override;
    mirl_core::rt::Future<mirl_core::service::Done> sign_out() override;
    mirl_core::rt::Future<std::optional<mirl_core::update::Release>> latest_release() override;

  private:
    std::string base_;
    mirl_core::service::Core core_;
};

// Runs `fn` after `delay` on the main thread unless `guard` is gone first;
// tests put a fake clock here.
using Later =
    std::function<void(std::chrono::seconds delay, QObject* guard, std::function<void()> fn)>;
Later qt_timer();

// The avatar's letter: the first letter or digit of the e-mail, upper-cased;
// "?" without one.
QString initial(const std::optional<std::string>& email);

// "1 change hasn't reached …" or "N changes haven't reached …"; for changes
// that could not be counted, a warning that any there are will be lost.
QString unsent_text(std::optional<std::uint64_t> count);

class TitleBarView : public QWidget {
    Q_OBJECT
  public:
    TitleBarView(app::AppState& state, sidebar::Sidebar* sidebar, std::shared_ptr<Account> account,
                 Later later = qt_timer(), QWidget* parent = nullptr);

    // The board tile shows its logo from `logos` (null: its glyph).
    void set_logos(board_tile::LogoCache* logos);
    void ask_to_sign_out();
    void confirm_sign_out(std::optional<std::uint64_t> count);
    void sign_out();

    const std::optional<mirl_core::update::Release>& release() const { return release_; }
    bool confirming() const { return confirming_; }
    bool signing_out() const { return signing_out_; }
    // The confirmation dialog while it is open.
    ui::AlertDialog* dialog() const { return dialog_; }

    // The menus as they open (built afresh each time); the open one, if any.
    QMenu* open_workspace_menu();
    QMenu* open_account_menu();
    QMenu* menu() const { return menu_; }

    void render();

  protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void check_for_updates();
    void on_core_event(const app::CoreEvent& event);
    void open_release();
    void apply_style();

    QPointer<app::AppState> state_;
    QPointer<sidebar::Sidebar> sidebar_;
    std::shared_ptr<Account> account_;
    Later later_;
    std::optional<mirl_core::update::Release> release_;
    bool confirming_ = false;
    bool signing_out_ = false;
    std::optional<bool> styled_dark_;
    QPointer<ui::AlertDialog> dialog_;
    QPointer<QMenu> menu_;

    QWidget* brand_ = nullptr;
    QWidget* left_ = nullptr;
    QPushButton* workspace_ = nullptr;
    QWidget* crumb_chevron_ = nullptr;
    QWidget* board_ = nullptr;
    board_tile::TileWidget* board_tile_ = nullptr;
    QWidget* board_title_ = nullptr;
    QWidget* search_ = nullptr;
    QWidget* key_hint_ = nullptr;
    QWidget* update_ = nullptr;
    QWidget* sync_ = nullptr;
    QWidget* sync_dot_ = nullptr;
    QLabel* sync_text_ = nullptr;
    // Empty room before the status that, with it, always takes the width of
    // the longest status: the bar never shifts, and no gap opens between the
    // status and the account button. A narrow bar gives this room up first,
    // so that no text is clipped.
    QSpacerItem* sync_room_ = nullptr;
    QPushButton* account_button_ = nullptr;
    QLabel* avatar_ = nullptr;
    QWidget* stretch_ = nullptr;
};

}  // namespace mirl_desktop::title_bar
