// What the board screen shows, as values: the header texts and the columns
// with their cards, read once from the board's rows; the selection, the
// rename and the composer in progress; how many cards each column shows; and
// the turning of the user's actions into the changes handed to the core.
//
// No widgets here. Inputs go in (a refresh, an action), mutations and a list
// of what changed come out, and the widgets redraw only that. A refresh costs
// what changed, not the size of the board: rows are shared and never change
// in place, so a row whose pointer is the one of the last refresh is the same
// row, and only the columns holding a changed row are rebuilt.
#pragma once

#include <QString>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "driver/meta.hpp"
#include "sync/model.hpp"
#include "sync/reduce.hpp"
#include "views/board/ticket_card.hpp"

namespace mirl_desktop::board {

// Cards a column shows at first, and how many more each "Show more" adds.
inline constexpr std::size_t page_size = 200;

// ---- the texts ----

// A JSON string of length above zero under `key` of an object.
std::optional<QString> text_at(const boost::json::value* object, std::string_view key);
// The first line holding more than white space, trimmed; "\r\n" breaks too.
std::optional<QString> first_line(const QString& text);
QString delete_list_title(std::size_t tickets);
// "{origin}/boards/{board}/tickets/{ticket}", the origin without trailing
// "/" and each id percent-encoded as one path segment.
std::string ticket_url(std::string_view origin, std::string_view board, std::string_view ticket);
// What the header shows: the meta title, else the row's (even empty), else "Board".
QString header_title(const std::optional<QString>& title, const boost::json::value* row);
// The first of the board rows whose "id" is the text `id`.
const boost::json::value* find_board_row(const std::vector<boost::json::value>& rows,
                                         std::string_view id);

namespace drag {
// The position of `dragged` in `ids` once it is taken out, placed before
// `before` (at the end when `before` is none or not found); none when the
// drop would leave it where it is. Ids compare byte for byte.
std::optional<std::size_t> drop_index(const std::vector<QString>& ids, const QString& dragged,
                                      const std::optional<QString>& before);
}  // namespace drag

// ---- the state ----

enum class EditKind { Ticket, List };

// The inline rename in progress; the title it began with.
struct Editing {
    EditKind kind = EditKind::Ticket;
    QString id;
    QString old_title;
    friend bool operator==(const Editing&, const Editing&) = default;
};

// The open new-ticket (a list id) or new-list (none) input.
struct Composer {
    std::optional<QString> target;
    friend bool operator==(const Composer&, const Composer&) = default;
};

// What the widgets must redraw since they last asked.
struct Changes {
    bool header = false;           // title, key prefix, description or loaded
    bool order = false;            // lists came, went or moved
    std::vector<QString> columns;  // columns whose title, flag, cards or page changed
    std::vector<QString> cards;    // cards made anew (changed or new tickets)
    bool selection = false;
    bool editing = false;   // a rename began or ended
    bool composer = false;  // a composer opened or closed
    bool any() const {
        return header || order || !columns.empty() || !cards.empty() || selection || editing ||
               composer;
    }
    friend bool operator==(const Changes&, const Changes&) = default;
};

class BoardModel {
  public:
    explicit BoardModel(std::string board_id);

    const std::string& board_id() const { return board_id_; }

    // ---- inputs from the core ----

    // Takes the rows that changed since the last refresh: those the board
    // holds now that are not the ones of state(). `row` is the board's row of
    // the board list, if any; `today` the local date the due texts are shown
    // for. Costs what changed, not the size of the board.
    void refresh(const mirl_core::sync::reduce::RowChanges& rows,
                 const std::optional<mirl_core::driver::BoardMeta>& meta,
                 const boost::json::value* row, std::chrono::year_month_day today);
    // The same from the whole board as it is now.
    void refresh(const mirl_core::sync::BoardState& state,
                 const std::optional<mirl_core::driver::BoardMeta>& meta,
                 const boost::json::value* row, std::chrono::year_month_day today);
    // What changed since the last call; the first call reports everything.
    Changes take_changes();

    // ---- what the screen shows ----

    const std::optional<QString>& title() const { return title_; }
    const std::optional<QString>& key_prefix() const { return key_prefix_; }
    const std::optional<QString>& description() const { return description_; }
    // The board has meta or at least one list.
    bool loaded() const { return loaded_; }
    // A column's cards past the first limit() hold only their ids.
    const std::vector<column::Column>& columns() const { return columns_; }
    const column::Column* column(const QString& id) const;
    // The shown card and, in `list`, its column's id.
    const ticket_card::Card* card(const QString& id, QString* list = nullptr) const;
    // How many cards of the list show.
    std::size_t limit(const QString& list) const;
    const std::optional<QString>& selected() const { return selected_; }
    const std::optional<Editing>& editing() const { return editing_; }
    const std::optional<Composer>& composer() const { return composer_; }
    // The board as of the last refresh.
    const mirl_core::sync::BoardState& state() const { return state_; }

    // ---- the user's actions ----
    // Those that may send a change take `live`, the board as the core holds
    // it now: what vanished meanwhile is not acted on.

    // False when ignored: a click into the card in rename.
    bool select(const QString& ticket);
    // Begins a rename of a shown ticket or list, ending one in progress
    // unsent; false when there is nothing to rename or it is in rename already.
    bool start_rename(EditKind kind, const QString& id);
    // Ends the rename; a change when `typed`, trimmed, is a new title.
    std::optional<mirl_core::sync::Mutation> commit_rename(const QString& typed);
    void cancel_rename();
    // False when the list is not shown.
    bool open_composer(const std::optional<QString>& list);
    void close_composer();
    // The new ticket or list at the end, with a fresh id; none for a blank
    // title or a list gone meanwhile (the typed title then stays).
    std::optional<mirl_core::sync::Mutation> submit_composer(
        const QString& typed, const mirl_core::sync::BoardState& live);
    // A ticket dropped on `list` before the card `before` (none: at the end);
    // none when the drop moves nothing.
    std::optional<mirl_core::sync::Mutation> drop_ticket(const QString& ticket, const QString& list,
                                                         const std::optional<QString>& before,
                                                         const mirl_core::sync::BoardState& live);
    std::optional<mirl_core::sync::Mutation> drop_list(const QString& list,
                                                       const std::optional<QString>& before,
                                                       const mirl_core::sync::BoardState& live);
    void show_more(const QString& list);

    // Fresh ids for new rows; tests fix them.
    void set_new_id(std::function<std::string()> new_id) { new_id_ = std::move(new_id); }

  private:
    // What one refresh does to the rows of one list.
    struct ColumnEdit {
        std::vector<mirl_core::sync::TicketRef> leaving;   // deleted or moved away
        std::vector<mirl_core::sync::TicketRef> arriving;  // new or moved in
        // Held before and now: new data, a new position, or both.
        std::vector<std::pair<mirl_core::sync::TicketRef, mirl_core::sync::TicketRef>> staying;
    };

    ticket_card::Card make_card(const mirl_core::sync::SyncTicket& row) const;
    // The column from these rows, in any order; `keep_cards` keeps the cards
    // of unchanged rows, else every card is made anew.
    void build_column(std::size_t index, std::vector<mirl_core::sync::TicketRef> rows,
                      bool keep_cards);
    // Only the rows the edit names move or change; the cards around them stay.
    void edit_column(std::size_t index, const ColumnEdit& edit);
    // The edit of a list without a column, kept for when its list comes.
    void wait_for_list(const std::string& list, const ColumnEdit& edit);
    // The columns in board order; returns the indices of new ones, ascending,
    // and hands over the rows of the columns that went.
    std::vector<std::size_t> reorder_columns(
        std::vector<std::pair<std::string, std::vector<mirl_core::sync::TicketRef>>>& gone);
    void changed_column(const QString& id);

    std::string board_id_;
    std::function<std::string()> new_id_;

    std::optional<QString> title_;
    std::optional<QString> key_prefix_;
    std::string prefix_bytes_;
    std::optional<QString> description_;
    bool loaded_ = false;
    std::chrono::year_month_day today_{};
    bool refreshed_ = false;

    mirl_core::sync::BoardState state_;
    // The tickets of lists the board does not hold (yet), by list id.
    std::map<std::string, std::unordered_set<mirl_core::sync::TicketRef>, std::less<>> orphans_;
    // In board order; `rows_[i]` are the rows of `columns_[i].cards`.
    std::vector<column::Column> columns_;
    std::vector<std::vector<mirl_core::sync::TicketRef>> rows_;
    // Emptied arrays kept for their memory (see edit_column).
    std::vector<mirl_core::sync::TicketRef> spare_rows_;
    std::vector<ticket_card::Card> spare_cards_;
    std::vector<mirl_core::sync::ListRef> lists_;
    std::map<QString, std::size_t> column_index_;

    std::map<QString, std::size_t> shown_;
    std::optional<QString> selected_;
    std::optional<Editing> editing_;
    std::optional<Composer> composer_;
    Changes changes_;
};

}  // namespace mirl_desktop::board
