// The column left of the board area: the selected workspace's boards, one row
// each. It also brings the window back, after each sign-in, to the workspace
// and board last opened ("ui:last" in the user's own store), stepping along as
// the core reports the workspaces and their boards, and giving up as soon as
// either is gone or the user has chosen for themselves.
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "rt/future.hpp"
#include "service/core.hpp"
#include "state/app_state.hpp"
#include "ui/elided_label.hpp"
#include "views/board_tile/tile_widget.hpp"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace mirl_desktop::views::sidebar {

inline constexpr const char* last_open_key = "ui:last";

class LastOpen {
  public:
    virtual ~LastOpen() = default;
    virtual mirl_core::rt::Future<std::optional<boost::json::value>> load() = 0;
    // Written in the background; the outcome is not reported.
    virtual void save(boost::json::value record) = 0;
};

class CoreLastOpen : public LastOpen {
  public:
    explicit CoreLastOpen(mirl_core::service::Core core) : core_(std::move(core)) {}
    mirl_core::rt::Future<std::optional<boost::json::value>> load() override;
    void save(boost::json::value record) override;

  private:
    mirl_core::service::Core core_;
};

// A board row's "id" when it is a text.
std::optional<std::string> board_id(const boost::json::value& row);
// Its "title" when that is a text (even an empty one), else "Untitled".
QString board_title(const boost::json::value& row);

namespace restore {
struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
};
struct Loading {
    friend bool operator==(const Loading&, const Loading&) = default;
};
struct Pending {
    std::string workspace_id;
    std::optional<std::string> board_id;
    friend bool operator==(const Pending&, const Pending&) = default;
};
struct Done {
    friend bool operator==(const Done&, const Done&) = default;
};
}  // namespace restore
using Restore = std::variant<restore::Idle, restore::Loading, restore::Pending, restore::Done>;

// One board: its tile, its title cut to fit, and its key prefix.
class BoardRow : public QAbstractButton {
    Q_OBJECT
  public:
    BoardRow(const std::string& id, board_tile::LogoCache* logos, QWidget* parent);
    void set(const boost::json::value& row, bool selected);
    const std::string& board_id() const { return id_; }
    bool selected() const { return selected_; }
    ui::ElidedLabel* title() const { return title_; }
    QLabel* key_prefix() const { return key_prefix_; }
    board_tile::TileWidget* tile() const { return tile_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    std::string id_;
    bool selected_ = false;
    bool hovered_ = false;
    board_tile::TileWidget* tile_ = nullptr;
    ui::ElidedLabel* title_ = nullptr;
    QLabel* key_prefix_ = nullptr;
};

class Sidebar : public QWidget {
    Q_OBJECT
  public:
    Sidebar(state::AppState& state, std::shared_ptr<LastOpen> last_open, QWidget* parent = nullptr);
    ~Sidebar() override;

    void on_core_event(const state::CoreEvent& event);
    void restore_step(bool boards_loaded);
    void choose_workspace(const std::string& id);
    void choose_board(const std::string& id);
    const Restore& restore_state() const { return restore_; }
    // Whether the last workspace and board are still being reached: the
    // saved record is being read, or names a place not yet listed.
    bool restoring() const;

    // The rows kept by board id, for tests.
    BoardRow* row(const std::string& board_id) const;
    QScrollArea* board_list() const { return list_; }

    void render();
    // Board tiles show their logos from `logos` (null: glyphs only).
    void set_logos(board_tile::LogoCache* logos);

  Q_SIGNALS:
    // The restore moved on (what `restoring` says may have changed).
    void restore_changed();

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void apply_style();
    void set_restore(Restore next);

    Restore restore_;
    QPointer<state::AppState> state_;
    std::shared_ptr<LastOpen> last_open_;
    QScrollArea* list_ = nullptr;
    QVBoxLayout* rows_layout_ = nullptr;
    QLabel* empty_ = nullptr;
    QLabel* notice_ = nullptr;
    std::map<std::string, BoardRow*> rows_;
    std::optional<bool> styled_dark_;
    QPointer<board_tile::LogoCache> logos_;
};

}  // namespace mirl_desktop::views::sidebar
