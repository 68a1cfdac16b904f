#include "sync/engine.hpp"

#include <algorithm>
#include <atomic>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <limits>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "sync/reduce.hpp"
#include "util/json.hpp"

namespace mirl_core::sync {
namespace {

namespace bj = boost::json;

// ---------------------------------------------------------------------------
// Writing

using json::append_int;
using json::append_quoted;

void append_pending(std::string& out, const PendingMutation& p) {
    out.append("{\"id\":");
    append_quoted(out, p.id);
    out.append(",\"createdAt\":");
    append_int(out, p.createdAt);
    out.append(",\"attempts\":");
    append_int(out, p.attempts);
    out.append(",\"mutation\":");
    append_json(out, p.mutation);
    out.push_back('}');
}

// ---------------------------------------------------------------------------
// Reading, with failure texts in the JSON reader's forms

unexpected<std::string> fail(std::string text) {
    return unexpected<std::string>(std::move(text));
}

unexpected<std::string> reject_type(const bj::value& v, std::string_view expected) {
    return fail(json::invalid_type(v, expected));
}
unexpected<std::string> reject_missing(std::string_view key) {
    return fail(json::missing_field(key));
}
unexpected<std::string> reject_duplicate(std::string_view key) {
    return fail(json::duplicate_field(key));
}

using json::read_i64;
using json::read_u32;

// The repeated keys of the object at `at`, when the text was traced; none otherwise.
const std::set<std::string>* repeated_in(const Duplicates* dups, const std::string& at) {
    if (!dups)
        return nullptr;
    auto it = dups->find(at);
    return it == dups->end() ? nullptr : &it->second;
}

bool repeats(const std::set<std::string>* repeated, std::string_view key) {
    return repeated && repeated->contains(std::string(key));
}

// Reads one field of a stored record into `into`: the failure text when the key
// repeated (text path only) or the value does not read.
template <class T, class Read>
std::optional<std::string> read_field(const std::set<std::string>* repeated, std::string_view key,
                                      const bj::value& v, std::optional<T>& into, Read read) {
    if (repeats(repeated, key))
        return json::duplicate_field(key);
    auto r = read(v);
    if (!r)
        return std::move(r).error();
    into = std::move(*r);
    return std::nullopt;
}

ReadResult<SavedOutbox> read_outbox(const bj::value& v, const Duplicates* dups) {
    if (!v.is_object())
        return reject_type(v, "struct SavedOutbox");
    const auto* repeated = repeated_in(dups, "");
    std::optional<std::uint32_t> version;
    std::optional<std::vector<PendingMutation>> pending;
    std::optional<std::int64_t> saved_at;
    for (const auto& kv : v.get_object()) {
        const std::string_view key = kv.key();
        std::optional<std::string> failure;
        if (key == "version") {
            failure = read_field(repeated, key, kv.value(), version, read_u32);
        } else if (key == "pending") {
            if (repeats(repeated, key))
                return reject_duplicate(key);
            if (!kv.value().is_array())
                return reject_type(kv.value(), "a sequence");
            const auto& arr = kv.value().get_array();
            std::vector<PendingMutation> entries;
            entries.reserve(arr.size());
            for (std::size_t i = 0; i < arr.size(); ++i) {
                DuplicateCheck check;
                if (dups)
                    check = {dups, "/pending/" + std::to_string(i)};
                auto r = read_pending_mutation(arr[i], check);
                if (!r)
                    return fail(std::move(r).error());
                entries.push_back(std::move(*r));
            }
            pending = std::move(entries);
        } else if (key == "savedAt") {
            failure = read_field(repeated, key, kv.value(), saved_at, read_i64);
        }
        if (failure)
            return fail(std::move(*failure));
    }
    if (!version)
        return reject_missing("version");
    if (!pending)
        return reject_missing("pending");
    if (!saved_at)
        return reject_missing("savedAt");
    return SavedOutbox{*version, std::move(*pending), *saved_at};
}

// Value is `const bj::value` to copy what it reads, or `bj::value` to move it out.
template <class Value>
ReadResult<SavedBoard> read_board(Value& v) {
    constexpr bool take = !std::is_const_v<Value>;
    if (!v.is_object())
        return reject_type(v, "struct SavedBoard");
    std::optional<std::uint32_t> version;
    std::optional<BoardState> base;
    std::optional<std::int64_t> server_time;
    std::optional<bj::value> meta;
    std::optional<std::int64_t> saved_at;
    std::optional<std::int64_t> generation;
    for (auto& kv : v.get_object()) {
        const std::string_view key = kv.key();
        std::optional<std::string> failure;
        if (key == "version") {
            failure = read_field(nullptr, key, kv.value(), version, read_u32);
        } else if (key == "base") {
            auto r = [&] {
                if constexpr (take) {
                    return read_board_state(std::move(kv.value()));
                } else {
                    return read_board_state(kv.value());
                }
            }();
            if (!r)
                return fail(std::move(r).error());
            base = std::move(*r);
        } else if (key == "serverTime") {
            failure = read_field(nullptr, key, kv.value(), server_time, read_i64);
        } else if (key == "meta") {
            if (kv.value().is_null()) {
                meta.reset();
            } else if constexpr (take) {
                meta = std::move(kv.value());
            } else {
                meta = kv.value();
            }
        } else if (key == "savedAt") {
            failure = read_field(nullptr, key, kv.value(), saved_at, read_i64);
        } else if (key == "generation") {
            failure = read_field(nullptr, key, kv.value(), generation, read_i64);
        }
        if (failure)
            return fail(std::move(*failure));
    }
    if (generation && *generation < 0)
        return fail("invalid value: `generation` is negative");
    if (!version)
        return reject_missing("version");
    if (!base)
        return reject_missing("base");
    if (!server_time)
        return reject_missing("serverTime");
    if (!saved_at)
        return reject_missing("savedAt");
    return SavedBoard{*version,     std::move(*base),
                      *server_time, std::move(meta),
                      *saved_at,    static_cast<std::uint64_t>(generation.value_or(0))};
}

// ---------------------------------------------------------------------------
// Folding

// Puts the keys of `next` into `last` in order: an existing key keeps its place.
bj::object combine_patches(const bj::object& last, const bj::object& next) {
    bj::object out = last;
    for (const auto& kv : next)
        out.insert_or_assign(kv.key(), kv.value());
    return out;
}

std::optional<std::map<std::string, bool>> combine_labels(
    const std::optional<std::map<std::string, bool>>& last,
    const std::optional<std::map<std::string, bool>>& next) {
    if (!last && !next)
        return std::nullopt;
    std::map<std::string, bool> out = last.value_or(std::map<std::string, bool>{});
    if (next) {
        for (const auto& [name, add] : *next)
            out[name] = add;
    }
    return out;
}

std::optional<Mutation> fold(const TicketCreate& last, const TicketUpdate& next) {
    if (last.ticket.id != next.id)
        return std::nullopt;
    // A create has no field for label changes: folding them in would lose them, so
    // such an update is sent on its own after the creation.
    if (next.labels && !next.labels->empty())
        return std::nullopt;
    auto ticket = reduce::merge_fields(last.ticket, next.patch);
    if (!ticket)
        return std::nullopt;
    return TicketCreate{std::move(*ticket), last.index};
}

std::optional<Mutation> fold(const TicketUpdate& last, const TicketUpdate& next) {
    if (last.id != next.id)
        return std::nullopt;
    return TicketUpdate{next.id, combine_patches(last.patch, next.patch),
                        combine_labels(last.labels, next.labels)};
}

std::optional<Mutation> fold(const TicketMove& last, const TicketMove& next) {
    if (last.id != next.id)
        return std::nullopt;
    return next;
}

std::optional<Mutation> fold(const ListUpdate& last, const ListUpdate& next) {
    if (last.id != next.id)
        return std::nullopt;
    return ListUpdate{next.id, combine_patches(last.patch, next.patch)};
}

std::optional<Mutation> fold(const ListMove& last, const ListMove& next) {
    if (last.id != next.id)
        return std::nullopt;
    return next;
}

template <class A, class B>
std::optional<Mutation> fold(const A&, const B&) {
    return std::nullopt;
}

void drop_entries(std::vector<PendingMutation>& pending, const std::string& id) {
    std::erase_if(pending, [&](const PendingMutation& p) { return p.id == id; });
}

PendingMutation* find_entry(std::vector<PendingMutation>& pending, const std::string& id) {
    auto it = std::ranges::find(pending, id, &PendingMutation::id);
    return it == pending.end() ? nullptr : &*it;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stored records

std::string saved_board_text(const SavedBoard& b) {
    std::string out;
    out.append("{\"version\":");
    append_int(out, b.version);
    out.append(",\"base\":");
    append_json(out, b.base);
    out.append(",\"serverTime\":");
    append_int(out, b.serverTime);
    if (b.meta) {
        out.append(",\"meta\":");
        json::append_value(out, *b.meta);
    }
    out.append(",\"savedAt\":");
    append_int(out, b.savedAt);
    if (b.generation > 0) {
        out.append(",\"generation\":");
        append_int(out, static_cast<std::int64_t>(b.generation));
    }
    out.push_back('}');
    return out;
}

std::string saved_outbox_text(const SavedOutbox& o) {
    std::string out;
    out.append("{\"version\":");
    append_int(out, o.version);
    out.append(",\"pending\":[");
    for (std::size_t i = 0; i < o.pending.size(); ++i) {
        if (i)
            out.push_back(',');
        append_pending(out, o.pending[i]);
    }
    out.append("],\"savedAt\":");
    append_int(out, o.savedAt);
    out.push_back('}');
    return out;
}

ReadResult<PendingMutation> read_pending_mutation(const bj::value& v, const DuplicateCheck& dup) {
    if (!v.is_object())
        return reject_type(v, "struct PendingMutation");
    const auto* repeated = repeated_in(dup.duplicates, dup.at);
    std::optional<std::string> id;
    std::optional<std::int64_t> created_at;
    std::optional<std::uint32_t> attempts;
    std::optional<Mutation> mutation;
    auto read_string = [](const bj::value& s) -> ReadResult<std::string> {
        if (!s.is_string())
            return reject_type(s, "a string");
        return std::string(s.get_string());
    };
    for (const auto& kv : v.get_object()) {
        const std::string_view key = kv.key();
        std::optional<std::string> failure;
        if (key == "id") {
            failure = read_field(repeated, key, kv.value(), id, read_string);
        } else if (key == "createdAt") {
            failure = read_field(repeated, key, kv.value(), created_at, read_i64);
        } else if (key == "attempts") {
            failure = read_field(repeated, key, kv.value(), attempts, read_u32);
        } else if (key == "mutation") {
            DuplicateCheck inner;
            if (dup.duplicates)
                inner = {dup.duplicates, dup.at + "/mutation"};
            failure = read_field(repeated, key, kv.value(), mutation,
                                 [&](const bj::value& m) { return read_mutation(m, inner); });
        }
        if (failure)
            return fail(std::move(*failure));
    }
    if (!id)
        return reject_missing("id");
    if (!created_at)
        return reject_missing("createdAt");
    if (!attempts)
        return reject_missing("attempts");
    if (!mutation)
        return reject_missing("mutation");
    return PendingMutation{std::move(*id), *created_at, *attempts, std::move(*mutation)};
}

ReadResult<SavedBoard> read_saved_board(const bj::value& v) {
    return read_board(v);
}

ReadResult<SavedBoard> read_saved_board(bj::value&& v) {
    return read_board(v);
}

ReadResult<SavedOutbox> read_saved_outbox(const bj::value& v) {
    return read_outbox(v, nullptr);
}

ReadResult<SavedOutbox> read_saved_outbox_text(std::string_view text) {
    auto traced = json::parse_traced(text);
    if (!traced)
        return fail(std::move(traced).error());
    return read_outbox(traced->value, &traced->duplicates);
}

// ---------------------------------------------------------------------------
// Folding

std::optional<Mutation> coalesce(const Mutation& last, const Mutation& next) {
    return std::visit([](const auto& a, const auto& b) { return fold(a, b); }, last, next);
}

// ---------------------------------------------------------------------------
// The view's journal

namespace {

std::uint64_t next_journal_id() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

ViewJournal::ViewJournal() : id_(next_journal_id()) {}
ViewJournal::ViewJournal(const ViewJournal&) : ViewJournal() {}
ViewJournal::ViewJournal(ViewJournal&&) noexcept : ViewJournal() {}

ViewJournal& ViewJournal::operator=(const ViewJournal& other) {
    if (this != &other)
        restart();
    return *this;
}

ViewJournal& ViewJournal::operator=(ViewJournal&& other) noexcept {
    if (this != &other)
        restart();
    return *this;
}

void ViewJournal::restart() {
    id_ = next_journal_id();
    version_ = 0;
    forgotten_ = 0;
    entries_.clear();
}

void ViewJournal::fit(std::size_t rows) {
    limit_ = std::max(capacity, rows / 4);
}

void ViewJournal::touched(SyncTable table, const std::string& id) {
    ++version_;
    entries_.emplace_back(table, id);
    if (entries_.size() > limit_) {
        const std::size_t drop = entries_.size() / 2;
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
        forgotten_ += drop;
    }
}

void ViewJournal::replaced() {
    ++version_;
    entries_.clear();
    forgotten_ = version_;
}

std::optional<reduce::RowIds> ViewJournal::since(const ViewMark& mark) const {
    if (mark.journal != id_ || mark.version < forgotten_ || mark.version > version_)
        return std::nullopt;
    // Sorted by reference, each id copied once.
    std::vector<const std::string*> lists, tickets;
    for (auto it = entries_.begin() + static_cast<std::ptrdiff_t>(mark.version - forgotten_);
         it != entries_.end(); ++it) {
        (it->first == SyncTable::Lists ? lists : tickets).push_back(&it->second);
    }
    reduce::RowIds ids;
    for (auto [from, to] : {std::pair{&lists, &ids.lists}, std::pair{&tickets, &ids.tickets}}) {
        std::ranges::sort(*from,
                          [](const std::string* a, const std::string* b) { return *a < *b; });
        to->reserve(from->size());
        for (const std::string* id : *from) {
            if (to->empty() || to->back() != *id)
                to->push_back(*id);
        }
    }
    return ids;
}

// ---------------------------------------------------------------------------
// The engine

BoardEngine::BoardEngine(std::string id) : board_id(std::move(id)) {}

BoardEngine BoardEngine::from_saved(std::string board_id, std::optional<SavedBoard> board,
                                    std::optional<SavedOutbox> outbox) {
    BoardEngine e(std::move(board_id));
    if (board && board->version == saved_format_version && board->serverTime > 0) {
        e.base = std::move(board->base);
        e.base_order_ = reduce::TicketOrder(e.base.tickets);
        e.meta = std::move(board->meta);
        e.server_time = board->serverTime;
        e.saved_at = board->savedAt;
        e.has_snapshot = true;
    }
    if (outbox && outbox->version == saved_format_version) {
        e.pending = std::move(outbox->pending);
        std::ranges::stable_sort(e.pending, {}, &PendingMutation::createdAt);
        e.saved_at = std::max(e.saved_at, outbox->savedAt);
    }
    if (!e.restore_view())
        e.recompute();
    return e;
}

std::string BoardEngine::mutate(Mutation mutation, std::int64_t now, const IdSource& new_id) {
    journal_.fit(view.lists.size() + view.tickets.size());
    const bool tracked = applied_ == pending.size();
    if (!pending.empty()) {
        PendingMutation& last = pending.back();
        const bool open = (!in_flight || *in_flight != last.id) && last.attempts == 0;
        if (open) {
            if (auto combined = coalesce(last.mutation, mutation)) {
                last.mutation = std::move(*combined);
                if (!tracked) {
                    recompute();
                } else if (!last_undoable_) {
                    redo_last();
                } else {
                    // Applying the new mutation on top of the last entry's effect is
                    // not always what the combined entry does (a patch that does not
                    // read back, a move that renumbered another list first): take the
                    // last entry's effect back and apply the combined entry.
                    note(last_applied_);
                    reduce::undo(view, last_applied_, &view_order_);
                    last_applied_.clear();
                    reduce::apply_mutation_in_place(view, last.mutation, &last_applied_,
                                                    &view_order_);
                    note(last_applied_);
                    keep(last_applied_);
                }
                return last.id;
            }
        }
    }
    pending.push_back(PendingMutation{new_id(), now, 0, std::move(mutation)});
    if (tracked) {
        // The new entry is the last one, so the replay ends by applying it.
        apply_to_view(pending.back().mutation);
    } else {
        recompute();
    }
    return pending.back().id;
}

void BoardEngine::redo_last() {
    const Footprint f = footprint(pending.back().mutation);
    last_applied_.clear();
    last_undoable_ = false;
    if (f.table == SyncTable::Lists) {
        // (list entries that fold neither make nor delete a list)
        rebase_lists();
        return;
    }
    // The ticket and every list it is in or was placed in, worked out again.
    if (!rebase_ticket(*f.row, nullptr))
        rebuild_view({});
}

bool BoardEngine::rebase_ticket(const std::string& id, const std::string* also_placed_in) {
    // The lists it is in, in the base and in the view, and every list the
    // outbox places it in (a later move of it may now move nothing).
    std::vector<std::string_view> placed;
    for (const TicketMap* rows : {&base.tickets, &view.tickets}) {
        if (const auto t = rows->find(id); t != rows->end())
            placed.push_back(t->second->list_id);
    }
    if (also_placed_in)
        placed.push_back(*also_placed_in);
    for (const PendingMutation& entry : pending) {
        const Footprint g = footprint(entry.mutation);
        if (g.places_in && *g.row == id)
            placed.push_back(*g.places_in);
    }
    std::ranges::sort(placed);
    placed.erase(std::unique(placed.begin(), placed.end()), placed.end());
    const auto b = base.tickets.find(id);
    const std::vector<std::pair<const std::string*, const SyncTicket*>> changed{
        {&id, b == base.tickets.end() ? nullptr : b->second.get()}};
    return rebase_placed(changed, placed);
}

std::optional<std::pair<std::string, Mutation>> BoardEngine::next_to_send() {
    if (pending.empty())
        return std::nullopt;
    in_flight = pending.front().id;
    return std::pair{pending.front().id, pending.front().mutation};
}

namespace {

std::optional<std::string_view> id_of(const bj::value& row) {
    const auto* o = row.if_object();
    const auto* id = o != nullptr ? o->if_contains("id") : nullptr;
    if (id == nullptr || !id->is_string())
        return std::nullopt;
    return std::string_view(id->get_string());
}

// The ticket already holds every column of the row as the row has it, so
// laying the row over it changes nothing.
bool holds(const SyncTicket& t, const bj::object& row) {
    const auto text_is = [](const bj::value& v, std::string_view s) {
        return v.is_string() && v.get_string() == s;
    };
    for (const auto& kv : row) {
        const std::string_view key = kv.key();
        const bj::value& v = kv.value();
        if (key == "id") {
            if (!text_is(v, t.id))
                return false;
        } else if (key == "list_id") {
            if (!text_is(v, t.list_id))
                return false;
        } else if (key == "title") {
            if (!text_is(v, t.title))
                return false;
        } else if (key == "position") {
            if (!v.is_int64() || v.get_int64() != t.position)
                return false;
        } else if (key == "updated_at") {
            if (!(t.updated_at ? text_is(v, *t.updated_at) : v.is_null()))
                return false;
        } else {
            const bj::value* mine = t.extra.if_contains(key);
            if (mine == nullptr || *mine != v)
                return false;
        }
    }
    return true;
}

// The answer dates its row under the id: it carries an "updated_at" that reads.
bool answer_dates(const PushResult& result, SyncTable table, std::string_view id) {
    for (const auto& [t, row] : result.rows) {
        if (t != table || id_of(row) != id)
            continue;
        const auto* at = row.get_object().if_contains("updated_at");
        if (at != nullptr && at->is_string() && reduce::parse_ms(at->get_string()))
            return true;
    }
    return false;
}

}  // namespace

namespace {

// What the outbox reads and writes of the tickets, gathered from its
// entries' footprints.
struct OutboxShape {
    std::vector<std::string_view> named;    // the tickets it names
    std::vector<std::string_view> targets;  // the lists it places tickets in
    std::vector<std::string_view> deleted;  // the base's lists it deletes
    std::vector<std::string_view> lists;    // both of those
    // (ticket, list) for each placement, to find the lists a named ticket goes to.
    std::vector<std::pair<std::string_view, std::string_view>> placements;
    bool makes_list = false;
    bool patch_places = false;  // a ticket moved by a patch
    // A list it makes and deletes, or deletes twice where the base has none:
    // whether a deletion takes tickets with it depends on the order.
    bool list_twice = false;
};

// Each vector sorted, each element once.
OutboxShape shape_of(const std::vector<PendingMutation>& pending, const BoardState& base) {
    OutboxShape shape;
    std::vector<std::string_view> made_or_missing;
    for (const PendingMutation& entry : pending) {
        const Footprint f = footprint(entry.mutation);
        if (f.table == SyncTable::Tickets) {
            shape.named.push_back(*f.row);
            if (f.places_in) {
                shape.targets.push_back(*f.places_in);
                shape.placements.emplace_back(*f.row, *f.places_in);
            }
            shape.patch_places = shape.patch_places || f.patch_places;
        } else if (f.deletes) {
            // (a deletion of a list the board does not hold deletes nothing)
            (base.lists.contains(*f.row) ? shape.deleted : made_or_missing).push_back(*f.row);
        } else if (f.creates) {
            made_or_missing.push_back(*f.row);
            shape.makes_list = true;
        }
    }
    std::ranges::sort(made_or_missing);
    shape.list_twice = std::ranges::adjacent_find(made_or_missing) != made_or_missing.end();
    shape.lists = shape.targets;
    shape.lists.insert(shape.lists.end(), shape.deleted.begin(), shape.deleted.end());
    for (auto* v : {&shape.named, &shape.targets, &shape.deleted, &shape.lists}) {
        std::ranges::sort(*v);
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    std::ranges::sort(shape.placements);
    return shape;
}

}  // namespace

ConfirmNote BoardEngine::confirm(const std::string& id, PushResult result,
                                 const std::vector<HeardRow>& heard) {
    journal_.fit(view.lists.size() + view.tickets.size());
    const auto entry = std::ranges::find(pending, id, &PendingMutation::id);
    if (in_flight == id)
        in_flight.reset();
    ConfirmNote note;
    if (entry == pending.end()) {
        // Nothing to settle: base and outbox, and so the view, stay as they are.
        return note;
    }
    // The head entered the view first, onto the base as it is: applied to the
    // base now it gives the rows the view was built on, so replaying the rest
    // onto the new base gives the view there is. Only what the service's
    // answer (and what realtime told meanwhile) changes after that is carried
    // into the view, at the cost of those rows.
    const bool settled_alone = entry == pending.begin() &&
                               std::ranges::count(pending, id, &PendingMutation::id) == 1 &&
                               applied_ == pending.size();
    reduce::ChangeLog applied;
    reduce::apply_mutation_in_place(base, entry->mutation, &applied, &base_order_);
    note_base(applied);
    const Footprint f = footprint(entry->mutation);
    const SyncTable named_table = f.table;
    const std::string named_id = *f.row;
    if (f.places_in)
        note.parent = *f.places_in;
    if (f.places_lists)
        note.table = SyncTable::Lists;
    // The ids the service's rows told of, in the answer or while the change
    // was in flight: few, against the thousands a placement may renumber.
    std::unordered_set<std::string_view> told_lists, told_tickets;
    const auto told = [&](SyncTable table, const bj::value& row) {
        if (const auto row_id = id_of(row))
            (table == SyncTable::Lists ? told_lists : told_tickets).insert(*row_id);
    };
    for (const auto& [table, row] : result.rows)
        told(table, row);
    for (const HeardRow& h : heard)
        told(h.table, h.row);
    if (settled_alone) {
        // The rows the head renumbered are the view's rows where no later
        // entry wrote them again: one copy serves both.
        if (f.places_in && base_order_.usable() && view_order_.usable())
            share_view_list(*f.places_in);
        else
            share_view_rows(applied);
        share_view_row(named_table, named_id);
        pending.erase(pending.begin());
        settle_kept(applied);
    }

    reduce::ChangeLog answered;
    for (const auto& [table, row] : result.rows)
        reduce::apply_server_row_in_place(base, table, false, row, &answered, &base_order_);
    for (const auto& [table, row_id] : result.deleted)
        reduce::apply_server_row_in_place(base, table, true, bj::object{{"id", row_id}}, &answered,
                                          &base_order_);
    // Of what realtime told meanwhile, the rows the confirmation wrote are laid
    // again in the order heard: each stays where it is newer (the later of two
    // dated rows is kept) and a deletion stays a deletion. The other rows
    // still hold what realtime brought.
    const bool dated = answer_dates(result, named_table, named_id);
    // The ids the confirmation wrote, by table (a long list's placement
    // writes thousands, and as many rows may have been heard).
    std::unordered_set<std::string_view> wrote_lists, wrote_tickets;
    if (!heard.empty()) {
        for (const auto& entry_log : applied.lists)
            wrote_lists.insert(entry_log.first);
        for (const auto& entry_log : applied.tickets)
            wrote_tickets.insert(entry_log.first);
        for (const auto& [table, row] : result.rows) {
            if (const auto row_id = id_of(row))
                (table == SyncTable::Lists ? wrote_lists : wrote_tickets).insert(*row_id);
        }
        for (const auto& [table, row_id] : result.deleted)
            (table == SyncTable::Lists ? wrote_lists : wrote_tickets).insert(row_id);
    }
    for (const HeardRow& h : heard) {
        const auto hid = id_of(h.row);
        if (!hid)
            continue;
        const bool named = h.table == named_table && *hid == named_id;
        if (named && !h.deleted && !dated)
            continue;
        const auto& wrote = h.table == SyncTable::Lists ? wrote_lists : wrote_tickets;
        if (!named && !wrote.contains(*hid))
            continue;
        if (!h.deleted && h.table == SyncTable::Tickets) {
            // The rows a placement renumbered mostly stand where the service
            // put them already: laying those again would change nothing.
            const auto b = base.tickets.find(std::string(*hid));
            if (b != base.tickets.end() && holds(*b->second, h.row.get_object()))
                continue;
        }
        const std::size_t logged = answered.lists.size() + answered.tickets.size();
        reduce::apply_server_row_in_place(base, h.table, h.deleted, h.row, &answered, &base_order_);
        if (!named && answered.lists.size() + answered.tickets.size() != logged)
            note.laid_over = true;
    }
    if (!settled_alone) {
        note_base(answered);
        for (auto& entry_log : answered.lists)
            applied.lists.push_back(std::move(entry_log));
        for (auto& entry_log : answered.tickets)
            applied.tickets.push_back(std::move(entry_log));
        reset_view(applied);
        drop_entries(pending, id);
        ++replays;
        reapply();
    } else if (!answered.empty()) {
        take_server_rows(answered);
    }
    // The siblings the placement renumbered that no row of the service told
    // of, named from the confirmation's own log (which goes with this call;
    // a placement logs each row once, in the list's order).
    const auto name_untold = [&](auto& log, const auto& told_ids) {
        for (auto& [row_id, before] : log) {
            if (row_id == named_id || told_ids.contains(row_id))
                continue;
            std::optional<std::int64_t> at;
            if (before && before->updated_at)
                at = reduce::parse_ms(*before->updated_at);
            note.unconfirmed.push_back({std::move(row_id), at});
        }
    };
    if (f.places_in || f.places_lists) {
        if (f.places_lists)
            name_untold(applied.lists, told_lists);
        else
            name_untold(applied.tickets, told_tickets);
    }
    return note;
}

void BoardEngine::keep(const reduce::ChangeLog& log) {
    for (const auto& [id, before] : log.lists)
        kept_.lists.insert(id);
    for (const auto& [id, before] : log.tickets)
        kept_.tickets.insert(id);
}

void BoardEngine::settle_kept(const reduce::ChangeLog& settled) {
    if (applied_ > 0)
        --applied_;
    if (pending.empty()) {
        // The view is the base again.
        kept_ = {};
        last_applied_.clear();
        last_undoable_ = true;
        return;
    }
    // The head's change to the base may reach rows it did not touch in the
    // view (the base has changed since it was applied there).
    keep(settled);
    // The rows the view holds alike with the base again are let go, once
    // the set has doubled since it was last pruned: each id costs its
    // insertion and a share of one pruning.
    const std::size_t size = kept_.lists.size() + kept_.tickets.size();
    if (size <= 2 * kept_.pruned_at + ViewJournal::capacity)
        return;
    const auto prune = [](auto& ids, const auto& base_rows, const auto& view_rows) {
        std::erase_if(ids, [&](const std::string& id) {
            const auto b = base_rows.find(id);
            const auto v = view_rows.find(id);
            return b == base_rows.end() ? v == view_rows.end()
                                        : v != view_rows.end() && v->second == b->second;
        });
    };
    prune(kept_.lists, base.lists, view.lists);
    // (the last entry's log names rows its fold may take back)
    std::unordered_set<std::string_view> logged;
    for (const auto& [id, before] : last_applied_.tickets)
        logged.insert(id);
    std::erase_if(kept_.tickets, [&](const std::string& id) {
        if (logged.contains(id))
            return false;
        const auto b = base.tickets.find(id);
        const auto v = view.tickets.find(id);
        return b == base.tickets.end() ? v == view.tickets.end()
                                       : v != view.tickets.end() && v->second == b->second;
    });
    kept_.pruned_at = kept_.lists.size() + kept_.tickets.size();
}

void BoardEngine::share_view_rows(const reduce::ChangeLog& log) {
    for (const auto& [id, before] : log.lists) {
        const auto b = base.lists.find(id);
        const auto v = view.lists.find(id);
        if (b != base.lists.end() && v != view.lists.end() && b->second != v->second &&
            identical(*b->second, *v->second))
            b->second = v->second;
    }
    for (const auto& [id, before] : log.tickets) {
        const auto b = base.tickets.find(id);
        const auto v = view.tickets.find(id);
        if (b != base.tickets.end() && v != view.tickets.end() && b->second != v->second &&
            identical(*b->second, *v->second)) {
            base_order_.replaced(id, b->second, v->second.get());
            b->second = v->second;
        }
    }
    base_order_.commit();
}

void BoardEngine::share_view_list(const std::string& list_id) {
    // Both orders are sorted alike (position, then id), and equal rows hold
    // the same place in both: one walk finds them without a lookup per row.
    const auto& in_base = base_order_.tickets(list_id);
    const auto& in_view = view_order_.tickets(list_id);
    std::vector<std::pair<const SyncTicket*, TicketRef>> equal;
    auto b = in_base.begin();
    auto v = in_view.begin();
    while (b != in_base.end() && v != in_view.end()) {
        const auto order = reduce::by_position(**b, **v);
        if (order < 0) {
            ++b;
        } else if (order > 0) {
            ++v;
        } else {
            if (*b != *v && identical(**b, **v)) {
                const auto row = view.tickets.find((*v)->id);
                if (row != view.tickets.end() && row->second.get() == *v)
                    equal.emplace_back(*b, row->second);
            }
            ++b;
            ++v;
        }
    }
    for (auto& [was, row] : equal) {
        const auto at = base.tickets.find(row->id);
        if (at == base.tickets.end() || at->second.get() != was)
            continue;
        base_order_.replaced(at->first, at->second, row.get());
        at->second = std::move(row);
    }
    base_order_.commit();
}

void BoardEngine::share_view_row(SyncTable table, const std::string& id) {
    reduce::ChangeLog one;
    if (table == SyncTable::Lists)
        one.lists.emplace_back(id, nullptr);
    else
        one.tickets.emplace_back(id, nullptr);
    share_view_rows(one);
}

std::optional<Mutation> BoardEngine::reject(std::string id) {
    auto it = std::ranges::find(pending, id, &PendingMutation::id);
    if (it == pending.end())
        return std::nullopt;
    if (in_flight == id)
        in_flight.reset();
    journal_.fit(view.lists.size() + view.tickets.size());
    const bool head_alone = it == pending.begin() &&
                            std::ranges::count(pending, id, &PendingMutation::id) == 1 &&
                            applied_ == pending.size();
    Mutation removed = std::move(it->mutation);
    pending.erase(it);
    const Footprint f = footprint(removed);
    if (!head_alone || pending.empty()) {
        // (with nothing left, the reset alone makes the view the base)
        if (!pending.empty())
            ++replays;
        reset_view({});
        reapply();
        return removed;
    }
    if (f.table == SyncTable::Lists && !f.creates && !f.deletes) {
        // List entries read and write the lists alone.
        --applied_;
        rebase_lists();
        return removed;
    }
    --applied_;
    if (f.places_in) {
        // The rest of the outbox was replayed with the head's placement in
        // it: the view is worked out again for the ticket it named and the
        // lists it placed it in or took it from, at the cost of those lists.
        const bool undoable = last_undoable_;
        last_undoable_ = false;
        if (rebase_ticket(*f.row, f.places_in))
            return removed;
        last_undoable_ = undoable;
    }
    // Taking the head out is, for the rest of the outbox, the base going
    // back from the head's change, which costs the rows the head changed.
    reduce::ChangeLog applied;
    reduce::apply_mutation_in_place(base, removed, &applied, &base_order_);
    share_view_rows(applied);
    // The same ids, each with the row it held with the head's change in it.
    reduce::ChangeLog back;
    std::unordered_set<std::string_view> seen;
    for (const auto& [list_id, before] : applied.lists) {
        if (!seen.insert(list_id).second)
            continue;
        const auto b = base.lists.find(list_id);
        back.lists.emplace_back(list_id, b == base.lists.end() ? nullptr : b->second);
    }
    seen.clear();
    for (const auto& [ticket_id, before] : applied.tickets) {
        if (!seen.insert(ticket_id).second)
            continue;
        const auto b = base.tickets.find(ticket_id);
        back.tickets.emplace_back(ticket_id, b == base.tickets.end() ? nullptr : b->second);
    }
    reduce::undo(base, applied, &base_order_);
    keep(applied);
    if (!back.empty() && !rebase_tickets(back))
        rebuild_view(back);
    return removed;
}

std::chrono::milliseconds BoardEngine::fail(const std::string& id) {
    std::size_t index = 0;
    if (PendingMutation* entry = find_entry(pending, id)) {
        if (entry->attempts < std::numeric_limits<std::uint32_t>::max())
            ++entry->attempts;
        index = std::min<std::size_t>(entry->attempts - 1, std::size(outbox_backoff_ms) - 1);
    }
    if (in_flight == id)
        in_flight.reset();
    return std::chrono::milliseconds(outbox_backoff_ms[index]);
}

bool BoardEngine::apply_server_row(SyncTable table, bool deleted, const bj::value& row) {
    journal_.fit(view.lists.size() + view.tickets.size());
    reduce::ChangeLog changed;
    reduce::apply_server_row_in_place(base, table, deleted, row, &changed, &base_order_);
    return take_server_rows(changed);
}

bool BoardEngine::apply_server_rows(const std::vector<HeardRow>& rows) {
    journal_.fit(view.lists.size() + view.tickets.size());
    reduce::ChangeLog changed;
    for (const HeardRow& r : rows)
        reduce::apply_server_row_in_place(base, r.table, r.deleted, r.row, &changed, &base_order_);
    return take_server_rows(changed);
}

bool BoardEngine::take_server_rows(const reduce::ChangeLog& changed) {
    if (!reduce::changed_rows(base, changed)) {
        reduce::undo(base, changed, &base_order_);  // equal rows: keep the ones the view shares
        return false;
    }
    note_base(changed);
    if (overwritten_by_outbox(changed) || rebase_tickets(changed))
        return true;
    rebuild_view(changed);
    return true;
}

namespace {

// Every column but the position alike.
bool alike_but_position(const SyncTicket& a, const SyncTicket& b) {
    return a.id == b.id && a.list_id == b.list_id && a.title == b.title &&
           a.updated_at == b.updated_at &&
           (a.extra.shares_with(b.extra) || a.extra.text() == b.extra.text());
}

}  // namespace

bool BoardEngine::overwritten_by_outbox(const reduce::ChangeLog& changed) {
    // Two kinds of server row change nothing the outbox leaves in the view,
    // and are the service's echo of our own changes: the row of the ticket
    // the head creates (the creation writes every column of it and takes it
    // out of wherever the base has it, renumbering nothing there), and a
    // ticket renumbered where it stands in its order, in a list the outbox
    // places a ticket in (that placement numbers the whole list by its order,
    // which is all the outbox reads of it).
    if (!changed.lists.empty() || changed.tickets.empty() || pending.empty() ||
        applied_ != pending.size() || !base_order_.usable() || !view_order_.usable())
        return false;
    const Footprint head = footprint(pending.front().mutation);
    const std::string* made =
        head.creates && head.table == SyncTable::Tickets && base.lists.contains(*head.places_in)
            ? head.row
            : nullptr;
    std::optional<OutboxShape> shape;
    const auto in = [](const std::vector<std::string_view>& v, std::string_view x) {
        return std::ranges::binary_search(v, x);
    };
    // The rows renumbered where they stand, each with its row from before.
    std::unordered_map<std::string_view, const SyncTicket*> renumbered;
    std::vector<std::string_view> lists;
    bool made_told = false;
    for (const auto& [id, before] : changed.tickets) {
        if (made && id == *made) {
            made_told = true;
            continue;
        }
        if (renumbered.contains(id))
            continue;  // (the first entry of an id holds the row from before)
        const auto b = base.tickets.find(id);
        if (!before || b == base.tickets.end() || before->list_id != b->second->list_id)
            return false;
        if (!shape) {
            shape = shape_of(pending, base);
            if (shape->patch_places || shape->makes_list || !shape->deleted.empty())
                return false;
        }
        if (in(shape->named, id) || !in(shape->targets, before->list_id))
            return false;
        renumbered.emplace(id, before.get());
        lists.push_back(before->list_id);
    }
    std::ranges::sort(lists);
    lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
    for (std::string_view list : lists) {
        // A placement that happens whatever the base holds: a creation (its
        // list is the base's), or a move of a ticket the base holds and the
        // outbox deletes nowhere.
        const bool placed = std::ranges::any_of(pending, [&](const PendingMutation& entry) {
            const Footprint f = footprint(entry.mutation);
            if (!f.places_in || *f.places_in != list || !base.lists.contains(*f.places_in))
                return false;
            if (f.creates)
                return true;
            return base.tickets.contains(*f.row) &&
                   std::ranges::none_of(pending, [&](const PendingMutation& other) {
                       const Footprint g = footprint(other.mutation);
                       return g.table == SyncTable::Tickets && g.deletes && *g.row == *f.row;
                   });
        });
        if (!placed)
            return false;
        // The list's order is the one it had: each ticket's row from before
        // sorts after the one before it.
        const SyncTicket* last = nullptr;
        for (const SyncTicket* row : base_order_.tickets(list)) {
            const auto was = renumbered.find(row->id);
            const SyncTicket* key = was == renumbered.end() ? row : was->second;
            if (last && reduce::by_position(*last, *key) >= 0)
                return false;
            last = key;
        }
    }
    // The view keeps every row but where another column than the position
    // changed: there it takes the base's row at the place it shows.
    for (const auto& [id_view, before] : renumbered) {
        const std::string id(id_view);
        const TicketRef& after = base.tickets.at(id);
        const auto v = view.tickets.find(id);
        if (v == view.tickets.end())
            return false;  // (cannot be: the outbox neither deletes nor moves it)
        if (!alike_but_position(*before, *after)) {
            TicketRef row = after;
            if (after->position != v->second->position) {
                SyncTicket copy = *after;
                copy.position = v->second->position;
                row = share(std::move(copy));
            }
            view_order_.replaced(id, v->second, row.get());
            v->second = std::move(row);
            journal_.touched(SyncTable::Tickets, id);
        }
        if (v->second != after)
            kept_.tickets.insert(id);
    }
    view_order_.commit();
    if (made_told)
        kept_.tickets.insert(*made);
    // The last entry's log may hold a row from before these.
    if (footprint(pending.back().mutation).table == SyncTable::Tickets &&
        (pending.size() == 1 || !lists.empty()))
        last_undoable_ = false;
    return true;
}

void BoardEngine::set_snapshot(BoardState snapshot, std::int64_t time,
                               const reduce::RowIds& changed_meanwhile) {
    if (has_snapshot && time < server_time)
        return;
    server_time = std::max(server_time, time);
    reduce::ChangeLog changed;
    if (has_snapshot && reduce::merge_snapshot_in_place(base, snapshot, changed_meanwhile, &changed,
                                                        &base_order_)) {
        if (changed.lists.size() + changed.tickets.size() > BaseChanges::snapshot_rows) {
            base_changes_.whole = true;
        } else {
            note_base(changed);
        }
        if (rebase_tickets(changed))
            return;
        rebuild_view(changed);
        return;
    }
    base_changes_.whole = true;
    if (has_snapshot) {
        base = reduce::merge_snapshot(base, snapshot, changed_meanwhile);
    } else {
        base = std::move(snapshot);  // the first snapshot replaces whatever the base held
        has_snapshot = true;
    }
    base_order_ = reduce::TicketOrder(base.tickets);
    recompute();
}

std::pair<SavedBoard, SavedOutbox> BoardEngine::to_saved() const {
    return {SavedBoard{saved_format_version, base, server_time, meta, saved_at, 0},
            SavedOutbox{saved_format_version, pending, saved_at}};
}

std::string BoardEngine::unkept_rows() const {
    std::set<std::pair<SyncTable, std::string>> kept;
    for (const auto& id : kept_.lists)
        kept.emplace(SyncTable::Lists, id);
    for (const auto& id : kept_.tickets)
        kept.emplace(SyncTable::Tickets, id);
    for (const auto& [id, row] : last_applied_.lists)
        kept.emplace(SyncTable::Lists, id);
    for (const auto& [id, row] : last_applied_.tickets)
        kept.emplace(SyncTable::Tickets, id);
    std::string out;
    const auto walk = [&](SyncTable table, const auto& view_rows, const auto& base_rows) {
        const auto unkept = [&](const std::string& id) {
            if (!kept.contains({table, id}))
                out += (out.empty() ? "" : " ") + id;
        };
        for (const auto& [id, row] : view_rows) {
            const auto b = base_rows.find(id);
            if (b == base_rows.end() || !(*b->second == *row))
                unkept(id);
        }
        for (const auto& [id, row] : base_rows) {
            if (!view_rows.contains(id))
                unkept(id);
        }
    };
    walk(SyncTable::Lists, view.lists, base.lists);
    walk(SyncTable::Tickets, view.tickets, base.tickets);
    return out;
}

bool BoardEngine::restore_view() {
    if (pending.empty() || !base_order_.usable() ||
        std::ranges::any_of(base.lists, [](const auto& l) { return l.first != l.second->id; }))
        return false;  // (a list under another key may stand for any)
    const OutboxShape shape = shape_of(pending, base);
    if (shape.makes_list || shape.patch_places || shape.list_twice || !shape.deleted.empty())
        return false;
    journal_.fit(base.lists.size() + base.tickets.size());
    view = base;
    view_order_ = base_order_;
    journal_.replaced();
    kept_ = {};
    last_applied_.clear();
    last_undoable_ = false;  // (no entry went into the view by itself)
    applied_ = pending.size();
    // Every ticket the outbox names, worked out alone, and the lists it
    // places tickets in, ordered on ids.
    std::vector<std::pair<const std::string*, const SyncTicket*>> changed;
    for (const PendingMutation& entry : pending) {
        const Footprint f = footprint(entry.mutation);
        if (f.table != SyncTable::Tickets)
            continue;
        const auto b = base.tickets.find(*f.row);
        changed.emplace_back(f.row, b == base.tickets.end() ? nullptr : b->second.get());
    }
    std::ranges::stable_sort(changed,
                             [](const auto& a, const auto& b) { return *a.first < *b.first; });
    changed.erase(std::unique(changed.begin(), changed.end(),
                              [](const auto& a, const auto& b) { return *a.first == *b.first; }),
                  changed.end());
    if (!rebase_placed(changed, shape.targets)) {
        view = base;  // (rebase_placed changes nothing when it declines)
        return false;
    }
    rebase_lists();
    return true;
}

std::size_t BoardEngine::base_tickets_in(const std::string& list_id) const {
    if (base_order_.usable())
        return base_order_.tickets(list_id).size();
    return static_cast<std::size_t>(std::ranges::count_if(
        base.tickets, [&](const auto& t) { return t.second->list_id == list_id; }));
}

void BoardEngine::recompute() {
    ++replays;
    journal_.fit(view.lists.size() + view.tickets.size());
    view = base;
    view_order_ = base_order_;
    journal_.replaced();
    kept_ = {};
    applied_ = 0;
    last_applied_.clear();
    reapply();
}

void BoardEngine::apply_to_view(const Mutation& mutation) {
    last_applied_.clear();
    reduce::apply_mutation_in_place(view, mutation, &last_applied_, &view_order_);
    note(last_applied_);
    keep(last_applied_);
    ++applied_;
    last_undoable_ = true;
}

namespace {

// Makes the view hold the base's row under the id, or none when the base has
// none; returns the row the view held before (none when none).
template <class Map>
typename Map::mapped_type reset_row(Map& view, const Map& base, const std::string& id) {
    const auto b = base.find(id);
    const auto v = view.find(id);
    typename Map::mapped_type was = v == view.end() ? nullptr : v->second;
    if (b == base.end()) {
        if (v != view.end())
            view.erase(v);
    } else if (v == view.end()) {
        view.emplace(id, b->second);
    } else {
        v->second = b->second;
    }
    return was;
}

}  // namespace

void BoardEngine::reset_list(const std::string& id) {
    reset_row(view.lists, base.lists, id);
    journal_.touched(SyncTable::Lists, id);
}

void BoardEngine::reset_ticket(const std::string& id) {
    TicketRef was = reset_row(view.tickets, base.tickets, id);
    const auto now = view.tickets.find(id);
    if (rebuild_)
        rebuild_->was.try_emplace(id,
                                  Rebuild::Was{was});  // the first reset sees the row from before
    view_order_.replaced(id, std::move(was),
                         now == view.tickets.end() ? nullptr : now->second.get());
    if (!rebuild_)
        journal_.touched(SyncTable::Tickets, id);
}

void BoardEngine::note(const reduce::ChangeLog& log) {
    journal_.touched(SyncTable::Lists, log.lists);
    if (!rebuild_) {
        journal_.touched(SyncTable::Tickets, log.tickets);
        return;
    }
    // The row an entry replaced, the first time the rebuild writes the id
    // without resetting it first, is the one the view held before.
    for (const auto& [id, before] : log.tickets)
        rebuild_->was.try_emplace(id, Rebuild::Was{before}).first->second.written = true;
}

namespace {

// Points a pointer at an object for a scope, and at nothing once the scope
// ends, however it ends.
template <class T>
class PointedAt {
  public:
    PointedAt(T*& at, T* to) : at_(at) { at_ = to; }
    PointedAt(const PointedAt&) = delete;
    PointedAt& operator=(const PointedAt&) = delete;
    ~PointedAt() { at_ = nullptr; }

  private:
    T*& at_;
};

}  // namespace

void BoardEngine::rebuild_view(const reduce::ChangeLog& base_changes) {
    ++replays;
    Rebuild rebuild;
    const PointedAt pointed(rebuild_, &rebuild);
    reset_view(base_changes);
    reapply();
    rebuild_ = nullptr;
    tell_rebuilt(rebuild);
}

void BoardEngine::tell_rebuilt(Rebuild& rebuild) {
    if (rebuild.whole) {
        return;  // the journal holds that the whole view may differ
    }
    for (auto& [id, was] : rebuild.was) {
        const auto v = view.tickets.find(id);
        if (v == view.tickets.end() ? was.row == nullptr : v->second == was.row)
            continue;
        // Only where the outbox wrote may the view hold a row other than the
        // base's (the next reset finds it there).
        if (was.written && v != view.tickets.end() && was.row && identical(*v->second, *was.row)) {
            view_order_.replaced(id, v->second, was.row.get());
            v->second = std::move(was.row);
            continue;
        }
        journal_.touched(SyncTable::Tickets, id);
    }
    view_order_.commit();
}

void BoardEngine::note_base(const reduce::ChangeLog& log) {
    for (const auto& entry : log.lists)
        base_changes_.lists.push_back(entry.first);
    for (const auto& entry : log.tickets)
        base_changes_.tickets.push_back(entry.first);
}

reduce::RowChanges BoardEngine::view_changes(const BoardState& known, ViewMark& mark) const {
    const auto ids = journal_.since(mark);
    mark = journal_.mark();
    return ids ? reduce::row_changes_at(known, view, *ids) : reduce::row_changes(known, view);
}

void BoardEngine::reset_view(const reduce::ChangeLog& base_changes) {
    const std::size_t touched = base_changes.lists.size() + base_changes.tickets.size() +
                                kept_.lists.size() + kept_.tickets.size() +
                                last_applied_.lists.size() + last_applied_.tickets.size();
    if (applied_ != pending.size() || 2 * touched > base.lists.size() + base.tickets.size()) {
        view = base;  // a copy is cheaper than resetting most rows one by one
        view_order_ = base_order_;
        journal_.replaced();
        if (rebuild_)
            rebuild_->whole = true;
    } else {
        for (const auto& id : kept_.lists)
            reset_list(id);
        for (const auto& id : kept_.tickets)
            reset_ticket(id);
        for (const reduce::ChangeLog* log : {&std::as_const(last_applied_), &base_changes}) {
            for (const auto& entry : log->lists)
                reset_list(entry.first);
            for (const auto& entry : log->tickets)
                reset_ticket(entry.first);
        }
        view_order_.commit();
    }
    kept_ = {};
    applied_ = 0;
    last_applied_.clear();
}

bool BoardEngine::rebase_tickets(const reduce::ChangeLog& base_changes) {
    // A remote row costs the rows it changes, not a replay of the outbox
    // (which behind a pending move in a long list costs that list per entry
    // and tells readers the whole list changed). The outbox reads a ticket it
    // does not name only for its place (list and position) and existence,
    // and only in the lists it places tickets in or deletes; it writes such
    // a ticket only by renumbering it. A ticket it names is worked out alone
    // from the base's new row, and the lists it places that ticket in are
    // ordered again (rebase_placed).
    if (applied_ != pending.size() || !base_order_.usable() || !view_order_.usable())
        return false;  // (unusable orders: a row under another key may stand for any)
    const OutboxShape shape = shape_of(pending, base);
    if (shape.list_twice)
        return false;
    const auto& [named, targets, deleted, lists, placements, makes_list, patch_places, list_twice] =
        shape;
    const auto in = [](const std::vector<std::string_view>& v, std::string_view x) {
        return std::ranges::binary_search(v, x);
    };
    if (!base_changes.lists.empty() && !lists_rebasable(base_changes))
        return false;
    if (base_changes.tickets.empty()) {
        rebase_lists();
        return true;
    }
    // Each changed ticket once, with the base's row before the change.
    std::vector<std::pair<const std::string*, const SyncTicket*>> changed;
    changed.reserve(base_changes.tickets.size());
    for (const auto& [id, before] : base_changes.tickets)
        changed.emplace_back(&id, before.get());
    const auto by_id = [](const auto& a, const auto& b) { return *a.first < *b.first; };
    std::ranges::stable_sort(changed, by_id);
    changed.erase(std::unique(changed.begin(), changed.end(),
                              [](const auto& a, const auto& b) { return *a.first == *b.first; }),
                  changed.end());
    // Lists the outbox places tickets in, that a changed ticket arrives in or
    // leaves, or that the outbox places a changed named ticket in: their
    // order in the view is worked out again (rebase_placed).
    std::vector<std::string_view> placed;
    bool named_changed = false;
    for (const auto& [id, before] : changed) {
        const auto b = base.tickets.find(*id);
        const SyncTicket* after = b == base.tickets.end() ? nullptr : b->second.get();
        if (in(named, *id)) {
            named_changed = true;
            for (auto p = std::ranges::lower_bound(
                     placements, std::string_view(*id), {},
                     &std::pair<std::string_view, std::string_view>::first);
                 p != placements.end() && p->first == *id; ++p)
                placed.push_back(p->second);
            const auto v = view.tickets.find(*id);
            for (const SyncTicket* row :
                 {before, after, v == view.tickets.end() ? nullptr : v->second.get()}) {
                if (row && in(targets, row->list_id))
                    placed.push_back(row->list_id);
            }
            continue;
        }
        if (before && after && before->list_id == after->list_id &&
            before->position == after->position)
            continue;
        for (const SyncTicket* row : {before, after}) {
            if (row && in(targets, row->list_id))
                placed.push_back(row->list_id);
        }
    }
    if (!placed.empty() || named_changed) {
        std::ranges::sort(placed);
        placed.erase(std::unique(placed.begin(), placed.end()), placed.end());
        if (!rebase_placed(changed, placed))
            return false;
        if (!base_changes.lists.empty())
            rebase_lists();
        return true;
    }
    // What the view holds under each id afterwards (null: none).
    std::vector<TicketRef> next;
    next.reserve(changed.size());
    // Rows the view holds other than the base.
    std::vector<std::string> hidden;
    for (const auto& [id, before] : changed) {
        const auto b = base.tickets.find(*id);
        const SyncTicket* after = b == base.tickets.end() ? nullptr : b->second.get();
        const auto v = view.tickets.find(*id);
        const SyncTicket* shown = v == view.tickets.end() ? nullptr : v->second.get();
        const bool same_place = before && after && before->list_id == after->list_id &&
                                before->position == after->position;
        if (!same_place) {
            if ((before && in(targets, before->list_id)) || (after && in(targets, after->list_id)))
                return false;
            if (after && in(deleted, after->list_id)) {
                // In a list the outbox deletes: the view holds none of its
                // tickets, which the next reset must know.
                if (shown != nullptr && shown != before)
                    return false;
                next.push_back(nullptr);
                hidden.push_back(*id);
                continue;
            }
            // (an entry writes a ticket it does not name only by renumbering it)
            const bool as_before = shown == before || (shown && before && *shown == *before);
            if (!as_before && !(shown == nullptr && before && in(deleted, before->list_id)))
                return false;  // the view's row is not the base's: be safe, replay
            next.push_back(b == base.tickets.end() ? nullptr : b->second);
        } else if (shown == nullptr || shown == before || shown->position == after->position) {
            // Gone from the view (its list is deleted there), or shown as the base's row
            // (renumbered to where it stands, or not at all).
            next.push_back(shown == nullptr ? nullptr : b->second);
        } else {
            SyncTicket renumbered = *after;
            renumbered.position = shown->position;
            next.push_back(share(std::move(renumbered)));
            hidden.push_back(*id);  // (not the base's row: the next reset must know)
        }
    }
    // The last entry's log holds the rows its effect replaced, for a fold to
    // take it back: where the base changed under them, it no longer does.
    if (last_undoable_) {
        for (const auto& [id, row] : last_applied_.tickets) {
            const auto at = std::ranges::lower_bound(
                changed, id, {}, [](const auto& c) -> const std::string& { return *c.first; });
            if (at != changed.end() && *at->first == id) {
                last_undoable_ = false;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < changed.size(); ++i) {
        const std::string& id = *changed[i].first;
        const auto v = view.tickets.find(id);
        TicketRef was = v == view.tickets.end() ? nullptr : v->second;
        if (was == next[i])
            continue;
        view_order_.replaced(id, std::move(was), next[i].get());
        if (!next[i]) {
            view.tickets.erase(v);
        } else if (v == view.tickets.end()) {
            view.tickets.emplace(id, std::move(next[i]));
        } else {
            v->second = std::move(next[i]);
        }
        journal_.touched(SyncTable::Tickets, id);
    }
    view_order_.commit();
    for (std::string& id : hidden)
        kept_.tickets.insert(std::move(id));
    if (!base_changes.lists.empty())
        rebase_lists();
    return true;
}

bool BoardEngine::rebase_placed(
    const std::vector<std::pair<const std::string*, const SyncTicket*>>& changed,
    const std::vector<std::string_view>& placed) {
    // A remote row that moves a ticket within, into or out of a list the
    // outbox places tickets in changes where each placement lands, so every
    // row of that list may end elsewhere. Replaying the outbox for that costs
    // a list's worth of rows per pending placement; instead the placements
    // are worked out on the lists' orders alone (ids, no rows), and only the
    // rows that end other than the view holds are written. The outbox's
    // ticket entries read lists only for whether they exist, which holds
    // while no list is made by it, none it deletes is one it places in, and
    // none moves a ticket by a patch.
    if (!base_order_.usable() || !view_order_.usable())
        return false;
    const OutboxShape shape = shape_of(pending, base);
    const auto in = [](const std::vector<std::string_view>& v, std::string_view x) {
        return std::ranges::binary_search(v, x);
    };
    if (shape.makes_list || shape.patch_places || shape.list_twice ||
        std::ranges::any_of(shape.deleted,
                            [&](std::string_view l) { return in(shape.targets, l); }))
        return false;
    const auto& named = shape.named;
    const auto& lists = shape.lists;
    const auto& deleted = shape.deleted;
    const std::size_t simulated = pending.size();
    // The changed tickets the outbox names, each as the outbox leaves it.
    std::unordered_map<std::string_view, TicketRef> alone;
    for (const auto& [id, before] : changed) {
        if (in(named, *id))
            alone.emplace(*id, replay_ticket(*id, simulated));
    }

    // The placed lists' orders, as ids, and the numbers their last placement gave.
    struct Order {
        std::vector<std::string_view> ids;
        std::optional<std::size_t> last_place;  // the entry that placed in it last
        std::unordered_map<std::string_view, std::int64_t> numbered;
    };
    std::map<std::string_view, Order, std::less<>> orders;
    for (std::string_view list : placed) {
        if (!in(deleted, list))  // (the view holds none of its tickets)
            orders.emplace(list, Order{});
    }
    // Which list each ticket the outbox names is in, entry by entry, and the
    // lists deleted so far.
    std::map<std::string, std::optional<std::string_view>, std::less<>> where;
    std::vector<std::string_view> gone;
    const auto list_of = [&](const std::string& id) -> std::optional<std::string_view> {
        std::optional<std::string_view> list;
        if (const auto w = where.find(id); w != where.end()) {
            list = w->second;
        } else if (const auto b = base.tickets.find(id); b != base.tickets.end()) {
            list = std::string_view(b->second->list_id);
        }
        if (list && std::ranges::find(gone, *list) != gone.end())
            return std::nullopt;
        return list;
    };
    const auto run = [&](bool numbering) {
        where.clear();
        gone.clear();
        for (std::size_t k = 0; k < simulated; ++k) {
            const auto take_out = [&](const std::string& id) {
                const auto from = list_of(id);
                if (!numbering || !from)
                    return;
                if (const auto o = orders.find(*from); o != orders.end()) {
                    if (const auto at = std::ranges::find(o->second.ids, id);
                        at != o->second.ids.end())
                        o->second.ids.erase(at);
                }
            };
            const auto put_in = [&](const std::string& id, const std::string& list,
                                    std::int64_t index) {
                where.insert_or_assign(id, std::string_view(list));
                const auto o = orders.find(list);
                if (o == orders.end())
                    return;
                Order& order = o->second;
                if (!numbering) {
                    order.last_place = k;
                    return;
                }
                const auto at =
                    std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(order.ids.size()));
                order.ids.insert(order.ids.begin() + at, id);
                if (order.last_place == k) {
                    order.numbered.reserve(order.ids.size());
                    for (std::size_t i = 0; i < order.ids.size(); ++i)
                        order.numbered[order.ids[i]] = static_cast<std::int64_t>(i);
                }
            };
            std::visit(
                [&](const auto& m) {
                    using M = std::decay_t<decltype(m)>;
                    if constexpr (std::is_same_v<M, TicketCreate>) {
                        if (!base.lists.contains(m.ticket.list_id))
                            return;
                        take_out(m.ticket.id);
                        put_in(m.ticket.id, m.ticket.list_id, m.index);
                    } else if constexpr (std::is_same_v<M, TicketMove>) {
                        if (!list_of(m.id) || !base.lists.contains(m.listId))
                            return;
                        take_out(m.id);
                        put_in(m.id, m.listId, m.index);
                    } else if constexpr (std::is_same_v<M, TicketDelete>) {
                        take_out(m.id);
                        where.insert_or_assign(m.id, std::nullopt);
                    } else if constexpr (std::is_same_v<M, ListDelete>) {
                        if (base.lists.contains(m.id))
                            gone.push_back(m.id);
                    }
                },
                pending[k].mutation);
        }
    };
    run(false);
    for (auto& [list, order] : orders) {
        for (const SyncTicket* row : base_order_.tickets(list))
            order.ids.emplace_back(row->id);
    }
    run(true);

    // What the view holds under each id afterwards (null: none).
    std::vector<std::pair<std::string, TicketRef>> writes;
    bool lost = false;  // the orders and the rows disagree: replay after all
    const auto renumbered = [](const TicketRef& row, std::int64_t position) {
        if (row->position == position)
            return row;
        SyncTicket copy = *row;
        copy.position = position;
        return share(std::move(copy));
    };
    const auto is_gone = [&](std::string_view list) { return in(deleted, list); };
    const auto was_changed = [&](const std::string& id) {
        const auto at = std::ranges::lower_bound(
            changed, id, {}, [](const auto& c) -> const std::string& { return *c.first; });
        return at != changed.end() && *at->first == id;
    };
    for (auto& [list, order] : orders) {
        std::unordered_set<std::string_view> kept(order.ids.begin(), order.ids.end());
        for (std::string_view id_view : order.ids) {
            const std::string id(id_view);
            const auto v = view.tickets.find(id);
            const auto b = base.tickets.find(id);
            TicketRef row;
            if (const auto a = alone.find(id_view); a != alone.end()) {
                row = a->second;
                if (row && row->list_id != list)
                    row = nullptr;
            } else if (in(named, id)) {
                row = v == view.tickets.end() ? nullptr : v->second;
            } else {
                row = b == base.tickets.end() ? nullptr : b->second;
            }
            if (!row) {
                lost = true;
                break;
            }
            // Without a placement left in the list, each row stands where the base has it.
            TicketRef want = order.last_place          ? renumbered(row, order.numbered.at(id_view))
                             : b != base.tickets.end() ? renumbered(row, b->second->position)
                                                       : row;
            if (v != view.tickets.end() && (v->second == want || identical(*v->second, *want))) {
                // Kept as it is; where the base's row changed under it, the
                // next reset must find it.
                if (b != base.tickets.end() && b->second != v->second && was_changed(id))
                    kept_.tickets.insert(id);
                continue;
            }
            writes.emplace_back(id, std::move(want));
        }
        for (const SyncTicket* row : view_order_.tickets(list)) {
            if (kept.contains(row->id) || alone.contains(row->id))
                continue;
            const auto b = base.tickets.find(row->id);
            if (b == base.tickets.end() || is_gone(b->second->list_id))
                writes.emplace_back(row->id, nullptr);
            else if (!orders.contains(b->second->list_id))
                writes.emplace_back(row->id, b->second);
        }
    }
    // The other changed tickets: in lists the outbox does not place in, the
    // view holds the base's row, renumbered where an entry renumbered it, or
    // the row the outbox makes of it.
    for (const auto& [id, before] : changed) {
        const auto b = base.tickets.find(*id);
        const SyncTicket* after = b == base.tickets.end() ? nullptr : b->second.get();
        const auto v = view.tickets.find(*id);
        if (const auto a = alone.find(*id); a != alone.end()) {
            if (a->second && orders.contains(a->second->list_id))
                continue;  // ordered above
            if (a->second && in(lists, a->second->list_id) && !is_gone(a->second->list_id)) {
                lost = true;  // (its list would be placed in, and so ordered)
                break;
            }
            TicketRef want = a->second && is_gone(a->second->list_id) ? nullptr : a->second;
            if (v == view.tickets.end() ? want == nullptr : want && identical(*v->second, *want)) {
                // Left as it is, but where it differs from the base the next
                // reset must find it.
                const bool differs = v == view.tickets.end()
                                         ? b != base.tickets.end()
                                         : b == base.tickets.end() || b->second != v->second;
                if (differs)
                    kept_.tickets.insert(*id);
                continue;
            }
            writes.emplace_back(*id, std::move(want));
            continue;
        }
        if ((before && orders.contains(before->list_id)) ||
            (after && orders.contains(after->list_id)))
            continue;
        const bool same_place = before && after && before->list_id == after->list_id &&
                                before->position == after->position;
        if (!after || is_gone(after->list_id)) {
            if (v != view.tickets.end())
                writes.emplace_back(*id, nullptr);
            else if (after)
                kept_.tickets.insert(*id);  // left out of the view
        } else if (!same_place || v == view.tickets.end() || !in(lists, after->list_id)) {
            if (same_place && v == view.tickets.end())
                continue;  // gone from the view (its list is deleted there)
            writes.emplace_back(*id, b->second);
        } else {
            writes.emplace_back(*id, renumbered(b->second, v->second->position));
        }
    }
    if (lost) {
        recompute();
        return true;
    }
    for (auto& [id, row] : writes) {
        const auto v = view.tickets.find(id);
        TicketRef was = v == view.tickets.end() ? nullptr : v->second;
        if (was == row)
            continue;
        const auto b = base.tickets.find(id);
        const bool differs =
            row ? b == base.tickets.end() || b->second != row : b != base.tickets.end();
        // The next reset finds it there.
        if (differs) {
            kept_.tickets.insert(id);
            // Readers are told only of the rows that end up other than they were.
            if (was && row && identical(*was, *row))
                continue;
        }
        journal_.touched(SyncTable::Tickets, id);
        view_order_.replaced(id, std::move(was), row.get());
        if (!row)
            view.tickets.erase(v);
        else if (v == view.tickets.end())
            view.tickets.emplace(id, std::move(row));
        else
            v->second = std::move(row);
    }
    view_order_.commit();
    // The last entry's log no longer holds what its effect replaced where a
    // row under it was written or its list ordered again.
    if (!pending.empty() && (!writes.empty() || !orders.empty()) &&
        footprint(pending.back().mutation).table == SyncTable::Tickets)
        last_undoable_ = false;
    return true;
}

TicketRef BoardEngine::replay_ticket(const std::string& id, std::size_t entries) const {
    const auto b = base.tickets.find(id);
    TicketRef row = b == base.tickets.end() ? nullptr : b->second;
    for (std::size_t k = 0; k < entries; ++k) {
        std::visit(
            [&](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, TicketCreate>) {
                    if (m.ticket.id == id && base.lists.contains(m.ticket.list_id))
                        row = share(SyncTicket(m.ticket));
                } else if constexpr (std::is_same_v<M, TicketUpdate>) {
                    if (m.id == id && row) {
                        if (auto merged = reduce::merge_fields(*row, m.patch))
                            row = share(std::move(*merged));
                    }
                } else if constexpr (std::is_same_v<M, TicketMove>) {
                    if (m.id == id && row && base.lists.contains(m.listId)) {
                        SyncTicket moved = *row;
                        moved.list_id = m.listId;
                        row = share(std::move(moved));
                    }
                } else if constexpr (std::is_same_v<M, TicketDelete>) {
                    if (m.id == id)
                        row = nullptr;
                } else if constexpr (std::is_same_v<M, ListDelete>) {
                    if (row && row->list_id == m.id && base.lists.contains(m.id))
                        row = nullptr;
                }
            },
            pending[k].mutation);
    }
    return row;
}

bool BoardEngine::lists_rebasable(const reduce::ChangeLog& changes) const {
    // A list that came or went matters to the ticket entries only where one
    // reads it (a deletion of it among them) before an entry of the outbox
    // makes it.
    std::unordered_set<std::string_view> seen;
    for (const auto& [id, before] : changes.lists) {
        // (the first entry of an id holds the row from before the change)
        if (!seen.insert(id).second || (before != nullptr) == base.lists.contains(id))
            continue;
        for (const PendingMutation& entry : pending) {
            // A ticket placed in it or its deletion reads it (the deletion
            // takes its tickets only where the list is); its creation comes
            // before any such read.
            const Footprint f = footprint(entry.mutation);
            std::optional<bool> reads;
            if (f.places_in && *f.places_in == id)
                reads = true;
            else if (f.table == SyncTable::Lists && *f.row == id && (f.creates || f.deletes))
                reads = !f.creates;
            if (reads) {
                if (*reads)
                    return false;
                break;
            }
        }
    }
    return true;
}

void BoardEngine::rebase_lists() {
    BoardState lists_only;
    lists_only.lists = base.lists;
    for (const PendingMutation& entry : pending) {
        if (footprint(entry.mutation).table == SyncTable::Lists)
            reduce::apply_mutation_in_place(lists_only, entry.mutation);
    }
    for (const auto& [id, row] : lists_only.lists) {
        auto v = view.lists.find(id);
        if (v == view.lists.end()) {
            v = view.lists.emplace(id, row).first;
            journal_.touched(SyncTable::Lists, id);
        } else if (v->second != row && !identical(*v->second, *row)) {
            v->second = row;
            journal_.touched(SyncTable::Lists, id);
        }
        const auto b = base.lists.find(id);
        if (b == base.lists.end() || b->second != v->second)
            kept_.lists.insert(id);
    }
    for (auto v = view.lists.begin(); v != view.lists.end();) {
        if (lists_only.lists.contains(v->first)) {
            ++v;
            continue;
        }
        journal_.touched(SyncTable::Lists, v->first);
        v = view.lists.erase(v);
    }
    // The last entry's log of a list entry holds rows from before this.
    if (!pending.empty() && footprint(pending.back().mutation).table == SyncTable::Lists)
        last_undoable_ = false;
}

void BoardEngine::reapply() {
    for (const PendingMutation& entry : pending) {
        apply_to_view(entry.mutation);
    }
}

}  // namespace mirl_core::sync
