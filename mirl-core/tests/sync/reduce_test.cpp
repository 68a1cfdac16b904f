/*
 * Tests the functions that derive a new board state from an old one. They cover ordering rows,
 * placing a row among its siblings, overlaying patch keys, reading timestamps, removing rows,
 * applying local mutations and single server rows, merging a fetched snapshot with local state,
 * and stripping columns from a ticket object. Helpers build rows from JSON text or from an id,
 * parent and position, store them with put, and render a state as a one-line layout so expected
 * results stay short. The functions return new states, so most state-changing tests also check
 * that their inputs were left as they were.
 */
#include "sync/reduce.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace mirl_core::sync::reduce {
namespace {

namespace bj = boost::json;

// Parses JSON for a test. A malformed literal is reported by name and yields a null value in its
// place.
bj::value js(std::string_view text) {
    auto v = mirl_core::json::parse(text);
    if (!v) {
        ADD_FAILURE() << "bad JSON in test: " << text << ": " << v.error();
        return {};
    }
    return *v;
}

bj::object obj(std::string_view text) {
    return js(text).as_object();
}

// Reads a ticket from text, recording a failure and returning a default row if it does not read.
SyncTicket ticket(std::string_view text) {
    auto r = read_ticket(js(text));
    if (!r) {
        ADD_FAILURE() << "bad ticket in test: " << text << ": " << r.error();
        return {};
    }
    return *r;
}

SyncList list(std::string_view text) {
    auto r = read_list(js(text));
    if (!r) {
        ADD_FAILURE() << "bad list in test: " << text << ": " << r.error();
        return {};
    }
    return *r;
}

// Builds a minimal ticket whose title is its id, with no timestamp and no extra columns, so its
// written text and its layout entry are predictable.
SyncTicket ticket(std::string id, std::string list_id, std::int64_t pos) {
    SyncTicket t;
    t.id = std::move(id);
    t.list_id = std::move(list_id);
    t.title = t.id;
    t.position = pos;
    return t;
}

// Builds a minimal list the same way, with board_id fixed to "B".
SyncList list(std::string id, std::int64_t pos) {
    SyncList l;
    l.id = std::move(id);
    l.board_id = "B";
    l.title = l.id;
    l.position = pos;
    return l;
}

BoardState state_of(std::string_view text) {
    auto r = read_board_state(js(text));
    if (!r) {
        ADD_FAILURE() << "bad state in test: " << text << ": " << r.error();
        return {};
    }
    return *r;
}

// The id is copied before the row is moved into share. The key and the moved row are arguments of
// the same call, so a key bound to l.id could already be emptied when insert_or_assign reads it.
void put(BoardState& s, SyncList l) {
    auto id = l.id;
    s.lists.insert_or_assign(id, share(std::move(l)));
}
void put(BoardState& s, SyncTicket t) {
    auto id = t.id;
    s.tickets.insert_or_assign(id, share(std::move(t)));
}

std::string text(const SyncTicket& t) {
    std::string out;
    append_json(out, t);
    return out;
}
std::string text(const SyncList& l) {
    std::string out;
    append_json(out, l);
    return out;
}

// The display layout of a state: "L1@0 L2@1 | L1: a@0 b@1 | L2: d@10".
// Tickets are grouped by every list id they name, known to the state or not.
std::string layout(const BoardState& s) {
    // Lists without tickets get no group after the bar. Groups come out in byte order of list id
    // because they are gathered in a std::set.
    std::string out;
    for (const SyncList* l : sorted_lists(s)) {
        out += (out.empty() ? "" : " ") + l->id + "@" + std::to_string(l->position);
    }
    std::set<std::string> parents;
    for (const auto& [id, t] : s.tickets) {
        parents.insert(t->list_id);
    }
    for (const auto& p : parents) {
        out += " | " + p + ":";
        for (const SyncTicket* t : sorted_tickets(s, p)) {
            out += " " + t->id + "@" + std::to_string(t->position);
        }
    }
    return out;
}

// Formats rows as "id@position" separated by spaces, in the order given. It works for place_at
// results of either row type.
template <class Row>
std::string ids_and_positions(const std::vector<Row>& rows) {
    std::string out;
    for (const auto& r : rows) {
        out += (out.empty() ? "" : " ") + r.id + "@" + std::to_string(r.position);
    }
    return out;
}

// ---- ordering ----

TEST(ReduceOrder, ByPositionThenIdBytewise) {
    // Rows order by position first and only then by id, compared as unsigned bytes. So "B"
    // precedes "a" and "a" precedes "ab". list_id plays no part: the last case compares equal
    // although the lists differ.
    struct Case {
        SyncTicket a, b;
        std::strong_ordering want;
    };
    const Case cases[] = {
        {ticket("a", "L", 1), ticket("b", "L", 2), std::strong_ordering::less},
        {ticket("z", "L", -1), ticket("a", "L", 0), std::strong_ordering::less},
        {ticket("a", "L", 1), ticket("c", "L", 1), std::strong_ordering::less},
        {ticket("ab", "L", 1), ticket("a", "L", 1), std::strong_ordering::greater},
        {ticket("B", "L", 1), ticket("a", "L", 1), std::strong_ordering::less},
        // Bytes compare unsigned: a UTF-8 lead byte sorts after ASCII.
        {ticket("\xc3\xa9", "L", 1), ticket("z", "L", 1), std::strong_ordering::greater},
        {ticket("a", "L", INT64_MIN), ticket("a", "L", INT64_MAX), std::strong_ordering::less},
        {ticket("a", "L", 7), ticket("a", "M", 7), std::strong_ordering::equal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(by_position(c.a, c.b), c.want)
            << c.a.id << "@" << c.a.position << " vs " << c.b.id << "@" << c.b.position;
        // 0 <=> (want <=> 0) turns less into greater and back while keeping equal, so swapping the
        // arguments must reverse every result.
        EXPECT_EQ(by_position(c.b, c.a), 0 <=> (c.want <=> 0)) << "reversed " << c.a.id;
    }
    // Lists follow the same rule: equal positions fall back to id, and a lower position comes
    // first whatever the ids.
    EXPECT_EQ(by_position(list("B", 3), list("a", 3)), std::strong_ordering::less);
    EXPECT_EQ(by_position(list("a", 4), list("b", 3)), std::strong_ordering::greater);
}

TEST(ReduceOrder, SortedTicketsFiltersByListAndSortsByPosition) {
    BoardState s;
    put(s, list("L", 0));
    // Only exact list_id matches are kept, so "LL", "l" and "M" are left out. Among the three
    // tickets at position 1 the ids order as a, ab, c, and n at -3 comes before them all.
    for (auto t :
         {ticket("b", "L", 2), ticket("c", "L", 1), ticket("a", "L", 1), ticket("x", "M", 0),
          ticket("ab", "L", 1), ticket("n", "L", -3), ticket("y", "LL", 0), ticket("z", "l", 0)}) {
        put(s, t);
    }
    std::vector<std::string> ids;
    for (const SyncTicket* t : sorted_tickets(s, "L")) {
        ids.push_back(t->id);
        // References into the state, not copies.
        EXPECT_EQ(t, s.tickets.at(t->id).get());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"n", "a", "ab", "c", "b"}));
    // An unknown list id and an empty state both give an empty result.
    EXPECT_TRUE(sorted_tickets(s, "missing").empty());
    EXPECT_TRUE(sorted_tickets(BoardState{}, "L").empty());
}

TEST(ReduceOrder, SortedListsSortsAllListsByPosition) {
    BoardState s;
    // z at -1 comes first. The three at position 1 order by id bytes as B, a, c. b at 2 comes
    // last.
    for (auto l : {list("b", 2), list("c", 1), list("a", 1), list("B", 1), list("z", -1)}) {
        put(s, l);
    }
    std::vector<std::string> ids;
    for (const SyncList* l : sorted_lists(s)) {
        ids.push_back(l->id);
        EXPECT_EQ(l, s.lists.at(l->id).get());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"z", "B", "a", "c", "b"}));
}

// ---- place_at ----

TEST(ReducePlaceAt, ReturnsOnlyRowsWhosePositionChanges) {
    // place_at drops any sibling with the row's id and inserts the row at the index, clamped to
    // between 0 and the remaining count. Each row is numbered by its new index, and the rows whose
    // number changed are returned, in display order. For "middle", a stays at 0 and is left out:
    // x@1 b@2 c@3. Gapped siblings at 10, 20, 30 all come back renumbered. The placed row comes
    // back even when its number is unchanged, as "the row itself at its own place" shows.
    struct Case {
        const char* name;
        std::vector<SyncTicket> siblings;  // in display order
        SyncTicket row;
        std::int64_t index;
        std::string want;
    };
    const std::vector<SyncTicket> s012 = {ticket("a", "L", 0), ticket("b", "L", 1),
                                          ticket("c", "L", 2)};
    const Case cases[] = {
        {"middle", s012, ticket("x", "L", 55), 1, "x@1 b@2 c@3"},
        {"first", s012, ticket("x", "L", 5), 0, "x@0 a@1 b@2 c@3"},
        {"negative index clamps to first", s012, ticket("x", "L", 0), -5, "x@0 a@1 b@2 c@3"},
        {"past the end clamps to last", s012, ticket("x", "L", 0), 99, "x@3"},
        {"int64 max clamps", s012, ticket("x", "L", 0), INT64_MAX, "x@3"},
        {"int64 min clamps", s012, ticket("x", "L", 0), INT64_MIN, "x@0 a@1 b@2 c@3"},
        {"gapped siblings renumbered",
         {ticket("a", "L", 10), ticket("b", "L", 20), ticket("c", "L", 30)},
         ticket("x", "L", 0),
         3,
         "a@0 b@1 c@2 x@3"},
        {"empty siblings", {}, ticket("x", "L", 9), 4, "x@0"},
        {"the row itself is not a sibling", s012, ticket("a", "L", 0), 2, "b@0 c@1 a@2"},
        {"the row itself at its own place", s012, ticket("b", "L", 1), 1, "b@1"},
        {"repeated positions",
         {ticket("a", "L", 0), ticket("b", "L", 0), ticket("c", "L", 0)},
         ticket("x", "L", 0),
         1,
         "x@1 b@2 c@3"},
        {"negative positions",
         {ticket("a", "L", -2), ticket("b", "L", -1)},
         ticket("x", "L", 0),
         2,
         "a@0 b@1 x@2"},
    };
    for (const auto& c : cases) {
        std::vector<const SyncTicket*> refs;
        for (const auto& s : c.siblings) {
            refs.push_back(&s);
        }
        // refs point into c.siblings, which lives until the end of the iteration. The result holds
        // row values, read by ids_and_positions.
        const auto got = place_at(refs, c.row, c.index);
        EXPECT_EQ(ids_and_positions(got), c.want) << c.name;
    }
}

// The placed row keeps every other field, including its timestamp and the extra color; only its
// position changes. A renumbered sibling likewise keeps its other fields. x comes first here
// because it lands before b.
TEST(ReducePlaceAt, KeepsTheRowsOtherFieldsAndWorksForLists) {
    const SyncList a = list("a", 0), b = list("b", 1);
    SyncList x = list(R"({"id":"x","board_id":"B","title":"X","position":42,
                         "updated_at":"2024-01-01T00:00:00Z","color":"red"})");
    const auto got = place_at({&a, &b}, x, 1);
    ASSERT_EQ(ids_and_positions(got), "x@1 b@2");
    x.position = 1;
    EXPECT_EQ(got[0], x);
    EXPECT_EQ(text(got[1]), R"({"id":"b","board_id":"B","title":"b","position":2})");
}

// ---- merge_fields ----

TEST(ReduceMergeFields, OverlaysPatchKeysAndReadsBack) {
    // The base has a timestamp and two extra columns, so the cases can show named fields, extras
    // and the timestamp changing separately.
    const auto base = ticket(
        R"({"id":"a","list_id":"L","title":"A","position":3,"updated_at":"2024-05-01T12:00:00Z",)"
        R"("priority":"low","board_id":"B"})");
    struct Case {
        const char* name;
        const char* patch;
        std::optional<std::string> want;  // the merged row's text, none when dropped
    };
    // A patch key naming an existing column replaces its value where it stands. New keys are
    // appended after the existing extras, in patch order. A null updated_at removes the timestamp.
    // Any key whose value would not read into its named field, such as a position that is not an
    // exact int64 or a title that is not a string, empties the whole result rather than being
    // skipped.
    const Case cases[] = {
        {"empty patch", "{}",
         R"({"id":"a","list_id":"L","title":"A","position":3,"updated_at":"2024-05-01T12:00:00Z","priority":"low","board_id":"B"})"},
        {"rename", R"({"title":"New"})",
         R"({"id":"a","list_id":"L","title":"New","position":3,"updated_at":"2024-05-01T12:00:00Z","priority":"low","board_id":"B"})"},
        {"existing column replaced in place", R"({"priority":"high"})",
         R"({"id":"a","list_id":"L","title":"A","position":3,"updated_at":"2024-05-01T12:00:00Z","priority":"high","board_id":"B"})"},
        {"new columns appended in patch order",
         R"({"zeta":[1,{"k":null}],"priority":"high","due_date":"2024-06-01"})",
         R"({"id":"a","list_id":"L","title":"A","position":3,"updated_at":"2024-05-01T12:00:00Z","priority":"high","board_id":"B","zeta":[1,{"k":null}],"due_date":"2024-06-01"})"},
        {"null timestamp clears it", R"({"updated_at":null})",
         R"({"id":"a","list_id":"L","title":"A","position":3,"priority":"low","board_id":"B"})"},
        {"integer position taken", R"({"position":-4})",
         R"({"id":"a","list_id":"L","title":"A","position":-4,"updated_at":"2024-05-01T12:00:00Z","priority":"low","board_id":"B"})"},
        {"fractional position drops the change", R"({"position":1.5})", std::nullopt},
        {"float position without fraction drops the change", R"({"position":2.0})", std::nullopt},
        {"position past int64 drops the change", R"({"position":9223372036854775808})",
         std::nullopt},
        {"non-string title drops the change", R"({"title":5})", std::nullopt},
        {"null title drops the change", R"({"title":null})", std::nullopt},
        {"non-string timestamp drops the change", R"({"updated_at":17})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = merge_fields(base, obj(c.patch));
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(text(*got), *c.want) << c.name;
        }
    }
}

// The overlay is defined through the row's JSON form: write, put the keys, read back.
TEST(ReduceMergeFields, AgreesWithTheRoundTripThroughTheJsonForm) {
    const auto base = ticket(R"({"id":"a","list_id":"L","title":"A","position":3,"x":1,"y":[2]})");
    const char* patches[] = {
        R"({"updated_at":"2024-01-01T00:00:00Z","x":null})",
        R"({"list_id":"M","id":"b","new":{"n":1},"y":false})",
        R"({"updated_at":null,"board_id":"B","position":0})",
        R"({"title":"t","list_id":7})",
    };
    for (const char* p : patches) {
        const auto patch = obj(p);
        bj::object written = to_value(base);
        // insert_or_assign keeps an existing key in its place and appends new ones, the order
        // merge_fields must match. The last patch fails on both paths because list_id 7 is not a
        // string.
        for (const auto& kv : patch)
            written.insert_or_assign(kv.key(), kv.value());
        const auto want = read_ticket(bj::value(written));
        const auto got = merge_fields(base, patch);
        ASSERT_EQ(got.has_value(), want.has_value()) << p;
        if (got) {
            EXPECT_EQ(text(*got), text(*want)) << p;
        }
    }
}

// Lists get the same overlay. list_id is not a named field of a list, so it becomes an extra
// column after color. The base must stay untouched, and a board_id of false empties the result.
TEST(ReduceMergeFields, ListRowsAndTheInputStaysUnchanged) {
    const auto base =
        list(R"({"id":"L","board_id":"B","title":"Todo","position":0,"color":"red"})");
    const auto copy = base;
    const auto patch = obj(R"({"color":"blue","title":"Doing","list_id":"x"})");
    const auto got = merge_fields(base, patch);
    ASSERT_TRUE(got);
    EXPECT_EQ(
        text(*got),
        R"({"id":"L","board_id":"B","title":"Doing","position":0,"color":"blue","list_id":"x"})");
    EXPECT_EQ(text(base), text(copy));
    EXPECT_FALSE(merge_fields(base, obj(R"({"board_id":false})")));
}

// ---- parse_ms ----

TEST(ReduceParseMs, Rfc3339Texts) {
    constexpr std::int64_t noon = 1714564800000;  // 2024-05-01T12:00:00Z
    struct Case {
        std::string text;
        std::optional<std::int64_t> want;
    };
    // Accepted: T, t or one space before the time; Z, z or a ±hh:mm offset below 24:00; and a
    // fraction of any length, cut to milliseconds (.0999 gives 99, 5000 nines give 999). The
    // offset is subtracted, so 14:00+02:00 and 06:30-05:30 both give noon. Seconds of 61 fail.
    // Rejected: impossible days, such as a 29th of February outside a leap year or in a century
    // year not divisible by 400, and missing seconds or offset, an empty fraction, a comma, a
    // colonless offset, stray or doubled spaces, a sign, five-digit years, one-digit fields, and a
    // trailing NUL.
    const Case cases[] = {
        {"2024-05-01T12:00:00Z", noon},
        {"2024-05-01t12:00:00z", noon},
        {"2024-05-01 12:00:00+00:00", noon},
        {"2024-05-01T12:00:00-00:00", noon},
        {"2024-05-01T14:00:00.123456+02:00", noon + 123},
        {"2024-05-01T12:00:00.9Z", noon + 900},
        {"2024-05-01T12:00:00.12Z", noon + 120},
        {"2024-05-01T12:00:00.0999Z", noon + 99},
        {"2024-05-01T06:30:00-05:30", noon},
        {"2024-05-01T12:00:00+01:00", noon - 3600000},
        {"2024-05-01T12:00:00." + std::string(5000, '9') + "Z", noon + 999},
        {"1970-01-01T00:00:00Z", 0},
        // Truncation goes toward earlier instants, also before 1970.
        {"1969-12-31T23:59:59.999Z", -1},
        {"0000-01-01T00:00:00Z", -62167219200000},
        {"9999-12-31T23:59:59.999Z", 253402300799999},
        {"9999-12-31T23:59:59-23:59", 253402387139000},
        {"0000-01-01T00:00:00+23:59", -62167219200000 - 86340000},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2000-02-29T00:00:00Z", 951782400000},
        // A leap second counts on into the next minute.
        {"2016-12-31T23:59:60Z", 1483228800000},

        {"2023-02-29T00:00:00Z", std::nullopt},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2024-02-30T00:00:00Z", std::nullopt},
        {"2024-04-31T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-00-10T00:00:00Z", std::nullopt},
        {"2024-05-00T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T12:60:00Z", std::nullopt},
        {"2024-05-01T12:00:61Z", std::nullopt},
        {"2024-05-01T12:00:00+24:00", std::nullopt},
        {"2024-05-01T12:00:00+02:60", std::nullopt},
        {"2024-05-01", std::nullopt},
        {"noon", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"2024-05-01T12:00Z", std::nullopt},
        {"2024-05-01T12:00:00", std::nullopt},
        {"2024-05-01T12:00:00.Z", std::nullopt},
        {"2024-05-01T12:00:00+0200", std::nullopt},
        {"2024-05-01T12:00:00+02", std::nullopt},
        {"2024-05-01T12:00:00Z ", std::nullopt},
        {" 2024-05-01T12:00:00Z", std::nullopt},
        {"2024-05-01  12:00:00Z", std::nullopt},
        {"2024-05-01_12:00:00Z", std::nullopt},
        {"2024-05-01T12:00:00ZZ", std::nullopt},
        {"+2024-05-01T12:00:00Z", std::nullopt},
        {"20240-05-01T12:00:00Z", std::nullopt},
        {"2024-5-1T12:00:00Z", std::nullopt},
        {"2024-05-01T12:00:00,5Z", std::nullopt},
        {"2024-05-01T12:00:00 Z", std::nullopt},
        {"2024-05-01T1a:00:00Z", std::nullopt},
        {std::string(400, '9'), std::nullopt},
        {std::string("2024-05-01T12:00:00Z\0", 21), std::nullopt},
        {"\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94-05-01T12:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        // Only the first 60 characters go into the message, which keeps the 5000-digit and
        // 400-digit cases short.
        EXPECT_EQ(parse_ms(c.text), c.want) << '"' << c.text.substr(0, 60) << '"';
    }
}

TEST(ReduceParseMs, EveryPrefixOfAValidTextFailsWithoutReadingPastIt) {
    // Each prefix lives in its own buffer so that ASan sees any read past its end.
    const std::string full = "2024-05-01T14:00:00.123456+02:00";
    for (std::size_t n = 0; n < full.size(); ++n) {
        // Each buffer is exactly n bytes with no terminator, and n of 0 gives an empty allocation.
        // The view passed in never relies on a NUL.
        const auto buf = std::make_unique<char[]>(n);
        std::copy_n(full.data(), n, buf.get());
        EXPECT_EQ(parse_ms(std::string_view(buf.get(), n)), std::nullopt) << n;
    }
    // The whole text does parse, so every failure above comes from the cut alone.
    EXPECT_TRUE(parse_ms(full));
}

TEST(ReduceIsOlder, BothInstantsMustBeKnown) {
    // Builds the stored row for a case, with the given timestamp text or none.
    auto stored = [](std::optional<std::string> u) {
        auto t = ticket("a", "L", 0);
        t.updated_at = std::move(u);
        return t;
    };
    struct Case {
        std::optional<std::string> incoming, stored;
        bool want;
    };
    const Case cases[] = {
        {"2024-05-01T11:00:00Z", "2024-05-01T12:00:00Z", true},
        {"2024-05-01T13:00:00+02:00", "2024-05-01T12:00:00Z", true},
        {"2024-05-01T12:00:00.001Z", "2024-05-01T12:00:00.0019Z", false},  // same ms
        {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z", false},
        {"2024-05-01T13:00:00Z", "2024-05-01T12:00:00Z", false},
        {std::nullopt, "2024-05-01T12:00:00Z", false},
        {"2024-05-01T11:00:00Z", std::nullopt, false},
        {"yesterday", "2024-05-01T12:00:00Z", false},
        {"2024-05-01T11:00:00Z", "", false},
    };
    // is_older is true only when both texts parse and the incoming instant is strictly earlier
    // once cut to milliseconds. 13:00+02:00 is 11:00 in UTC, so it is older than 12:00Z. .001 and
    // .0019 both cut to 1 ms, so they tie and neither is older. A missing or unreadable text on
    // either side, the empty string included, gives false.
    for (const auto& c : cases) {
        EXPECT_EQ(is_older(c.incoming, stored(c.stored)), c.want)
            << c.incoming.value_or("-") << " vs " << c.stored.value_or("-");
    }
}

// ---- removal ----

// Lists L1@0 L2@1 L3@2; tickets a b c in L1, d e f in L2 (gapped), none in L3.
BoardState board() {
    BoardState s;
    put(s, list("L1", 0));
    put(s, list("L2", 1));
    put(s, list("L3", 2));
    for (auto t : {ticket("a", "L1", 0), ticket("b", "L1", 1), ticket("c", "L1", 2),
                   ticket("d", "L2", 10), ticket("e", "L2", 20), ticket("f", "L2", 30)}) {
        put(s, t);
    }
    return s;
}
// The layout that board() renders to. "same" cases and the removal test compare against it.
constexpr const char* board_layout = "L1@0 L2@1 L3@2 | L1: a@0 b@1 c@2 | L2: d@10 e@20 f@30";

TEST(ReduceRemove, WithoutListTakesItsTicketsEvenWhenTheListIsUnknown) {
    auto s = board();
    // g names a list that is not in the state. without_list("gone") must still remove it, and the
    // result then matches the plain board layout.
    put(s, ticket("g", "gone", 0));
    const auto before = s;
    EXPECT_EQ(layout(without_list(s, "L1")), "L2@1 L3@2 | L2: d@10 e@20 f@30 | gone: g@0");
    EXPECT_EQ(layout(without_list(s, "gone")), std::string(board_layout));
    // Removing an id that matches nothing returns a state equal to the input.
    EXPECT_EQ(without_list(s, "nothing"), s);
    EXPECT_EQ(layout(without_ticket(s, "e")),
              "L1@0 L2@1 L3@2 | L1: a@0 b@1 c@2 | L2: d@10 f@30 | gone: g@0");
    EXPECT_EQ(without_ticket(s, "nothing"), s);
    // Every call returned a new state, so s still holds all seven tickets.
    EXPECT_EQ(s, before);
    EXPECT_EQ(s.tickets.size(), 7u);
}

// ---- apply_mutation ----

TEST(ReduceApplyMutation, PlacementAndPreconditions) {
    // pos is the row's own position, which placement replaces.
    auto create = [](std::string id, std::string l, std::int64_t index, std::int64_t pos = 0) {
        return TicketCreate{ticket(std::move(id), std::move(l), pos), index};
    };
    struct Case {
        const char* name;
        Mutation m;
        std::string want;  // layout after; "same" for unchanged
    };
    // Create and move do nothing unless the target list exists. Otherwise the row is placed among
    // that list's tickets by place_at, which renumbers them, while the list it left keeps its gap.
    // A create over an existing id first takes the old row out: in the same list b lands at 0
    // before a and c, and from another list it leaves L1 as a@0 c@2. A list create over L1 places
    // it at 2 among L2 and L3, which become 0 and 1. Deletes do not renumber, and a list delete
    // also removes its tickets.
    const Case cases[] = {
        {"create in the middle", create("x", "L1", 1),
         "L1@0 L2@1 L3@2 | L1: a@0 x@1 b@2 c@3 | L2: d@10 e@20 f@30"},
        {"create renumbers a gapped list", create("x", "L2", 3, 77),
         "L1@0 L2@1 L3@2 | L1: a@0 b@1 c@2 | L2: d@0 e@1 f@2 x@3"},
        {"create with index below range", create("x", "L1", -5),
         "L1@0 L2@1 L3@2 | L1: x@0 a@1 b@2 c@3 | L2: d@10 e@20 f@30"},
        {"create with index past the end, row position replaced", create("x", "L1", 99, 42),
         "L1@0 L2@1 L3@2 | L1: a@0 b@1 c@2 x@3 | L2: d@10 e@20 f@30"},
        {"create in an empty list", create("x", "L3", 4),
         "L1@0 L2@1 L3@2 | L1: a@0 b@1 c@2 | L2: d@10 e@20 f@30 | L3: x@0"},
        {"create in an unknown list", create("x", "L9", 0), "same"},
        {"create over an id of the same list", create("b", "L1", 0),
         "L1@0 L2@1 L3@2 | L1: b@0 a@1 c@2 | L2: d@10 e@20 f@30"},
        {"create over an id of another list leaves that list's gap", create("b", "L2", 0),
         "L1@0 L2@1 L3@2 | L1: a@0 c@2 | L2: b@0 d@1 e@2 f@3"},

        {"move within the list to the front", TicketMove{"c", "L1", 0},
         "L1@0 L2@1 L3@2 | L1: c@0 a@1 b@2 | L2: d@10 e@20 f@30"},
        {"move within the list to the end", TicketMove{"a", "L1", 2},
         "L1@0 L2@1 L3@2 | L1: b@0 c@1 a@2 | L2: d@10 e@20 f@30"},
        {"move to another list leaves a gap behind", TicketMove{"a", "L2", 1},
         "L1@0 L2@1 L3@2 | L1: b@1 c@2 | L2: d@0 a@1 e@2 f@3"},
        {"move into an empty list", TicketMove{"f", "L3", 7},
         "L1@0 L2@1 L3@2 | L1: a@0 b@1 c@2 | L2: d@10 e@20 | L3: f@0"},
        {"move to an unknown list", TicketMove{"a", "L9", 0}, "same"},
        {"move of an unknown ticket", TicketMove{"x", "L1", 0}, "same"},

        {"delete leaves a gap", TicketDelete{"b"},
         "L1@0 L2@1 L3@2 | L1: a@0 c@2 | L2: d@10 e@20 f@30"},
        {"delete of an unknown ticket", TicketDelete{"x"}, "same"},

        {"update of an unknown ticket", TicketUpdate{"x", obj(R"({"title":"X"})"), std::nullopt},
         "same"},
        {"update with labels only",
         TicketUpdate{"a", {}, std::map<std::string, bool>{{"bug", true}}}, "same"},
        {"update with a fractional position", TicketUpdate{"a", obj(R"({"position":1.5})"), {}},
         "same"},

        {"list create in the middle", ListCreate{list("N", 9), 1},
         "L1@0 N@1 L2@2 L3@3 | L1: a@0 b@1 c@2 | L2: d@10 e@20 f@30"},
        {"list create past the end", ListCreate{list("N", 9), 99},
         "L1@0 L2@1 L3@2 N@3 | L1: a@0 b@1 c@2 | L2: d@10 e@20 f@30"},
        {"list create over an existing id", ListCreate{list("L1", 9), 2},
         "L2@0 L3@1 L1@2 | L1: a@0 b@1 c@2 | L2: d@10 e@20 f@30"},
        {"list move to the front", ListMove{"L3", 0},
         "L3@0 L1@1 L2@2 | L1: a@0 b@1 c@2 | L2: d@10 e@20 f@30"},
        {"list move of an unknown list", ListMove{"L9", 0}, "same"},
        {"list update of an unknown list", ListUpdate{"L9", obj(R"({"title":"X"})")}, "same"},
        {"list update with a bad title", ListUpdate{"L1", obj(R"({"title":[]})")}, "same"},
        {"list delete takes its tickets, others keep their gap", ListDelete{"L1"},
         "L2@1 L3@2 | L2: d@10 e@20 f@30"},
        {"list delete of an unknown list", ListDelete{"L9"}, "same"},
    };
    for (const auto& c : cases) {
        const auto input = board();
        const auto out = apply_mutation(input, c.m);
        // layout ignores titles and extra columns, so unchanged cases also require full equality
        // with the input.
        EXPECT_EQ(layout(out), c.want == "same" ? std::string(board_layout) : c.want) << c.name;
        if (c.want == "same") {
            EXPECT_EQ(out, input) << c.name;
        }
        EXPECT_EQ(layout(input), board_layout) << c.name << ": the input changed";
    }
}

// A created row is stored with all its columns under its id, with only its position replaced by
// the placement index. A list with another board_id is accepted.
TEST(ReduceApplyMutation, CreatedRowsAreStoredWholeUnderTheirId) {
    auto t = ticket(
        R"({"id":"x","list_id":"L3","title":"New","position":5,"content":"body","priority":"high"})");
    const auto out = apply_mutation(board(), TicketCreate{t, 0});
    t.position = 0;
    ASSERT_TRUE(out.tickets.contains("x"));
    EXPECT_EQ(*out.tickets.at("x"), t);

    auto l = list(R"({"id":"N","board_id":"other","title":"New","position":5,"color":"red"})");
    const auto out2 = apply_mutation(board(), ListCreate{l, 0});
    l.position = 0;
    EXPECT_EQ(*out2.lists.at("N"), l);
}

// The patch is laid over the stored row: priority changes in place and title is replaced. A null
// due_date becomes a new column holding null, unlike a null updated_at, which clears that field.
// The labels map leaves the row's text as it was.
TEST(ReduceApplyMutation, UpdatesOverlayTheStoredRow) {
    BoardState s = board();
    put(s, ticket(R"({"id":"a","list_id":"L1","title":"A","position":0,"priority":"low","x":1})"));
    put(s, list(R"({"id":"L2","board_id":"B","title":"Two","position":1,"color":"red"})"));

    auto out = apply_mutation(
        s, TicketUpdate{"a", obj(R"({"priority":"high","title":"A2","due_date":null})"),
                        std::map<std::string, bool>{{"bug", false}}});
    EXPECT_EQ(
        text(*out.tickets.at("a")),
        R"({"id":"a","list_id":"L1","title":"A2","position":0,"priority":"high","x":1,"due_date":null})");

    out = apply_mutation(s, ListUpdate{"L2", obj(R"({"color":"blue","needs_person":true})")});
    EXPECT_EQ(
        text(*out.lists.at("L2")),
        R"({"id":"L2","board_id":"B","title":"Two","position":1,"color":"blue","needs_person":true})");
}

TEST(ReduceApplyMutation, CopiesShareTheRowsTheyDoNotTouch) {
    // The board view and the engine copy states after every change; only the
    // touched rows may be new, and the input's rows must stay as they were.
    const BoardState input = board();
    const BoardState out = apply_mutation(input, TicketMove{"a", "L2", 1});
    for (const char* same : {"b", "c"}) {
        // Rows are compared as pointers here. b and c stay the same objects because the gap left
        // in L1 is not renumbered. a, d, e and f are new because their list or position changed.
        EXPECT_EQ(out.tickets.at(same), input.tickets.at(same)) << same;
    }
    for (const char* renumbered : {"a", "d", "e", "f"}) {
        EXPECT_NE(out.tickets.at(renumbered), input.tickets.at(renumbered)) << renumbered;
    }
    for (const auto& [id, l] : input.lists) {
        EXPECT_EQ(out.lists.at(id), l) << id;
    }
    EXPECT_EQ(input.tickets.at("a")->list_id, "L1");
    EXPECT_EQ(input.tickets.at("d")->position, 10);

    const BoardState updated =
        apply_mutation(input, TicketUpdate{"e", obj(R"({"title":"E"})"), {}});
    // An update replaces only the updated row's pointer; every other ticket keeps the input's
    // pointer.
    for (const auto& [id, t] : input.tickets) {
        EXPECT_EQ(updated.tickets.at(id) == t, id != "e") << id;
    }
    EXPECT_EQ(input.tickets.at("e")->title, "e");
}

// ---- apply_server_row ----

// L1 and L2 with timestamps; ticket a in L1 with a timestamp and columns, b without one.
BoardState server_board() {
    return state_of(R"({
        "lists": {
            "L1": {"id":"L1","board_id":"B","title":"One","position":0,
                   "updated_at":"2024-05-01T12:00:00Z","color":"red"},
            "L2": {"id":"L2","board_id":"B","title":"Two","position":1}
        },
        "tickets": {
            "a": {"id":"a","list_id":"L1","title":"A","position":0,
                  "updated_at":"2024-05-01T12:00:00Z","priority":"low","labels":["x"]},
            "b": {"id":"b","list_id":"L1","title":"B","position":1},
            "c": {"id":"c","list_id":"L2","title":"C","position":0}
        }})");
}

// A row for a stored ticket or list is ignored when its timestamp is older than the stored one.
// Otherwise its keys are laid over the stored row, and if the result does not read, the row is
// dropped, new title included. A ticket whose resulting list_id names an unknown list leaves the
// board. A row not yet stored is added only if it reads whole and, for tickets, its list is known;
// lists are added without a board check. Deletions remove the row, and a list's tickets, whatever
// the timestamp. Input that is not an object with a string id changes nothing.
TEST(ReduceApplyServerRow, Rules) {
    using Edit = std::function<void(BoardState&)>;
    const Edit same = [](BoardState&) {};
    auto set_ticket = [](std::string row) -> Edit {
        // The row text is captured by copy because the returned edit runs after set_ticket has
        // returned.
        return [row](BoardState& s) { put(s, ticket(row)); };
    };
    auto set_list = [](std::string row) -> Edit {
        return [row](BoardState& s) { put(s, list(row)); };
    };
    auto drop_ticket = [](std::string id) -> Edit {
        return [id](BoardState& s) { s.tickets.erase(id); };
    };
    struct Case {
        const char* name;
        SyncTable table;
        bool deleted;
        const char* row;
        Edit want;
    };
    const auto T = SyncTable::Tickets;
    const auto L = SyncTable::Lists;
    const Case cases[] = {
        // Tickets, stored.
        {"older ticket row is stale", T, false,
         R"({"id":"a","list_id":"L1","title":"Old","updated_at":"2024-05-01T11:59:59.999Z"})",
         same},
        {"older by offset is stale", T, false,
         R"({"id":"a","title":"Old","updated_at":"2024-05-01T13:30:00+02:00"})", same},
        {"equal timestamp is overlaid", T, false,
         R"({"id":"a","title":"Eq","updated_at":"2024-05-01T14:00:00+02:00"})",
         set_ticket(
             R"({"id":"a","list_id":"L1","title":"Eq","position":0,"updated_at":"2024-05-01T14:00:00+02:00","priority":"low","labels":["x"]})")},
        {"row without timestamp is overlaid", T, false, R"({"id":"a","priority":"high"})",
         set_ticket(
             R"({"id":"a","list_id":"L1","title":"A","position":0,"updated_at":"2024-05-01T12:00:00Z","priority":"high","labels":["x"]})")},
        {"unreadable timestamp is overlaid", T, false,
         R"({"id":"a","title":"N","updated_at":"soon"})",
         set_ticket(
             R"({"id":"a","list_id":"L1","title":"N","position":0,"updated_at":"soon","priority":"low","labels":["x"]})")},
        {"partial row changes only its columns", T, false,
         R"({"id":"a","updated_at":"2024-05-02T00:00:00Z","title":"New"})",
         set_ticket(
             R"({"id":"a","list_id":"L1","title":"New","position":0,"updated_at":"2024-05-02T00:00:00Z","priority":"low","labels":["x"]})")},
        {"newer row moves to a known list and appends columns", T, false,
         R"({"id":"b","list_id":"L2","position":7,"status":"done","new":{"k":1}})",
         set_ticket(
             R"({"id":"b","list_id":"L2","title":"B","position":7,"status":"done","new":{"k":1}})")},
        {"row that does not read back is dropped", T, false,
         R"({"id":"a","updated_at":"2024-05-02T00:00:00Z","position":1.5})", same},
        {"ticket moved to an unknown list leaves the board", T, false,
         R"({"id":"a","list_id":"elsewhere","updated_at":"2024-05-02T00:00:00Z"})",
         drop_ticket("a")},
        {"ticket moved to an unknown list without timestamp leaves the board", T, false,
         R"({"id":"b","list_id":"elsewhere"})", drop_ticket("b")},
        {"older move to an unknown list is stale", T, false,
         R"({"id":"a","list_id":"elsewhere","updated_at":"2024-04-30T00:00:00Z"})", same},
        {"non-string list_id falls back to the stored list", T, false,
         R"({"id":"b","list_id":7,"title":"B2"})", same},
        // Tickets, not stored.
        {"new ticket of a known list is added", T, false,
         R"({"id":"n","list_id":"L2","title":"N","position":3,"updated_at":null,"x":true})",
         set_ticket(R"({"id":"n","list_id":"L2","title":"N","position":3,"x":true})")},
        {"new ticket of an unknown list is ignored", T, false,
         R"({"id":"n","list_id":"L9","title":"N","position":3})", same},
        {"new ticket without list_id is ignored", T, false,
         R"({"id":"n","title":"N","position":3})", same},
        {"new ticket that does not read is ignored", T, false,
         R"({"id":"n","list_id":"L2","position":3})", same},
        // Ticket deletions.
        {"deletion removes the ticket, even when older", T, true,
         R"({"id":"a","updated_at":"2000-01-01T00:00:00Z"})", drop_ticket("a")},
        {"deletion of an unknown ticket", T, true, R"({"id":"zz"})", same},
        // Lists.
        {"older list row is stale", L, false,
         R"({"id":"L1","title":"Old","updated_at":"2024-05-01T11:00:00Z"})", same},
        {"list row overlaid", L, false,
         R"({"id":"L1","title":"Uno","color":"blue","needs_person":false})",
         set_list(
             R"({"id":"L1","board_id":"B","title":"Uno","position":0,"updated_at":"2024-05-01T12:00:00Z","color":"blue","needs_person":false})")},
        {"new list is added without board check", L, false,
         R"({"id":"L9","board_id":"other","title":"Nine","position":4})",
         set_list(R"({"id":"L9","board_id":"other","title":"Nine","position":4})")},
        {"new list that does not read is ignored", L, false, R"({"id":"L9","title":"Nine"})", same},
        {"list deletion takes its tickets, even when older", L, true,
         R"({"id":"L1","updated_at":"2000-01-01T00:00:00Z"})",
         [](BoardState& s) {
             s.lists.erase("L1");
             s.tickets.erase("a");
             s.tickets.erase("b");
         }},
        {"deletion of an unknown list", L, true, R"({"id":"L9"})", same},
        // Not a row.
        {"array", T, false, R"([1,2])", same},
        {"null", L, true, "null", same},
        {"no id", T, true, R"({"list_id":"L1"})", same},
        {"numeric id", T, true, R"({"id":1})", same},
        {"null id", L, true, R"({"id":null})", same},
    };
    for (const auto& c : cases) {
        const auto input = server_board();
        const auto row = js(c.row);
        const auto row_before = row;
        auto want = input;
        // The expected state is the input with the case's edit applied, so each case states only
        // what changes.
        c.want(want);
        const auto out = apply_server_row(input, c.table, c.deleted, row);
        EXPECT_EQ(out, want) << c.name << "\n got: " << to_json_text(out)
                             << "\nwant: " << to_json_text(want);
        EXPECT_EQ(input, server_board()) << c.name << ": the input changed";
        // The incoming row is a const value, and it must still equal its earlier copy after the
        // call.
        EXPECT_EQ(row, row_before) << c.name << ": the row changed";
    }
}

// ---- merge_snapshot ----

TEST(ReduceMergeSnapshot, Rules) {
    constexpr std::int64_t fetch = 1714564800000;  // 2024-05-01T12:00:00Z
    struct Case {
        const char* name;
        const char* local;
        const char* snapshot;
        const char* want;
    };
    // A row present on both sides keeps the local version only when both timestamps read and the
    // local one is strictly newer. Its fields are then laid over the snapshot row, so
    // snapshot-only columns survive in the snapshot's order. Otherwise the snapshot row wins,
    // including equal instants written with different offsets. A local-only row survives only if
    // its timestamp reads and is strictly after fetch: 12:00:00.001 stays, exactly noon does not.
    // Finally, every ticket from either side whose list is missing from the merged lists is
    // dropped.
    const Case cases[] = {
        {"newer local row wins and keeps the snapshot's other columns",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"Mine","position":0,"updated_at":"2024-05-01T12:00:05Z","mine":1}},"tickets":{}})",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"Theirs","position":3,"updated_at":"2024-05-01T12:00:00Z","color":"red","mine":0}},"tickets":{}})",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"Mine","position":0,"updated_at":"2024-05-01T12:00:05Z","color":"red","mine":1}},"tickets":{}})"},
        {"equal local row is replaced by the snapshot row",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"Mine","position":0,"updated_at":"2024-05-01T14:00:00+02:00","mine":1}},"tickets":{}})",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"Theirs","position":3,"updated_at":"2024-05-01T12:00:00Z"}},"tickets":{}})",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"Theirs","position":3,"updated_at":"2024-05-01T12:00:00Z"}},"tickets":{}})"},
        {"older local row is replaced",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"Mine","position":0,"updated_at":"2024-05-01T11:00:00Z"}},"tickets":{}})",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"Theirs","position":3,"updated_at":"2024-05-01T12:00:00Z"}},"tickets":{}})",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"Theirs","position":3,"updated_at":"2024-05-01T12:00:00Z"}},"tickets":{}})"},
        {"local row without timestamp is replaced",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"Mine","position":0}},"tickets":{}})",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"Theirs","position":3,"updated_at":"2024-05-01T12:00:00Z"}},"tickets":{}})",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"Theirs","position":3,"updated_at":"2024-05-01T12:00:00Z"}},"tickets":{}})"},
        {"snapshot row without timestamp wins",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"Mine","position":0,"updated_at":"2024-05-01T13:00:00Z"}},"tickets":{}})",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"Theirs","position":3}},"tickets":{}})",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"Theirs","position":3}},"tickets":{}})"},
        {"newer local ticket wins, its list from the snapshot",
         R"({"lists":{},"tickets":{"t":{"id":"t","list_id":"L","title":"Mine","position":1,"updated_at":"2024-05-01T12:00:01Z"}}})",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"L","position":0}},"tickets":{"t":{"id":"t","list_id":"L","title":"Theirs","position":0,"updated_at":"2024-05-01T12:00:00Z","priority":"low"}}})",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"L","position":0}},"tickets":{"t":{"id":"t","list_id":"L","title":"Mine","position":1,"updated_at":"2024-05-01T12:00:01Z","priority":"low"}}})"},
        {"local-only rows survive only when changed after the fetch began",
         R"({"lists":{
              "after":{"id":"after","board_id":"B","title":"A","position":0,"updated_at":"2024-05-01T12:00:00.001Z"},
              "at":{"id":"at","board_id":"B","title":"A","position":0,"updated_at":"2024-05-01T12:00:00Z"},
              "before":{"id":"before","board_id":"B","title":"A","position":0,"updated_at":"2024-05-01T11:00:00Z"},
              "none":{"id":"none","board_id":"B","title":"A","position":0},
              "junk":{"id":"junk","board_id":"B","title":"A","position":0,"updated_at":"later"}},
            "tickets":{
              "t1":{"id":"t1","list_id":"after","title":"T","position":0,"updated_at":"2024-05-01T12:30:00Z"},
              "t2":{"id":"t2","list_id":"after","title":"T","position":1,"updated_at":"2024-05-01T11:30:00Z"},
              "t3":{"id":"t3","list_id":"S","title":"T","position":0,"updated_at":"2024-05-01T12:30:00Z"},
              "t4":{"id":"t4","list_id":"S","title":"T","position":1}}})",
         R"({"lists":{"S":{"id":"S","board_id":"B","title":"S","position":0}},"tickets":{}})",
         R"({"lists":{
              "S":{"id":"S","board_id":"B","title":"S","position":0},
              "after":{"id":"after","board_id":"B","title":"A","position":0,"updated_at":"2024-05-01T12:00:00.001Z"}},
            "tickets":{
              "t1":{"id":"t1","list_id":"after","title":"T","position":0,"updated_at":"2024-05-01T12:30:00Z"},
              "t3":{"id":"t3","list_id":"S","title":"T","position":0,"updated_at":"2024-05-01T12:30:00Z"}}})"},
        {"tickets whose list vanished in the merge are dropped",
         R"({"lists":{"old":{"id":"old","board_id":"B","title":"O","position":0}},"tickets":{
              "new":{"id":"new","list_id":"old","title":"T","position":0,"updated_at":"2024-05-01T13:00:00Z"}}})",
         R"({"lists":{"S":{"id":"S","board_id":"B","title":"S","position":0}},"tickets":{
              "s1":{"id":"s1","list_id":"S","title":"T","position":0},
              "s2":{"id":"s2","list_id":"old","title":"T","position":0},
              "s3":{"id":"s3","list_id":"nowhere","title":"T","position":0}}})",
         R"({"lists":{"S":{"id":"S","board_id":"B","title":"S","position":0}},"tickets":{
              "s1":{"id":"s1","list_id":"S","title":"T","position":0}}})"},
        {"newer local ticket that moved to a vanished list is dropped",
         R"({"lists":{},"tickets":{"t":{"id":"t","list_id":"gone","title":"Mine","position":1,"updated_at":"2024-05-01T12:00:01Z"}}})",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"L","position":0}},"tickets":{"t":{"id":"t","list_id":"L","title":"Theirs","position":0,"updated_at":"2024-05-01T12:00:00Z"}}})",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"L","position":0}},"tickets":{}})"},
        {"empty local takes the snapshot", R"({"lists":{},"tickets":{}})",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"L","position":0}},"tickets":{"t":{"id":"t","list_id":"L","title":"T","position":0}}})",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"L","position":0}},"tickets":{"t":{"id":"t","list_id":"L","title":"T","position":0}}})"},
        {"empty snapshot keeps only fresh local rows",
         R"({"lists":{"L":{"id":"L","board_id":"B","title":"L","position":0,"updated_at":"2024-05-01T12:00:00Z"}},"tickets":{}})",
         R"({"lists":{},"tickets":{}})", R"({"lists":{},"tickets":{}})"},
    };
    for (const auto& c : cases) {
        const auto local = state_of(c.local);
        const auto snapshot = state_of(c.snapshot);
        const auto want = state_of(c.want);
        // fetch is the instant, in milliseconds, that local-only rows must be strictly later than
        // to survive.
        const auto out = merge_snapshot(local, snapshot, fetch);
        EXPECT_EQ(out, want) << c.name << "\n got: " << to_json_text(out)
                             << "\nwant: " << to_json_text(want);
        // Equality ignores the order of extra columns; the merge keeps the snapshot's.
        EXPECT_EQ(to_json_text(out), to_json_text(want)) << c.name;
        // Both inputs are compared with fresh reads of their texts, which shows the merge changed
        // neither of them.
        EXPECT_EQ(local, state_of(c.local)) << c.name << ": local changed";
        EXPECT_EQ(snapshot, state_of(c.snapshot)) << c.name << ": snapshot changed";
    }
}

// ---- board_ticket_row ----

TEST(ReduceBoardTicketRow, RemovesServiceOnlyColumns) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Top-level "content", "key" and "status" are removed in that order, each by moving the
    // current last key into its slot. In the second case, dropping content lets y take its slot,
    // dropping key moves y again to index 2, and dropping status moves x to the front, giving x,
    // id, y, title. Matching is case-sensitive and applies only at the top level. Values that are
    // not objects come back unchanged.
    const Case cases[] = {
        // The last key takes the place of each removed one.
        {R"({"id":"a","content":"c","title":"t","key":"K-1","priority":"high"})",
         R"({"id":"a","priority":"high","title":"t"})"},
        {R"({"status":1,"id":"a","key":2,"title":"t","x":3,"content":4,"y":5})",
         R"({"x":3,"id":"a","y":5,"title":"t"})"},
        {R"({"id":"a","title":"t","key":null})", R"({"id":"a","title":"t"})"},
        {R"({"id":"a","title":"t","Content":"kept","nested":{"content":"kept"}})",
         R"({"id":"a","title":"t","Content":"kept","nested":{"content":"kept"}})"},
        {R"({})", R"({})"},
        {R"([{"content":1}])", R"([{"content":1}])"},
        {"null", "null"},
        {R"("content")", R"("content")"},
        {"17", "17"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bj::serialize(board_ticket_row(js(c.in))), c.want) << c.in;
    }
}

TEST(ReduceBoardTicketRow, LargeRowsFollowTheSameRule) {
    // Objects past the small-object size are kept in a hash table; the rule holds there too.
    auto pos = [](int i) { return "k" + std::to_string(i); };
    // "key" sits at index 3 and "status" at index 10 of 41 keys.
    bj::object row;
    for (int i = 0; i < 40; ++i) {
        row[i == 3 ? "key" : i == 10 ? "status" : pos(i)] = i;
    }
    row["content"] = "x";
    // Removing "content" (last) changes nothing; "key" takes k39; "status" takes k38.
    std::vector<std::string> expect;
    for (int i = 0; i < 38; ++i) {
        expect.push_back(i == 3 ? pos(39) : i == 10 ? pos(38) : pos(i));
    }
    // A copy is passed, so row still holds all 41 keys for the value check below.
    const auto out = board_ticket_row(bj::value(row));
    std::vector<std::string> got;
    for (const auto& kv : out.as_object()) {
        got.emplace_back(kv.key());
    }
    EXPECT_EQ(got, expect);
    // Each kept key must still carry the value it was built with, so every move takes the value
    // along with its key.
    for (const auto& kv : out.as_object()) {
        EXPECT_EQ(kv.value(), row.at(kv.key())) << kv.key();
    }
}

}  // namespace
}  // namespace mirl_core::sync::reduce
