// A board's snapshot: fetching it from the application API (the board record
// and every ticket, page by page), and turning it into the confirmed state and
// the board's meta record.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/error.hpp"
#include "api/seams.hpp"
#include "driver/meta.hpp"
#include "rt/async.hpp"
#include "sync/model.hpp"
#include "util/expected.hpp"

namespace mirl_core::driver {

// The result of one fetch. Each page's tickets become rows as the page
// arrives, and the page is let go: a board of 200,000 tickets never lies in
// memory as JSON all at once.
struct Snapshot {
    boost::json::value board;              // what "boards_get" answered, unchanged
    std::vector<sync::TicketRef> tickets;  // the rows of all pages, in the order received
    std::int64_t started_at = 0;           // wall-clock Unix ms before either request went out
};

using FetchResult = expected<Snapshot, api::ApiError>;

// The row a fetched ticket becomes: without the keys a board row drops
// ("content", "key", "status"), with "position" 0 unless it is an integer
// that fits, read as a ticket row; nothing when it does not read as one. The
// ticket's values move into the row's columns.
std::optional<sync::SyncTicket> fetched_ticket(boost::json::value ticket);
// The rows of the tickets that read as rows, in their order.
std::vector<sync::TicketRef> fetched_tickets(std::vector<boost::json::value> tickets);

// The confirmed state a snapshot describes: the board's lists (with only the
// columns a list row keeps, and the time of their last change) and the
// tickets of those lists, a later row of an id replacing an earlier one.
sync::BoardState snapshot_state(const boost::json::value& board,
                                std::span<const sync::TicketRef> tickets);
// The same from the tickets as the service sends them.
sync::BoardState snapshot_state(const boost::json::value& board,
                                std::span<const boost::json::value> tickets);
// The meta of a snapshot: the board answer without its "lists" (the answer's
// last key takes the place that "lists" had).
BoardMeta snapshot_meta(std::optional<std::string> workspace_id, const boost::json::value& board);

// One "tickets_list" answer.
struct TicketPage {
    std::vector<boost::json::value> tickets;
    bool more = false;  // "has_more" was exactly true
};
// An array is a last page; an object holds "tickets" and "has_more"; null is
// an empty last page. Anything else is no page at all (an error).
expected<TicketPage, api::ApiError> read_ticket_page(boost::json::value answer);

// Page size of the ticket loop.
inline constexpr std::int64_t ticket_page_size = 500;

// How much one fetch takes in before it gives up: far above any real board,
// low enough that a service which pages for ever cannot exhaust the memory.
struct SnapshotLimits {
    std::size_t pages = 10'000;
    std::size_t tickets = 200'000;
    // Of the tickets, as `fetched_bytes` counts them (and a row unlike the
    // one the board holds under its id once more, see `HeldRows`): about
    // what the core holds of them at its peak, so every board under this
    // ceiling peaks under 2 GB, whatever its tickets hold, with the fetch that
    // follows the realtime join. 200,000 tickets with ordinary details (two
    // labels, an assignee, a checklist of three, a due date: about 1.4 KB of
    // JSON each, 1.0 KB kept) count about 1,490 MiB and peak at about
    // 1.7 GB; every shape bench/fetch-memory pages up to 97 % of this
    // ceiling (long texts, text that JSON escapes, 40 labels or assignees a
    // ticket, checklists of 200 items, ids of 8 KB, thousands of small
    // parts) peaks at 1.76 GB at most, and a board paged past it is refused
    // once.
    std::size_t bytes = std::size_t{1600} << 20;
};

// What one fetched ticket counts against `SnapshotLimits::bytes`: what the
// row it becomes costs at the core's peak. Its parts count as the JSON
// reader allocates them (each label, assignee and checklist item is a few
// allocations of its own, which cost more than their bytes), its id at every
// copy the core keeps (the row's, the keys of the base's and the view's
// maps, the fetch's set of ids seen, the keys of the snapshot's maps and of
// the saved board's copy of the base, twice in the saved text), and
// its text as JSON writes it, escapes included (a control character is six
// bytes there, a quote or a backslash two), three times over: the row's
// text of its columns (with the room the string grew), and while the first
// save writes the whole board, the board's text and the database's copy of
// it. The keys the row drops do not count.
std::size_t fetched_bytes(const boost::json::value& ticket);

// The rows the board holds under the ids of `rows`, in their order (null
// where it holds none). A fetch of a board that is already held (restored
// from the disk, or fetched again after a realtime join) takes each row
// written alike from the board instead of keeping its own, so that the
// unchanged board is not held twice; a row that changed counts once more
// against the ceiling, at what the row itself holds, since the board's row
// and the fetched one are both held until the fetch is taken in.
using HeldRows = std::function<std::vector<sync::TicketRef>(std::span<const sync::TicketRef> rows)>;

// Fetches the board and its tickets side by side; the first failure ends the
// fetch and calls off the other request, and so does cancelling the fetch.
// The ticket loop ends with a last page, with an empty page, or as a failure
// when a page that promises more brings no ticket not seen before (a service
// or cache that ignores "offset" would otherwise be asked for ever), or when
// the pages go past one of the limits (a refusal for good: fetching again
// would bring the same pages). With `held_rows`, the rows are shared with the
// board held wherever they are written alike.
rt::Awaitable<FetchResult> fetch_snapshot(std::shared_ptr<api::Transport> transport,
                                          std::optional<std::string> workspace_id,
                                          std::string board_id, std::int64_t started_at,
                                          SnapshotLimits limits = {}, HeldRows held_rows = {});

}  // namespace mirl_core::driver
