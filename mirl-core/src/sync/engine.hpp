// One board's sync state: the confirmed base, the outbox and the optimistic view.
//
// No I/O and no clock: callers pass times in. The owner keeps the engine behind
// the board's mutex; no operation waits.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sync/model.hpp"
#include "sync/reduce.hpp"

namespace mirl_core::sync {

struct PendingMutation {
    std::string id;              // "id": UUID v4, hyphenated lower case
    std::int64_t createdAt = 0;  // "createdAt": Unix ms of the append
    std::uint32_t attempts = 0;  // "attempts": failed sends so far
    Mutation mutation;           // "mutation"
    friend bool operator==(const PendingMutation&, const PendingMutation&) = default;
};

inline constexpr std::uint32_t saved_format_version = 2;

// Stored under "board:" + board id.
struct SavedBoard {
    std::uint32_t version = saved_format_version;
    BoardState base;
    std::int64_t serverTime = 0;
    std::optional<boost::json::value> meta;  // written only when present
    std::int64_t savedAt = 0;
    // "generation": which write of the whole board this is, so that the rows
    // stored since are laid over this board and no other; written only when
    // above 0 (a record without it is generation 0).
    std::uint64_t generation = 0;
    friend bool operator==(const SavedBoard&, const SavedBoard&) = default;
};

// Stored under "outbox:" + board id + ":desktop".
struct SavedOutbox {
    std::uint32_t version = saved_format_version;
    std::vector<PendingMutation> pending;
    std::int64_t savedAt = 0;
    friend bool operator==(const SavedOutbox&, const SavedOutbox&) = default;
};

// What the service's reply to one pushed entry means for the confirmed state.
struct PushResult {
    std::vector<std::pair<SyncTable, boost::json::value>> rows;
    std::vector<std::pair<SyncTable, std::string>> deleted;
    friend bool operator==(const PushResult&, const PushResult&) = default;
};

// A row realtime told of while the entry being confirmed was in flight, as the
// engine took it then.
struct HeardRow {
    SyncTable table = SyncTable::Tickets;
    bool deleted = false;
    boost::json::value row;
};

// What a confirmation leaves uncertain about the order the service keeps.
struct ConfirmNote {
    // The placement's siblings: tickets of `parent` (a list id), or the
    // board's lists when `table` is Lists.
    SyncTable table = SyncTable::Tickets;
    std::string parent;
    // Siblings the confirmed placement renumbered that no row of the service
    // told of, in the answer or while the change was in flight: the service
    // may number them otherwise (it keeps gaps another writer left). Each
    // once, in the list's order, with the time its row held before the
    // placement (Unix ms, when dated).
    struct Sibling {
        std::string id;
        std::optional<std::int64_t> updated_ms;
    };
    std::vector<Sibling> unconfirmed;
    // A row heard while the change was in flight was laid again over a row
    // the confirmation wrote: it may be older than the change.
    bool laid_over = false;
};

// Waits between failed sends of one entry, by failure count (the last repeats).
inline constexpr std::int64_t outbox_backoff_ms[] = {1000, 2000, 5000, 10000, 30000};

// Returns the id of a new outbox entry; called once per appended entry.
using IdSource = std::function<std::string()>;

std::string saved_board_text(const SavedBoard& b);
std::string saved_outbox_text(const SavedOutbox& o);
ReadResult<PendingMutation> read_pending_mutation(const boost::json::value& v,
                                                  const DuplicateCheck& dup = {});
ReadResult<SavedBoard> read_saved_board(const boost::json::value& v);
// The same, moving the state and meta out of a value the caller gives up.
ReadResult<SavedBoard> read_saved_board(boost::json::value&& v);
ReadResult<SavedOutbox> read_saved_outbox(const boost::json::value& v);
// Read straight from text: a field of the record, of an entry or of its mutation
// (and its row) that occurs twice fails; other repeated keys are skipped as usual.
ReadResult<SavedOutbox> read_saved_outbox_text(std::string_view text);

// Folds a new mutation into the last unsent one when the two combine.
std::optional<Mutation> coalesce(const Mutation& last, const Mutation& next);

// Where a reader's copy of an engine's view stands: the journal it read and
// the number of the last change it took. A default mark knows nothing.
struct ViewMark {
    std::uint64_t journal = 0;
    std::uint64_t version = 0;
};

// The ids of the view's rows that each change may have touched, numbered, so
// that a reader finds what changed since its mark without walking the board.
// Bounded: past its limit the older half is forgotten, and a reader from
// before then walks the whole board once. The limit grows with the board (a
// quarter of its rows, at least `capacity` ids), so that one move renumbering
// a long list, or a burst of remote rows, leaves a reader a lookup per row
// changed rather than a walk through the board. A copy or a move starts a
// journal of its own, since the two views change apart from then on.
class ViewJournal {
  public:
    static constexpr std::size_t capacity = 4096;

    ViewJournal();
    ViewJournal(const ViewJournal&);
    ViewJournal(ViewJournal&&) noexcept;
    ViewJournal& operator=(const ViewJournal&);
    ViewJournal& operator=(ViewJournal&&) noexcept;
    ~ViewJournal() = default;

    void touched(SyncTable table, const std::string& id);
    template <class Entries>
    void touched(SyncTable table, const Entries& entries) {
        for (const auto& entry : entries)
            touched(table, entry.first);
    }
    // The whole view may differ.
    void replaced();
    // Sets the limit for a view of this many rows.
    void fit(std::size_t rows);

    ViewMark mark() const { return {id_, version_}; }
    // The ids touched after `mark`, in id order, each once; none when the
    // journal no longer holds them all or the mark is another journal's.
    std::optional<reduce::RowIds> since(const ViewMark& mark) const;

  private:
    void restart();

    std::uint64_t id_ = 0;
    std::uint64_t version_ = 0;
    // Changes up to this number are forgotten; `entries_` holds the rest.
    std::uint64_t forgotten_ = 0;
    std::size_t limit_ = capacity;
    std::deque<std::pair<SyncTable, std::string>> entries_;
};

// The ids of the base's rows changed since the owner last took them, so that
// the base can be stored by the rows that changed instead of as a whole.
// `whole` when a change was not recorded row by row: a first snapshot, or a
// snapshot that changed more rows than such a record is worth. Ids may repeat.
struct BaseChanges {
    // A snapshot that changes more rows than this is recorded as `whole`.
    static constexpr std::size_t snapshot_rows = 2000;

    std::vector<std::string> lists;
    std::vector<std::string> tickets;
    bool whole = false;

    bool empty() const { return lists.empty() && tickets.empty() && !whole; }
};

class BoardEngine {
  public:
    explicit BoardEngine(std::string board_id = {});

    static BoardEngine from_saved(std::string board_id, std::optional<SavedBoard> board,
                                  std::optional<SavedOutbox> outbox);

    std::string mutate(Mutation mutation, std::int64_t now, const IdSource& new_id);
    std::optional<std::pair<std::string, Mutation>> next_to_send();
    // The confirmed change enters the base as it was applied, then the
    // service's answer over it; `heard` (in the order heard) are the rows
    // realtime brought while the change was in flight, which may be newer
    // than both: those of the rows the confirmation wrote are laid again.
    // The confirmed row itself keeps the change unless the answer dates it:
    // without a date, what was heard before the answer is taken as older.
    ConfirmNote confirm(const std::string& id, PushResult result,
                        const std::vector<HeardRow>& heard = {});
    // Takes the entry out of the outbox and its change out of the view. A
    // ticket entry at the head goes at the cost of the lists it placed in;
    // another entry needs the outbox replayed (the driver only ever refuses
    // the head).
    std::optional<Mutation> reject(std::string id);
    std::chrono::milliseconds fail(const std::string& id);
    bool apply_server_row(SyncTable table, bool deleted, const boost::json::value& row);
    // The rows in order, as apply_server_row one after the other would, but
    // the view is brought up to date once.
    bool apply_server_rows(const std::vector<HeardRow>& rows);
    // `time` is when the fetch began, on the computer's clock: it only orders
    // snapshots, an older one than the last is dropped. Of the rows only the
    // base holds, the merge keeps those that changed while the fetch ran
    // (`changed_meanwhile`, in id order); the others were deleted on the
    // service.
    void set_snapshot(BoardState snapshot, std::int64_t time,
                      const reduce::RowIds& changed_meanwhile = {});
    std::pair<SavedBoard, SavedOutbox> to_saved() const;
    // The rows of `view` that are not the ones of `known`, which must be the
    // view as it was at `mark`; moves `mark` to now. Looks only at the rows
    // changed since the mark while the journal holds them, else walks the board.
    reduce::RowChanges view_changes(const BoardState& known, ViewMark& mark) const;
    // The base's changes since the last call (by confirm, apply_server_row
    // and set_snapshot; an engine made by from_saved starts with none).
    BaseChanges take_base_changes() { return std::exchange(base_changes_, {}); }
    // How many tickets of the base are in the list (from its order, without
    // a walk through the board while the order is usable).
    std::size_t base_tickets_in(const std::string& list_id) const;
    // Rebuilds `view` from a copy of `base`. The operations above keep it up to
    // date without that copy; the result is the same.
    void recompute();
    // The rows where the view differs from the base that no pending entry
    // keeps, which the next reset would miss: none while the bookkeeping
    // holds. For tests.
    std::string unkept_rows() const;

    // Read by others; written only through the operations above, except `meta`
    // (the driver stores it after each fetch). `saved_at` is the newest
    // "savedAt" of the records the engine was restored from.
    std::string board_id;
    BoardState base;
    std::optional<boost::json::value> meta;
    std::vector<PendingMutation> pending;
    BoardState view;
    std::optional<std::string> in_flight;
    std::int64_t server_time = 0;
    std::int64_t saved_at = 0;
    bool has_snapshot = false;
    // How often the view was rebuilt by replaying the whole outbox after the
    // base changed under it: a step that may cost every pending entry's
    // lists. For tests and benchmarks.
    std::uint64_t replays = 0;

  private:
    void apply_to_view(const Mutation& mutation);
    // The base changed as logged by server rows: brings the view up to date,
    // or puts back the base's rows when none changed.
    bool take_server_rows(const reduce::ChangeLog& changed);
    // Rows of the base that changed as logged and that the outbox writes over
    // without reading them: the view stays as it is. False (nothing done)
    // for any other change.
    bool overwritten_by_outbox(const reduce::ChangeLog& changed);
    // Make the view hold the base's row under the id (none when it has none).
    void reset_list(const std::string& id);
    void reset_ticket(const std::string& id);
    // Records in the journal the ids a change to the view logged.
    void note(const reduce::ChangeLog& log);
    void note_base(const reduce::ChangeLog& log);
    void reset_view(const reduce::ChangeLog& base_changes);
    void reapply();
    // The ids a change logged may now hold other rows in the view than in
    // the base.
    void keep(const reduce::ChangeLog& log);
    // The settled head's change went into the base as logged: the rows the
    // view may hold apart from the base are no longer the head's business.
    void settle_kept(const reduce::ChangeLog& settled);
    // Brings the view up to date after the base changed as logged, without
    // replaying the outbox, when the outbox cannot have read what changed
    // except where its placements renumbered a row; false (nothing done)
    // otherwise.
    bool rebase_tickets(const reduce::ChangeLog& base_changes);
    // Works out the view's tickets again, from the base and the whole outbox,
    // for the tickets `changed` (sorted by id, each once, with the base's row
    // before the change) and the lists `placed` (sorted): their order is
    // worked out on ids, and only the rows that end other than the view holds
    // are written. False (nothing done) when the outbox makes a list, deletes
    // one it places in, or moves a ticket by a patch.
    bool rebase_placed(const std::vector<std::pair<const std::string*, const SyncTicket*>>& changed,
                       const std::vector<std::string_view>& placed);
    // rebase_placed for one ticket (its base row unchanged) and every list it
    // is in or the outbox places it in, and `also_placed_in` when given.
    bool rebase_ticket(const std::string& id, const std::string* also_placed_in);
    // The base's lists changed as logged without a list coming or going
    // where a ticket entry reads it.
    bool lists_rebasable(const reduce::ChangeLog& changes) const;
    // The ticket under `id` as the first `entries` entries of the outbox
    // leave it, from the base's row: its columns and its list, not its
    // position (the order of its list decides that). Null when none.
    TicketRef replay_ticket(const std::string& id, std::size_t entries) const;
    // Brings the view's lists up to date after the base's lists changed
    // without any list being removed: the outbox's list entries are replayed
    // on the lists alone, as no ticket entry reads more of a list than that
    // it exists.
    void rebase_lists();
    // The view after the last entry's mutation changed (a fold) when its log
    // no longer holds what its effect replaced.
    void redo_last();
    // The base takes the view's row objects under the ids a change logged
    // wherever the two are equal.
    void share_view_rows(const reduce::ChangeLog& log);
    // The same for the tickets of one list, walking the two orders.
    void share_view_list(const std::string& list_id);
    // The base takes the view's row object under the id where the two are
    // equal, so that they share it again (a settled rename, say).
    void share_view_row(SyncTable table, const std::string& id);
    // reset_view and reapply after the base changed as logged, telling the
    // journal only of the rows that end up other than they were: a ticket
    // the replay wrote again as it was keeps the row it had, so a remote row
    // behind a pending move does not tell readers of the whole list again.
    void rebuild_view(const reduce::ChangeLog& base_changes);
    // The view of a restored board: the outbox's placements worked out on
    // ids, each row written once. False (nothing done) where a replay is due.
    bool restore_view();

    // Where `view` may differ from `base`: outside these ids the view holds
    // rows equal to the base's. Bringing the view up to date after a change
    // resets only these rows and replays the outbox, instead of copying the
    // whole base. Rows equal in both again are forgotten now and then.
    struct Kept {
        std::unordered_set<std::string> lists;
        std::unordered_set<std::string> tickets;
        std::size_t pruned_at = 0;  // the count of ids after the last pruning
    };
    Kept kept_;
    // How many entries of `pending`, from the first, the view holds the
    // effect of: all of them, or a replay is due.
    std::size_t applied_ = 0;
    // The last entry's log: what its effect replaced, so that a fold takes
    // it back and applies the combined mutation instead.
    reduce::ChangeLog last_applied_;
    // `last_applied_` still holds what the last entry's effect replaced in
    // the view as it now stands (a rebase under it may have changed that).
    bool last_undoable_ = true;
    ViewJournal journal_;
    BaseChanges base_changes_;
    // The tickets of each list of `base` and of `view` in display order.
    reduce::TicketOrder base_order_;
    reduce::TicketOrder view_order_;
    // While rebuild_view runs (else null): the view's tickets before it, by
    // the ids it reset or wrote.
    struct Rebuild {
        struct Was {
            TicketRef row;
            bool written = false;  // by the replay, so among the ids the outbox wrote
        };
        std::unordered_map<std::string, Was> was;
        bool whole = false;
    };
    Rebuild* rebuild_ = nullptr;
    // Ends a rebuild: tells the journal of the rows that end up other than
    // they were, and keeps the old row where the new one is written alike.
    void tell_rebuilt(Rebuild& rebuild);
};

}  // namespace mirl_core::sync
