// Pure functions that change a board replica and order its rows.
//
// None fails: a change that cannot be applied yields a state equal to the input.
// None changes what it is given to read; states are built from a copy of the input.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/model.hpp"

namespace mirl_core::sync::reduce {

// Display order: position ascending, then id bytewise (a prefix first).
std::strong_ordering by_position(const SyncList& a, const SyncList& b);
std::strong_ordering by_position(const SyncTicket& a, const SyncTicket& b);

// References into the state, in display order; no row is copied.
std::vector<const SyncList*> sorted_lists(const BoardState& state);
std::vector<const SyncTicket*> sorted_tickets(const BoardState& state, std::string_view list_id);

// Places `row` at `index` (clamped) among its siblings (given in display order) and
// returns the rows whose position has to change, always including the placed row.
std::vector<SyncList> place_at(const std::vector<const SyncList*>& siblings, SyncList row,
                               std::int64_t index);
std::vector<SyncTicket> place_at(const std::vector<const SyncTicket*>& siblings, SyncTicket row,
                                 std::int64_t index);

// Overlays the patch's keys onto the row's JSON form and reads it back.
std::optional<SyncList> merge_fields(const SyncList& row, const boost::json::object& patch);
std::optional<SyncTicket> merge_fields(const SyncTicket& row, const boost::json::object& patch);

// RFC 3339 text to Unix milliseconds (fraction truncated to whole milliseconds).
std::optional<std::int64_t> parse_ms(std::string_view text);

// True when both instants are known and the incoming one is strictly earlier.
bool is_older(const std::optional<std::string>& incoming, const SyncTicket& stored);

BoardState without_list(const BoardState& state, const std::string& list_id);
BoardState without_ticket(const BoardState& state, const std::string& ticket_id);

BoardState apply_mutation(const BoardState& state, const Mutation& mutation);
BoardState apply_server_row(const BoardState& state, SyncTable table, bool deleted,
                            const boost::json::value& row);

// The confirmed state after a fetch. A row that only `local` holds survives
// when its "updated_at" is later than `time`, which must be on the same clock:
// the service's, never the computer's.
BoardState merge_snapshot(const BoardState& local, const BoardState& snapshot, std::int64_t time);

// The tickets of each list in display order, kept beside one state's ticket
// map so that placing a ticket costs what its list holds instead of a walk
// through the whole board. Holds pointers to the map's rows: a copy of the
// state shares its rows, so a copy of the order serves the copy as well.
//
// Usable while every ticket is stored under its own id (a saved board or a
// snapshot may hold one under another key; sibling sets then come from a walk,
// as before, until the order is built again). Every change made to the map is
// told with `replaced` and taken in by `commit`; the in-place functions below
// do both when given the order.
class TicketOrder {
  public:
    TicketOrder() = default;  // the order of an empty map
    explicit TicketOrder(const TicketMap& tickets);

    bool usable() const { return usable_; }
    // The tickets whose list_id is `list_id`, in by_position order (as
    // sorted_tickets gives them). Only while usable, with every change committed.
    const std::vector<const SyncTicket*>& tickets(std::string_view list_id) const;

    // The row stored under `key` went from `before` to `after` (null: none).
    // `before` is kept until the commit, so the caller may let it go.
    void replaced(const std::string& key, TicketRef before, const SyncTicket* after);
    // Takes in the changes told since the last commit.
    void commit();

  private:
    void give_up();
    void take_in(std::vector<const SyncTicket*>& rows, std::vector<const SyncTicket*> gone,
                 std::vector<const SyncTicket*> added);

    std::map<std::string, std::vector<const SyncTicket*>, std::less<>> lists_;
    std::vector<TicketRef> gone_;
    std::vector<const SyncTicket*> added_;
    bool usable_ = true;
};

// What a change made to a state in place: every id it stored a row under or
// removed, in order, with the row held there before (null when none). Enough to
// undo the change, and to know where two states that were equal may now differ.
struct ChangeLog {
    std::vector<std::pair<std::string, ListRef>> lists;
    std::vector<std::pair<std::string, TicketRef>> tickets;

    bool empty() const { return lists.empty() && tickets.empty(); }
    void clear() {
        lists.clear();
        tickets.clear();
    }
};

// Puts back the rows a logged change replaced or removed and drops the ones it
// added, newest first: the state is then as it was before the change.
void undo(BoardState& state, const ChangeLog& log, TicketOrder* order = nullptr);

// False when the logged change left every row it touched equal to the row there
// before (or absent as before).
bool changed_rows(const BoardState& state, const ChangeLog& log);

// The rows of `now` that are not the ones `known` holds: for each such id, in
// id order, the row `now` holds there (null where it holds none). States share
// the rows they have in common, so rows compare by pointer: the cost is one walk
// through both states, and nothing is copied but the changed ids and pointers.
// A reader that keeps its own copy up to date this way never copies a board.
struct RowChanges {
    std::vector<std::pair<std::string, ListRef>> lists;
    std::vector<std::pair<std::string, TicketRef>> tickets;

    bool empty() const { return lists.empty() && tickets.empty(); }
};
RowChanges row_changes(const BoardState& known, const BoardState& now);

// Ids of lists and tickets.
struct RowIds {
    std::vector<std::string> lists;
    std::vector<std::string> tickets;
};
// row_changes looking only at the given ids (in id order, each once): the
// same result when every other id holds one row in both states.
RowChanges row_changes_at(const BoardState& known, const BoardState& now, const RowIds& ids);

// merge_snapshot keeping, of the rows that only `local` holds, those whose ids
// (in id order, each once) changed while the fetch ran: the snapshot may
// predate them. No clock is compared, so a computer's clock that is behind or
// ahead of the service's neither keeps what the service deleted nor drops
// what it made meanwhile.
BoardState merge_snapshot(const BoardState& local, const BoardState& snapshot,
                          const RowIds& changed_meanwhile);

// The same changes made to the given state instead of a copy of it, logged when
// a log is given. Replaying an outbox onto a board of thousands of tickets would
// otherwise copy the whole state once per pending mutation.
// With an order of the state's tickets, siblings are taken from it and it is
// kept up to date.
void apply_mutation_in_place(BoardState& state, const Mutation& mutation, ChangeLog* log = nullptr,
                             TicketOrder* order = nullptr);
void apply_server_row_in_place(BoardState& state, SyncTable table, bool deleted,
                               const boost::json::value& row, ChangeLog* log = nullptr,
                               TicketOrder* order = nullptr);

// merge_snapshot made on the local state itself, keeping its rows (the very
// objects) wherever the snapshot's are written alike, so that only the rows
// that changed are logged. Returns false, having changed nothing, for a snapshot that
// holds a row under a key other than its id; merge_snapshot then gives the result.
bool merge_snapshot_in_place(BoardState& local, const BoardState& snapshot, std::int64_t time,
                             ChangeLog* log = nullptr, TicketOrder* order = nullptr);
bool merge_snapshot_in_place(BoardState& local, const BoardState& snapshot,
                             const RowIds& changed_meanwhile, ChangeLog* log = nullptr,
                             TicketOrder* order = nullptr);

// Removes "content", "key" and "status" from a ticket row that comes from the service.
boost::json::value board_ticket_row(boost::json::value value);

}  // namespace mirl_core::sync::reduce
