#include "sync/reduce.hpp"

#include "util/json.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <type_traits>
#include <unordered_set>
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

std::string& parent_of(SyncTicket& row) {
    return row.list_id;
}
std::string& parent_of(SyncList& row) {
    return row.board_id;
}
constexpr std::string_view parent_key(const SyncTicket&) {
    return "list_id";
}
constexpr std::string_view parent_key(const SyncList&) {
    return "board_id";
}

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

template <class Ref>
using Log = std::vector<std::pair<std::string, Ref>>;

// Where an in-place change tells what it did: the log, and the order of the
// state's tickets; either may be absent.
struct Sink {
    ChangeLog* log = nullptr;
    TicketOrder* order = nullptr;
};

Log<ListRef>* log_of(ListMap&, Sink sink) {
    return sink.log ? &sink.log->lists : nullptr;
}
Log<TicketRef>* log_of(TicketMap&, Sink sink) {
    return sink.log ? &sink.log->tickets : nullptr;
}

// Tells the order that the row under `key` went from `before` to `after`.
void tell(ListMap&, Sink, const std::string&, const ListRef&, const SyncList*) {}
void tell(TicketMap&, Sink sink, const std::string& key, const TicketRef& before,
          const SyncTicket* after) {
    if (sink.order)
        sink.order->replaced(key, before, after);
}

// Stores the row under the key, logging what the key held before.
template <class Map>
void put(Map& map, const std::string& key, typename Map::mapped_type row, Sink sink) {
    auto* entries = log_of(map, sink);
    const auto at = map.lower_bound(key);
    if (at != map.end() && at->first == key) {
        tell(map, sink, key, at->second, row.get());
        if (entries)
            entries->emplace_back(key, std::move(at->second));
        at->second = std::move(row);
        return;
    }
    tell(map, sink, key, nullptr, row.get());
    if (entries)
        entries->emplace_back(key, nullptr);
    map.emplace_hint(at, key, std::move(row));
}

// Removes the entry, logging the row it held; returns the entry after it.
template <class Map>
typename Map::iterator drop(Map& map, typename Map::iterator at, Sink sink) {
    tell(map, sink, at->first, at->second, nullptr);
    if (auto* entries = log_of(map, sink))
        entries->emplace_back(at->first, std::move(at->second));
    return map.erase(at);
}

// place_at(siblings, row, index), then every returned row stored under its id.
template <class Map, class Row>
void place_in(Map& map, const std::vector<const Row*>& siblings, Row row, std::int64_t index,
              Sink sink) {
    // Every new row is made before the first is stored, as place_at returns them.
    for (Row& placed : place_rows(siblings, std::move(row), index)) {
        auto shared = share(std::move(placed));
        const std::string& id = shared->id;  // lives in the row the map will hold
        put(map, id, std::move(shared), sink);
    }
}

template <class Map>
void undo_map(Map& map, const Log<typename Map::mapped_type>& entries, Sink sink) {
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        const auto at = map.find(e->first);
        if (e->second && at != map.end()) {
            tell(map, sink, e->first, at->second, e->second.get());
            at->second = e->second;
        } else if (e->second) {
            tell(map, sink, e->first, nullptr, e->second.get());
            map.emplace(e->first, e->second);
        } else if (at != map.end()) {
            tell(map, sink, e->first, at->second, nullptr);
            map.erase(at);
        }
    }
}

// Compares each logged key's row now with the row it held before the first
// change logged for it.
template <class Map>
bool changed_map(const Map& map, const Log<typename Map::mapped_type>& entries) {
    std::set<std::string_view> seen;
    for (const auto& [key, before] : entries) {
        if (!seen.insert(key).second)
            continue;
        const auto now = map.find(key);
        if (now == map.end()) {
            if (before)
                return true;
        } else if (!before || (now->second != before && !(*now->second == *before))) {
            return true;
        }
    }
    return false;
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

void remove_list(BoardState& state, const std::string& list_id, Sink sink = {}) {
    if (const auto at = state.lists.find(list_id); at != state.lists.end())
        drop(state.lists, at, sink);
    if (sink.order && sink.order->usable()) {
        // In id order, as the walk below drops them.
        std::vector<std::string> ids;
        for (const SyncTicket* t : sink.order->tickets(list_id))
            ids.push_back(t->id);
        std::ranges::sort(ids);
        for (const std::string& id : ids)
            drop(state.tickets, state.tickets.find(id), sink);
        return;
    }
    for (auto t = state.tickets.begin(); t != state.tickets.end();) {
        t = t->second->list_id == list_id ? drop(state.tickets, t, sink) : std::next(t);
    }
}

// The tickets of the list in display order: from the order when it can tell.
std::vector<const SyncTicket*> ticket_siblings(const BoardState& state, std::string_view list_id,
                                               const TicketOrder* order) {
    if (order && order->usable())
        return order->tickets(list_id);
    return sorted_tickets(state, list_id);
}

// Commits the order's changes when the scope ends.
struct Committed {
    TicketOrder* order;
    explicit Committed(TicketOrder* o) : order(o) {
        if (order)
            order->commit();
    }
    Committed(const Committed&) = delete;
    Committed& operator=(const Committed&) = delete;
    ~Committed() {
        if (order)
            order->commit();
    }
};

}  // namespace

void undo(BoardState& state, const ChangeLog& log, TicketOrder* order) {
    const Committed committed(order);
    undo_map(state.lists, log.lists, {});
    undo_map(state.tickets, log.tickets, {nullptr, order});
}

bool changed_rows(const BoardState& state, const ChangeLog& log) {
    return changed_map(state.lists, log.lists) || changed_map(state.tickets, log.tickets);
}

namespace {

template <class Map>
void changes_of(const Map& known, const Map& now,
                std::vector<std::pair<std::string, typename Map::mapped_type>>& out) {
    auto a = known.begin();
    auto b = now.begin();
    while (a != known.end() || b != now.end()) {
        if (a != known.end() && b != now.end() && a->second == b->second && a->first == b->first) {
            ++a;
            ++b;
        } else if (b == now.end() || (a != known.end() && a->first < b->first)) {
            out.emplace_back(a->first, nullptr);  // gone
            ++a;
        } else if (a == known.end() || b->first < a->first) {
            out.emplace_back(b->first, b->second);  // new
            ++b;
        } else {
            out.emplace_back(b->first, b->second);  // another row under the id
            ++a;
            ++b;
        }
    }
}

// Finds ids in ascending order: `at` is where the last one was looked for, and
// the next is looked for a few entries on before a search, since the ids a
// change touches often stand side by side (a list's tickets).
template <class Map>
class AscendingFind {
  public:
    explicit AscendingFind(const Map& map) : map_(map), at_(map.begin()) {}
    typename Map::const_iterator operator()(const std::string& id) {
        if (last_ && id < *last_) {
            at_ = map_.lower_bound(id);
        } else {
            int steps = 0;
            while (at_ != map_.end() && at_->first < id && steps++ < 4)
                ++at_;
            if (at_ != map_.end() && at_->first < id)
                at_ = map_.lower_bound(id);
        }
        last_ = &id;
        return at_ != map_.end() && at_->first == id ? at_ : map_.end();
    }

  private:
    const Map& map_;
    typename Map::const_iterator at_;
    const std::string* last_ = nullptr;
};

template <class Map>
void changes_at(const Map& known, const Map& now, const std::vector<std::string>& ids,
                std::vector<std::pair<std::string, typename Map::mapped_type>>& out) {
    AscendingFind<Map> in_known(known);
    AscendingFind<Map> in_now(now);
    for (const std::string& id : ids) {
        const auto a = in_known(id);
        const auto b = in_now(id);
        const typename Map::mapped_type was = a == known.end() ? nullptr : a->second;
        const typename Map::mapped_type is = b == now.end() ? nullptr : b->second;
        if (was != is) {
            out.emplace_back(id, is);
        }
    }
}

}  // namespace

RowChanges row_changes_at(const BoardState& known, const BoardState& now, const RowIds& ids) {
    RowChanges out;
    changes_at(known.lists, now.lists, ids.lists, out.lists);
    changes_at(known.tickets, now.tickets, ids.tickets, out.tickets);
    return out;
}

RowChanges row_changes(const BoardState& known, const BoardState& now) {
    RowChanges out;
    changes_of(known.lists, now.lists, out.lists);
    changes_of(known.tickets, now.tickets, out.tickets);
    return out;
}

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

void apply_mutation_in_place(BoardState& out, const Mutation& mutation, ChangeLog* log,
                             TicketOrder* order) {
    // Every lookup and sibling set is taken before the first change, so working on
    // the state itself gives the same result as working on a copy of it.
    const BoardState& state = out;
    const Committed committed(order);
    const Sink sink{log, order};
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, TicketCreate>) {
                if (state.lists.contains(m.ticket.list_id)) {
                    place_in(out.tickets, ticket_siblings(state, m.ticket.list_id, order), m.ticket,
                             m.index, sink);
                }
            } else if constexpr (std::is_same_v<M, TicketUpdate>) {
                // `labels` are the service's business; they change no row here.
                const auto it = state.tickets.find(m.id);
                if (it == state.tickets.end()) {
                    return;
                }
                if (auto merged = merge_fields(*it->second, m.patch)) {
                    put(out.tickets, m.id, share(std::move(*merged)), sink);
                }
            } else if constexpr (std::is_same_v<M, TicketMove>) {
                const auto it = state.tickets.find(m.id);
                if (it == state.tickets.end() || !state.lists.contains(m.listId)) {
                    return;
                }
                SyncTicket moved = *it->second;
                moved.list_id = m.listId;
                auto siblings = ticket_siblings(state, m.listId, order);
                std::erase_if(siblings, [&](const SyncTicket* t) { return t->id == m.id; });
                place_in(out.tickets, siblings, std::move(moved), m.index, sink);
            } else if constexpr (std::is_same_v<M, TicketDelete>) {
                if (const auto it = out.tickets.find(m.id); it != out.tickets.end()) {
                    drop(out.tickets, it, sink);
                }
            } else if constexpr (std::is_same_v<M, ListCreate>) {
                place_in(out.lists, sorted_lists(state), m.list, m.index, sink);
            } else if constexpr (std::is_same_v<M, ListUpdate>) {
                const auto it = state.lists.find(m.id);
                if (it == state.lists.end()) {
                    return;
                }
                if (auto merged = merge_fields(*it->second, m.patch)) {
                    put(out.lists, m.id, share(std::move(*merged)), sink);
                }
            } else if constexpr (std::is_same_v<M, ListMove>) {
                const auto it = state.lists.find(m.id);
                if (it != state.lists.end()) {
                    SyncList moved = *it->second;
                    place_in(out.lists, sorted_lists(state), std::move(moved), m.index, sink);
                }
            } else if constexpr (std::is_same_v<M, ListDelete>) {
                if (state.lists.contains(m.id)) {
                    remove_list(out, m.id, sink);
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
                               const boost::json::value& row, ChangeLog* log, TicketOrder* order) {
    const Committed committed(order);
    const Sink sink{log, order};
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
                remove_list(state, *id, sink);
            return;
        }
        if (stored) {
            if (earlier(incoming, it->second->updated_at)) {
                return;
            }
            if (auto merged = merge_fields(*it->second, *obj)) {
                put(state.lists, *id, share(std::move(*merged)), sink);
            }
            return;
        }
        if (auto read = read_list(row)) {
            put(state.lists, *id, share(std::move(*read)), sink);
        }
        return;
    }

    const auto it = state.tickets.find(*id);
    const bool stored = it != state.tickets.end();
    if (deleted) {
        if (stored)
            drop(state.tickets, it, sink);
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
                drop(state.tickets, it, sink);
            return;
        }
        if (earlier(incoming, current.updated_at)) {
            return;
        }
        if (auto merged = merge_fields(current, *obj)) {
            put(state.tickets, *id, share(std::move(*merged)), sink);
        }
        return;
    }
    if (!row_list || !state.lists.contains(*row_list)) {
        return;
    }
    if (auto read = read_ticket(row)) {
        put(state.tickets, *id, share(std::move(*read)), sink);
    }
}

BoardState apply_server_row(const BoardState& state, SyncTable table, bool deleted,
                            const boost::json::value& row) {
    BoardState out = state;
    apply_server_row_in_place(out, table, deleted, row);
    return out;
}

namespace {

// Whether the local row is strictly newer than the snapshot's row. Each text is
// parsed at most once, and equal texts (the usual case) not at all.
template <class Row>
bool local_is_newer(const Row& snap, const Row& local) {
    if (!snap.updated_at || !local.updated_at || *snap.updated_at == *local.updated_at) {
        return false;
    }
    const auto s = parse_ms(*snap.updated_at);
    if (!s) {
        return false;
    }
    const auto l = parse_ms(*local.updated_at);
    return l && *s < *l;
}

// The newer local row written over the snapshot's row, as merge_fields(snapshot
// row, the local row's JSON form) gives it: every named field from the local
// row, the snapshot's columns with the local ones put over them (which always
// reads back). When the local columns begin with the snapshot's keys in order
// (in particular when both are written alike), that is the local row itself.
template <class Row>
std::shared_ptr<const Row> overlay_local(const std::shared_ptr<const Row>& snap,
                                         const std::shared_ptr<const Row>& local) {
    if (snap->extra.shares_with(local->extra) || snap->extra.text() == local->extra.text()) {
        return local;  // the usual case: only named fields were changed here
    }
    const boost::json::object& under = snap->extra.object();
    const boost::json::object& over = local->extra.object();
    bool prefix = under.size() <= over.size();
    for (auto u = under.begin(), o = over.begin(); prefix && u != under.end(); ++u, ++o) {
        prefix = u->key() == o->key();
    }
    if (prefix) {
        return local;
    }
    Row row = *local;
    boost::json::object columns = under;
    for (const auto& kv : over) {
        columns.insert_or_assign(kv.key(), kv.value());
    }
    row.extra = Columns(std::move(columns));
    return share(std::move(row));
}

// Step 1 of a snapshot merge for one row present on both sides: the snapshot
// row, unless the local row is strictly newer. Where the result is written
// exactly like the local row, the local row itself is kept, so that the state
// goes on sharing it (and nothing downstream sees a change).
template <class Row>
std::shared_ptr<const Row> pick_row(const std::shared_ptr<const Row>& snap,
                                    const std::shared_ptr<const Row>& local) {
    if (snap == local) {
        return local;
    }
    if (local_is_newer(*snap, *local)) {
        return overlay_local(snap, local);
    }
    return identical(*snap, *local) ? local : snap;
}

// Steps 2 and 4: a row only the local state holds is kept only when it changed
// after the snapshot may have been taken (the service made it while the fetch
// ran); anything else was deleted on the service. Either by the row's own time,
// which must then be on the service's clock as `time` is, or by its id among
// the rows that changed while the fetch ran.
struct ChangedAfter {
    std::int64_t time;
    template <class Row>
    bool operator()(const Row& row) const {
        const auto ms = row.updated_at ? parse_ms(*row.updated_at) : std::nullopt;
        return ms && *ms > time;
    }
};

struct ChangedMeanwhile {
    const std::vector<std::string>& ids;  // in id order
    template <class Row>
    bool operator()(const Row& row) const {
        return std::binary_search(ids.begin(), ids.end(), row.id);
    }
};

void prefetch(const void* at) {
    __builtin_prefetch(at, 0, 3);
}

// Asks the cache for the rows a walk over one map is about to compare. On a
// board of thousands of tickets the rows, their texts and their columns are
// spread over more memory than the cache holds, and the walk, which reads one
// row at a time, would otherwise wait for each of those loads in turn. In
// stages, as a part can only be found once what points to it is at hand: the
// row `far` entries ahead, its strings and columns `mid` entries ahead, the
// columns' text `near` entries ahead. Only hints: they read nothing the walk
// would not, and entries ahead of the walk stay valid while it changes the map
// behind itself.
template <class It>
class RowPrefetch {
  public:
    RowPrefetch(It from, It end) : next_(from), end_(end) {
        for (std::size_t i = 0; i < far; ++i)
            advance(i >= far - mid, i >= far - near);
    }

    // Called each time the walk moves on to the next entry of this map.
    void step() { advance(true, true); }

  private:
    static constexpr std::size_t far = 12;
    static constexpr std::size_t mid = 8;
    static constexpr std::size_t near = 4;

    // One more entry through each stage; the last `far` entries fetched are
    // kept, so that the later stages need not walk the map again.
    void advance(bool parts, bool text) {
        if (next_ != end_) {
            ring_[rows_++ % far] = next_;
            fetch_row(next_++);
        }
        if (parts && parts_ < rows_)
            fetch_parts(ring_[parts_++ % far]);
        if (text && texts_ < parts_)
            ring_[texts_++ % far]->second->extra.prefetch_text();
    }

    static void fetch_row(It it) {
        using Row = typename It::value_type::second_type::element_type;
        const auto* row = reinterpret_cast<const char*>(it->second.get());
        for (std::size_t at = 0; at < sizeof(Row); at += 64)
            prefetch(row + at);
        prefetch(it->first.data());
    }
    static void fetch_parts(It it) {
        const auto& row = *it->second;
        prefetch(row.id.data());
        prefetch(row.title.data());
        if (row.updated_at)
            prefetch(row.updated_at->data());
        row.extra.prefetch_node();
    }

    std::array<It, far> ring_{};
    It next_, end_;
    std::size_t rows_ = 0, parts_ = 0, texts_ = 0;
};

// One walk over the local and the snapshot map in key order; `sink` makes the
// result of each step (in the local map itself, or in a new one). Stops,
// returning false, at a snapshot row stored under another key than its id: the
// walk pairs rows by key, the merge by id.
template <class LocalIt, class Map, class Fresh, class Sink>
bool merge_walk(LocalIt li, LocalIt end, const Map& snapshot, const Fresh& fresh, Sink& sink) {
    auto si = snapshot.begin();
    RowPrefetch<LocalIt> local_ahead(li, end);
    RowPrefetch<typename Map::const_iterator> snapshot_ahead(si, snapshot.end());
    while (si != snapshot.end() || li != end) {
        const int order = si == snapshot.end() ? -1 : li == end ? 1 : li->first.compare(si->first);
        if (order < 0) {
            li = sink.local_only(li, fresh(*li->second));
            local_ahead.step();
            continue;
        }
        if (si->first != si->second->id) {
            return false;
        }
        if (order > 0) {
            sink.snapshot_only(li, si);
        } else {
            li = sink.both(li, si, pick_row(si->second, li->second));
            local_ahead.step();
        }
        ++si;
        snapshot_ahead.step();
    }
    return true;
}

// Merges into the local map itself, logging each row it replaces, adds or
// drops. `keep` decides on each row of the result (tickets need their list), so
// orphans go on the way.
template <class Map, class Keep>
struct MergeInPlace {
    using It = typename Map::iterator;
    using SnapIt = typename Map::const_iterator;
    Map& local;
    Sink sink;  // with a log
    Keep keep;

    It local_only(It li, bool fresh) {
        return fresh && keep(*li->second) ? std::next(li) : drop(local, li, sink);
    }
    void snapshot_only(It li, SnapIt si) {
        if (keep(*si->second)) {
            tell(local, sink, si->first, nullptr, si->second.get());
            log_of(local, sink)->emplace_back(si->first, nullptr);
            local.emplace_hint(li, si->first, si->second);
        }
    }
    It both(It li, SnapIt, typename Map::mapped_type row) {
        if (!keep(*row)) {
            return drop(local, li, sink);
        }
        if (row != li->second) {
            tell(local, sink, li->first, li->second, row.get());
            log_of(local, sink)->emplace_back(li->first, std::move(li->second));
            li->second = std::move(row);
        }
        return std::next(li);
    }
};

// Builds the result in a new map, every row inserted at its end in key order.
template <class Map, class Keep>
struct MergeInto {
    using It = typename Map::const_iterator;
    Map& out;
    Keep keep;

    It local_only(It li, bool fresh) {
        if (fresh && keep(*li->second)) {
            out.emplace_hint(out.end(), li->first, li->second);
        }
        return std::next(li);
    }
    void snapshot_only(It, It si) {
        if (keep(*si->second)) {
            out.emplace_hint(out.end(), si->first, si->second);
        }
    }
    It both(It li, It si, typename Map::mapped_type row) {
        if (keep(*row)) {
            out.emplace_hint(out.end(), si->first, std::move(row));
        }
        return std::next(li);
    }
};

// The merge for a snapshot that holds rows under other keys than their ids: the
// rows are looked up and stored under their ids, which may fold two into one.
template <class Map, class Fresh>
void merge_by_lookup(Map& out, const Map& local, const Map& snapshot, const Fresh& fresh) {
    for (const auto& [key, snap] : snapshot) {
        const auto it = local.find(snap->id);
        out.insert_or_assign(snap->id, it == local.end() ? snap : pick_row(snap, it->second));
    }
    for (const auto& [key, row] : local) {
        if (!snapshot.contains(key) && fresh(*row)) {
            out.insert_or_assign(key, row);
        }
    }
}

template <class ListFresh, class TicketFresh>
bool merge_in_place(BoardState& local, const BoardState& snapshot, const ListFresh& list_fresh,
                    const TicketFresh& ticket_fresh, ChangeLog* log, TicketOrder* order) {
    const Committed committed(order);
    ChangeLog own;
    ChangeLog& changes = log ? *log : own;
    const std::size_t lists_before = changes.lists.size();
    const std::size_t tickets_before = changes.tickets.size();
    auto every_list = [](const SyncList&) { return true; };
    auto listed = [&](const SyncTicket& t) { return local.lists.contains(t.list_id); };
    MergeInPlace<ListMap, decltype(every_list)> lists{local.lists, {&changes, nullptr}, every_list};
    MergeInPlace<TicketMap, decltype(listed)> tickets{local.tickets, {&changes, order}, listed};
    const bool merged =
        merge_walk(local.lists.begin(), local.lists.end(), snapshot.lists, list_fresh, lists) &&
        merge_walk(local.tickets.begin(), local.tickets.end(), snapshot.tickets, ticket_fresh,
                   tickets);
    if (!merged) {
        ChangeLog made;
        made.lists.assign(std::make_move_iterator(changes.lists.begin() + lists_before),
                          std::make_move_iterator(changes.lists.end()));
        made.tickets.assign(std::make_move_iterator(changes.tickets.begin() + tickets_before),
                            std::make_move_iterator(changes.tickets.end()));
        changes.lists.resize(lists_before);
        changes.tickets.resize(tickets_before);
        undo_map(local.lists, made.lists, {});
        undo_map(local.tickets, made.tickets, {nullptr, order});
    }
    return merged;
}

template <class ListFresh, class TicketFresh>
BoardState merge_into_new(const BoardState& local, const BoardState& snapshot,
                          const ListFresh& list_fresh, const TicketFresh& ticket_fresh) {
    BoardState out;
    auto every_list = [](const SyncList&) { return true; };
    auto listed = [&](const SyncTicket& t) { return out.lists.contains(t.list_id); };
    MergeInto<ListMap, decltype(every_list)> lists{out.lists, every_list};
    MergeInto<TicketMap, decltype(listed)> tickets{out.tickets, listed};
    if (merge_walk(local.lists.begin(), local.lists.end(), snapshot.lists, list_fresh, lists) &&
        merge_walk(local.tickets.begin(), local.tickets.end(), snapshot.tickets, ticket_fresh,
                   tickets)) {
        return out;
    }
    out = BoardState{};
    merge_by_lookup(out.lists, local.lists, snapshot.lists, list_fresh);
    merge_by_lookup(out.tickets, local.tickets, snapshot.tickets, ticket_fresh);
    std::erase_if(out.tickets,
                  [&](const auto& kv) { return !out.lists.contains(kv.second->list_id); });
    return out;
}

}  // namespace

bool merge_snapshot_in_place(BoardState& local, const BoardState& snapshot, std::int64_t time,
                             ChangeLog* log, TicketOrder* order) {
    const ChangedAfter fresh{time};
    return merge_in_place(local, snapshot, fresh, fresh, log, order);
}

bool merge_snapshot_in_place(BoardState& local, const BoardState& snapshot,
                             const RowIds& changed_meanwhile, ChangeLog* log, TicketOrder* order) {
    return merge_in_place(local, snapshot, ChangedMeanwhile{changed_meanwhile.lists},
                          ChangedMeanwhile{changed_meanwhile.tickets}, log, order);
}

BoardState merge_snapshot(const BoardState& local, const BoardState& snapshot, std::int64_t time) {
    const ChangedAfter fresh{time};
    return merge_into_new(local, snapshot, fresh, fresh);
}

BoardState merge_snapshot(const BoardState& local, const BoardState& snapshot,
                          const RowIds& changed_meanwhile) {
    return merge_into_new(local, snapshot, ChangedMeanwhile{changed_meanwhile.lists},
                          ChangedMeanwhile{changed_meanwhile.tickets});
}

// ---- The order of each list's tickets ----

namespace {

bool before_in_list(const SyncTicket* a, const SyncTicket* b) {
    return order_rows(*a, *b) < 0;
}

// Changes of one commit that come in groups as large as this or larger are
// merged into a list in one pass rather than one by one.
constexpr std::size_t many = 8;

}  // namespace

TicketOrder::TicketOrder(const TicketMap& tickets) {
    for (const auto& [key, row] : tickets) {
        if (row->id != key) {
            give_up();
            return;
        }
        auto at = lists_.find(row->list_id);
        if (at == lists_.end())
            at = lists_.emplace(row->list_id, std::vector<const SyncTicket*>{}).first;
        at->second.push_back(row.get());
    }
    for (auto& [list, rows] : lists_)
        std::ranges::sort(rows, before_in_list);
}

const std::vector<const SyncTicket*>& TicketOrder::tickets(std::string_view list_id) const {
    static const std::vector<const SyncTicket*> none;
    const auto at = lists_.find(list_id);
    return at == lists_.end() ? none : at->second;
}

void TicketOrder::replaced(const std::string& key, TicketRef before, const SyncTicket* after) {
    if (!usable_)
        return;
    if (after && after->id != key) {
        give_up();
        return;
    }
    if (before)
        gone_.push_back(std::move(before));
    if (after)
        added_.push_back(after);
}

void TicketOrder::give_up() {
    usable_ = false;
    lists_.clear();
    gone_.clear();
    added_.clear();
}

namespace {

// Puts one list's rows in display order. They mostly come in it already: a
// placement tells its list from the top, the undo of one from the bottom.
void in_list_order(std::vector<const SyncTicket*>& rows) {
    if (std::ranges::is_sorted(rows, before_in_list))
        return;
    std::ranges::reverse(rows);
    if (!std::ranges::is_sorted(rows, before_in_list))
        std::ranges::sort(rows, before_in_list);
}

// Takes out of both what both hold, once for each time both hold it: a row
// stored and replaced again since the last commit never was in the order.
void cancel_common(std::vector<const SyncTicket*>& gone, std::vector<const SyncTicket*>& added) {
    if (gone.empty() || added.empty())
        return;
    {
        // Mostly none in common: tell that by a lookup of each rather than two sorts.
        const bool few = gone.size() < added.size();
        const auto& small = few ? gone : added;
        const auto& large = few ? added : gone;
        const std::unordered_set<const SyncTicket*> in_small(small.begin(), small.end());
        if (std::ranges::none_of(large,
                                 [&](const SyncTicket* row) { return in_small.contains(row); }))
            return;
    }
    std::vector<const SyncTicket*> g = gone, a = added;
    std::ranges::sort(g);
    std::ranges::sort(a);
    std::vector<const SyncTicket*> only_gone, only_added;
    std::ranges::set_difference(g, a, std::back_inserter(only_gone));
    if (only_gone.size() == gone.size())
        return;  // none in common: keep the order they came in
    std::ranges::set_difference(a, g, std::back_inserter(only_added));
    gone = std::move(only_gone);
    added = std::move(only_added);
}

}  // namespace

void TicketOrder::commit() {
    if (gone_.empty() && added_.empty())
        return;
    if (gone_.size() == 1 && added_.size() == 1) {
        // One row written again where it stands (a rename): swapped in place.
        const SyncTicket* was = gone_.front().get();
        const SyncTicket* is = added_.front();
        if (was != is && was->list_id == is->list_id && order_rows(*was, *is) == 0) {
            if (const auto at = lists_.find(was->list_id); at != lists_.end()) {
                const auto row = std::ranges::lower_bound(at->second, was, before_in_list);
                if (row != at->second.end() && *row == was) {
                    *row = is;
                    gone_.clear();
                    added_.clear();
                    return;
                }
            }
        }
    }
    std::vector<const SyncTicket*> gone;
    gone.reserve(gone_.size());
    for (const TicketRef& row : gone_)
        gone.push_back(row.get());
    std::vector<const SyncTicket*> added = std::move(added_);
    added_.clear();
    cancel_common(gone, added);  // the rows told as gone stay alive in gone_ until the end
    // By list, each in the order told; a commit mostly touches one or two lists.
    struct Changes {
        std::vector<const SyncTicket*> gone, added;
    };
    std::map<std::string_view, Changes> by_list;
    auto last = by_list.end();
    const auto changes_of = [&](const SyncTicket* row) -> Changes& {
        if (last == by_list.end() || last->first != row->list_id)
            last = by_list.try_emplace(row->list_id).first;
        return last->second;
    };
    for (const SyncTicket* row : gone)
        changes_of(row).gone.push_back(row);
    for (const SyncTicket* row : added)
        changes_of(row).added.push_back(row);
    for (auto& [list, changes] : by_list) {
        if (!usable_)
            break;
        auto at = lists_.find(list);
        if (at == lists_.end()) {
            if (!changes.gone.empty()) {
                give_up();  // a row the order never held: take no chances
                break;
            }
            at = lists_.emplace(std::string(list), std::vector<const SyncTicket*>{}).first;
        }
        in_list_order(changes.gone);
        in_list_order(changes.added);
        take_in(at->second, std::move(changes.gone), std::move(changes.added));
        if (usable_ && at->second.empty())
            lists_.erase(at);
    }
    gone_.clear();
}

// Removes `gone` from one list's rows and adds `added`, both in display order.
void TicketOrder::take_in(std::vector<const SyncTicket*>& rows, std::vector<const SyncTicket*> gone,
                          std::vector<const SyncTicket*> added) {
    if (gone.size() < many) {
        for (const SyncTicket* row : gone) {
            const auto at = std::ranges::lower_bound(rows, row, before_in_list);
            if (at == rows.end() || *at != row) {
                give_up();
                return;
            }
            rows.erase(at);
        }
    } else {
        // Both in display order: one walk, telling each entry by its address
        // alone, from the first that goes.
        auto g = gone.begin();
        auto out = std::ranges::lower_bound(rows, gone.front(), before_in_list);
        for (auto r = out; r != rows.end(); ++r) {
            if (g != gone.end() && *r == *g)
                ++g;
            else
                *out++ = *r;
        }
        if (g != gone.end()) {
            give_up();
            return;
        }
        rows.erase(out, rows.end());
    }
    if (added.size() < many) {
        for (const SyncTicket* row : added)
            rows.insert(std::ranges::upper_bound(rows, row, before_in_list), row);
        return;
    }
    // Each added row's place is searched for from the last one's on, so a
    // long list is read only where rows go in.
    std::vector<const SyncTicket*> merged;
    merged.reserve(rows.size() + added.size());
    auto from = rows.begin();
    for (const SyncTicket* row : added) {
        const auto to = std::upper_bound(from, rows.end(), row, before_in_list);
        merged.insert(merged.end(), from, to);
        merged.push_back(row);
        from = to;
    }
    merged.insert(merged.end(), from, rows.end());
    rows = std::move(merged);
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
