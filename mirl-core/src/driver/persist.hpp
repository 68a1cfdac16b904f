// A board's place in the user's store: what is read when its driver starts,
// what a save takes out of the slot and writes, and how restored and new
// outbox entries come together.
//
// A board keeps three records: the whole confirmed board ("board:{id}"), the
// rows of it that changed since that board was taken ("board-rows:{id}"), and
// the outbox ("outbox:{id}:desktop"). Writing a board of tens of thousands of
// tickets takes most of a second, and an edit must reach the disk well within
// the save delay whatever the board's size, so a save writes the outbox with
// the changed rows, which cost what changed; the whole board is written only
// now and then, when its rows record has grown past a share of the board or a
// snapshot changed more than it holds, at most once every so often, and is
// turned into text beside the saves (saver.hpp decides when).
//
// What keeps the records agreeing after a crash at any point: every save is
// one transaction, and
//   - each transaction that writes the outbox also writes the rows record,
//     holding every row of the confirmed state that changed since the stored
//     board was taken, as it is when the outbox is taken;
//   - a board is stored only in a transaction that also writes the rows
//     changed since it was taken (and the outbox as it is then);
//   - the rows record names the board it lies over ("over", the board's
//     generation), and is laid over that board only.
// So at every commit the stored board with its rows is the confirmed state at
// the time the stored outbox was taken: an entry that left the stored outbox
// because it was confirmed has its effect in the rows or the board of the same
// commit, and an entry still stored has not entered them. Replaying the
// stored outbox over them gives the view the user last saw saved. The only
// changes the records may lack are those of a snapshot that changed too many
// rows to list (or the first one): the service still holds them and the next
// fetch brings them back; they never concern an edit.
//
// All this holds once a board of this version is stored. Before that, while
// no board is stored (the first saves) or the stored one comes from an older
// version that kept no rows record (it names no generation for rows to lie
// over), saves write the outbox without rows until the board, which the saver
// takes at once (saver.hpp), has been stored whole. A crash in that window can
// leave a stored outbox from which confirmed entries are gone while no
// record holds their effect: after the restart the view lacks them (over the
// older board, or over no board at all) until the first fetch brings the
// board back from the service, which holds every confirmed entry. An entry
// still unconfirmed is never lost: it stays in the stored outbox.
//
// The functions that touch the store block; the driver runs them on the
// blocking pool. The others run under the board's mutex and never wait.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "driver/shared.hpp"
#include "store/store.hpp"
#include "sync/engine.hpp"
#include "sync/model.hpp"
#include "sync/reduce.hpp"
#include "util/expected.hpp"

namespace mirl_core::driver {

// What a store read answered: the value, nothing stored, or the store's error.
using StoreRead = expected<std::optional<boost::json::value>, store::StoreError>;

// The records of a board as free JSON values, read one after the other.
struct SavedRecords {
    StoreRead board;
    StoreRead outbox;
    StoreRead rows;  // nothing stored by a program that kept no rows record
};

// Blocking: reads "board:{}", "outbox:{}:desktop" and "board-rows:{}".
SavedRecords read_saved_records(store::Store& store, std::string_view board_id);

// Blocking: keeps an outbox that could not be used under
// "unreadable-outbox:{}:{}", exactly as it was read.
expected<void, store::StoreError> set_aside_outbox(store::Store& store, std::string_view board_id,
                                                   std::int64_t now_ms,
                                                   const boost::json::value& outbox);

// The engine that replaces the one a driver held while it loaded: the saved
// outbox's entries, then every entry made meanwhile whose id is not among
// them, restored by BoardEngine::from_saved (which orders them by creation
// time and judges the records' versions).
sync::BoardEngine hydrated_engine(sync::BoardEngine current, std::optional<sync::SavedBoard> board,
                                  std::optional<sync::SavedOutbox> outbox);

// "board-rows:{id}": the rows of the confirmed state that changed since the
// stored board of generation `over` was taken, each as it is now or null where
// the row is gone, and the state's own fields as they are now.
struct SavedRows {
    std::uint32_t version = sync::saved_format_version;
    std::uint64_t over = 0;
    std::int64_t serverTime = 0;
    std::optional<boost::json::value> meta;
    std::int64_t savedAt = 0;
    std::vector<std::pair<std::string, sync::ListRef>> lists;
    std::vector<std::pair<std::string, sync::TicketRef>> tickets;

    friend bool operator==(const SavedRows&, const SavedRows&);
};

std::string saved_rows_text(const SavedRows& rows);
sync::ReadResult<SavedRows> read_saved_rows(const boost::json::value& v);

// Why a stored board that reads is still not one to restore (another format
// version, or no fetch behind it); nothing when it is.
std::optional<std::string> unusable_board(const sync::SavedBoard& board);

// A restored board with the rows stored over it laid on; no rows when the
// record is missing, unreadable or lies over another board (a program that
// keeps no rows record wrote the board since).
struct RestoredBoard {
    std::optional<sync::SavedBoard> board;
    // The ids of the rows that were laid on, still to be stored with the next
    // rows record since the stored board does not hold them.
    sync::reduce::RowIds rows;
    // The newest generation the records name; the next board gets a higher one.
    std::uint64_t generation = 0;
    // Why rows that were given were not laid on, when that loses what they
    // held: not when a program that keeps no rows record stored the board
    // since, which holds them.
    std::optional<std::string> rows_left_out;
};
RestoredBoard restore_board(std::optional<sync::SavedBoard> board, std::optional<SavedRows> rows);

// The generation of the whole board stored after one of generation `g`. The
// records hold generations as signed 64-bit numbers, so after the largest the
// count starts again at 1: a board and the rows over it are written together,
// so only the stored pair is ever compared, and a number used long before is
// never taken for it.
std::uint64_t generation_after(std::uint64_t g);

// The ids of rows changed since some moment, each once.
struct RowSet {
    std::set<std::string> lists;
    std::set<std::string> tickets;

    std::size_t size() const { return lists.size() + tickets.size(); }
    void add(const sync::BaseChanges& changes);
    void add(const sync::reduce::RowIds& ids);
};

// An empty outbox is saved by deleting its key.
struct DeleteOutbox {
    friend bool operator==(const DeleteOutbox&, const DeleteOutbox&) = default;
};

// A whole board to store: its text, made beforehand beside the saves, or the
// record itself, turned into text by the save (the last save of a driver).
struct BoardPart {
    std::uint64_t generation = 0;
    std::variant<std::shared_ptr<const std::string>, sync::SavedBoard> board;
};

// What one save writes, in one transaction.
struct SaveParts {
    std::optional<std::variant<sync::SavedOutbox, DeleteOutbox>> outbox;
    std::optional<SavedRows> rows;
    std::optional<BoardPart> board;

    bool empty() const { return !outbox && !rows && !board; }
};

// Under the board's mutex: the rows record of the given rows of the engine's
// confirmed state, over the board of generation `over`, stamped `now_ms`.
SavedRows rows_record(const sync::BoardEngine& engine, const RowSet& rows, std::uint64_t over,
                      std::int64_t now_ms);

// Under the board's mutex: the whole board as it is now, stamped `now_ms`.
sync::SavedBoard board_record(const sync::BoardEngine& engine, std::uint64_t generation,
                              std::int64_t now_ms);

// Under the board's mutex: takes the outbox part when it is flagged (clearing
// the flag) and may be written. An empty outbox is deleted.
void take_outbox_part(Slot& slot, SaveParts& parts, std::int64_t now_ms, bool outbox_writable);

// Under the board's mutex: flags again the parts a failed save had taken.
void reflag_save_parts(Slot& slot, bool outbox, bool board);

// Blocking: a whole board as stored text.
std::string board_text(const sync::SavedBoard& board);

// Blocking: writes the parts in one transaction; on an error nothing of them
// is written.
expected<void, store::StoreError> write_save_parts(store::Store& store, std::string_view board_id,
                                                   const SaveParts& parts);

}  // namespace mirl_core::driver
