// The board screen: follows the board selected in AppState, opens it, and
// draws its model (board/model.hpp), which it refreshes from the board's
// replica and hands the user's gestures to; the changes the model makes of
// them go to the core. Widgets are kept by id and updated in place, only
// where the model reports a change; nothing the user may be typing into is
// ever recreated by a refresh.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/app_state.hpp"
#include "ui/text_input.hpp"
#include "views/board/backend.hpp"
#include "views/board/drag.hpp"
#include "views/board/model.hpp"

class QLabel;
class QMenu;
class QScrollArea;
class QHBoxLayout;
class QTimer;

namespace mirl_desktop::ui {
class AlertDialog;
class ElidedLabel;
}  // namespace mirl_desktop::ui
namespace mirl_desktop::views::board_tile {
class LogoCache;
class TileWidget;
}  // namespace mirl_desktop::views::board_tile

namespace mirl_desktop::views::board {

class AddListColumn;
class ColumnWidget;
class Pill;

// An input held by a record: when the record ends, the input stops reporting,
// hides and is deleted once control is back in the event loop (it may be the
// input's own key or focus handler that ends the record).
class OwnedInput {
  public:
    OwnedInput() = default;
    explicit OwnedInput(ui::TextInput* input) : input_(input) {}
    OwnedInput(OwnedInput&& other) noexcept;
    OwnedInput& operator=(OwnedInput&& other) noexcept;
    ~OwnedInput();
    ui::TextInput* get() const { return input_; }

  private:
    void release();
    QPointer<ui::TextInput> input_;
};

class BoardView : public QWidget {
    Q_OBJECT
  public:
    BoardView(state::AppState& state, std::shared_ptr<BoardBackend> backend,
              board_tile::LogoCache* logos, QWidget* parent = nullptr);
    ~BoardView() override;

    void follow_open_board();
    // Brings the model up to date with the board now, and the widgets with it.
    void refresh();
    void mutate(mirl_core::sync::Mutation mutation);
    // Opens the selected ticket when the board itself has focus; false, doing
    // nothing, otherwise.
    bool open_selected();

    void select_ticket(const QString& id);
    // An editor of the board (a rename or a composer) that ends while its
    // input holds the focus hands the focus back to what it edited: the
    // ticket's card (selected, with the board focused) while the ticket
    // shows, else the list's column (its "List actions" button, or its "Add
    // ticket" button for a new ticket), else a column near where that one
    // was; "Add list" for a new list. Tab then goes on from there.
    void start_ticket_rename(const QString& id);
    void start_list_rename(const QString& id);
    // Enter, or a blur or a press elsewhere.
    void commit_edit();
    void cancel_edit();
    void open_composer(const std::optional<QString>& list);
    void submit_composer();
    void close_composer();
    ui::AlertDialog* confirm_delete_list(const QString& id);
    void open_ticket(const QString& id);
    void show_more(const QString& list);
    QMenu* open_card_menu(const QString& id, QPoint global_pos);
    // Deletes the ticket, and when its card goes hands the keyboard on as a
    // deleted list does: to the card that takes its place in its column,
    // else the one before (selected, with the board focused), else the
    // column's "Add ticket".
    void delete_ticket(const QString& id);
    QMenu* open_list_menu(const QString& id);
    void drop_ticket(const drag::DraggedTicket& ticket, const QString& list,
                     const std::optional<QString>& before);
    void drop_list(const drag::DraggedList& list, const std::optional<QString>& before);
    void start_ticket_drag(const QString& list, const QString& id);
    void start_list_drag(const QString& list);
    // Moves the ticket rename's input over its card's title.
    void place_rename_input();
    // Due texts change at local midnight: the timer runs this.
    void on_midnight();
    // Today's local date; tests fix it.
    void set_today(std::function<std::chrono::year_month_day()> today);

    // While a drag runs its source may not be deleted: columns that vanish
    // meanwhile are hidden and deleted once the last hold ends.
    class StructureHold {
      public:
        explicit StructureHold(BoardView* view);
        StructureHold(StructureHold&& other) noexcept
            : view_(std::exchange(other.view_, nullptr)) {}
        StructureHold& operator=(StructureHold&&) = delete;
        ~StructureHold();

      private:
        QPointer<BoardView> view_;
    };
    StructureHold hold_structure() { return StructureHold(this); }

    // The open board's model; null while none is open.
    const BoardModel* open_board() const { return model_.get(); }
    // The strip's horizontal scroll, kept while the board stays open.
    int scroll() const { return scroll_; }
    const std::optional<std::string>& current() const { return current_; }
    ColumnWidget* column_widget(const QString& list) const;
    AddListColumn* add_list_column() const { return add_list_; }
    QScrollArea* strip() const { return strip_; }
    QTimer* midnight_timer() const { return midnight_; }
    QMenu* open_menu() const;
    // How often the widgets were brought up to date (refreshes that found
    // nothing new skip it).
    std::size_t widget_updates() const { return widget_updates_; }

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // From the board itself, or from a ticket's rename: the selected card (or
    // the card in rename) stands between its column's stops, so Tab goes on
    // to the stop below it and Backtab to the one above; with no card, Tab
    // goes to the board's first stop.
    bool focusNextPrevChild(bool next) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    friend class StructureHold;
    // What an editor of the board edits: where the focus goes back to.
    struct EditPlace {
        enum class Kind { Ticket, List, NewTicket, NewList };
        Kind kind = Kind::Ticket;
        QString ticket;  // the ticket in rename
        QString list;    // the list renamed, added to, or holding the ticket; none for a new list
    };
    // An editor that ended while its input held the focus, or a column that
    // went while it held it, and the index in the strip its column had then
    // (-1: none).
    struct FocusReturn {
        EditPlace place;
        int index = -1;
    };
    void on_core_event(const state::CoreEvent& event);
    void schedule_refresh();
    // Carries out a change the model made of a gesture, if any.
    void send(std::optional<mirl_core::sync::Mutation> mutation);
    // Brings the widgets up to what the model reports changed.
    void render();
    void render(const Changes& changes);
    void render_header();
    void render_columns(const Changes& changes);
    ColumnWidget* make_column_widget(const QString& list);
    void doom(QWidget* w);
    // Drops the input of an editor that ended; when it held the focus, the
    // focus goes back to `place` once the widgets are up to date.
    void end_input(OwnedInput& input, std::optional<EditPlace>& place);
    void return_focus();
    // Where Tab (`next`) or Backtab goes from the card `ticket`; from the
    // board with no card, Tab only. Null: where Qt's chain leads.
    QWidget* stop_beside(const std::optional<QString>& ticket, bool next) const;
    // Moves the focus to the board when it is in `going`, which is about to
    // hide: Qt would hand it on along the Tab chain and scroll to it.
    void take_focus_from(QWidget* going);
    void order_tabs();
    // Lays the strip out now that its columns came, went or moved.
    // Lays the strip out now. `changed`: the columns whose height may have
    // changed; none stands for every column.
    void settle_strip(const std::vector<QString>* changed = nullptr);
    void update_press_filter();
    void on_press(QWidget* target, QPoint global_pos);
    void composer_blur();
    void arm_midnight();
    bool is_open(const std::string& board) const;
    // Whether the board as the core holds it now has the row (brings the
    // screen up to date first).
    bool has_ticket(const QString& id);
    bool has_list(const QString& id);
    ui::TextInput* new_input(QWidget* parent, const char* id, const QString& placeholder);

    QPointer<state::AppState> state_;
    std::shared_ptr<BoardBackend> backend_;
    std::optional<std::string> current_;
    // The open board: its link, its model, the inputs of its rename and
    // composer; all none together.
    std::unique_ptr<BoardLink> link_;
    std::unique_ptr<BoardModel> model_;
    // Where the model's copy of the board stands in the core's changes.
    mirl_core::sync::ViewMark mark_;
    OwnedInput edit_input_;
    OwnedInput composer_input_;
    std::optional<EditPlace> edit_place_;
    std::optional<EditPlace> composer_place_;
    std::optional<FocusReturn> focus_return_;
    // Where the focus went back to while the window was inactive: given
    // again when the window comes back.
    QPointer<QWidget> announce_;
    // A press ended the editor: the focus that goes back is the click's, and
    // scrolls nothing.
    Qt::FocusReason return_reason_ = Qt::OtherFocusReason;
    int scroll_ = 0;
    std::function<std::chrono::year_month_day()> today_;
    bool refresh_queued_ = false;
    bool filtering_presses_ = false;
    int holds_ = 0;
    std::vector<QPointer<QWidget>> doomed_;
    std::size_t widget_updates_ = 0;

    QLabel* message_ = nullptr;
    QWidget* header_ = nullptr;
    board_tile::TileWidget* tile_ = nullptr;
    ui::ElidedLabel* title_ = nullptr;
    Pill* prefix_ = nullptr;
    ui::ElidedLabel* description_ = nullptr;
    QLabel* loading_ = nullptr;
    QScrollArea* strip_ = nullptr;
    QWidget* strip_content_ = nullptr;
    QHBoxLayout* strip_row_ = nullptr;
    AddListColumn* add_list_ = nullptr;
    std::map<QString, QPointer<ColumnWidget>> columns_;
    QTimer* midnight_ = nullptr;
    QPointer<QMenu> menu_;
};

}  // namespace mirl_desktop::views::board
