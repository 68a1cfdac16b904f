#include "sync/reduce.hpp"

#include "util/json.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>

namespace mirl_core::sync::reduce {

namespace {

template <class Row>
std::strong_ordering order_rows(const Row& a, const Row& b) {
    if (auto c = a.position <=> b.position; c != 0) {
        return c;
    }
    // std::string compares through char_traits<char>::compare, which compares
    // as unsigned bytes, a prefix first.
    return a.id <=> b.id;
}

template <class Row>
void sort_rows(std::vector<const Row*>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row* a, const Row* b) { return order_rows(*a, *b) < 0; });
}

template <class Row>
std::vector<Row> place_rows(const std::vector<const Row*>& siblings, Row row, std::int64_t index) {
    // Only pointers are shuffled; a sibling is copied only when its number changes.
    std::vector<const Row*> seq;
    seq.reserve(siblings.size() + 1);
    for (const Row* s : siblings) {
        if (s->id != row.id) {
            seq.push_back(s);
        }
    }
    const auto n = static_cast<std::int64_t>(seq.size());
    const std::int64_t at = std::clamp<std::int64_t>(index, 0, n);
    seq.insert(seq.begin() + at, &row);

    std::vector<Row> out;
    std::int64_t i = 0;
    for (const Row* r : seq) {
        if (r == &row) {
            row.position = i;
            out.push_back(std::move(row));
        } else if (r->position != i) {
            Row changed = *r;
            changed.position = i;
            out.push_back(std::move(changed));
        }
        ++i;
    }
    return out;
}

std::string& parent_of(SyncTicket& row) { return row.list_id; }
std::string& parent_of(SyncList& row) { return row.board_id; }
constexpr std::string_view parent_key(const SyncTicket&) { return "list_id"; }
constexpr std::string_view parent_key(const SyncList&) { return "board_id"; }

// The result of writing the row to its JSON form, putting the patch's keys into
// it and reading it back, without building and re-reading the whole object: the
// named fields take the reader's rules, every other key lands in `extra` where
// the overlay would have put it (in place when present, else at the end).
template <class Row>
std::optional<Row> merge_rows(const Row& row, const boost::json::object& patch) {
    Row out = row;
    for (const auto& kv : patch) {
        const std::string_view key(kv.key().data(), kv.key().size());
        const boost::json::value& v = kv.value();
        if (key == "id" || key == "title" || key == parent_key(row)) {
            const auto* text = v.if_string();
            if (text == nullptr) {
                return std::nullopt;
            }
            std::string& field = key == "id" ? out.id : key == "title" ? out.title : parent_of(out);
            field.assign(text->data(), text->size());
        } else if (key == "position") {
            auto position = json::read_i64(v);
            if (!position) {
                return std::nullopt;
            }
            out.position = *position;
        } else if (key == "updated_at") {
            if (v.is_null()) {
                out.updated_at.reset();
            } else if (const auto* text = v.if_string()) {
                out.updated_at.emplace(text->data(), text->size());
            } else {
                return std::nullopt;
            }
        } else {
            out.extra.insert_or_assign(kv.key(), v);
        }
    }
    return out;
}

template <class Map, class Row>
void store_all(Map& map, std::vector<Row>&& rows) {
    for (Row& r : rows) {
        std::string key = r.id;
        map.insert_or_assign(std::move(key), share(std::move(r)));
    }
}

// True when both texts are present, both parse, and `a` is strictly earlier than `b`.
bool earlier(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) {
        return false;
    }
    const auto ma = parse_ms(*a);
    const auto mb = parse_ms(*b);
    return ma && mb && *ma < *mb;
}

std::optional<std::string> string_field(const boost::json::object& obj, std::string_view key) {
    const auto* v = obj.if_contains(key);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

// ---- RFC 3339 ----

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

struct Cursor {
    std::string_view s;
    std::size_t i = 0;

    bool number(std::size_t width, int& out) {
        if (s.size() - i < width) {
            return false;
        }
        int v = 0;
        for (std::size_t k = 0; k < width; ++k) {
            const char c = s[i + k];
            if (!is_digit(c)) {
                return false;
            }
            v = v * 10 + (c - '0');
        }
        i += width;
        out = v;
        return true;
    }
    bool literal(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool one_of(std::string_view cs) {
        if (i < s.size() && cs.find(s[i]) != std::string_view::npos) {
            ++i;
            return true;
        }
        return false;
    }
    bool done() const { return i == s.size(); }
};

bool leap_year(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Four-digit years keep every intermediate value far inside 64 bits.
std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
    Cursor c{text};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!c.number(4, year) || !c.literal('-') || !c.number(2, month) || !c.literal('-') ||
        !c.number(2, day) || !c.one_of("Tt ") || !c.number(2, hour) || !c.literal(':') ||
        !c.number(2, minute) || !c.literal(':') || !c.number(2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60) {  // 60: a leap second, counted on into the next minute
        return std::nullopt;
    }
    std::int64_t millis = 0;
    if (c.literal('.')) {
        int scale = 100;
        std::size_t digits = 0;
        while (c.i < text.size() && is_digit(text[c.i])) {
            if (digits < 3) {
                millis += (text[c.i] - '0') * scale;
                scale /= 10;
            }
            ++digits;
            ++c.i;
        }
        if (digits == 0) {
            return std::nullopt;
        }
    }
    std::int64_t offset_s = 0;
    if (!c.one_of("Zz")) {
        int sign = 0;
        if (c.literal('+')) {
            sign = 1;
        } else if (c.literal('-')) {
            sign = -1;
        } else {
            return std::nullopt;
        }
        int oh = 0, om = 0;
        if (!c.number(2, oh) || !c.literal(':') || !c.number(2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset_s = sign * (oh * 3600 + om * 60);
    }
    if (!c.done()) {
        return std::nullopt;
    }
    const std::int64_t days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_s;
    return secs * 1000 + millis;
}

}  // namespace

std::strong_ordering by_position(const SyncList& a, const SyncList& b) {
    return order_rows(a, b);
}
std::strong_ordering by_position(const SyncTicket& a, const SyncTicket& b) {
    return order_rows(a, b);
}

std::vector<const SyncList*> sorted_lists(const BoardState& state) {
    std::vector<const SyncList*> out;
    out.reserve(state.lists.size());
    for (const auto& [id, row] : state.lists) {
        out.push_back(row.get());
    }
    sort_rows(out);
    return out;
}

std::vector<const SyncTicket*> sorted_tickets(const BoardState& state, std::string_view list_id) {
    std::vector<const SyncTicket*> out;
    for (const auto& [id, row] : state.tickets) {
        if (row->list_id == list_id) {
            out.push_back(row.get());
        }
    }
    sort_rows(out);
    return out;
}

std::vector<SyncList> place_at(const std::vector<const SyncList*>& siblings, SyncList row,
                               std::int64_t index) {
    return place_rows(siblings, std::move(row), index);
}
std::vector<SyncTicket> place_at(const std::vector<const SyncTicket*>& siblings, SyncTicket row,
                                 std::int64_t index) {
    return place_rows(siblings, std::move(row), index);
}

std::optional<SyncList> merge_fields(const SyncList& row, const boost::json::object& patch) {
    return merge_rows(row, patch);
}
std::optional<SyncTicket> merge_fields(const SyncTicket& row, const boost::json::object& patch) {
    return merge_rows(row, patch);
}

std::optional<std::int64_t> parse_ms(std::string_view text) {
    if (auto ms = parse_rfc3339(text)) {
        return ms;
    }
    const auto space = text.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    std::string again(text);
    again[space] = 'T';
    return parse_rfc3339(again);
}

bool is_older(const std::optional<std::string>& incoming, const SyncTicket& stored) {
    return earlier(incoming, stored.updated_at);
}

namespace {

void remove_list(BoardState& state, const std::string& list_id) {
    state.lists.erase(list_id);
    std::erase_if(state.tickets, [&](const auto& kv) { return kv.second->list_id == list_id; });
}

}  // namespace

BoardState without_list(const BoardState& state, const std::string& list_id) {
    BoardState out = state;
    remove_list(out, list_id);
    return out;
}

BoardState without_ticket(const BoardState& state, const std::string& ticket_id) {
    BoardState out = state;
    out.tickets.erase(ticket_id);
    return out;
}

void apply_mutation_in_place(BoardState& out, const Mutation& mutation) {
    // Every lookup and sibling set is taken before the first change, so working on
    // the state itself gives the same result as working on a copy of it.
    const BoardState& state = out;
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, TicketCreate>) {
                if (state.lists.contains(m.ticket.list_id)) {
                    store_all(out.tickets,
                              place_at(sorted_tickets(state, m.ticket.list_id), m.ticket, m.index));
                }
            } else if constexpr (std::is_same_v<M, TicketUpdate>) {
                // `labels` are the service's business; they change no row here.
                const auto it = state.tickets.find(m.id);
                if (it == state.tickets.end()) {
                    return;
                }
                if (auto merged = merge_fields(*it->second, m.patch)) {
                    out.tickets.insert_or_assign(m.id, share(std::move(*merged)));
                }
            } else if constexpr (std::is_same_v<M, TicketMove>) {
                const auto it = state.tickets.find(m.id);
                if (it == state.tickets.end() || !state.lists.contains(m.listId)) {
                    return;
                }
                SyncTicket moved = *it->second;
                moved.list_id = m.listId;
                auto siblings = sorted_tickets(state, m.listId);
                std::erase_if(siblings, [&](const SyncTicket* t) { return t->id == m.id; });
                store_all(out.tickets, place_at(siblings, std::move(moved), m.index));
            } else if constexpr (std::is_same_v<M, TicketDelete>) {
                out.tickets.erase(m.id);
            } else if constexpr (std::is_same_v<M, ListCreate>) {
                store_all(out.lists, place_at(sorted_lists(state), m.list, m.index));
            } else if constexpr (std::is_same_v<M, ListUpdate>) {
                const auto it = state.lists.find(m.id);
                if (it == state.lists.end()) {
                    return;
                }
                if (auto merged = merge_fields(*it->second, m.patch)) {
                    out.lists.insert_or_assign(m.id, share(std::move(*merged)));
                }
            } else if constexpr (std::is_same_v<M, ListMove>) {
                const auto it = state.lists.find(m.id);
                if (it != state.lists.end()) {
                    store_all(out.lists, place_at(sorted_lists(state), *it->second, m.index));
                }
            } else if constexpr (std::is_same_v<M, ListDelete>) {
                if (state.lists.contains(m.id)) {
                    remove_list(out, m.id);
                }
            }
        },
        mutation);
}

BoardState apply_mutation(const BoardState& state, const Mutation& mutation) {
    BoardState out = state;
    apply_mutation_in_place(out, mutation);
    return out;
}

void apply_server_row_in_place(BoardState& state, SyncTable table, bool deleted,
                               const boost::json::value& row) {
    const auto* obj = row.if_object();
    if (obj == nullptr) {
        return;
    }
    const auto id = string_field(*obj, "id");
    if (!id) {
        return;
    }
    const auto incoming = string_field(*obj, "updated_at");

    if (table == SyncTable::Lists) {
        const auto it = state.lists.find(*id);
        const bool stored = it != state.lists.end();
        if (deleted) {
            if (stored)
                remove_list(state, *id);
            return;
        }
        if (stored) {
            if (earlier(incoming, it->second->updated_at)) {
                return;
            }
            if (auto merged = merge_fields(*it->second, *obj)) {
                it->second = share(std::move(*merged));
            }
            return;
        }
        if (auto read = read_list(row)) {
            state.lists.insert_or_assign(*id, share(std::move(*read)));
        }
        return;
    }

    const auto it = state.tickets.find(*id);
    const bool stored = it != state.tickets.end();
    if (deleted) {
        if (stored)
            state.tickets.erase(it);
        return;
    }
    const auto row_list = string_field(*obj, "list_id");
    if (stored) {
        const SyncTicket& current = *it->second;
        const std::string& target = row_list ? *row_list : current.list_id;
        if (!state.lists.contains(target)) {
            // Moved to a list this board does not hold: it has left the board,
            // unless this is an old echo from before the ticket's last change.
            if (!is_older(incoming, current))
                state.tickets.erase(it);
            return;
        }
        if (earlier(incoming, current.updated_at)) {
            return;
        }
        if (auto merged = merge_fields(current, *obj)) {
            it->second = share(std::move(*merged));
        }
        return;
    }
    if (!row_list || !state.lists.contains(*row_list)) {
        return;
    }
    if (auto read = read_ticket(row)) {
        state.tickets.insert_or_assign(*id, share(std::move(*read)));
    }
}

BoardState apply_server_row(const BoardState& state, SyncTable table, bool deleted,
                            const boost::json::value& row) {
    BoardState out = state;
    apply_server_row_in_place(out, table, deleted, row);
    return out;
}

namespace {

// Step 1 of a snapshot merge for one row: the snapshot row, unless the local row is
// strictly newer, in which case the local row overlaid onto the snapshot row (so the
// snapshot's columns that the local row lacks survive).
template <class Row>
std::shared_ptr<const Row> pick_row(const std::shared_ptr<const Row>& snap,
                                    const std::shared_ptr<const Row>* local) {
    if (local == nullptr || !earlier(snap->updated_at, (*local)->updated_at)) {
        return snap;
    }
    if (auto merged = merge_fields(*snap, to_value(**local))) {
        return share(std::move(*merged));
    }
    return *local;
}

template <class Map>
void merge_table(Map& out, const Map& local, const Map& snapshot, std::int64_t time) {
    for (const auto& [key, snap] : snapshot) {
        const auto it = local.find(snap->id);
        out.insert_or_assign(snap->id, pick_row(snap, it == local.end() ? nullptr : &it->second));
    }
    for (const auto& [key, row] : local) {
        if (snapshot.contains(key)) {
            continue;
        }
        // Kept only when changed after the fetch began: a row created here that
        // the service has not yet seen. Anything else was deleted on the service.
        const auto ms = row->updated_at ? parse_ms(*row->updated_at) : std::nullopt;
        if (ms && *ms > time) {
            out.insert_or_assign(key, row);
        }
    }
}

}  // namespace

BoardState merge_snapshot(const BoardState& local, const BoardState& snapshot, std::int64_t time) {
    BoardState out;
    merge_table(out.lists, local.lists, snapshot.lists, time);
    merge_table(out.tickets, local.tickets, snapshot.tickets, time);
    std::erase_if(out.tickets,
                  [&](const auto& kv) { return !out.lists.contains(kv.second->list_id); });
    return out;
}

boost::json::value board_ticket_row(boost::json::value value) {
    if (auto* obj = value.if_object()) {
        // object::erase moves the last entry into the freed place, which is the
        // order this cleaning is defined to leave.
        for (const char* key : {"content", "key", "status"}) {
            obj->erase(key);
        }
    }
    return value;
}

}  // namespace mirl_core::sync::reduce
