// The engine changes its states in place, logs what it changed and keeps the view
// up to date without replaying the outbox onto a copy of the base. These tests
// drive random boards and random operations and hold every result against the
// plain formulation: a copy of the input, the rows looked up and stored one by
// one, the view replayed from scratch.
#include <gtest/gtest.h>
#include <cstdlib>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sync/engine.hpp"
#include "sync/reduce.hpp"
#include "sync/test_support.hpp"

namespace mirl_core::sync {
namespace {

namespace bj = boost::json;

using testing::text;

// ---------------------------------------------------------------------------
// Random boards and changes, small enough that ids collide often.

// How many ids a random board draws its rows from, and how often a row is
// stored under another key than its id.
struct Sizes {
    int lists = 5;
    int tickets = 12;
    int stray_key_percent = 5;
};

class Random {
  public:
    explicit Random(unsigned seed, Sizes sizes = {}) : gen_(seed), sizes_(sizes) {}

    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen_); }
    bool chance(int percent) { return below(100) < percent; }
    template <class T>
    const T& pick(const std::vector<T>& from) {
        return from[static_cast<std::size_t>(below(static_cast<int>(from.size())))];
    }

    // Some equal instants written differently, some earlier and later, some junk.
    std::optional<std::string> time() {
        static const std::vector<std::optional<std::string>> times = {
            std::nullopt,
            "2024-05-01T12:00:00Z",
            "2024-05-01 13:00:00+01:00",
            "2024-05-01T12:00:00.500Z",
            "2024-05-01T11:00:00Z",
            "2024-05-01T12:30:00Z",
            "later",
        };
        return pick(times);
    }
    std::string list_id() { return "L" + std::to_string(below(sizes_.lists)); }
    std::string ticket_id() { return "t" + std::to_string(below(sizes_.tickets)); }
    // Some ids of each table, in id order, each once: rows that changed while a
    // fetch ran.
    reduce::RowIds changed_ids() {
        std::set<std::string> lists, tickets;
        for (int i = below(3); i > 0; --i)
            lists.insert(list_id());
        for (int i = below(6); i > 0; --i)
            tickets.insert(ticket_id());
        return {{lists.begin(), lists.end()}, {tickets.begin(), tickets.end()}};
    }

    bj::object columns() {
        static const std::vector<std::pair<const char*, bj::value>> choices = {
            {"priority", "high"},
            {"priority", "low"},
            {"labels", bj::array{"a", "b"}},
            {"n", 1},
            {"n", 2},
            {"nested", bj::object{{"x", 1}, {"y", 2}}},
            {"done", true},
            {"due_date", nullptr},
        };
        bj::object out;
        for (int k = below(4); k > 0; --k) {
            const auto& [key, value] = pick(choices);
            out.insert_or_assign(key, value);
        }
        return out;
    }

    SyncList list(std::string id) {
        SyncList l;
        l.id = std::move(id);
        l.board_id = "B";
        l.title = "list " + std::to_string(below(3));
        l.position = below(4);
        l.updated_at = time();
        l.extra = columns();
        return l;
    }
    SyncTicket ticket(std::string id) {
        SyncTicket t;
        t.id = std::move(id);
        t.list_id = list_id();
        t.title = "ticket " + std::to_string(below(3));
        t.position = below(6) - 1;
        t.updated_at = time();
        t.extra = columns();
        return t;
    }

    // Now and then a row stored under another key than its id, which only a
    // saved board or a snapshot can hold.
    BoardState board() {
        BoardState s;
        for (int i = below(sizes_.lists); i > 0; --i) {
            auto l = list(list_id());
            const std::string key = chance(sizes_.stray_key_percent) ? list_id() : l.id;
            s.lists.insert_or_assign(key, share(std::move(l)));
        }
        for (int i = below(sizes_.tickets); i > 0; --i) {
            auto t = ticket(ticket_id());
            const std::string key = chance(sizes_.stray_key_percent) ? ticket_id() : t.id;
            s.tickets.insert_or_assign(key, share(std::move(t)));
        }
        return s;
    }

    bj::object patch() {
        static const std::vector<const char*> patches = {
            R"({"title":"renamed"})",
            R"({"priority":"high","title":"x"})",
            R"({"position":1.5})",
            R"({"title":7})",
            R"({"list_id":"L2"})",
            R"({"id":"t3"})",
            R"({"updated_at":null,"n":3})",
            R"({"position":2,"labels":["c"]})",
            R"({"n":1})",
            R"({})",
        };
        return testing::parse(pick(patches)).as_object();
    }
    std::int64_t index() { return below(8) - 2; }

    Mutation mutation() {
        switch (below(8)) {
            case 0:
                return TicketCreate{ticket(ticket_id()), index()};
            case 1: {
                std::optional<std::map<std::string, bool>> labels;
                if (chance(20))
                    labels = std::map<std::string, bool>{{"bug", chance(50)}};
                return TicketUpdate{ticket_id(), patch(), labels};
            }
            case 2:
                return TicketMove{ticket_id(), list_id(), index()};
            case 3:
                return TicketDelete{ticket_id()};
            case 4:
                return ListCreate{list(list_id()), index()};
            case 5:
                return ListUpdate{list_id(), patch()};
            case 6:
                return ListMove{list_id(), index()};
            default:
                return ListDelete{list_id()};
        }
    }

    // A row as the service sends it: some columns, maybe a time.
    std::pair<SyncTable, bj::value> server_row() {
        const bool lists = chance(30);
        bj::object row;
        row["id"] = lists ? list_id() : ticket_id();
        if (chance(60))
            row["title"] = "from the service " + std::to_string(below(3));
        if (!lists && chance(50))
            row["list_id"] = list_id();
        if (lists && chance(30))
            row["board_id"] = "B";
        if (chance(30))
            row["position"] = below(5);
        if (auto t = time(); t && chance(70))
            row["updated_at"] = *t;
        if (chance(30))
            row["priority"] = "low";
        if (chance(5))
            row["position"] = 0.5;  // does not read back
        return {lists ? SyncTable::Lists : SyncTable::Tickets, bj::value(std::move(row))};
    }

    // The local state as a later fetch might return it: rows kept, changed,
    // dropped or added.
    BoardState snapshot_of(const BoardState& local) {
        BoardState s;
        for (const auto& [key, row] : local.lists) {
            if (chance(15))
                continue;
            if (chance(30)) {
                SyncList changed = *row;
                changed.title = "changed";
                changed.updated_at = time();
                s.lists.insert_or_assign(changed.id, share(std::move(changed)));
            } else {
                s.lists.insert_or_assign(row->id, chance(50) ? row : share(SyncList(*row)));
            }
        }
        for (const auto& [key, row] : local.tickets) {
            if (chance(15))
                continue;
            if (chance(30)) {
                SyncTicket changed = *row;
                changed.title = "changed";
                changed.updated_at = time();
                if (chance(30))
                    changed.extra = columns();
                s.tickets.insert_or_assign(changed.id, share(std::move(changed)));
            } else {
                s.tickets.insert_or_assign(row->id, chance(50) ? row : share(SyncTicket(*row)));
            }
        }
        const BoardState more = board();
        for (const auto& [key, row] : more.lists)
            s.lists.try_emplace(key, row);
        for (const auto& [key, row] : more.tickets)
            s.tickets.try_emplace(key, row);
        return s;
    }

  private:
    std::mt19937 gen_;
    Sizes sizes_;
};

// ---------------------------------------------------------------------------
// The plain formulations

template <class Map, class Row>
void store(Map& map, std::vector<Row> rows) {
    for (Row& r : rows) {
        const std::string id = r.id;
        map.insert_or_assign(id, share(std::move(r)));
    }
}

// A copy of the state, every lookup in the input, every returned row stored.
BoardState plain_apply(const BoardState& state, const Mutation& mutation) {
    using namespace reduce;
    BoardState out = state;
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, TicketCreate>) {
                if (state.lists.contains(m.ticket.list_id))
                    store(out.tickets,
                          place_at(sorted_tickets(state, m.ticket.list_id), m.ticket, m.index));
            } else if constexpr (std::is_same_v<M, TicketUpdate>) {
                if (auto it = state.tickets.find(m.id); it != state.tickets.end()) {
                    if (auto merged = merge_fields(*it->second, m.patch))
                        out.tickets.insert_or_assign(m.id, share(std::move(*merged)));
                }
            } else if constexpr (std::is_same_v<M, TicketMove>) {
                auto it = state.tickets.find(m.id);
                if (it == state.tickets.end() || !state.lists.contains(m.listId))
                    return;
                SyncTicket moved = *it->second;
                moved.list_id = m.listId;
                auto siblings = sorted_tickets(state, m.listId);
                std::erase_if(siblings, [&](const SyncTicket* t) { return t->id == m.id; });
                store(out.tickets, place_at(siblings, std::move(moved), m.index));
            } else if constexpr (std::is_same_v<M, TicketDelete>) {
                out.tickets.erase(m.id);
            } else if constexpr (std::is_same_v<M, ListCreate>) {
                store(out.lists, place_at(sorted_lists(state), m.list, m.index));
            } else if constexpr (std::is_same_v<M, ListUpdate>) {
                if (auto it = state.lists.find(m.id); it != state.lists.end()) {
                    if (auto merged = merge_fields(*it->second, m.patch))
                        out.lists.insert_or_assign(m.id, share(std::move(*merged)));
                }
            } else if constexpr (std::is_same_v<M, ListMove>) {
                if (auto it = state.lists.find(m.id); it != state.lists.end())
                    store(out.lists, place_at(sorted_lists(state), *it->second, m.index));
            } else if constexpr (std::is_same_v<M, ListDelete>) {
                if (state.lists.contains(m.id))
                    out = without_list(state, m.id);
            }
        },
        mutation);
    return out;
}

template <class Row>
bool strictly_earlier(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b)
        return false;
    auto x = reduce::parse_ms(*a);
    auto y = reduce::parse_ms(*b);
    return x && y && *x < *y;
}

// The five steps of a snapshot merge, each row looked up by id; `fresh` says
// which rows only the local state holds are kept.
template <class Map, class Fresh>
void plain_merge_table(Map& out, const Map& local, const Map& snapshot, const Fresh& fresh) {
    using Row = typename Map::mapped_type::element_type;
    for (const auto& [key, snap] : snapshot) {
        auto it = local.find(snap->id);
        typename Map::mapped_type taken = snap;
        if (it != local.end() && strictly_earlier<Row>(snap->updated_at, it->second->updated_at)) {
            auto merged = reduce::merge_fields(*snap, to_value(*it->second));
            taken = merged ? share(std::move(*merged)) : it->second;
        }
        out.insert_or_assign(snap->id, taken);
    }
    for (const auto& [key, row] : local) {
        if (!snapshot.contains(key) && fresh(*row))
            out.insert_or_assign(key, row);
    }
}

template <class ListFresh, class TicketFresh>
BoardState plain_merge_by(const BoardState& local, const BoardState& snapshot,
                          const ListFresh& list_fresh, const TicketFresh& ticket_fresh) {
    BoardState out;
    plain_merge_table(out.lists, local.lists, snapshot.lists, list_fresh);
    plain_merge_table(out.tickets, local.tickets, snapshot.tickets, ticket_fresh);
    std::erase_if(out.tickets,
                  [&](const auto& kv) { return !out.lists.contains(kv.second->list_id); });
    return out;
}

BoardState plain_merge(const BoardState& local, const BoardState& snapshot, std::int64_t time) {
    auto after = [time](const auto& row) {
        auto ms = row.updated_at ? reduce::parse_ms(*row.updated_at) : std::nullopt;
        return ms && *ms > time;
    };
    return plain_merge_by(local, snapshot, after, after);
}

BoardState plain_merge(const BoardState& local, const BoardState& snapshot,
                       const reduce::RowIds& changed) {
    auto among = [](const std::vector<std::string>& ids) {
        return [&ids](const auto& row) { return std::ranges::count(ids, row.id) > 0; };
    };
    return plain_merge_by(local, snapshot, among(changed.lists), among(changed.tickets));
}

// ---------------------------------------------------------------------------
// What a logged in-place change must satisfy

template <class Map>
std::vector<std::string> moved_keys(const Map& before, const Map& after) {
    std::vector<std::string> out;
    for (const auto& [key, row] : before) {
        auto it = after.find(key);
        if (it == after.end() || it->second != row)
            out.push_back(key);
    }
    for (const auto& [key, row] : after) {
        if (!before.contains(key))
            out.push_back(key);
    }
    return out;
}

template <class Entries>
bool logged(const Entries& entries, const std::string& key) {
    return std::ranges::any_of(entries, [&](const auto& e) { return e.first == key; });
}

template <class Map>
bool same_objects(const Map& a, const Map& b) {
    return std::ranges::equal(a, b, [](const auto& x, const auto& y) {
        return x.first == y.first && x.second == y.second;
    });
}

// Every row the change replaced, added or removed is in the log, the log tells
// whether anything changed, and undoing it gives back the very rows of before.
void expect_logged(const BoardState& before, BoardState after, const reduce::ChangeLog& log) {
    for (const auto& key : moved_keys(before.lists, after.lists))
        EXPECT_TRUE(logged(log.lists, key)) << "list " << key << " changed unlogged";
    for (const auto& key : moved_keys(before.tickets, after.tickets))
        EXPECT_TRUE(logged(log.tickets, key)) << "ticket " << key << " changed unlogged";
    EXPECT_EQ(reduce::changed_rows(after, log), !(after == before));
    reduce::undo(after, log);
    EXPECT_TRUE(same_objects(after.lists, before.lists) &&
                same_objects(after.tickets, before.tickets))
        << "undo gave " << text(after) << "\ninstead of " << text(before);
}

// MIRL_ENGINE_SEEDS runs more by hand.
const unsigned seeds = [] {
    const char* more = std::getenv("MIRL_ENGINE_SEEDS");
    return more != nullptr && std::atoi(more) > 0 ? static_cast<unsigned>(std::atoi(more)) : 400u;
}();

TEST(InPlace, MutationsMatchThePlainReducerAndUndo) {
    for (unsigned seed = 0; seed < seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random r(seed);
        BoardState state = r.board();
        for (int step = 0; step < 8; ++step) {
            const Mutation m = r.mutation();
            SCOPED_TRACE(to_json_text(m) + " on " + text(state));
            const BoardState want = plain_apply(state, m);
            BoardState got = state;
            reduce::ChangeLog log;
            reduce::apply_mutation_in_place(got, m, &log);
            ASSERT_EQ(text(got), text(want));
            EXPECT_EQ(text(reduce::apply_mutation(state, m)), text(want));
            expect_logged(state, got, log);
            state = std::move(got);
        }
    }
}

// Applying what row_changes lists to the known state gives the very rows of
// the new one, and it lists no id whose row stayed: between states a change
// made in place (rows shared) and between unrelated boards (rows stored under
// other keys than their ids, whole maps apart).
template <class Map, class Entries>
void apply_listed(Map& map, const Entries& entries) {
    for (const auto& [key, row] : entries) {
        if (row) {
            map[key] = row;
        } else {
            map.erase(key);
        }
    }
}

template <class Map, class Entries>
void expect_only_changed(const Map& known, const Map& now, const Entries& entries) {
    EXPECT_TRUE(std::ranges::is_sorted(entries, {}, [](const auto& e) { return e.first; }));
    for (const auto& [key, row] : entries) {
        const auto was = known.find(key);
        const auto is = now.find(key);
        EXPECT_FALSE(was != known.end() && is != now.end() && was->second == is->second)
            << key << " is listed but kept its row";
        EXPECT_EQ(row, is != now.end() ? is->second : nullptr) << key;
    }
}

void expect_row_changes(const BoardState& known, const BoardState& now) {
    const reduce::RowChanges changes = reduce::row_changes(known, now);
    expect_only_changed(known.lists, now.lists, changes.lists);
    expect_only_changed(known.tickets, now.tickets, changes.tickets);
    BoardState got = known;
    apply_listed(got.lists, changes.lists);
    apply_listed(got.tickets, changes.tickets);
    EXPECT_TRUE(same_objects(got.lists, now.lists) && same_objects(got.tickets, now.tickets))
        << "got " << text(got) << "\ninstead of " << text(now);
    EXPECT_EQ(changes.empty(),
              same_objects(known.lists, now.lists) && same_objects(known.tickets, now.tickets));
}

TEST(InPlace, RowChangesCarryTheKnownStateToTheNewOne) {
    for (unsigned seed = 0; seed < seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random r(seed);
        BoardState state = r.board();
        expect_row_changes({}, state);
        expect_row_changes(state, {});
        expect_row_changes(state, r.board());
        for (int step = 0; step < 8; ++step) {
            BoardState next = state;
            if (r.chance(50)) {
                reduce::apply_mutation_in_place(next, r.mutation());
            } else {
                const auto [table, row] = r.server_row();
                reduce::apply_server_row_in_place(next, table, r.chance(15), row);
            }
            SCOPED_TRACE(text(state) + "\nto " + text(next));
            expect_row_changes(state, next);
            state = std::move(next);
        }
    }
}

TEST(InPlace, ServerRowsAreLoggedAndUndone) {
    for (unsigned seed = 0; seed < seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random r(seed);
        BoardState state = r.board();
        for (int step = 0; step < 8; ++step) {
            const auto [table, row] = r.server_row();
            const bool deleted = r.chance(15);
            SCOPED_TRACE(bj::serialize(row) + (deleted ? " deleted" : "") + " on " + text(state));
            BoardState got = state;
            reduce::ChangeLog log;
            reduce::apply_server_row_in_place(got, table, deleted, row, &log);
            EXPECT_EQ(text(got), text(reduce::apply_server_row(state, table, deleted, row)));
            expect_logged(state, got, log);
            state = std::move(got);
        }
    }
}

// Both merges give the plain merge's result; the one in place logs what it
// changed and keeps a local row wherever the result is written exactly like it.
// `kept` is the instant after which a local-only row counts as changed, or the
// ids of the rows that changed meanwhile.
template <class Kept>
void expect_merges_as_plain(const BoardState& local, const BoardState& snapshot, const Kept& kept) {
    const BoardState want = plain_merge(local, snapshot, kept);
    EXPECT_EQ(text(reduce::merge_snapshot(local, snapshot, kept)), text(want));

    BoardState got = local;
    reduce::ChangeLog log;
    if (reduce::merge_snapshot_in_place(got, snapshot, kept, &log)) {
        EXPECT_EQ(text(got), text(want));
        expect_logged(local, got, log);
        // A local row written exactly like the row it would be replaced by stays.
        for (const auto& [key, row] : got.tickets) {
            auto old = local.tickets.find(key);
            if (old != local.tickets.end() && to_json_text(TicketCreate{*old->second, 0}) ==
                                                  to_json_text(TicketCreate{*row, 0})) {
                EXPECT_EQ(row, old->second) << key << " was replaced by an equal row";
            }
        }
    } else {
        EXPECT_TRUE(log.empty());
        EXPECT_TRUE(same_objects(got.lists, local.lists) &&
                    same_objects(got.tickets, local.tickets));
    }
}

TEST(InPlace, SnapshotMergeMatchesThePlainStepsAndKeepsEqualRows) {
    for (unsigned seed = 0; seed < seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random r(seed);
        const BoardState local = r.board();
        const BoardState snapshot = r.chance(20) ? r.board() : r.snapshot_of(local);
        const std::int64_t time = 1714564800000 + (r.below(3) - 1) * 1800000;  // 11:30 to 12:30
        SCOPED_TRACE(text(local) + "\nsnapshot " + text(snapshot));
        expect_merges_as_plain(local, snapshot, time);
        expect_merges_as_plain(local, snapshot, r.changed_ids());
    }
}

// Boards of hundreds of rows, every one under its id: the walk reads far past
// the rows it fetches ahead, while the merge in place drops and adds entries
// behind it all along.
TEST(InPlace, SnapshotMergeOfLongBoards) {
    for (unsigned seed = 0; seed < 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random r(seed, {.lists = 40, .tickets = 600, .stray_key_percent = 0});
        const BoardState local = r.board();
        const BoardState snapshot = r.snapshot_of(local);
        const std::int64_t time = 1714564800000 + (r.below(3) - 1) * 1800000;
        ASSERT_GT(local.tickets.size(), 20u);
        expect_merges_as_plain(local, snapshot, time);
        expect_merges_as_plain(local, snapshot, r.changed_ids());
    }
}

// ---------------------------------------------------------------------------
// The engine against the plain computation, one random operation at a time

// A reader keeps its copy of the view up to date by what changed since its
// mark: it is told of changed rows only, and ends holding the view's rows.
void read_changes(const BoardEngine& e, BoardState& known, ViewMark& mark) {
    const BoardState before = known;
    const reduce::RowChanges changes = e.view_changes(known, mark);
    expect_only_changed(before.lists, e.view.lists, changes.lists);
    expect_only_changed(before.tickets, e.view.tickets, changes.tickets);
    apply_listed(known.lists, changes.lists);
    apply_listed(known.tickets, changes.tickets);
    ASSERT_TRUE(same_objects(known.lists, e.view.lists) &&
                same_objects(known.tickets, e.view.tickets))
        << "the reader holds " << text(known);
}

// The rows two states hold differently (or only one of them holds).
std::set<std::pair<SyncTable, std::string>> differing(const BoardState& a, const BoardState& b) {
    std::set<std::pair<SyncTable, std::string>> out;
    const auto walk = [&](SyncTable table, const auto& x, const auto& y) {
        for (const auto& [id, row] : x) {
            const auto other = y.find(id);
            if (other == y.end() || !(*other->second == *row))
                out.emplace(table, id);
        }
        for (const auto& [id, row] : y) {
            if (!x.contains(id))
                out.emplace(table, id);
        }
    };
    walk(SyncTable::Lists, a.lists, b.lists);
    walk(SyncTable::Tickets, a.tickets, b.tickets);
    return out;
}

// The row a mutation creates, changes, moves or deletes.
std::pair<SyncTable, std::string> named_by(const Mutation& m) {
    return std::visit(
        [](const auto& c) -> std::pair<SyncTable, std::string> {
            using M = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<M, TicketCreate>)
                return {SyncTable::Tickets, c.ticket.id};
            else if constexpr (std::is_same_v<M, ListCreate>)
                return {SyncTable::Lists, c.list.id};
            else if constexpr (std::is_same_v<M, ListUpdate> || std::is_same_v<M, ListMove> ||
                               std::is_same_v<M, ListDelete>)
                return {SyncTable::Lists, c.id};
            else
                return {SyncTable::Tickets, c.id};
        },
        m);
}

TEST(InPlace, EngineViewIsTheReplayAfterEveryOperation) {
    for (unsigned seed = 0; seed < seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random r(seed);
        BoardEngine e{"B"};
        if (r.chance(80))
            e.set_snapshot(r.board(), 1714564800000);
        int next = 0;
        const IdSource ids = [&next] { return "e" + std::to_string(++next); };
        std::optional<Mutation> last;
        // A reader's copy of the view, kept up to date by what changed since
        // its mark; it skips some steps, and the engine is sometimes copied.
        BoardState known;
        ViewMark mark;
        for (int step = 0; step < 40; ++step) {
            const BoardState base = e.base;
            std::string what;
            BoardState want_base = base;
            switch (r.below(10)) {
                case 0:
                case 1:
                case 2: {
                    // Often the same change again, so that entries fold.
                    Mutation m = last && r.chance(40) ? *last : r.mutation();
                    if (auto* move = std::get_if<TicketMove>(&m); move && r.chance(50))
                        move->listId = r.list_id();
                    if (auto* update = std::get_if<TicketUpdate>(&m); update && r.chance(50))
                        update->patch = r.patch();
                    what = "mutate " + to_json_text(m);
                    last = m;
                    e.mutate(std::move(m), step, ids);
                    break;
                }
                case 3:
                    what = "next_to_send";
                    e.next_to_send();
                    break;
                case 4: {
                    if (e.pending.empty())
                        continue;
                    const auto& entry = r.chance(80) ? e.pending.front() : r.pick(e.pending);
                    const std::string id = entry.id;
                    PushResult result;
                    if (r.chance(40))
                        result.rows.push_back(r.server_row());
                    if (r.chance(10))
                        result.deleted.emplace_back(SyncTable::Tickets, r.ticket_id());
                    // Rows realtime told while the change was in flight.
                    std::vector<HeardRow> heard;
                    for (int n = r.chance(50) ? r.below(4) : 0; n > 0; --n) {
                        auto [table, row] = r.server_row();
                        heard.push_back(HeardRow{table, r.chance(15), std::move(row)});
                    }
                    what = "confirm " + id + " having heard " + std::to_string(heard.size());
                    want_base = reduce::apply_mutation(base, entry.mutation);
                    // What the confirmation wrote: the rows its change made
                    // differ, the row it names, and the rows of the answer.
                    std::set<std::pair<SyncTable, std::string>> wrote = differing(base, want_base);
                    const auto named = named_by(entry.mutation);
                    wrote.insert(named);
                    bool dated = false;
                    for (const auto& [table, row] : result.rows) {
                        want_base = reduce::apply_server_row(want_base, table, false, row);
                        if (const auto* o = row.if_object();
                            o && o->if_contains("id") && o->at("id").is_string()) {
                            const std::string row_id(o->at("id").get_string());
                            wrote.emplace(table, row_id);
                            const auto* at = o->if_contains("updated_at");
                            if (std::pair{table, row_id} == named && at && at->is_string() &&
                                reduce::parse_ms(at->get_string()))
                                dated = true;
                        }
                    }
                    for (const auto& [table, row_id] : result.deleted) {
                        want_base = reduce::apply_server_row(want_base, table, true,
                                                             bj::object{{"id", row_id}});
                        wrote.emplace(table, row_id);
                    }
                    // Laid again where the confirmation wrote, but the named
                    // row keeps the change unless the answer dated it.
                    for (const HeardRow& h : heard) {
                        const auto* o = h.row.if_object();
                        if (!o || !o->if_contains("id") || !o->at("id").is_string())
                            continue;
                        const std::pair<SyncTable, std::string> key{
                            h.table, std::string(o->at("id").get_string())};
                        if (key == named && !h.deleted && !dated)
                            continue;
                        if (wrote.contains(key))
                            want_base =
                                reduce::apply_server_row(want_base, h.table, h.deleted, h.row);
                    }
                    e.confirm(id, std::move(result), heard);
                    break;
                }
                case 5:
                    if (e.pending.empty())
                        continue;
                    what = "reject";
                    e.reject(r.chance(70) ? e.pending.front().id : r.pick(e.pending).id);
                    break;
                case 6:
                    if (e.pending.empty())
                        continue;
                    what = "fail";
                    e.fail(e.pending.front().id);
                    break;
                case 7:
                case 8: {
                    const auto [table, row] = r.server_row();
                    const bool deleted = r.chance(15);
                    what = "server row " + bj::serialize(row);
                    want_base = reduce::apply_server_row(base, table, deleted, row);
                    EXPECT_EQ(e.apply_server_row(table, deleted, row), !(want_base == base))
                        << what;
                    break;
                }
                default: {
                    const BoardState snapshot = r.snapshot_of(base);
                    const std::int64_t time = e.server_time + (r.below(3) - 1) * 1000;
                    const reduce::RowIds changed = r.changed_ids();
                    what = "snapshot " + text(snapshot) + " at " + std::to_string(time);
                    if (!e.has_snapshot)
                        want_base = snapshot;
                    else if (time >= e.server_time)
                        want_base = plain_merge(base, snapshot, changed);
                    e.set_snapshot(snapshot, time, changed);
                    break;
                }
            }
            SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
            ASSERT_EQ(text(e.base), text(want_base));
            ASSERT_EQ(e.unkept_rows(), "");
            BoardEngine fresh = e;
            fresh.recompute();
            ASSERT_EQ(text(e.view), text(fresh.view));
            if (r.chance(20)) {
                // Restored from its records, the board shows the replay too,
                // though its placements are worked out on ids.
                auto [board, outbox] = e.to_saved();
                BoardEngine restored = BoardEngine::from_saved("B", board, outbox);
                ASSERT_EQ(restored.unkept_rows(), "");
                BoardEngine replayed = restored;
                replayed.recompute();
                ASSERT_EQ(text(restored.view), text(replayed.view)) << "restored";
            }
            if (r.chance(5))
                e = BoardEngine(fresh);  // a reader of the old engine walks once
            if (r.chance(70)) {
                ASSERT_NO_FATAL_FAILURE(read_changes(e, known, mark));
            }
        }
    }
}

// Remote rows that move tickets within, into and out of lists the outbox
// places tickets in: the view is still the replay, and a reader still sees
// every change and only changes.
TEST(InPlace, RemoteMovesBehindPendingPlacementsMatchTheReplay) {
    for (unsigned seed = 0; seed < seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random r(seed, {.lists = 3, .tickets = 25, .stray_key_percent = 0});
        BoardEngine e{"B"};
        e.set_snapshot(r.board(), 1714564800000);
        int next = 0;
        const IdSource ids = [&next] { return "e" + std::to_string(++next); };
        BoardState known;
        ViewMark mark;
        for (int step = 0; step < 60; ++step) {
            std::string what;
            const BoardState before_base = e.base;
            const int roll = r.below(10);
            if (roll < 4) {
                Mutation m;
                switch (r.below(5)) {
                    case 0:
                    case 1: {
                        SyncTicket t =
                            r.ticket(r.chance(20) ? r.ticket_id() : "n" + std::to_string(step));
                        m = TicketCreate{std::move(t), r.below(30) - 1};
                        break;
                    }
                    case 2:
                        m = TicketMove{r.ticket_id(), r.list_id(), r.below(30) - 1};
                        break;
                    case 3:
                        m = TicketDelete{r.ticket_id()};
                        break;
                    default:
                        m = TicketUpdate{r.ticket_id(),
                                         bj::object{{"title", "u" + std::to_string(step)}},
                                         std::nullopt};
                }
                what = "mutate " + to_json_text(m);
                e.mutate(std::move(m), step, ids);
            } else if (roll < 8) {
                // One row, or several taken in at once.
                std::vector<HeardRow> rows;
                for (int n = r.chance(30) ? 2 + r.below(4) : 1; n > 0; --n) {
                    SyncTicket t = r.ticket(r.ticket_id());
                    t.position = r.below(30) - 1;
                    rows.push_back(HeardRow{SyncTable::Tickets, r.chance(10), to_value(t)});
                }
                BoardState want = e.base;
                for (const HeardRow& h : rows) {
                    what += std::string(h.deleted ? " deleted row " : " server row ") +
                            bj::serialize(h.row);
                    want = reduce::apply_server_row(want, h.table, h.deleted, h.row);
                }
                const bool changed =
                    rows.size() == 1
                        ? e.apply_server_row(rows[0].table, rows[0].deleted, rows[0].row)
                        : e.apply_server_rows(rows);
                ASSERT_EQ(text(e.base), text(want)) << what;
                EXPECT_EQ(changed, !(want == before_base)) << what;
            } else if (roll < 9) {
                if (e.pending.empty())
                    continue;
                const auto head = e.next_to_send();
                PushResult result;
                std::vector<HeardRow> heard;
                if (r.chance(50)) {
                    SyncTicket t = r.ticket(r.ticket_id());
                    t.position = r.below(30) - 1;
                    heard.push_back(HeardRow{SyncTable::Tickets, false, to_value(t)});
                }
                what = "confirm " + head->first;
                e.confirm(head->first, std::move(result), heard);
            } else {
                if (e.pending.empty())
                    continue;
                what = "reject " + to_json_text(e.pending.front().mutation) + " of " +
                       std::to_string(e.pending.size()) + " before " + text(e.view);
                e.reject(e.pending.front().id);
            }
            SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
            ASSERT_EQ(e.unkept_rows(), "");
            BoardEngine fresh = e;
            fresh.recompute();
            ASSERT_EQ(text(e.view), text(fresh.view));
            ASSERT_NO_FATAL_FAILURE(read_changes(e, known, mark));
        }
    }
}

// Rows about what the outbox still changes (the service's echo of our own
// entries, often before its answer), rows about lists, and refusals of the
// head: the view is still the replay, a reader sees every change and only
// changes, and none of it replays the outbox unless a list it reads came or
// went.
TEST(InPlace, RowsAboutPendingChangesAndRefusalsMatchTheReplayWithoutOne) {
    for (unsigned seed = 0; seed < seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random r(seed, {.lists = 4, .tickets = 25, .stray_key_percent = 0});
        BoardEngine e{"B"};
        e.set_snapshot(r.board(), 1714564800000);
        int next = 0;
        const IdSource ids = [&next] { return "e" + std::to_string(++next); };
        BoardState known;
        ViewMark mark;
        for (int step = 0; step < 60; ++step) {
            std::string what;
            const std::uint64_t replays = e.replays;
            // Whether the step may need a replay: a list the outbox reads
            // came or went, or the outbox makes lists.
            bool may_replay = false;
            const auto lists_before = e.base.lists;
            const int roll = r.below(10);
            if (roll < 4) {
                Mutation m;
                switch (r.below(9)) {
                    case 0:
                    case 1: {
                        SyncTicket t = r.ticket("n" + std::to_string(step));
                        m = TicketCreate{std::move(t), r.chance(50) ? 0 : r.below(30) - 1};
                        break;
                    }
                    case 2:
                        m = TicketMove{r.ticket_id(), r.list_id(), r.below(30) - 1};
                        break;
                    case 3:
                        m = TicketDelete{r.ticket_id()};
                        break;
                    case 4:
                        m = ListUpdate{r.list_id(),
                                       bj::object{{"title", "l" + std::to_string(step)}}};
                        break;
                    case 5:
                        m = ListMove{r.list_id(), r.below(5) - 1};
                        break;
                    case 6:
                        if (r.chance(30)) {
                            m = ListDelete{r.list_id()};
                            break;
                        }
                        [[fallthrough]];
                    default:
                        m = TicketUpdate{
                            r.chance(50) ? r.ticket_id() : "n" + std::to_string(step - 1),
                            bj::object{{"title", "u" + std::to_string(step)}}, std::nullopt};
                }
                what = "mutate " + to_json_text(m);
                e.mutate(std::move(m), step, ids);
                may_replay = true;  // (a fold the engine cannot take back replays)
            } else if (roll < 8) {
                std::vector<HeardRow> rows;
                for (int n = r.chance(40) ? 2 + r.below(4) : 1; n > 0; --n) {
                    const int kind = r.below(10);
                    if (kind < 5 && !e.pending.empty()) {
                        // The service's row of what an entry changes: as the
                        // view holds it, or as another writer changed it since.
                        const PendingMutation& entry = r.pick(e.pending);
                        const auto [table, id] = named_by(entry.mutation);
                        if (table == SyncTable::Tickets) {
                            const auto v = e.view.tickets.find(id);
                            SyncTicket t = v != e.view.tickets.end() ? *v->second : r.ticket(id);
                            if (r.chance(30))
                                t.title = "theirs " + std::to_string(step);
                            if (r.chance(20))
                                t.position = r.below(30) - 1;
                            if (r.chance(10))
                                t.list_id = r.list_id();
                            rows.push_back(HeardRow{SyncTable::Tickets, r.chance(10), to_value(t)});
                        } else {
                            const auto v = e.view.lists.find(id);
                            SyncList l = v != e.view.lists.end() ? *v->second : r.list(id);
                            if (r.chance(30))
                                l.position = r.below(5);
                            rows.push_back(HeardRow{SyncTable::Lists, r.chance(5), to_value(l)});
                        }
                    } else if (kind < 7) {
                        SyncList l = r.list(r.list_id());
                        rows.push_back(HeardRow{SyncTable::Lists, r.chance(10), to_value(l)});
                    } else {
                        SyncTicket t = r.ticket(r.ticket_id());
                        t.position = r.below(30) - 1;
                        rows.push_back(HeardRow{SyncTable::Tickets, r.chance(10), to_value(t)});
                    }
                }
                BoardState want = e.base;
                for (const HeardRow& h : rows) {
                    what += std::string(h.deleted ? " deleted row " : " server row ") +
                            bj::serialize(h.row);
                    want = reduce::apply_server_row(want, h.table, h.deleted, h.row);
                }
                e.apply_server_rows(rows);
                ASSERT_EQ(text(e.base), text(want)) << what;
            } else {
                if (e.pending.empty())
                    continue;
                what = "reject head " + to_json_text(e.pending.front().mutation);
                if (r.chance(50))
                    e.next_to_send();
                e.reject(e.pending.front().id);
            }
            // Lists that came or went, or an outbox that makes lists or
            // deletes one it places tickets in, may replay.
            for (const auto& [id, row] : lists_before)
                may_replay = may_replay || !e.base.lists.contains(id);
            for (const auto& [id, row] : e.base.lists)
                may_replay = may_replay || !lists_before.contains(id);
            for (const PendingMutation& p : e.pending)
                may_replay = may_replay || std::holds_alternative<ListCreate>(p.mutation) ||
                             std::holds_alternative<ListDelete>(p.mutation);
            if (what.starts_with("reject head {\"type\":\"list.create\"") ||
                what.starts_with("reject head {\"type\":\"list.delete\""))
                may_replay = true;
            SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
            if (!may_replay) {
                EXPECT_EQ(e.replays, replays) << "the outbox was replayed";
            }
            ASSERT_EQ(e.unkept_rows(), "");
            BoardEngine fresh = e;
            fresh.recompute();
            ASSERT_EQ(text(e.view), text(fresh.view));
            ASSERT_NO_FATAL_FAILURE(read_changes(e, known, mark));
        }
    }
}

// More changes between two reads than the journal keeps: the reader walks
// the board and still sees every change.
TEST(InPlace, AReaderBehindTheJournalStillSeesEveryChange) {
    Random r(7, {.lists = 3, .tickets = 40, .stray_key_percent = 0});
    BoardEngine e{"B"};
    e.set_snapshot(r.board(), 1714564800000);
    BoardState known;
    ViewMark mark;
    {
        const reduce::RowChanges first = e.view_changes(known, mark);
        apply_listed(known.lists, first.lists);
        apply_listed(known.tickets, first.tickets);
    }
    ASSERT_FALSE(e.view.tickets.empty());
    const std::string renamed = e.view.tickets.begin()->first;
    int next = 0;
    for (std::size_t i = 0; i < ViewJournal::capacity + 10; ++i) {
        e.mutate(TicketUpdate{renamed, bj::object{{"title", "T" + std::to_string(i)}}, {}},
                 static_cast<std::int64_t>(i), [&next] { return "e" + std::to_string(++next); });
    }
    const reduce::RowChanges changes = e.view_changes(known, mark);
    apply_listed(known.lists, changes.lists);
    apply_listed(known.tickets, changes.tickets);
    EXPECT_TRUE(same_objects(known.lists, e.view.lists) &&
                same_objects(known.tickets, e.view.tickets));
    EXPECT_TRUE(e.view_changes(known, mark).empty()) << "nothing changed since";
}

// ---------------------------------------------------------------------------
// The order of each list's tickets, kept beside a state

// The order tells each list's tickets as sorted_tickets finds them by a walk.
void expect_order_of(const BoardState& state, const reduce::TicketOrder& order) {
    std::set<std::string> lists;
    for (const auto& [key, row] : state.tickets)
        lists.insert(row->list_id);
    for (const auto& list : lists)
        EXPECT_EQ(order.tickets(list), reduce::sorted_tickets(state, list)) << "list " << list;
    EXPECT_TRUE(order.tickets("no such list").empty());
}

bool every_row_under_its_id(const TicketMap& tickets) {
    return std::ranges::all_of(tickets, [](const auto& kv) { return kv.first == kv.second->id; });
}

// Mutations, server rows, merges and undos made with an order give the results
// made without one, and leave it telling every list as a walk would; it gives
// up only where a row stands under another key than its id.
TEST(InPlace, TicketOrderFollowsEveryChange) {
    for (unsigned seed = 0; seed < seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random r(seed, {.lists = 4, .tickets = 30, .stray_key_percent = seed % 4 == 0 ? 5 : 0});
        BoardState state = r.board();
        reduce::TicketOrder order(state.tickets);
        EXPECT_EQ(order.usable(), every_row_under_its_id(state.tickets));
        bool strays = !order.usable();
        for (int step = 0; step < 16; ++step) {
            BoardState want = state;
            BoardState got = state;
            reduce::ChangeLog log;
            std::string what;
            switch (r.below(4)) {
                case 0:
                case 1: {
                    const Mutation m = r.mutation();
                    what = to_json_text(m);
                    reduce::apply_mutation_in_place(want, m);
                    reduce::apply_mutation_in_place(got, m, &log, &order);
                    break;
                }
                case 2: {
                    const auto [table, row] = r.server_row();
                    const bool deleted = r.chance(15);
                    what = bj::serialize(row);
                    reduce::apply_server_row_in_place(want, table, deleted, row);
                    reduce::apply_server_row_in_place(got, table, deleted, row, &log, &order);
                    break;
                }
                default: {
                    const BoardState snapshot = r.snapshot_of(state);
                    what = "snapshot " + text(snapshot);
                    const bool merged =
                        reduce::merge_snapshot_in_place(got, snapshot, 1714564800000, &log, &order);
                    EXPECT_EQ(merged,
                              reduce::merge_snapshot_in_place(want, snapshot, 1714564800000));
                    break;
                }
            }
            SCOPED_TRACE("step " + std::to_string(step) + ": " + what + " on " + text(state));
            ASSERT_EQ(text(got), text(want));
            strays = strays || !every_row_under_its_id(got.tickets);
            EXPECT_EQ(order.usable(), !strays);
            if (order.usable())
                expect_order_of(got, order);
            if (r.chance(20)) {
                reduce::undo(got, log, &order);
                ASSERT_EQ(text(got), text(state));
                if (order.usable())
                    expect_order_of(got, order);
            }
            state = std::move(got);
        }
    }
}

// Tickets of one list, numbered 0 to n - 1, and an empty second list.
BoardState one_long_list(int tickets) {
    BoardState s;
    for (const char* id : {"A", "B"}) {
        SyncList l;
        l.id = id;
        l.board_id = "board";
        l.title = id;
        l.position = id[0] - 'A';
        s.lists.emplace(std::string(id), share(std::move(l)));
    }
    for (int i = 0; i < tickets; ++i) {
        SyncTicket t;
        t.id = "t" + std::to_string(100 + i);
        t.list_id = "A";
        t.title = "ticket " + std::to_string(i);
        t.position = i;
        t.updated_at = "2024-05-01T12:00:00Z";
        std::string key = t.id;
        s.tickets.emplace(std::move(key), share(std::move(t)));
    }
    return s;
}

// A reader's copy of the view brought up to date; returns the changes it took.
reduce::RowChanges catch_up(const BoardEngine& e, BoardState& known, ViewMark& mark) {
    reduce::RowChanges changes = e.view_changes(known, mark);
    apply_listed(known.lists, changes.lists);
    apply_listed(known.tickets, changes.tickets);
    return changes;
}

// A remote change to a ticket that a pending move renumbered is shown at the
// place the move gave it, and a reader is told of that ticket alone, not of
// every row the move renumbered.
TEST(InPlace, RemoteRowsBehindAPendingMoveChangeOnlyTheirRows) {
    BoardEngine e{"board"};
    e.set_snapshot(one_long_list(50), 1714564800000);
    int next = 0;
    const IdSource ids = [&next] { return "e" + std::to_string(++next); };
    e.mutate(TicketMove{"t149", "A", 0}, 1, ids);  // the last to the top: all renumbered
    BoardState known;
    ViewMark mark;
    catch_up(e, known, mark);
    ASSERT_EQ(e.view.tickets.at("t120")->position, 21);

    // Title only; then a new ticket in the other list; then one deleted there.
    ASSERT_TRUE(e.apply_server_row(
        SyncTable::Tickets, false,
        bj::object{
            {"id", "t120"}, {"title", "elsewhere"}, {"updated_at", "2024-05-01T12:00:01Z"}}));
    const reduce::RowChanges renamed = catch_up(e, known, mark);
    ASSERT_EQ(renamed.tickets.size(), 1u);
    EXPECT_EQ(renamed.tickets[0].first, "t120");
    EXPECT_EQ(renamed.tickets[0].second->title, "elsewhere");
    EXPECT_EQ(renamed.tickets[0].second->position, 21);

    ASSERT_TRUE(e.apply_server_row(
        SyncTable::Tickets, false,
        bj::object{{"id", "n1"}, {"list_id", "B"}, {"title", "new"}, {"position", 0}}));
    ASSERT_TRUE(e.apply_server_row(SyncTable::Tickets, true, bj::object{{"id", "n1"}}));
    const reduce::RowChanges added = catch_up(e, known, mark);
    EXPECT_TRUE(added.lists.empty());
    EXPECT_LE(added.tickets.size(), 1u);

    BoardEngine fresh = e;
    fresh.recompute();
    EXPECT_EQ(text(e.view), text(fresh.view));
    EXPECT_TRUE(same_objects(known.tickets, e.view.tickets));
}

// A remote row that moves a ticket within a list a pending move places in
// takes the replay, and a reader is told only of the rows that come out of
// it other than they were.
TEST(InPlace, AReplayBehindAPendingMoveTellsOnlyWhatItChanged) {
    // Most of the board stands in the other list, where nothing is pending.
    BoardState board = one_long_list(50);
    for (int i = 0; i < 200; ++i) {
        SyncTicket t;
        t.id = "u" + std::to_string(100 + i);
        t.list_id = "B";
        t.title = "other " + std::to_string(i);
        t.position = i;
        std::string key = t.id;
        board.tickets.emplace(std::move(key), share(std::move(t)));
    }
    BoardEngine e{"board"};
    e.set_snapshot(std::move(board), 1714564800000);
    int next = 0;
    const IdSource ids = [&next] { return "e" + std::to_string(++next); };
    e.mutate(TicketMove{"t149", "A", 0}, 1, ids);  // the last to the top: all renumbered
    BoardState known;
    ViewMark mark;
    catch_up(e, known, mark);
    ASSERT_EQ(e.view.tickets.at("t120")->position, 21);
    // t120 to where the view shows it: level with t121, which it still precedes.
    ASSERT_TRUE(e.apply_server_row(
        SyncTable::Tickets, false,
        bj::object{{"id", "t120"}, {"position", 21}, {"updated_at", "2024-05-01T12:00:01Z"}}));
    BoardEngine fresh = e;
    fresh.recompute();
    EXPECT_EQ(text(e.view), text(fresh.view));
    const BoardState before = known;
    const reduce::RowChanges changes = catch_up(e, known, mark);
    expect_only_changed(before.tickets, e.view.tickets, changes.tickets);
    EXPECT_TRUE(same_objects(known.tickets, e.view.tickets));
    EXPECT_LE(changes.tickets.size(), 2u);
}

// A move folded into the last pending move takes that move's effect back
// first: a ticket it renumbered and that changed remotely meanwhile comes back
// as the base holds it now, not as it stood when the move was recorded.
TEST(InPlace, AMoveFoldedAfterARemoteRowKeepsThatRow) {
    BoardEngine e{"board"};
    e.set_snapshot(one_long_list(6), 1714564800000);
    int next = 0;
    const IdSource ids = [&next] { return "e" + std::to_string(++next); };
    e.mutate(TicketMove{"t105", "A", 0}, 1, ids);  // renumbers t100 to t104
    BoardState known;
    ViewMark mark;
    catch_up(e, known, mark);
    ASSERT_TRUE(e.apply_server_row(
        SyncTable::Tickets, false,
        bj::object{{"id", "t102"}, {"title", "remote"}, {"updated_at", "2024-05-01T12:00:01Z"}}));
    EXPECT_EQ(e.view.tickets.at("t102")->title, "remote");
    EXPECT_EQ(e.view.tickets.at("t102")->position, 3);
    e.mutate(TicketMove{"t105", "B", 0}, 2, ids);  // folds: t100 to t104 go back
    ASSERT_EQ(e.pending.size(), 1u);
    EXPECT_EQ(e.view.tickets.at("t102")->title, "remote");
    EXPECT_EQ(e.view.tickets.at("t102")->position, 2);
    BoardEngine fresh = e;
    fresh.recompute();
    EXPECT_EQ(text(e.view), text(fresh.view));
    const BoardState before = known;
    const reduce::RowChanges changes = catch_up(e, known, mark);
    expect_only_changed(before.tickets, e.view.tickets, changes.tickets);
    EXPECT_TRUE(same_objects(known.tickets, e.view.tickets));
}

// The journal of a large board holds a move that renumbers more rows than its
// least limit, so a reader looks those rows up instead of walking the board;
// past a quarter of the board's rows it forgets, and the reader walks.
TEST(InPlace, TheJournalGrowsWithTheBoard) {
    const std::size_t renumbered = ViewJournal::capacity * 2;
    for (const auto& [rows, kept] :
         {std::pair{std::size_t{0}, false}, std::pair{renumbered * 4, true},
          std::pair{renumbered * 4 - 8, false}}) {
        SCOPED_TRACE(std::to_string(rows) + " rows");
        ViewJournal journal;
        journal.fit(rows);
        const ViewMark mark = journal.mark();
        for (std::size_t i = 0; i < renumbered; ++i)
            journal.touched(SyncTable::Tickets, "t" + std::to_string(i));
        const auto ids = journal.since(mark);
        ASSERT_EQ(ids.has_value(), kept);
        if (ids) {
            EXPECT_EQ(ids->tickets.size(), renumbered);
        }
    }
}

}  // namespace
}  // namespace mirl_core::sync
