#include "driver/snapshot.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "rt/future_await.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "sync/reduce.hpp"

namespace mirl_core::driver {

namespace bj = boost::json;

namespace {

// An integer that fits a signed 64-bit value; fractions and larger numbers do not.
std::optional<std::int64_t> fitting_i64(const bj::value* v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_int64()) {
        return v->get_int64();
    }
    if (v->is_uint64() &&
        v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v->get_uint64());
    }
    return std::nullopt;
}

const bj::string* text_member(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    return v != nullptr ? v->if_string() : nullptr;
}

std::string not_loaded_text(std::string_view why) {
    return "Couldn't load the board's tickets (" + std::string(why) + ").";
}

// Worth trying again later: the answer may be a passing fault.
api::ApiError not_loaded(std::string_view why) {
    return api::api_error::Unavailable{not_loaded_text(why), std::nullopt, std::nullopt};
}

// Past a limit of the fetch: the next fetch would bring the same pages again
// (hundreds of MB, or thousands of requests, each time), so it is refused for
// good, like a refusal in the service's words, and the user is told why.
api::ApiError too_big(std::string_view why) {
    return api::api_error::Rejected{not_loaded_text(why), 0, true};
}

// Aborts the fetch's two requests when the fetch ends early or is cancelled.
class AbortOnExit {
  public:
    AbortOnExit(rt::AbortHandle a, rt::AbortHandle b) : a_(std::move(a)), b_(std::move(b)) {}
    AbortOnExit(const AbortOnExit&) = delete;
    AbortOnExit& operator=(const AbortOnExit&) = delete;
    ~AbortOnExit() {
        a_.abort();
        b_.abort();
    }

  private:
    rt::AbortHandle a_;
    rt::AbortHandle b_;
};

rt::Awaitable<api::ApiResult> call_once(std::shared_ptr<api::Transport> transport,
                                        std::optional<std::string> workspace_id, std::string tool,
                                        bj::value args) {
    auto answer = transport->await_call(std::move(workspace_id), std::move(tool), std::move(args));
    api::ApiResult result = co_await std::move(answer);
    co_return result;
}

}  // namespace

namespace {

// What a value costs at the fetch's peak: its parsed parts, and its JSON text.
struct RowCost {
    std::size_t parsed = 0;
    std::size_t text = 0;
};

// What an allocation of `n` bytes takes from the heap: the allocator adds a
// header of 8 bytes and rounds up to 16, and gives no less than 32.
constexpr std::size_t heap(std::size_t n) {
    return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
}

// Sizes of the JSON reader's parts: a value's slot, an object's entry (the
// value, the key's address, length and link), the headers of an object's
// and an array's tables, a string's header, the longest string kept inside
// its value, and the size from which an object keeps a hash index of a
// 32-bit entry per slot.
constexpr std::size_t value_slot = 24;
constexpr std::size_t object_entry = 40;
constexpr std::size_t object_header = 16;
constexpr std::size_t array_header = 8;
constexpr std::size_t string_header = 8;
constexpr std::size_t short_string = 14;
constexpr std::size_t indexed_object = 19;

// What a row costs beside its columns: its record (four strings, a time and
// the columns' node) shared from the confirmed state and the view, with the
// nodes of their maps, its slot in the fetch's list of rows, and the room
// the allocator cannot give back between the rows of a page (together about
// 0.6-1.1 KB a row in bench/fetch-memory).
constexpr std::size_t row_fixed = 768;
// The node that keeps a row's columns and their text.
constexpr std::size_t columns_node = 72;
// The row's named columns, which become strings of the record.
constexpr std::string_view named_columns[] = {"id", "list_id", "title", "position", "updated_at"};
// Copies of a ticket's id the core keeps beside the row's own: the keys of
// the base's and the view's maps, the fetch's set of ids seen, the keys of
// the snapshot's two maps while a fetch is taken in, and of the saved
// board's copy of the base while its text is written. The saved text holds
// it twice as well, as the key of its row and in the row. An id is any text
// the service sends, so a long one costs its length at each of them.
constexpr std::size_t id_copies = 5;

std::size_t digits(std::uint64_t n) {
    std::size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// The length of `s` written as a JSON string, quotes included: a quote, a
// backslash and the control characters with a short form take two bytes,
// every other control character six ("\u0001"). A text of such characters
// is written six times its length.
std::size_t quoted_size(std::string_view s) {
    std::size_t size = s.size() + 2;
    std::size_t i = 0;
    for (;;) {
        // Most texts escape nothing: step over plain bytes a word at a time.
        while (s.size() - i >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, s.data() + i, 8);
            constexpr std::uint64_t ones = 0x0101010101010101U;
            constexpr std::uint64_t highs = 0x8080808080808080U;
            auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
            const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
            if ((control | zero_byte(word ^ (ones * '"')) | zero_byte(word ^ (ones * '\\'))) != 0) {
                break;
            }
            i += 8;
        }
        const std::size_t end = std::min(s.size(), i + 8);
        if (i == end) {
            return size;
        }
        for (; i < end; ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' ||
                c == '\t') {
                size += 1;
            } else if (c < 0x20) {
                size += 5;
            }
        }
    }
}

// A string the reader makes gets room for at least twice what fits inside
// its value.
std::size_t string_bytes(std::size_t size) {
    return size > short_string ? heap(string_header + std::max(size, 2 * (short_string + 1)) + 1)
                               : 0;
}

// What a value holds beyond its slot, as the JSON reader allocates it, and
// its compact JSON text. Cheap to work out; nesting is bounded by the JSON
// reader's depth limit.
void add_cost(const bj::value& v, RowCost& cost) {
    switch (v.kind()) {
        case bj::kind::string:
            cost.parsed += string_bytes(v.get_string().size());
            cost.text += quoted_size(v.get_string());
            return;
        case bj::kind::array: {
            const auto& a = v.get_array();
            if (a.capacity() > 0) {
                cost.parsed += heap(array_header + value_slot * a.capacity());
            }
            cost.text += 1 + std::max<std::size_t>(a.size(), 1);
            for (const auto& e : a) {
                add_cost(e, cost);
            }
            return;
        }
        case bj::kind::object: {
            const auto& o = v.get_object();
            if (const std::size_t n = o.capacity(); n > 0) {
                cost.parsed += heap(object_header + object_entry * n +
                                    (n >= indexed_object ? sizeof(std::uint32_t) * n : 0));
            }
            cost.text += 1 + std::max<std::size_t>(o.size(), 1);
            for (const auto& kv : o) {
                cost.parsed += heap(kv.key().size() + 1);
                cost.text += quoted_size(kv.key()) + 1;
                add_cost(kv.value(), cost);
            }
            return;
        }
        case bj::kind::int64: {
            const std::int64_t n = v.get_int64();
            cost.text += n < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(n))
                               : digits(static_cast<std::uint64_t>(n));
            return;
        }
        case bj::kind::uint64:
            cost.text += digits(v.get_uint64());
            return;
        case bj::kind::double_:
            cost.text += 24;
            return;
        case bj::kind::bool_:
            cost.text += v.get_bool() ? 4 : 5;
            return;
        case bj::kind::null:
            cost.text += 4;
            return;
    }
}

// The capacity a string written piece by piece ends with: the library
// doubles it from 15 as it grows.
std::size_t grown(std::size_t size) {
    std::size_t capacity = 15;
    while (capacity < size) {
        capacity *= 2;
    }
    return capacity;
}

// What a row costs: at the core's peak, and of that what the row itself
// holds (without the saved text of the board).
struct RowBytes {
    std::size_t peak = 0;
    std::size_t own = 0;
};

// A cleaned ticket as the row it becomes, at the core's peak: the named
// columns move into the record's strings (the id into the maps' keys as
// well), the others into a table of their own size, with a node that keeps
// them and their JSON text as the row writes it (piece by piece, so with the
// room the string grew); and while the first save writes the whole board,
// the board's text and the database's copy of it hold the row's text twice
// more.
RowBytes row_bytes(const bj::value& row) {
    const bj::object* o = row.if_object();
    if (o == nullptr) {
        RowCost cost;
        add_cost(row, cost);
        return {cost.parsed + 3 * cost.text, cost.parsed + cost.text};
    }
    RowCost named;    // the named columns: strings of the record
    RowCost columns;  // the others: the row's columns
    std::size_t count = 0;
    for (const auto& kv : *o) {
        const std::string_view key(kv.key().data(), kv.key().size());
        if (std::ranges::find(named_columns, key) != std::end(named_columns)) {
            named.text += quoted_size(key) + 1;
            if (const bj::string* s = kv.value().if_string()) {
                // A std::string keeps up to 15 characters inside.
                const bool id = key == "id";
                const std::size_t copies = id ? 1 + id_copies : 1;
                named.parsed += s->size() > 15 ? copies * heap(s->size() + 1) : 0;
                named.text += quoted_size(*s);
                if (id) {
                    named.text += quoted_size(*s) + 1;  // the key of the saved row
                }
            } else {
                add_cost(kv.value(), named);
            }
            continue;
        }
        ++count;
        columns.parsed += heap(key.size() + 1);
        columns.text += quoted_size(key) + 1;
        add_cost(kv.value(), columns);
    }
    const std::size_t text = 1 + std::max<std::size_t>(o->size(), 1) + named.text + columns.text;
    std::size_t bytes = row_fixed + named.parsed + columns.parsed;
    if (count > 0) {
        bytes += heap(object_header + object_entry * count +
                      (count >= indexed_object ? sizeof(std::uint32_t) * count : 0));
        bytes += heap(columns_node) + heap(grown(1 + count + columns.text) + 1);
    }
    return {bytes + 2 * text, bytes};
}

// A ticket cleaned by board_ticket_row, as its row.
std::optional<sync::SyncTicket> ticket_row(bj::value cleaned) {
    bj::object* o = cleaned.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    if (!fitting_i64(o->if_contains("position"))) {
        (*o)["position"] = 0;
    }
    auto read = sync::read_ticket(std::move(cleaned));
    if (!read) {
        return std::nullopt;
    }
    return std::move(*read);
}

}  // namespace

std::size_t fetched_bytes(const bj::value& ticket) {
    return row_bytes(sync::reduce::board_ticket_row(ticket)).peak;
}

std::optional<sync::SyncTicket> fetched_ticket(bj::value ticket) {
    return ticket_row(sync::reduce::board_ticket_row(std::move(ticket)));
}

std::vector<sync::TicketRef> fetched_tickets(std::vector<bj::value> tickets) {
    std::vector<sync::TicketRef> rows;
    rows.reserve(tickets.size());
    for (bj::value& t : tickets) {
        if (auto row = fetched_ticket(std::move(t))) {
            rows.push_back(share(std::move(*row)));
        }
    }
    return rows;
}

namespace {

rt::Awaitable<expected<std::vector<sync::TicketRef>, api::ApiError>> ticket_pages(
    std::shared_ptr<api::Transport> transport, std::optional<std::string> workspace_id,
    std::string board_id, SnapshotLimits limits, HeldRows held_rows) {
    std::vector<sync::TicketRef> rows;
    std::unordered_set<std::string> seen;
    std::int64_t offset = 0;
    std::size_t pages = 0;
    std::size_t tickets = 0;
    std::size_t bytes = 0;
    for (;;) {
        if (pages >= limits.pages) {
            co_return unexpected(too_big("the service sent more than " +
                                         std::to_string(limits.pages) + " pages of tickets"));
        }
        ++pages;
        bj::object args;
        args.reserve(4);
        args.emplace("board_id", board_id);
        args.emplace("include_details", true);
        args.emplace("limit", ticket_page_size);
        args.emplace("offset", offset);
        auto call = call_once(transport, workspace_id, "tickets_list", bj::value(std::move(args)));
        api::ApiResult answer = co_await std::move(call);
        if (!answer) {
            co_return unexpected(std::move(answer).error());
        }
        auto page = read_ticket_page(std::move(*answer));
        if (!page) {
            co_return unexpected(std::move(page).error());
        }
        const bool go_on = page->more && !page->tickets.empty();
        bool brought_new = false;
        for (const bj::value& t : page->tickets) {
            if (const auto* o = t.if_object()) {
                if (const auto* id = text_member(*o, "id")) {
                    brought_new |= seen.emplace(*id).second;
                }
            }
        }
        if (go_on && !brought_new) {
            co_return unexpected(not_loaded("the service sent a page of tickets again"));
        }
        offset += static_cast<std::int64_t>(page->tickets.size());
        if (page->tickets.size() > limits.tickets - tickets) {
            co_return unexpected(
                too_big("the board has more than " + std::to_string(limits.tickets) + " tickets"));
        }
        tickets += page->tickets.size();
        const auto past_ceiling = [&] {
            return too_big("the board's tickets come to more than " +
                           std::to_string(limits.bytes >> 20) + " MiB");
        };
        // Each ticket becomes its row now, in the ticket's own memory, and
        // what the row drops is freed with the page.
        std::vector<sync::TicketRef> made;
        std::vector<std::size_t> own;
        made.reserve(page->tickets.size());
        own.reserve(page->tickets.size());
        for (bj::value& t : page->tickets) {
            bj::value cleaned = sync::reduce::board_ticket_row(std::move(t));
            const RowBytes cost = row_bytes(cleaned);
            bytes += cost.peak;
            if (bytes > limits.bytes) {
                co_return unexpected(past_ceiling());
            }
            if (auto row = ticket_row(std::move(cleaned))) {
                made.push_back(share(std::move(*row)));
                own.push_back(cost.own);
            }
        }
        if (!held_rows) {
            rows.insert(rows.end(), std::make_move_iterator(made.begin()),
                        std::make_move_iterator(made.end()));
        } else {
            // The board fetched again while it is shown: a row written as the
            // board holds it is the board's, and only what changed costs
            // memory. A changed row is held twice until the fetch is taken
            // in, the board's and this one, so it counts twice.
            const std::vector<sync::TicketRef> held = held_rows(made);
            for (std::size_t i = 0; i < made.size(); ++i) {
                const sync::TicketRef* board_row = i < held.size() ? &held[i] : nullptr;
                if (board_row != nullptr && *board_row != nullptr) {
                    if (sync::identical(**board_row, *made[i])) {
                        rows.push_back(*board_row);
                        continue;
                    }
                    bytes += own[i];
                    if (bytes > limits.bytes) {
                        co_return unexpected(past_ceiling());
                    }
                }
                rows.push_back(std::move(made[i]));
            }
        }
        if (!go_on) {
            co_return rows;
        }
    }
}

}  // namespace

bj::value to_value(const BoardMeta& meta) {
    bj::object o;
    o.reserve(2);
    if (meta.workspace_id) {
        o.emplace("workspaceId", *meta.workspace_id);
    } else {
        o.emplace("workspaceId", nullptr);
    }
    o.emplace("board", meta.board);
    return o;
}

std::optional<BoardMeta> read_board_meta(const bj::value& v) {
    auto workspace = [](const bj::value* w) -> std::optional<std::optional<std::string>> {
        if (w == nullptr || w->is_null()) {
            return std::optional<std::string>();
        }
        if (const auto* s = w->if_string()) {
            return std::optional<std::string>(std::string(*s));
        }
        return std::nullopt;
    };
    if (const auto* o = v.if_object()) {
        const bj::value* board = o->if_contains("board");
        auto ws = workspace(o->if_contains("workspaceId"));
        if (board == nullptr || !ws) {
            return std::nullopt;
        }
        return BoardMeta{std::move(*ws), *board};
    }
    if (const auto* a = v.if_array(); a != nullptr && a->size() == 2) {
        auto ws = workspace(&(*a)[0]);
        if (!ws) {
            return std::nullopt;
        }
        return BoardMeta{std::move(*ws), (*a)[1]};
    }
    return std::nullopt;
}

sync::BoardState snapshot_state(const bj::value& board, std::span<const sync::TicketRef> tickets) {
    sync::BoardState state;
    const bj::object* board_object = board.if_object();
    std::string board_id;
    if (board_object != nullptr) {
        if (const auto* id = text_member(*board_object, "id")) {
            board_id = std::string(*id);
        }
    }
    const bj::value* lists = board_object != nullptr ? board_object->if_contains("lists") : nullptr;
    if (lists != nullptr && lists->is_array()) {
        for (const bj::value& item : lists->get_array()) {
            const bj::object* l = item.if_object();
            const bj::string* id = l != nullptr ? text_member(*l, "id") : nullptr;
            if (id == nullptr) {
                continue;
            }
            const bj::string* title = text_member(*l, "title");
            const bj::value* needs_person = l->if_contains("needs_person");
            bj::object row;
            row.reserve(5);
            row.emplace("id", *id);
            row.emplace("board_id", board_id);
            row.emplace("title", title != nullptr ? *title : bj::string());
            row.emplace("position", fitting_i64(l->if_contains("position")).value_or(0));
            row.emplace("needs_person", needs_person != nullptr && needs_person->is_bool() &&
                                            needs_person->get_bool());
            // Kept so that merging the snapshot can tell a list row that
            // changed after it was taken: without it, a snapshot that arrives
            // after a realtime change of the list would undo that change.
            if (const bj::string* updated = text_member(*l, "updated_at")) {
                row.emplace("updated_at", *updated);
            }
            if (auto read = sync::read_list(row)) {
                std::string key = read->id;
                state.lists.insert_or_assign(std::move(key), share(std::move(*read)));
            }
        }
    }
    for (const sync::TicketRef& row : tickets) {
        if (state.lists.contains(row->list_id)) {
            state.tickets.insert_or_assign(row->id, row);
        }
    }
    return state;
}

sync::BoardState snapshot_state(const bj::value& board, std::span<const bj::value> tickets) {
    return snapshot_state(board, fetched_tickets({tickets.begin(), tickets.end()}));
}

BoardMeta snapshot_meta(std::optional<std::string> workspace_id, const bj::value& board) {
    bj::value copy = board;
    if (auto* o = copy.if_object()) {
        // object::erase moves the last key into the freed place.
        o->erase("lists");
    }
    return BoardMeta{std::move(workspace_id), std::move(copy)};
}

expected<TicketPage, api::ApiError> read_ticket_page(bj::value answer) {
    TicketPage page;
    if (auto* a = answer.if_array()) {
        page.tickets.assign(std::make_move_iterator(a->begin()), std::make_move_iterator(a->end()));
        return page;
    }
    if (auto* o = answer.if_object()) {
        if (auto* t = o->if_contains("tickets"); t != nullptr && t->is_array()) {
            auto& items = t->get_array();
            page.tickets.assign(std::make_move_iterator(items.begin()),
                                std::make_move_iterator(items.end()));
        }
        const bj::value* more = o->if_contains("has_more");
        page.more = more != nullptr && more->is_bool() && more->get_bool();
        return page;
    }
    if (answer.is_null()) {
        return page;
    }
    // Taking it as an empty page would show an empty board.
    return unexpected(not_loaded("the answer is not a page of tickets"));
}

rt::Awaitable<FetchResult> fetch_snapshot(std::shared_ptr<api::Transport> transport,
                                          std::optional<std::string> workspace_id,
                                          std::string board_id, std::int64_t started_at,
                                          SnapshotLimits limits, HeldRows held_rows) {
    const auto executor = co_await boost::asio::this_coro::executor;
    bj::object board_args;
    board_args.emplace("board_id", board_id);
    auto board_task = rt::spawn(executor, call_once(transport, workspace_id, "boards_get",
                                                    bj::value(std::move(board_args))));
    auto pages_task = rt::spawn(
        executor, ticket_pages(transport, workspace_id, board_id, limits, std::move(held_rows)));
    AbortOnExit abort_on_exit(board_task.abort_handle(), pages_task.abort_handle());

    std::optional<bj::value> board;
    std::optional<std::vector<sync::TicketRef>> tickets;
    while (!board || !tickets) {
        std::vector<rt::Awaitable<void>> waits;
        if (!board) {
            waits.push_back(board_task.wait());
        }
        if (!tickets) {
            waits.push_back(pages_task.wait());
        }
        auto first = rt::select(std::move(waits));
        (void)co_await std::move(first);
        if (!board) {
            if (auto outcome = board_task.try_join()) {
                if (!*outcome) {
                    co_return unexpected(api::no_answer(outcome->error().message));
                }
                if (!**outcome) {
                    co_return unexpected(std::move(**outcome).error());
                }
                board = std::move(***outcome);
            }
        }
        if (!tickets) {
            if (auto outcome = pages_task.try_join()) {
                if (!*outcome) {
                    co_return unexpected(api::no_answer(outcome->error().message));
                }
                if (!**outcome) {
                    co_return unexpected(std::move(**outcome).error());
                }
                tickets = std::move(***outcome);
            }
        }
    }
    co_return Snapshot{std::move(*board), std::move(*tickets), started_at};
}

}  // namespace mirl_core::driver
