/*
 * Checks how sync rows, board states and mutations are read from and written to JSON, and how
 * copies of a row share its extra columns. Rows are read both from a borrowed value and from an
 * owned copy. Most row cases go through ticket_text, which checks the two reader paths against
 * each other and the text and value writers against each other. Reader failures are compared with
 * exact messages, or with message prefixes for mutations, and the borrowed input must come back
 * unchanged. Mutations can also be read straight from text, and that path rejects repeated named
 * keys that the value path accepts.
 */
#include "sync/model.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sync/test_support.hpp"
#include "util/json.hpp"

namespace mirl_core::sync {
namespace {

using testing::parse;

// Returns the row's written text, or "error: " followed by the reader's message, so a failing case
// shows the message in the mismatch. Both reader paths must agree on whether the read succeeded.
// On success the value writer must serialize to the same bytes that append_json produced.
std::string ticket_text(std::string_view in) {
    const auto value = parse(in);
    auto row = read_ticket(value);
    // Taking the value's object as the columns reads the same row, written alike.
    auto moved = read_ticket(boost::json::value(value));
    EXPECT_EQ(moved.has_value(), row.has_value());
    if (!row)
        return "error: " + row.error();
    std::string out;
    append_json(out, *row);
    // The value form must agree with the text form, byte for byte.
    EXPECT_EQ(boost::json::serialize(to_value(*row)), out);
    // identical, unlike ==, also compares the order of extra columns. So the owned-value path must
    // keep unknown keys in the same read order as the borrowed path. The input text is streamed as
    // context if the check fails.
    if (moved) {
        EXPECT_TRUE(identical(*moved, *row)) << in;
    }
    return out;
}

// Named fields are written as id, list_id, title, position, then updated_at, followed by unknown
// keys in read order. A null updated_at reads as absent, while an empty string is kept. Integers
// up to the int64 and uint64 limits survive unchanged. Floats in extra columns are rewritten in
// exponent form: 2.5 becomes 2.5E0 and 1e3 becomes 1E3. String escapes come back in the same form,
// with / and non-ASCII left raw. Key matching is case-sensitive, so "ID" and "Title" are plain
// extra columns.
TEST(RowJson, WritesNamedFieldsInFixedOrderThenExtraInReadOrder) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"priority":"high","title":"T","board_id":"b","nested":{"z":1,"a":[1,2.5]},"position":3,"list_id":"l","id":"t1"})",
         R"({"id":"t1","list_id":"l","title":"T","position":3,"priority":"high","board_id":"b","nested":{"z":1,"a":[1,2.5E0]}})"},
        {R"({"id":"t","list_id":"l","title":"x","position":-1,"updated_at":null})",
         R"({"id":"t","list_id":"l","title":"x","position":-1})"},
        {R"({"id":"t","list_id":"l","title":"x","position":9223372036854775807,"updated_at":""})",
         R"({"id":"t","list_id":"l","title":"x","position":9223372036854775807,"updated_at":""})"},
        {R"({"id":"t","list_id":"l","title":"q\"\\\n\u0001é/","position":0,"big":18446744073709551615,"f":1e3})",
         R"({"id":"t","list_id":"l","title":"q\"\\\n\u0001é/","position":0,"big":18446744073709551615,"f":1E3})"},
        {R"({"id":"t","list_id":"l","title":"x","position":0,"ID":"u","Title":"v"})",
         R"({"id":"t","list_id":"l","title":"x","position":0,"ID":"u","Title":"v"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ticket_text(c.in), c.out) << c.in;
}

// Each bad input must fail on both reader paths with the same message. Position must be a true
// i64: 2.0 fails as a float even though it is whole. 9223372036854775808, one past the int64
// maximum, is reported as an invalid value rather than an invalid type. When several required
// fields are missing, as in the last case, id is the one reported.
TEST(RowJson, ReaderFailures) {
    struct Case {
        const char* in;
        const char* error;
    } cases[] = {
        {R"([])", "invalid type: sequence, expected struct SyncTicket"},
        {R"({"id":"t","list_id":"l","title":"x","position":2.0})",
         "invalid type: floating point `2.0`, expected i64"},
        {R"({"id":"t","list_id":"l","title":"x","position":"2"})",
         "invalid type: string \"2\", expected i64"},
        {R"({"id":"t","list_id":"l","title":"x","position":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":"t","list_id":"l","title":"x","position":true})",
         "invalid type: boolean `true`, expected i64"},
        {R"({"id":"t","list_id":"l","title":"x","position":null})",
         "invalid type: null, expected i64"},
        {R"({"id":null,"list_id":"l","title":"x","position":1})",
         "invalid type: null, expected a string"},
        {R"({"id":5,"list_id":"l","title":"x","position":1})",
         "invalid type: integer `5`, expected a string"},
        {R"({"id":"t","list_id":"l","title":"x","position":1,"updated_at":5})",
         "invalid type: integer `5`, expected a string"},
        {R"({"ID":"t","list_id":"l","title":"x","position":1})", "missing field `id`"},
        {R"({"id":"t","title":"x","position":1})", "missing field `list_id`"},
        {R"({"id":"t","list_id":"l","Title":"x","position":1})", "missing field `title`"},
        {R"({"id":"t","list_id":"l","title":"x"})", "missing field `position`"},
        {R"({"position":1})", "missing field `id`"},
    };
    for (const auto& c : cases) {
        const auto v = parse(c.in);
        const auto before = v;
        auto row = read_ticket(v);
        ASSERT_FALSE(row.has_value()) << c.in;
        EXPECT_EQ(row.error(), c.error) << c.in;
        // Reading through the borrowed path must leave the parsed value exactly as it was.
        EXPECT_EQ(v, before);
        auto moved = read_ticket(boost::json::value(v));
        ASSERT_FALSE(moved.has_value()) << c.in;
        EXPECT_EQ(moved.error(), c.error) << c.in;
    }
}

// A ticket treats only list_id as its parent key and a list only board_id, so the other type's
// parent key lands in extra. The final read fails because a list with list_id but no board_id
// lacks a required field. The failed result converts to false.
TEST(RowJson, ParentKeysOfTheOtherTypeAreOrdinaryColumns) {
    auto t =
        read_ticket(parse(R"({"id":"t","list_id":"l","board_id":"b","title":"x","position":1})"));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(boost::json::serialize(t->extra), R"({"board_id":"b"})");
    auto l =
        read_list(parse(R"({"id":"l","board_id":"b","list_id":"q","title":"x","position":1})"));
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(boost::json::serialize(l->extra), R"({"list_id":"q"})");
    EXPECT_FALSE(read_list(parse(R"({"id":"l","list_id":"b","title":"x","position":1})")));
}

// Equality compares extra columns as a set of keys and values. So a and b match despite their
// different key order, and c differs in one value. d differs only by having updated_at, which is a
// named field and so counts.
TEST(RowJson, EqualityIgnoresExtraKeyOrderButNotValues) {
    auto a = read_ticket(parse(R"({"id":"t","list_id":"l","title":"x","position":1,"a":1,"b":2})"));
    auto b = read_ticket(parse(R"({"id":"t","list_id":"l","title":"x","position":1,"b":2,"a":1})"));
    auto c = read_ticket(parse(R"({"id":"t","list_id":"l","title":"x","position":1,"b":3,"a":1})"));
    auto d = read_ticket(
        parse(R"({"id":"t","list_id":"l","title":"x","position":1,"b":2,"a":1,"updated_at":"t"})"));
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *c);
    EXPECT_NE(*a, *d);
}

// The reader ignores unknown top-level keys such as "extra". It does not require a row's id to
// match its map key: list "B" holds id "other" and is written back under "B". Output puts lists
// before tickets and sorts map keys by bytes, so "B" precedes "a" and "a10" precedes "a9", because
// '1' sorts below '9'. Reading that output again must give an equal state.
TEST(BoardStateJson, WritesRowsInBytewiseIdOrderAndReadsLeniently) {
    auto s = read_board_state(parse(
        R"({"extra":1,"tickets":{"a9":{"id":"a9","list_id":"L","title":"x","position":0},)"
        R"("a10":{"id":"a10","list_id":"L","title":"y","position":1}},)"
        R"("lists":{"a":{"id":"a","board_id":"b","title":"A","position":1},"B":{"id":"other","board_id":"b","title":"B","position":0}}})"));
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(
        to_json_text(*s),
        R"({"lists":{"B":{"id":"other","board_id":"b","title":"B","position":0},"a":{"id":"a","board_id":"b","title":"A","position":1}},)"
        R"("tickets":{"a10":{"id":"a10","list_id":"L","title":"y","position":1},"a9":{"id":"a9","list_id":"L","title":"x","position":0}}})");
    EXPECT_EQ(boost::json::serialize(to_value(*s)), to_json_text(*s));
    auto again = read_board_state(parse(to_json_text(*s)));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *s);
}

// When both maps are missing, lists is reported first. An error in a row inside a map comes
// through with the row's own message, unwrapped.
TEST(BoardStateJson, ReaderFailures) {
    struct Case {
        const char* in;
        const char* error;
    } cases[] = {
        {R"({"lists":{}})", "missing field `tickets`"},
        {R"({"tickets":{}})", "missing field `lists`"},
        {R"({})", "missing field `lists`"},
        {R"(null)", "invalid type: null, expected struct BoardState"},
        {R"({"lists":[],"tickets":{}})", "invalid type: sequence, expected a map"},
        {R"({"lists":{},"tickets":{"t":{"id":"t","title":"x","position":0}}})",
         "missing field `list_id`"},
    };
    for (const auto& c : cases) {
        auto s = read_board_state(parse(c.in));
        ASSERT_FALSE(s.has_value()) << c.in;
        EXPECT_EQ(s.error(), c.error) << c.in;
    }
}

// The row maps hold shared pointers made by share, so a copy of BoardState starts with the same
// rows. Assigning a new pointer in b replaces only b's entry, leaving a with one ticket titled
// "x". Comparing a with the separately built c shows that equality follows the pointed-to rows.
TEST(BoardState, CopiesAreIndependentValues) {
    BoardState a;
    a.tickets["t"] = share(SyncTicket{"t", "l", "x", 0, std::nullopt, {}});
    BoardState b = a;
    b.tickets["t"] = share(SyncTicket{"t", "l", "changed", 0, std::nullopt, {}});
    b.tickets["u"] = share(SyncTicket{"u", "l", "y", 1, std::nullopt, {}});
    EXPECT_EQ(a.tickets.size(), 1u);
    EXPECT_EQ(a.tickets.at("t")->title, "x");
    EXPECT_NE(a, b);
    BoardState c;
    c.tickets["t"] = share(SyncTicket{"t", "l", "x", 0, std::nullopt, {}});
    EXPECT_EQ(a, c);  // rows compared, not pointers
}

// ---- columns shared between copies of a row ----

SyncTicket read_row(std::string_view text) {
    // Returns a default row after recording a failure, so a bad literal fails the test without
    // stopping the checks that follow.
    auto row = read_ticket(parse(text));
    EXPECT_TRUE(row.has_value()) << text;
    return row ? *row : SyncTicket{};
}

// Copying a row shares its extra columns, and changing a named field such as position keeps them
// shared. The first insert_or_assign or emplace on a shared extra gives that row its own columns,
// and the other copies still print the old values. A row whose columns are not shared updates them
// in place, and text() shows the change at once. A default row's columns print as "{}".
TEST(RowColumns, CopiesShareThemUntilOneChanges) {
    const SyncTicket original =
        read_row(R"({"id":"t","list_id":"l","title":"x","position":0,"a":1,"b":{"c":[2]}})");
    SyncTicket renumbered = original;
    renumbered.position = 7;
    EXPECT_TRUE(renumbered.extra.shares_with(original.extra)) << "a renumbering copied columns";

    SyncTicket edited = renumbered;
    // edited still shares its columns with renumbered and original here, so this first write must
    // detach it before setting "a" to 5. emplace then appends "d" after the existing keys.
    edited.extra.insert_or_assign("a", 5);
    edited.extra.emplace("d", "new");
    EXPECT_FALSE(edited.extra.shares_with(original.extra));
    std::string out;
    append_json(out, edited);
    EXPECT_EQ(out,
              R"({"id":"t","list_id":"l","title":"x","position":7,"a":5,"b":{"c":[2]},"d":"new"})");
    // The rows that shared the columns still see them as they were.
    out.clear();
    append_json(out, renumbered);
    EXPECT_EQ(out, R"({"id":"t","list_id":"l","title":"x","position":7,"a":1,"b":{"c":[2]}})");
    EXPECT_EQ(boost::json::serialize(original.extra), R"({"a":1,"b":{"c":[2]}})");

    // A row alone with its columns changes them in place; its text follows.
    SyncTicket alone = read_row(R"({"id":"u","list_id":"l","title":"y","position":0,"k":1})");
    EXPECT_EQ(alone.extra.text(), R"({"k":1})");
    alone.extra.insert_or_assign("k", 2);
    EXPECT_EQ(alone.extra.text(), R"({"k":2})");
    EXPECT_EQ(SyncTicket{}.extra.text(), "{}");
}

// == compares extra columns ignoring key order at every depth, inside arrays too. identical also
// needs the same order and the same written text. Integer 1 and float 1.0 are unequal. 0.0 and
// -0.0 are equal but not identical. A key holding null differs from an absent key. identical is
// checked in both directions.
TEST(RowColumns, EqualityIgnoresKeyOrderIdentityDoesNot) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
        bool identical;
    };
    const Case cases[] = {
        {R"({"x":1,"y":{"p":1,"q":2}})", R"({"x":1,"y":{"p":1,"q":2}})", true, true},
        {R"({"x":1,"y":2})", R"({"y":2,"x":1})", true, false},
        {R"({"x":1,"y":{"p":1,"q":2}})", R"({"x":1,"y":{"q":2,"p":1}})", true, false},
        {R"({"x":[1,{"p":1,"q":2}]})", R"({"x":[1,{"q":2,"p":1}]})", true, false},
        {R"({"x":1})", R"({"x":2})", false, false},
        {R"({"x":1})", R"({"x":1.0})", false, false},
        {R"({"x":0.0})", R"({"x":-0.0})", true, false},  // equal numbers, different texts
        {R"({"x":1})", R"({"x":1,"y":null})", false, false},
        {R"({})", R"({"x":null})", false, false},
        {R"({})", R"({})", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        // head leaves key "c" open, so each case's object becomes the value of one extra column,
        // closed by the brace appended after it.
        const std::string head = R"({"id":"t","list_id":"l","title":"x","position":0,"c":)";
        const SyncTicket a = read_row(head + c.a + "}");
        const SyncTicket b = read_row(head + c.b + "}");
        EXPECT_EQ(a == b, c.equal);
        EXPECT_EQ(identical(a, b), c.identical);
        EXPECT_EQ(identical(b, a), c.identical);
    }
    // Each of these rows differs from a in exactly one named field, including updated_at present
    // as an empty string versus absent. Each must break identical.
    const SyncTicket a = read_row(R"({"id":"t","list_id":"l","title":"x","position":0})");
    for (const char* other :
         {R"({"id":"u","list_id":"l","title":"x","position":0})",
          R"({"id":"t","list_id":"m","title":"x","position":0})",
          R"({"id":"t","list_id":"l","title":"y","position":0})",
          R"({"id":"t","list_id":"l","title":"x","position":1})",
          R"({"id":"t","list_id":"l","title":"x","position":0,"updated_at":""})"}) {
        EXPECT_FALSE(identical(a, read_row(other))) << other;
    }
}

// Rows cross threads (the board view works on its own copy of the state): the
// first text of shared columns may be asked for on several at once, and each
// thread's copy changes alone.
TEST(RowColumns, SharedColumnsAcrossThreads) {
    // Twenty rounds, each with a fresh row whose columns text has not yet been produced. So four
    // threads copying it and asking for text() at once race on producing it for the first time.
    // Every thread must see the original text, then its own edited text after detaching.
    for (int round = 0; round < 20; ++round) {
        SyncTicket shared;
        shared.extra.emplace("a", 1);
        shared.extra.emplace("b", boost::json::array{1, 2, 3});
        std::vector<std::string> seen(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The row is captured by reference and copied inside the thread, so the copies are
            // made concurrently. Each thread writes only its own slot of seen.
            threads.emplace_back([&shared, &seen, t] {
                SyncTicket mine = shared;
                seen[t] = std::string(mine.extra.text());
                mine.extra.insert_or_assign("a", t);
                seen[t] += std::string(mine.extra.text());
            });
        }
        for (auto& th : threads)
            th.join();
        for (int t = 0; t < 4; ++t) {
            EXPECT_EQ(seen[t],
                      R"({"a":1,"b":[1,2,3]}{"a":)" + std::to_string(t) + R"(,"b":[1,2,3]})");
        }
        EXPECT_EQ(shared.extra.text(), R"({"a":1,"b":[1,2,3]})");
    }
}

// Mutations written, read back and written again, byte for byte.
TEST(MutationJson, RoundTripsEveryKind) {
    // Each text is already in the writer's order: type first, then the kind's fields. Patch keys
    // keep their order, labels are sorted by bytes ("B" before "a"), and a null inside patch is
    // kept. An empty labels object stays distinct from an absent one. Rereading the output through
    // the value path must give an equal mutation.
    const char* texts[] = {
        R"({"type":"ticket.create","ticket":{"id":"t","list_id":"l","title":"x","position":0,"updated_at":"2024-01-01T00:00:00Z","z":1,"a":{"b":[true]}},"index":-3})",
        R"({"type":"ticket.update","id":"t","patch":{"title":"n","priority":null,"a":1}})",
        R"({"type":"ticket.update","id":"t","patch":{},"labels":{}})",
        R"({"type":"ticket.update","id":"t","patch":{"title":"n"},"labels":{"B":true,"a":false,"b":true}})",
        R"({"type":"ticket.move","id":"t","listId":"l2","index":4})",
        R"({"type":"ticket.delete","id":"t"})",
        R"({"type":"list.create","list":{"id":"l","board_id":"b","title":"L","position":7,"color":"red"},"index":0})",
        R"({"type":"list.update","id":"l","patch":{"color":"blue"}})",
        R"({"type":"list.move","id":"l","index":9223372036854775807})",
        R"({"type":"list.delete","id":"l"})",
    };
    for (const char* text : texts) {
        auto m = read_mutation_text(text);
        ASSERT_TRUE(m.has_value()) << text << ": " << m.error();
        EXPECT_EQ(to_json_text(*m), text);
        auto again = read_mutation(parse(to_json_text(*m)));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *m);
    }
}

// Keys that are not fields of the kind, such as "extra" on a delete or "patch" on a move, are
// dropped. Fields come out in the kind's order. A null labels reads as absent. Labels are
// re-sorted, while patch keeps its input order.
TEST(MutationJson, NormalisesWhatIsNotPartOfTheKind) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"id":"t","extra":1,"type":"ticket.delete"})", R"({"type":"ticket.delete","id":"t"})"},
        {R"({"type":"ticket.move","patch":{"a":1},"index":1,"listId":"l","id":"t"})",
         R"({"type":"ticket.move","id":"t","listId":"l","index":1})"},
        {R"({"type":"ticket.update","id":"t","patch":{},"labels":null})",
         R"({"type":"ticket.update","id":"t","patch":{}})"},
        {R"({"type":"ticket.update","labels":{"z":true,"a":false},"patch":{"b":1,"a":2},"id":"t"})",
         R"({"type":"ticket.update","id":"t","patch":{"b":1,"a":2},"labels":{"a":false,"z":true}})"},
    };
    for (const auto& c : cases) {
        auto m = read_mutation_text(c.in);
        ASSERT_TRUE(m.has_value()) << c.in << ": " << m.error();
        EXPECT_EQ(to_json_text(*m), c.out);
    }
}

// Messages are compared by prefix, so a long expected message can stop early; the value path only
// has to fail. The type tag is matched case-sensitively and is checked before the other fields. An
// index below the int64 minimum is reported as a floating point, so only that prefix is fixed.
TEST(MutationJson, ReaderFailures) {
    struct Case {
        const char* in;
        const char* error;
    } cases[] = {
        {R"({"type":"Ticket.Create","ticket":{},"index":0})",
         "unknown variant `Ticket.Create`, expected one of `ticket.create`, `ticket.update`, "
         "`ticket.move`, `ticket.delete`, `list.create`, `list.update`, `list.move`, "
         "`list.delete`"},
        {R"({"type":"ticket_delete","id":"t"})", "unknown variant `ticket_delete`"},
        {R"({"id":"t"})", "missing field `type`"},
        {R"({"type":5,"id":"t"})", "invalid type: integer `5`, expected variant identifier"},
        {R"([])", "invalid type: sequence, expected internally tagged enum Mutation"},
        {R"({"type":"ticket.update","id":"t","patch":null})", "invalid type: null, expected a map"},
        {R"({"type":"ticket.update","id":"t"})", "missing field `patch`"},
        {R"({"type":"ticket.update","patch":{}})", "missing field `id`"},
        {R"({"type":"ticket.update","id":"t","patch":{},"labels":{"a":1}})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"ticket.update","id":"t","patch":{},"labels":[]})",
         "invalid type: sequence, expected a map"},
        {R"({"type":"ticket.create","ticket":{"id":"t","list_id":"l","title":"x"},"index":0})",
         "missing field `position`"},
        {R"({"type":"ticket.create","ticket":{"id":"t","list_id":"l","title":"x","position":0}})",
         "missing field `index`"},
        {R"({"type":"ticket.move","id":"t","listId":"l","index":1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"type":"ticket.move","id":"t","index":1})", "missing field `listId`"},
        {R"({"type":"list.move","id":"t","index":-9223372036854775809})",
         "invalid type: floating point"},
        {R"({"type":"list.delete","id":7})", "invalid type: integer `7`, expected a string"},
        {R"({"type":"list.create","list":{"id":"l","list_id":"b","title":"x","position":0},"index":0})",
         "missing field `board_id`"},
    };
    for (const auto& c : cases) {
        auto m = read_mutation_text(c.in);
        ASSERT_FALSE(m.has_value()) << c.in;
        // rfind starting at 0 can only match at the beginning, so this holds exactly when the
        // message starts with the expected text.
        EXPECT_EQ(m.error().rfind(c.error, 0), 0u) << c.in << " gave " << m.error();
        auto v = read_mutation(parse(c.in));
        ASSERT_FALSE(v.has_value()) << c.in;
    }
}

// The text reader refuses a named field given twice, whether at the top level or inside the row.
// The value path reads an already parsed object, which keeps one value per key. Repeated keys that
// are not named fields, such as an ignored key on a move or an extra column, read on both paths
// and must give equal mutations.
TEST(MutationJson, RepeatedKeysFailOnlyOnTheTextPath) {
    struct Case {
        const char* in;
        const char* text_error;  // nullptr: reads on both paths
    } cases[] = {
        {R"({"type":"ticket.delete","id":"a","id":"b"})", "duplicate field `id`"},
        {R"({"type":"ticket.delete","type":"ticket.delete","id":"a"})", "duplicate field `type`"},
        {R"({"type":"ticket.update","id":"t","patch":{},"labels":{},"labels":{}})",
         "duplicate field `labels`"},
        {R"({"type":"ticket.create","ticket":{"id":"t","list_id":"l","title":"x","title":"y","position":0},"index":0})",
         "duplicate field `title`"},
        {R"({"type":"ticket.move","id":"t","listId":"l","index":1,"patch":1,"patch":2})", nullptr},
        {R"({"type":"ticket.create","ticket":{"id":"t","list_id":"l","title":"x","position":0,"p":1,"q":2,"p":3},"index":0})",
         nullptr},
    };
    for (const auto& c : cases) {
        auto text = read_mutation_text(c.in);
        auto value = read_mutation(parse(c.in));
        EXPECT_TRUE(value.has_value()) << c.in;
        if (c.text_error) {
            ASSERT_FALSE(text.has_value()) << c.in;
            EXPECT_EQ(text.error(), c.text_error);
        } else {
            ASSERT_TRUE(text.has_value()) << c.in << ": " << text.error();
            EXPECT_EQ(*text, *value);
        }
    }
    // On the value path the last "id" wins; an extra key keeps its first place.
    EXPECT_EQ(std::get<TicketDelete>(*read_mutation(parse(cases[0].in))).id, "b");
    // On the text path the repeated extra column p ends with its later value, 3.
    auto created = read_mutation_text(cases[5].in);
    EXPECT_EQ(boost::json::serialize(std::get<TicketCreate>(*created).ticket.extra),
              R"({"p":3,"q":2})");
}

// Empty text, an unclosed object, text after a complete value and a number beyond the double range
// must all fail.
TEST(MutationJson, TextThatIsNotJsonFails) {
    for (const char* text :
         {"", "{", "{\"type\":\"list.delete\",\"id\":\"l\"} trailing", "1e400"}) {
        EXPECT_FALSE(read_mutation_text(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace mirl_core::sync
