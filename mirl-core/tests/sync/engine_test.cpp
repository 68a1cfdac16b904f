/*
 * Checks BoardEngine, which keeps a base board taken from the service, an outbox of pending
 * mutations, and a view that must equal the outbox replayed onto the base. Most tests seed an
 * engine with a fixed two-list board, record mutations through mutate, and after each step compare
 * the view with a fresh recompute of a copy. They cover coalesce folding a new mutation into the
 * last unsent entry, the send cycle of next_to_send, fail, reject and confirm, server rows and
 * snapshots merging into the base, and the saved board and outbox records read from and written to
 * JSON.
 */
#include "sync/engine.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "sync/test_support.hpp"
#include "util/json.hpp"

namespace mirl_core::sync {
namespace {

namespace bj = boost::json;
using std::chrono::milliseconds;

using testing::mut;
using testing::parse;
using testing::text;

// Reads board JSON into a BoardState; on a read error it adds a non-fatal failure naming the text
// and returns an empty state, so a broken fixture fails the test without aborting it.
BoardState state(std::string_view text) {
    auto s = read_board_state(parse(text));
    if (!s) {
        ADD_FAILURE() << s.error() << " in " << text;
        return {};
    }
    return *s;
}

// Fixture board B: list L1 at position 0 and L2 at 1, with tickets t1 and t2 both in L1 at
// positions 0 and 1. Only t1 carries an updated_at stamp, which the confirm cases compare service
// rows against.
const char* const board_text =
    R"({"lists":{"L1":{"id":"L1","board_id":"B","title":"Todo","position":0},)"
    R"("L2":{"id":"L2","board_id":"B","title":"Done","position":1}},)"
    R"("tickets":{"t1":{"id":"t1","list_id":"L1","title":"one","position":0,)"
    R"("updated_at":"2024-05-01T12:00:00Z"},)"
    R"("t2":{"id":"t2","list_id":"L1","title":"two","position":1}}})";

// Two renames of t1; when both are unsent, the later one replaces the earlier in the outbox.
const char* const rename_t1_a = R"({"type":"ticket.update","id":"t1","patch":{"title":"a"}})";
const char* const rename_t1_b = R"({"type":"ticket.update","id":"t1","patch":{"title":"b"}})";
// Creates t9 in L1 with index 1. The ticket's own position 0 is not what the view ends with:
// CreateThenRenameIsOneCreate expects position 1, which comes from the index.
const char* const create_t9 =
    R"({"type":"ticket.create","ticket":{"id":"t9","list_id":"L1","title":"new","position":0},"index":1})";

// Ids "e1", "e2", ... in order of use.
IdSource counting_ids() {
    // Each call makes a fresh counter starting from zero, so its first id is e1; tests that pass
    // counting_ids() to each mutate get e1 from every call.
    return [n = 0]() mutable { return "e" + std::to_string(++n); };
}

// The view must always be the whole outbox replayed onto the base, however it was built.
void expect_view_is_replay(const BoardEngine& e) {
    // Copies the engine and rebuilds only the copy from its base and outbox, so the original's
    // incrementally kept view is compared against a full replay.
    BoardEngine fresh = e;
    fresh.recompute();
    // The comparison is by serialized text, so any difference that shows in the JSON form fails,
    // key order included.
    EXPECT_EQ(text(e.view), text(fresh.view));
}

// Fixture holding an engine for board B, seeded with board_text at server time 1000, and one id
// source for the whole test, so ids e1, e2, ... follow the order of record calls.
class EngineTest : public ::testing::Test {
  protected:
    EngineTest() { engine.set_snapshot(state(board_text), 1000); }

    // Records a mutation, at time 5 by default, and returns the id mutate reports. For a folded
    // mutation that is the id of the entry it joined, which TwoUnsentRenamesBecomeOneEntry relies
    // on. Every call also checks that the view is the replay.
    std::string record(std::string_view mutation, std::int64_t now = 5) {
        std::string id = engine.mutate(mut(mutation), now, ids);
        expect_view_is_replay(engine);
        return id;
    }
    // Renders each outbox entry as its id and its mutation's JSON, in outbox order, so one
    // comparison checks both ids and contents.
    std::vector<std::string> outbox() const {
        std::vector<std::string> out;
        for (const auto& p : engine.pending)
            out.push_back(p.id + " " + text(p.mutation));
        return out;
    }
    std::string title(const BoardState& s, const std::string& id) const {
        auto it = s.tickets.find(id);
        return it == s.tickets.end() ? "<none>" : it->second->title;
    }

    BoardEngine engine{"B"};
    IdSource ids = counting_ids();
};

// ---------------------------------------------------------------------------
// Folding

struct FoldCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* name;
    // Mutation already last in the outbox.
    const char* last;
    // Mutation being added after it.
    const char* next;
    const char* combined;  // nullptr: the two stay separate
};

// Each pair goes to coalesce(last, next). Where combined is set, the result must serialize to
// exactly that text, key order included; otherwise coalesce must return nothing. In the table,
// only same-kind pairs for the same id fold: two ticket updates, two list updates, two moves, or a
// ticket create followed by an update. A create absorbs an update only when the merged row still
// reads as a ticket and the update carries no non-empty labels.
TEST(Coalesce, FoldsOnlyTheListedPairs) {
    // Worked example from the first case: the earlier patch {title:a} meets {priority:p,title:b}.
    // title keeps its first place with the later value b, and the new key priority is appended,
    // giving {title:b,priority:p}.
    const FoldCase cases[] = {
        {"ticket updates: later keys win in place, new keys go last",
         R"({"type":"ticket.update","id":"t1","patch":{"title":"a"}})",
         R"({"type":"ticket.update","id":"t1","patch":{"priority":"p","title":"b"}})",
         R"({"type":"ticket.update","id":"t1","patch":{"title":"b","priority":"p"}})"},
        {"ticket updates: labels set over the earlier ones",
         R"({"type":"ticket.update","id":"t1","patch":{},"labels":{"x":false,"y":true}})",
         R"({"type":"ticket.update","id":"t1","patch":{},"labels":{"x":true}})",
         R"({"type":"ticket.update","id":"t1","patch":{},"labels":{"x":true,"y":true}})"},
        {"ticket updates: labels only in the later one",
         R"({"type":"ticket.update","id":"t1","patch":{"title":"a"}})",
         R"({"type":"ticket.update","id":"t1","patch":{},"labels":{"l":true}})",
         R"({"type":"ticket.update","id":"t1","patch":{"title":"a"},"labels":{"l":true}})"},
        {"ticket updates: labels only in the earlier one",
         R"({"type":"ticket.update","id":"t1","patch":{},"labels":{"l":false}})",
         R"({"type":"ticket.update","id":"t1","patch":{"title":"a"}})",
         R"({"type":"ticket.update","id":"t1","patch":{"title":"a"},"labels":{"l":false}})"},
        {"ticket updates of different tickets", rename_t1_a,
         R"({"type":"ticket.update","id":"t2","patch":{"title":"b"}})", nullptr},
        {"create then rename: new title, the create's index", create_t9,
         R"({"type":"ticket.update","id":"t9","patch":{"title":"renamed"}})",
         R"({"type":"ticket.create","ticket":{"id":"t9","list_id":"L1","title":"renamed","position":0},"index":1})"},
        {"create then a new column: it joins the row's columns",
         R"({"type":"ticket.create","ticket":{"id":"t9","list_id":"L1","title":"n","position":0,"due_date":null},"index":0})",
         R"({"type":"ticket.update","id":"t9","patch":{"priority":"high","due_date":"2024-06-01"}})",
         R"({"type":"ticket.create","ticket":{"id":"t9","list_id":"L1","title":"n","position":0,"due_date":"2024-06-01","priority":"high"},"index":0})"},
        {"create then an update with labels: the labels would be lost", create_t9,
         R"({"type":"ticket.update","id":"t9","patch":{"title":"x"},"labels":{"bug":true}})",
         nullptr},
        {"create then an update with an empty labels map carries nothing to lose", create_t9,
         R"({"type":"ticket.update","id":"t9","patch":{"title":"x"},"labels":{}})",
         R"({"type":"ticket.create","ticket":{"id":"t9","list_id":"L1","title":"x","position":0},"index":1})"},
        {"create then a patch that does not read back as a ticket", create_t9,
         R"({"type":"ticket.update","id":"t9","patch":{"position":1.5}})", nullptr},
        {"create then a title that is not a string", create_t9,
         R"({"type":"ticket.update","id":"t9","patch":{"title":7}})", nullptr},
        {"create then an update of another ticket", create_t9, rename_t1_a, nullptr},
        {"create then move", create_t9,
         R"({"type":"ticket.move","id":"t9","listId":"L2","index":0})", nullptr},
        {"create then delete", create_t9, R"({"type":"ticket.delete","id":"t9"})", nullptr},
        {"moves of one ticket: the later one",
         R"({"type":"ticket.move","id":"t1","listId":"L2","index":0})",
         R"({"type":"ticket.move","id":"t1","listId":"L1","index":3})",
         R"({"type":"ticket.move","id":"t1","listId":"L1","index":3})"},
        {"moves of different tickets",
         R"({"type":"ticket.move","id":"t1","listId":"L2","index":0})",
         R"({"type":"ticket.move","id":"t2","listId":"L2","index":0})", nullptr},
        {"move then update", R"({"type":"ticket.move","id":"t1","listId":"L2","index":0})",
         rename_t1_a, nullptr},
        {"update then move", rename_t1_a,
         R"({"type":"ticket.move","id":"t1","listId":"L2","index":0})", nullptr},
        {"delete then update", R"({"type":"ticket.delete","id":"t1"})", rename_t1_a, nullptr},
        {"deletes of one ticket", R"({"type":"ticket.delete","id":"t1"})",
         R"({"type":"ticket.delete","id":"t1"})", nullptr},
        {"list updates", R"({"type":"list.update","id":"L1","patch":{"title":"x","color":"red"}})",
         R"({"type":"list.update","id":"L1","patch":{"color":"blue","needs_person":true}})",
         R"({"type":"list.update","id":"L1","patch":{"title":"x","color":"blue","needs_person":true}})"},
        {"list updates of different lists", R"({"type":"list.update","id":"L1","patch":{}})",
         R"({"type":"list.update","id":"L2","patch":{}})", nullptr},
        {"list moves", R"({"type":"list.move","id":"L1","index":4})",
         R"({"type":"list.move","id":"L1","index":-1})",
         R"({"type":"list.move","id":"L1","index":-1})"},
        {"list create then list update",
         R"({"type":"list.create","list":{"id":"L9","board_id":"B","title":"n","position":0},"index":0})",
         R"({"type":"list.update","id":"L9","patch":{"title":"x"}})", nullptr},
        {"list delete then list update", R"({"type":"list.delete","id":"L1"})",
         R"({"type":"list.update","id":"L1","patch":{}})", nullptr},
        {"ticket update and list update sharing an id",
         R"({"type":"ticket.update","id":"X","patch":{}})",
         R"({"type":"list.update","id":"X","patch":{}})", nullptr},
        {"ticket move and list move sharing an id",
         R"({"type":"ticket.move","id":"X","listId":"L1","index":0})",
         R"({"type":"list.move","id":"X","index":0})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // coalesce takes the earlier entry first and the new one second.
        auto combined = coalesce(mut(c.last), mut(c.next));
        if (c.combined == nullptr) {
            // gtest evaluates the streamed message only when the expectation fails, that is only
            // when combined holds a value, so the dereference is reached only with a value.
            EXPECT_FALSE(combined) << text(*combined);
        } else {
            // ASSERT ends the test before an empty result could be dereferenced below.
            ASSERT_TRUE(combined);
            EXPECT_EQ(text(*combined), c.combined);
        }
    }
}

// Where two entries fold, applying the combined entry mostly gives what applying
// the two one after the other gives; the exceptions are why the engine takes the
// last entry's effect back and applies the combined one instead of applying the
// new mutation on top. Either way the view is the combined entry's.
TEST(Coalesce, FoldedEntryAppliesLikeItsPartsExceptWhereThePartsDiffer) {
    struct Case {
        const char* name;
        const char* last;
        const char* next;
        // Whether applying last and then next gives the same board as applying the folded entry
        // once.
        bool parts_agree;
    };
    // Worked case of disagreement: moving t1 to index 1 of L1 shifts t2 to position 0, and a later
    // move of t1 to L2 leaves t2 at 0. The folded single move to L2 starts from the base and
    // leaves t2 at 1.
    const Case cases[] = {
        {"two renames", rename_t1_a, rename_t1_b, true},
        {"a rename then a new column", rename_t1_a,
         R"({"type":"ticket.update","id":"t1","patch":{"priority":"p","title":"c"}})", true},
        {"create then rename", create_t9,
         R"({"type":"ticket.update","id":"t9","patch":{"title":"renamed","x":1}})", true},
        {"two moves within one list", R"({"type":"ticket.move","id":"t1","listId":"L1","index":1})",
         R"({"type":"ticket.move","id":"t1","listId":"L1","index":0})", true},
        {"two moves to one other list",
         R"({"type":"ticket.move","id":"t2","listId":"L2","index":0})",
         R"({"type":"ticket.move","id":"t2","listId":"L2","index":3})", true},
        {"two list moves", R"({"type":"list.move","id":"L1","index":1})",
         R"({"type":"list.move","id":"L1","index":0})", true},
        {"two list updates", R"({"type":"list.update","id":"L1","patch":{"title":"x"}})",
         R"({"type":"list.update","id":"L1","patch":{"color":"red"}})", true},
        {"a move that renumbered its list, then one to another list",
         R"({"type":"ticket.move","id":"t1","listId":"L1","index":1})",
         R"({"type":"ticket.move","id":"t1","listId":"L2","index":0})", false},
        {"a patch that does not read back, then one that does",
         R"({"type":"ticket.update","id":"t1","patch":{"position":1.5,"title":"bad"}})",
         R"({"type":"ticket.update","id":"t1","patch":{"position":0}})", false},
        {"a patch that reads back, then one that does not",
         R"({"type":"ticket.update","id":"t1","patch":{"title":"good"}})",
         R"({"type":"ticket.update","id":"t1","patch":{"title":3}})", false},
    };
    // Both paths start from the same untouched board for every case.
    const BoardState board = state(board_text);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto combined = coalesce(mut(c.last), mut(c.next));
        ASSERT_TRUE(combined);
        const std::string folded = text(reduce::apply_mutation(board, *combined));
        const std::string parts =
            text(reduce::apply_mutation(reduce::apply_mutation(board, mut(c.last)), mut(c.next)));
        // The check compares equality against the flag both ways, so a case marked false must
        // really differ as well.
        EXPECT_EQ(parts == folded, c.parts_agree) << "parts: " << parts << "\nfolded: " << folded;

        // A separate engine, fed the same two mutations, must end with one entry and show the
        // folded result, including in the cases where the parts disagree.
        BoardEngine e{"B"};
        e.set_snapshot(board, 1000);
        // Each mutate gets its own fresh id source, so both calls would hand out e1; the single
        // entry asserted next shows the second mutation was folded, not appended.
        e.mutate(mut(c.last), 1, counting_ids());
        e.mutate(mut(c.next), 2, counting_ids());
        ASSERT_EQ(e.pending.size(), 1u);
        EXPECT_EQ(text(e.view), folded);
    }
}

// On a fold, mutate returns the existing id e1 and the entry takes the later mutation whole. The
// base keeps title one; only the view shows b.
TEST_F(EngineTest, TwoUnsentRenamesBecomeOneEntry) {
    const std::string first = record(rename_t1_a);
    EXPECT_EQ(record(rename_t1_b), first);
    EXPECT_EQ(outbox(), std::vector<std::string>{"e1 " + std::string(rename_t1_b)});
    EXPECT_EQ(title(engine.view, "t1"), "b");
    EXPECT_EQ(title(engine.base, "t1"), "one");
}

// An entry handed out by next_to_send is in flight, so a following update becomes a second entry
// even though coalesce would fold the pair. The same holds for an entry whose send failed.
TEST_F(EngineTest, NothingFoldsIntoAnEntryInFlightOrThatHasFailed) {
    record(create_t9);
    ASSERT_TRUE(engine.next_to_send());
    record(R"({"type":"ticket.update","id":"t9","patch":{"title":"x"}})");
    EXPECT_EQ(engine.pending.size(), 2u);

    // This second engine has no snapshot and shares the fixture's id source, so its ids continue
    // from where the fixture left off.
    BoardEngine failed{"B"};
    failed.mutate(mut(create_t9), 1, ids);
    failed.next_to_send();
    failed.fail(failed.pending[0].id);
    // fail has cleared in_flight, so what keeps the update apart here is the failed entry itself,
    // not the in-flight mark.
    ASSERT_FALSE(failed.in_flight);
    failed.mutate(mut(R"({"type":"ticket.update","id":"t9","patch":{"title":"x"}})"), 2, ids);
    EXPECT_EQ(failed.pending.size(), 2u);
    expect_view_is_replay(failed);
}

// Only the last entry is a fold target: the second rename of t1 comes after an update of t2, so it
// is appended as e3 with its own createdAt, though e1 is an unsent rename of t1. The view shows b
// because e3 replays after e1.
TEST_F(EngineTest, FoldsOnlyIntoTheLastEntry) {
    record(rename_t1_a);
    record(R"({"type":"ticket.update","id":"t2","patch":{"title":"z"}})");
    record(rename_t1_b);
    ASSERT_EQ(engine.pending.size(), 3u);
    EXPECT_EQ(engine.pending[2].id, "e3");
    EXPECT_EQ(engine.pending[2].createdAt, 5);
    EXPECT_EQ(title(engine.view, "t1"), "b");
}

// Folding into a create keeps the create's createdAt of 7, not the rename's 8, and the create's
// index 1 still places t9 at position 1, behind t1.
TEST_F(EngineTest, CreateThenRenameIsOneCreate) {
    record(create_t9, 7);
    record(R"({"type":"ticket.update","id":"t9","patch":{"title":"renamed"}})", 8);
    ASSERT_EQ(engine.pending.size(), 1u);
    EXPECT_EQ(engine.pending[0].createdAt, 7);
    EXPECT_EQ(title(engine.view, "t9"), "renamed");
    EXPECT_EQ(engine.view.tickets.at("t9")->position, 1);
}

// A create has no place for labels, so the labelled update stays a separate entry, recorded
// exactly as given.
TEST_F(EngineTest, LabelsAfterAnUnsentCreateTravelOnTheirOwn) {
    record(create_t9);
    record(R"({"type":"ticket.update","id":"t9","patch":{},"labels":{"bug":true}})");
    ASSERT_EQ(engine.pending.size(), 2u);
    EXPECT_EQ(text(engine.pending[1].mutation),
              R"({"type":"ticket.update","id":"t9","patch":{},"labels":{"bug":true}})");
}

// A fold replaces the last entry; the view must then be the replay of the new
// outbox, also where applying the parts one after another would differ.
TEST_F(EngineTest, ViewAfterFoldIsTheReplayOfTheCombinedEntry) {
    // Position 1.5 stops the patched row from reading back as a ticket, so the view keeps t1 as it
    // was. The next patch folds in, and the combined patch, with position 0, reads back and shows
    // title bad.
    record(R"({"type":"ticket.update","id":"t1","patch":{"position":1.5,"title":"bad"}})");
    EXPECT_EQ(title(engine.view, "t1"), "one");  // the patch does not read back
    record(R"({"type":"ticket.update","id":"t1","patch":{"position":0}})");
    ASSERT_EQ(engine.pending.size(), 1u);
    EXPECT_EQ(title(engine.view, "t1"), "bad");

    // Two moves of t2 fold into one. Replayed from the base, t2 goes from position 1 to 0 in L1
    // and t1 shifts to 1.
    record(R"({"type":"ticket.move","id":"t2","listId":"L2","index":0})");
    record(R"({"type":"ticket.move","id":"t2","listId":"L1","index":0})");
    ASSERT_EQ(engine.pending.size(), 2u);
    EXPECT_EQ(engine.view.tickets.at("t2")->list_id, "L1");
    EXPECT_EQ(engine.view.tickets.at("t2")->position, 0);
    EXPECT_EQ(engine.view.tickets.at("t1")->position, 1);
}

// The second move replaces the first: the list it left keeps the gap the
// first move would have closed.
TEST_F(EngineTest, FoldedMoveStartsFromBeforeTheFirstMove) {
    record(R"({"type":"ticket.move","id":"t1","listId":"L1","index":1})");
    // After the first move, t1 sits at index 1 and t2 has moved up to 0.
    EXPECT_EQ(engine.view.tickets.at("t2")->position, 0);
    record(R"({"type":"ticket.move","id":"t1","listId":"L2","index":0})");
    ASSERT_EQ(engine.pending.size(), 1u);
    EXPECT_EQ(engine.view.tickets.at("t1")->list_id, "L2");
    // Only the combined move to L2 is applied, so t2 keeps its base position 1.
    EXPECT_EQ(engine.view.tickets.at("t2")->position, 1);
}

// Runs each kind of engine step in turn and checks after each that the view is the replay: folds
// of list moves, confirming the head with an empty result, rejecting the last entry, a partial
// server row, and a later snapshot. The closing delete of L1 takes its ticket t1 out of the view.
TEST_F(EngineTest, ViewStaysTheReplayAcrossEveryOperation) {
    record(create_t9);
    record(
        R"({"type":"list.create","list":{"id":"L3","board_id":"B","title":"x","position":0},"index":0})");
    record(R"({"type":"list.move","id":"L3","index":9})");
    record(R"({"type":"list.move","id":"L3","index":1})");
    // The head is the t9 create, which is confirmed with an empty PushResult.
    auto head = engine.next_to_send();
    ASSERT_TRUE(head);
    engine.confirm(head->first, {});
    expect_view_is_replay(engine);
    record(R"({"type":"ticket.update","id":"t9","patch":{"title":"y"}})");
    // The rename cannot fold into the list move before it, so it is the last entry and reject
    // removes it alone.
    engine.reject(engine.pending.back().id);
    expect_view_is_replay(engine);
    record(R"({"type":"list.move","id":"L3","index":0})");
    // A partial server row for L1 that carries only a title.
    engine.apply_server_row(SyncTable::Lists, false, parse(R"({"id":"L1","title":"From server"})"));
    expect_view_is_replay(engine);
    record(R"({"type":"list.move","id":"L3","index":2})");
    // Time 2000 is later than the first snapshot's 1000, so the engine takes this one in.
    engine.set_snapshot(state(board_text), 2000);
    expect_view_is_replay(engine);
    record(R"({"type":"list.delete","id":"L1"})");
    EXPECT_FALSE(engine.view.tickets.contains("t1"));
}

// ---------------------------------------------------------------------------
// Sending and settling

TEST_F(EngineTest, NextToSendHandsOutTheHeadUntilSettled) {
    // With an empty outbox there is nothing to hand out and nothing goes in flight.
    EXPECT_FALSE(engine.next_to_send());
    EXPECT_FALSE(engine.in_flight);
    record(rename_t1_a);
    record(R"({"type":"ticket.delete","id":"t2"})");
    // Repeated calls hand out the same head, e1, until it is settled; the second entry is never
    // offered meanwhile.
    for (int i = 0; i < 2; ++i) {
        auto head = engine.next_to_send();
        ASSERT_TRUE(head);
        EXPECT_EQ(head->first, "e1");
        EXPECT_EQ(text(head->second), rename_t1_a);
        EXPECT_EQ(engine.in_flight, "e1");
    }
}

// fail returns the wait before the next try and counts an attempt on the entry: 1 s, 2 s, 5 s, 10
// s, then 30 s from the fifth failure on. Failing keeps the entry and its effect in the view.
TEST_F(EngineTest, FailFollowsTheBackOffTable) {
    record(rename_t1_a);
    const milliseconds expected[] = {milliseconds(1000),  milliseconds(2000),  milliseconds(5000),
                                     milliseconds(10000), milliseconds(30000), milliseconds(30000),
                                     milliseconds(30000)};
    std::uint32_t attempts = 0;
    for (milliseconds wait : expected) {
        // Sending before each fail puts the entry in flight, so the check that fail clears
        // in_flight has something to clear.
        engine.next_to_send();
        EXPECT_EQ(engine.fail("e1"), wait) << "after " << attempts << " failures";
        EXPECT_EQ(engine.pending[0].attempts, ++attempts);
        EXPECT_FALSE(engine.in_flight);
    }
    EXPECT_EQ(engine.pending.size(), 1u);
    EXPECT_EQ(title(engine.view, "t1"), "a");

    // An unknown id changes no entry and gets the table's first wait, 1000 ms.
    EXPECT_EQ(engine.fail("unknown"), milliseconds(1000));
    EXPECT_EQ(engine.pending[0].attempts, attempts);
}

// e2 was never sent; failing it counts an attempt on e2 but leaves e1 in flight.
TEST_F(EngineTest, FailOfAnotherEntryLeavesTheOneInFlight) {
    record(rename_t1_a);
    record(R"({"type":"ticket.delete","id":"t2"})");
    engine.next_to_send();
    engine.fail("e2");
    EXPECT_EQ(engine.in_flight, "e1");
    EXPECT_EQ(engine.pending[1].attempts, 1u);
}

// reject of an unknown id returns nothing and leaves the outbox as it was. Rejecting e1 returns
// its mutation, clears in_flight and drops the rename from the view, while e2's delete of t2 stays
// applied.
TEST_F(EngineTest, RejectDropsTheChangeFromTheView) {
    record(rename_t1_a);
    record(R"({"type":"ticket.delete","id":"t2"})");
    EXPECT_FALSE(engine.reject("unknown"));
    EXPECT_EQ(engine.pending.size(), 2u);

    engine.next_to_send();
    auto removed = engine.reject("e1");
    ASSERT_TRUE(removed);
    EXPECT_EQ(text(*removed), rename_t1_a);
    EXPECT_FALSE(engine.in_flight);
    EXPECT_EQ(title(engine.view, "t1"), "one");
    EXPECT_FALSE(engine.view.tickets.contains("t2"));
    EXPECT_EQ(engine.pending.size(), 1u);
}

// A backlog of creations at the top of a long list: the service's echo of
// the head (its row, then every sibling it renumbered), told before its
// answer, and a refusal of the head, each cost the rows they change; the
// outbox is never replayed and the view stays the replay.
TEST(EngineBacklog, TheEchoOfThePendingHeadAndItsRefusalReplayNothing) {
    // One list L1 holding 400 tickets, t1000 to t1399, at positions 0 to 399.
    BoardState board;
    board.lists.emplace("L1", share(SyncList{"L1", "B", "Todo", 0, std::nullopt, {}}));
    for (int i = 0; i < 400; ++i) {
        const std::string id = "t" + std::to_string(1000 + i);
        board.tickets.emplace(id, share(SyncTicket{id, "L1", "ticket", i, std::nullopt, {}}));
    }
    BoardEngine e{"B"};
    e.set_snapshot(std::move(board), 1000);
    const IdSource ids = counting_ids();
    // Thirty creates, n0 to n29, each at index 0 of L1, stamped with times 0 to 29.
    for (int i = 0; i < 30; ++i) {
        e.mutate(
            TicketCreate{SyncTicket{"n" + std::to_string(i), "L1", "new", 0, std::nullopt, {}}, 0},
            i, ids);
    }
    // replays counts full outbox replays; every later check expects it to stay at this value.
    const std::uint64_t replays = e.replays;
    // Builds the rows the service would report for a created ticket: its view row at the given
    // position with a fixed stamp and, when whole_list is set, every other base ticket of L1 moved
    // one position later.
    const auto echo = [&](const std::string& id, std::int64_t position, bool whole_list) {
        // The service placed the row first in the list as it holds it.
        std::vector<HeardRow> rows;
        SyncTicket made = *e.view.tickets.at(id);
        made.position = position;
        made.updated_at = "2024-05-01T12:00:00Z";
        rows.push_back(HeardRow{SyncTable::Tickets, false, to_value(made)});
        if (whole_list) {
            // Walks L1's base tickets, skipping the created one itself.
            for (const SyncTicket* t : reduce::sorted_tickets(e.base, "L1")) {
                if (t->id == id)
                    continue;
                SyncTicket moved = *t;
                ++moved.position;
                rows.push_back(HeardRow{SyncTable::Tickets, false, to_value(moved)});
            }
        }
        return rows;
    };

    // The head, n0, is told of before its answer, its renumbering with it.
    e.next_to_send();
    // The echo of n0, with its 400 renumbered siblings, arrives while n0 is in flight and before
    // confirm.
    e.apply_server_rows(echo("n0", 0, true));
    expect_view_is_replay(e);
    EXPECT_EQ(e.replays, replays);
    // A later entry's row told twice, as a service that repeats a frame does.
    e.apply_server_rows(echo("n7", 0, false));
    e.apply_server_rows(echo("n7", 0, false));
    expect_view_is_replay(e);
    EXPECT_EQ(e.replays, replays);

    // The answer comes; then the next head is refused for good.
    e.confirm(e.pending.front().id, {}, echo("n0", 0, false));
    expect_view_is_replay(e);
    e.next_to_send();
    // Rejecting the new head, n1's create, takes n1 out of the view.
    const auto refused = e.reject(e.pending.front().id);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(e.view.tickets.contains("n1"));
    expect_view_is_replay(e);
    EXPECT_EQ(e.replays, replays);
    // A rename of the entry now last (the creation of n29) folds into it,
    // though the refusal left no log of that entry's own effect.
    const std::size_t entries = e.pending.size();
    // A TicketUpdate built directly: ticket id, patch object, and no labels.
    e.mutate(TicketUpdate{"n29", bj::object{{"title", "renamed"}}, std::nullopt}, 100, ids);
    EXPECT_EQ(e.pending.size(), entries);
    EXPECT_EQ(e.view.tickets.at("n29")->title, "renamed");
    expect_view_is_replay(e);
    EXPECT_EQ(e.replays, replays);
    // The engine is expected to report no unkept rows.
    EXPECT_EQ(e.unkept_rows(), "");
    // The renumbered rows the head shares with the view are one copy.
    for (const auto& [id, row] : e.base.tickets) {
        const auto v = e.view.tickets.find(id);
        if (v != e.view.tickets.end() && *v->second == *row) {
            EXPECT_EQ(v->second, row) << id;
        }
    }
}

struct ConfirmCase {
    const char* name;
    const char* reply_row;  // nullptr: no row in the push result
    const char* title;      // of t1 in the base afterwards
    // Expected updated_at of t1 in the base afterwards.
    const char* updated_at;
};

// After confirm, the rename is in the base. A returned row is overlaid only when it has no
// updated_at or one later than the base's: with t1 stamped at 12:00, a row at 11:00 is ignored,
// one at 13:00 replaces both title and stamp, and one without a time changes the title and keeps
// the stamp. The outbox ends empty, with base and view equal.
TEST_F(EngineTest, ConfirmAppliesTheChangeThenTheServiceRow) {
    const ConfirmCase cases[] = {
        {"no row keeps the client's version", nullptr, "a", "2024-05-01T12:00:00Z"},
        {"an older row is ignored",
         R"({"id":"t1","list_id":"L1","title":"stale","updated_at":"2024-05-01T11:00:00Z"})", "a",
         "2024-05-01T12:00:00Z"},
        {"a newer row is overlaid",
         R"({"id":"t1","title":"server","updated_at":"2024-05-01T13:00:00Z"})", "server",
         "2024-05-01T13:00:00Z"},
        {"a row without a time is overlaid", R"({"id":"t1","title":"plain"})", "plain",
         "2024-05-01T12:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoardEngine e{"B"};
        e.set_snapshot(state(board_text), 1000);
        e.mutate(mut(rename_t1_a), 1, counting_ids());
        auto head = e.next_to_send();
        ASSERT_TRUE(head);
        PushResult result;
        if (c.reply_row)
            result.rows.emplace_back(SyncTable::Tickets, parse(c.reply_row));
        e.confirm(head->first, std::move(result));
        EXPECT_TRUE(e.pending.empty());
        EXPECT_FALSE(e.in_flight);
        EXPECT_EQ(e.base.tickets.at("t1")->title, c.title);
        EXPECT_EQ(e.base.tickets.at("t1")->updated_at, c.updated_at);
        EXPECT_EQ(text(e.view), text(e.base));
    }
}

// In each case, the head rename is in flight when later mutations arrive, so those stay separate
// entries. After confirm with the service's row, the remaining entries must replay onto the new
// base, also when that row placed t1 at position 7 or in L2, or when a later entry deletes L1.
TEST_F(EngineTest, ConfirmingTheHeadWithTheServicesRowKeepsTheViewTheReplayOfTheRest) {
    // The head renames t1; the service answers with its row; later entries
    // read that row, or do not.
    struct Case {
        const char* name;
        std::vector<const char*> later;
        const char* reply_row;
    };
    const char* const stamped =
        R"({"id":"t1","list_id":"L1","title":"a","position":0,"updated_at":"2024-05-01T13:00:00Z"})";
    const Case cases[] = {
        {"only the service's stamp differs",
         {R"({"type":"ticket.update","id":"t2","patch":{"title":"x"}})"},
         stamped},
        {"a later rename of the same ticket", {rename_t1_b}, stamped},
        {"the service moved the ticket under a later move beside it",
         {R"({"type":"ticket.move","id":"t2","listId":"L1","index":0})"},
         R"({"id":"t1","list_id":"L1","title":"a","position":7,"updated_at":"2024-05-01T13:00:00Z"})"},
        {"the service moved the ticket to the list a later create goes to",
         {create_t9},
         R"({"id":"t1","list_id":"L2","title":"a","position":0,"updated_at":"2024-05-01T13:00:00Z"})"},
        {"a later deletion of the list", {R"({"type":"list.delete","id":"L1"})"}, stamped},
        {"alone in the outbox", {}, stamped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoardEngine e{"B"};
        e.set_snapshot(state(board_text), 1000);
        // A local counter, so each case's ids restart at e1.
        auto ids = counting_ids();
        e.mutate(mut(rename_t1_a), 1, ids);
        auto head = e.next_to_send();
        ASSERT_TRUE(head);
        for (const char* m : c.later)
            e.mutate(mut(m), 2, ids);
        PushResult result;
        result.rows.emplace_back(SyncTable::Tickets, parse(c.reply_row));
        e.confirm(head->first, std::move(result));
        EXPECT_EQ(e.pending.size(), c.later.size());
        expect_view_is_replay(e);
        // Folding into the last entry still works from the settled view.
        e.mutate(mut(R"({"type":"ticket.update","id":"t2","patch":{"title":"y"}})"), 3, ids);
        expect_view_is_replay(e);
    }
}

// Rows of a push result are applied before its deletions: L2 takes its title from the confirmed
// entry and its color from the row. Deleting L1 also takes t1 and t2, which sat in L1, out of the
// base.
TEST_F(EngineTest, ConfirmAppliesDeletionsAfterRows) {
    record(R"({"type":"list.update","id":"L2","patch":{"title":"Shipped"}})");
    PushResult result;
    result.rows.emplace_back(SyncTable::Lists, parse(R"({"id":"L2","color":"green"})"));
    result.deleted.emplace_back(SyncTable::Lists, "L1");
    // e1 is settled although next_to_send was never called.
    engine.confirm("e1", std::move(result));
    EXPECT_EQ(
        text(engine.base),
        R"({"lists":{"L2":{"id":"L2","board_id":"B","title":"Shipped","position":1,"color":"green"}},"tickets":{}})");
}

// An unknown id matches no entry, so the result's rows are not applied and the outbox and view
// stay as they were.
TEST_F(EngineTest, ConfirmOfAnUnknownIdIgnoresTheResult) {
    record(rename_t1_a);
    const std::string before = text(engine.base);
    PushResult result;
    result.rows.emplace_back(SyncTable::Tickets, parse(R"({"id":"t1","title":"server"})"));
    engine.confirm("unknown", std::move(result));
    EXPECT_EQ(text(engine.base), before);
    EXPECT_EQ(engine.pending.size(), 1u);
    EXPECT_EQ(title(engine.view, "t1"), "a");
}

// ---------------------------------------------------------------------------
// Server rows and snapshots

TEST_F(EngineTest, ServerRowReportsWhetherTheBaseChanged) {
    // apply_server_row returns true only when the base changed. Here three calls return false: a
    // row equal to the base's, a deletion of an absent id, and a value that is not an object.
    EXPECT_FALSE(
        engine.apply_server_row(SyncTable::Tickets, false,
                                parse(R"({"id":"t2","list_id":"L1","title":"two","position":1})")));
    EXPECT_FALSE(engine.apply_server_row(SyncTable::Tickets, true, parse(R"({"id":"nope"})")));
    EXPECT_FALSE(engine.apply_server_row(SyncTable::Tickets, false, parse("[1]")));

    record(R"({"type":"ticket.update","id":"t2","patch":{"title":"mine"}})");
    // A changed row updates the base, while the view keeps the pending rename of t2 on top; t1,
    // with nothing pending, shows the service's title in the view.
    EXPECT_TRUE(engine.apply_server_row(SyncTable::Tickets, false,
                                        parse(R"({"id":"t2","title":"theirs"})")));
    EXPECT_EQ(title(engine.base, "t2"), "theirs");
    EXPECT_EQ(title(engine.view, "t2"), "mine");
    EXPECT_TRUE(
        engine.apply_server_row(SyncTable::Tickets, false, parse(R"({"id":"t1","title":"uno"})")));
    EXPECT_EQ(title(engine.view, "t1"), "uno");
}

// Server rows land in the base even before any snapshot. The first snapshot replaces the whole
// base, dropping Lx, whatever its time. A later snapshot with an older time is dropped, and one
// with the same or a later time merges.
TEST(EngineSnapshot, FirstSnapshotReplacesTheBaseLaterOnesMerge) {
    BoardEngine e{"B"};
    e.apply_server_row(SyncTable::Lists, false,
                       parse(R"({"id":"Lx","board_id":"B","title":"early","position":0})"));
    ASSERT_TRUE(e.base.lists.contains("Lx"));
    e.set_snapshot(state(board_text), 500);  // any time is taken in without a snapshot
    EXPECT_TRUE(e.has_snapshot);
    EXPECT_EQ(e.server_time, 500);
    EXPECT_EQ(text(e.base), text(state(board_text)));

    const char* renamed =
        R"({"lists":{"L1":{"id":"L1","board_id":"B","title":"Renamed","position":0}},"tickets":{}})";
    e.set_snapshot(state(renamed), 499);
    EXPECT_EQ(text(e.base), text(state(board_text))) << "an older fetch is dropped";
    EXPECT_EQ(e.server_time, 500);

    // Only the second set of RowIds is filled, naming t1, so t1 survives although the snapshot
    // holds no tickets, while t2 goes.
    e.set_snapshot(state(renamed), 500, reduce::RowIds{{}, {"t1"}});
    EXPECT_EQ(e.server_time, 500);
    // Merged: the snapshot's list, plus the local ticket that changed while the fetch ran.
    EXPECT_EQ(e.base.lists.at("L1")->title, "Renamed");
    EXPECT_FALSE(e.base.lists.contains("L2"));
    EXPECT_TRUE(e.base.tickets.contains("t1"));
    EXPECT_FALSE(e.base.tickets.contains("t2"));
    // Time 900 is later, so this merge moves server_time forward and brings L2 back.
    e.set_snapshot(state(board_text), 900);
    EXPECT_EQ(e.server_time, 900);
    EXPECT_EQ(e.base.lists.size(), 2u);
}

// The fetch's time is the computer's and a row's "updated_at" the service's:
// a ticket the service deleted is gone after the fetch however far the
// computer's clock is behind, and one the service made while the fetch ran
// stays however far it is ahead.
TEST(EngineSnapshot, LocalOnlyRowsAreKeptByWhatChangedMeanwhileNotByTheClock) {
    const char* without_tickets =
        R"({"lists":{"L1":{"id":"L1","board_id":"B","title":"Todo","position":0}},"tickets":{}})";
    // t1 was stamped at 12:00 on the service's clock.
    for (const std::int64_t fetch_began : {
             // Fetch times placed a day behind, an hour behind and an hour ahead of t1's stamp;
             // the results must not depend on which.
             std::int64_t{1714564800000} - 86'400'000,  // a day behind
             std::int64_t{1714564800000} - 3'600'000,   // an hour behind
             std::int64_t{1714564800000} + 3'600'000,   // an hour ahead
         }) {
        SCOPED_TRACE(fetch_began);
        BoardEngine deleted{"B"};
        // A first snapshot at time 1 loads board_text.
        deleted.set_snapshot(state(board_text), 1);
        // Without a RowIds argument, t1 leaves both base and view at every fetch time.
        deleted.set_snapshot(state(without_tickets), fetch_began);
        EXPECT_FALSE(deleted.base.tickets.contains("t1"));
        EXPECT_FALSE(deleted.view.tickets.contains("t1"));

        BoardEngine made{"B"};
        made.set_snapshot(state(board_text), 1);
        // Naming t1 keeps it in the base, while t2 is still dropped.
        made.set_snapshot(state(without_tickets), fetch_began, reduce::RowIds{{}, {"t1"}});
        EXPECT_TRUE(made.base.tickets.contains("t1"));
        EXPECT_FALSE(made.base.tickets.contains("t2"));
    }
}

// ---------------------------------------------------------------------------
// Stored records

const char* const saved_board_v2 =
    R"({"version":2,"base":{"lists":{"L1":{"id":"L1","board_id":"B","title":"Todo","position":0}},)"
    R"("tickets":{"t1":{"id":"t1","list_id":"L1","title":"one","position":0,"updated_at":"2024-05-01T12:00:00Z","priority":"high"}}},)"
    R"("serverTime":1000,"meta":{"name":"Board","key":"MB"},"savedAt":40})";

// Entries are stored with createdAt 30, 10, 20, 20. After restore and to_saved they come out as a,
// b1, b2, c, ordered by createdAt with b1 still before b2 at the tie.
const char* const saved_outbox_v2 =
    R"({"version":2,"pending":[)"
    R"({"id":"c","createdAt":30,"attempts":0,"mutation":{"type":"ticket.delete","id":"t1"}},)"
    R"({"id":"a","createdAt":10,"attempts":3,"mutation":{"type":"ticket.update","id":"t1","patch":{"title":"x"}}},)"
    R"({"id":"b1","createdAt":20,"attempts":0,"mutation":{"type":"list.move","id":"L1","index":0}},)"
    R"({"id":"b2","createdAt":20,"attempts":0,"mutation":{"type":"list.move","id":"L1","index":1}}],)"
    R"("savedAt":55})";

// Reads a saved board record; a read error is a non-fatal failure and yields a default SavedBoard.
SavedBoard board_record(std::string_view text) {
    auto b = read_saved_board(parse(text));
    EXPECT_TRUE(b) << b.error();
    return b ? *b : SavedBoard{};
}
// Reads a saved outbox record the same way, defaulting on error.
SavedOutbox outbox_record(std::string_view text) {
    auto o = read_saved_outbox(parse(text));
    EXPECT_TRUE(o) << o.error();
    return o ? *o : SavedOutbox{};
}

TEST(EngineRecords, RestoredRecordsAreWrittenBackByteExact) {
    // from_saved rebuilds the engine from both records: base, server time and meta from the board,
    // and entries from the outbox, with nothing in flight.
    BoardEngine e =
        BoardEngine::from_saved("B", board_record(saved_board_v2), outbox_record(saved_outbox_v2));
    EXPECT_TRUE(e.has_snapshot);
    EXPECT_EQ(e.server_time, 1000);
    // saved_at is the outbox's 55, not the board's 40; to_saved then writes 55 into both records.
    EXPECT_EQ(e.saved_at, 55);
    EXPECT_FALSE(e.in_flight);
    auto [board, outbox] = e.to_saved();
    EXPECT_EQ(
        saved_board_text(board),
        R"({"version":2,"base":{"lists":{"L1":{"id":"L1","board_id":"B","title":"Todo","position":0}},)"
        R"("tickets":{"t1":{"id":"t1","list_id":"L1","title":"one","position":0,"updated_at":"2024-05-01T12:00:00Z","priority":"high"}}},)"
        R"("serverTime":1000,"meta":{"name":"Board","key":"MB"},"savedAt":55})");
    EXPECT_EQ(
        saved_outbox_text(outbox),
        R"({"version":2,"pending":[)"
        R"({"id":"a","createdAt":10,"attempts":3,"mutation":{"type":"ticket.update","id":"t1","patch":{"title":"x"}}},)"
        R"({"id":"b1","createdAt":20,"attempts":0,"mutation":{"type":"list.move","id":"L1","index":0}},)"
        R"({"id":"b2","createdAt":20,"attempts":0,"mutation":{"type":"list.move","id":"L1","index":1}},)"
        R"({"id":"c","createdAt":30,"attempts":0,"mutation":{"type":"ticket.delete","id":"t1"}}],)"
        R"("savedAt":55})");
    // Reading from a value given up moves its rows out; the record is the same.
    auto moved = read_saved_board(parse(saved_board_v2));
    ASSERT_TRUE(moved) << moved.error();
    // A read from a fresh parse must equal the record board_record made.
    EXPECT_EQ(*moved, board_record(saved_board_v2));

    // The restored outbox is replayed onto the restored base.
    EXPECT_TRUE(e.view.tickets.empty());
    expect_view_is_replay(e);
}

// Writers emit keys in the fixed order version, base, serverTime, meta, savedAt, and leave meta
// out unless it is set. Negative numbers, the i64 maximum and the u32 maximum are written as plain
// integers.
TEST(EngineRecords, WritersKeepKeyOrderAndEscapeText) {
    SavedBoard board;
    board.serverTime = -3;
    board.savedAt = 9223372036854775807;
    EXPECT_EQ(
        saved_board_text(board),
        R"({"version":2,"base":{"lists":{},"tickets":{}},"serverTime":-3,"savedAt":9223372036854775807})");
    // A meta set to a JSON null is written as null, unlike an unset meta.
    board.meta = bj::value(nullptr);
    board.version = 4294967295u;
    EXPECT_EQ(
        saved_board_text(board),
        R"({"version":4294967295,"base":{"lists":{},"tickets":{}},"serverTime":-3,"meta":null,"savedAt":9223372036854775807})");

    SavedOutbox outbox;
    EXPECT_EQ(saved_outbox_text(outbox), R"({"version":2,"pending":[],"savedAt":0})");
    // The id holds a quote, a backslash, a newline, a control byte and two high bytes; the writer
    // escapes the first four and passes the high bytes through unchanged.
    outbox.pending.push_back(PendingMutation{"q\"\\\n\x01\xc3\xa9", -1, 4294967295u,
                                             mut(R"({"type":"list.delete","id":"L"})")});
    const std::string written = saved_outbox_text(outbox);
    EXPECT_EQ(
        written,
        "{\"version\":2,\"pending\":[{\"id\":\"q\\\"\\\\\\n\\u0001\xc3\xa9\",\"createdAt\":-1,"
        "\"attempts\":4294967295,\"mutation\":{\"type\":\"list.delete\",\"id\":\"L\"}}],"
        "\"savedAt\":0}");
    // Reading the written text back gives an outbox equal to the one written.
    auto back = read_saved_outbox_text(written);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, outbox);
}

// Each record is judged on its own. A board of another version or with serverTime 0 is dropped
// while its outbox is still restored, and an outbox of another version is dropped while the board
// stays. saved_at comes from the outbox when it is used, else from the board, else 0.
TEST(EngineRecords, UnusableRecordsAreIgnoredOneByOne) {
    struct Case {
        const char* name;
        const char* board;   // nullptr: none given
        const char* outbox;  // nullptr: none given
        bool has_snapshot;
        std::size_t pending;
        std::int64_t saved_at;
    };
    // Copies of the fixtures with one field rewritten; 11 and 17 are the lengths of the text being
    // replaced.
    const std::string board_v1 = [] {
        std::string s = saved_board_v2;
        s.replace(s.find("\"version\":2"), 11, "\"version\":1");
        return s;
    }();
    const std::string board_time0 = [] {
        std::string s = saved_board_v2;
        s.replace(s.find("\"serverTime\":1000"), 17, "\"serverTime\":0");
        return s;
    }();
    const std::string outbox_v3 = [] {
        std::string s = saved_outbox_v2;
        s.replace(s.find("\"version\":2"), 11, "\"version\":3");
        return s;
    }();
    const Case cases[] = {
        {"nothing saved", nullptr, nullptr, false, 0, 0},
        {"board of version 1", board_v1.c_str(), saved_outbox_v2, false, 4, 55},
        {"board with serverTime 0", board_time0.c_str(), saved_outbox_v2, false, 4, 55},
        {"outbox of version 3", saved_board_v2, outbox_v3.c_str(), true, 0, 40},
        {"board only", saved_board_v2, nullptr, true, 0, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<SavedBoard> board;
        std::optional<SavedOutbox> outbox;
        if (c.board)
            board = board_record(c.board);
        if (c.outbox)
            outbox = outbox_record(c.outbox);
        BoardEngine e = BoardEngine::from_saved("B", board, outbox);
        EXPECT_EQ(e.board_id, "B");
        EXPECT_EQ(e.has_snapshot, c.has_snapshot);
        EXPECT_EQ(e.pending.size(), c.pending);
        EXPECT_EQ(e.saved_at, c.saved_at);
        // Without a usable board, the engine has no snapshot, an empty base, no meta and server
        // time 0.
        if (!c.has_snapshot) {
            EXPECT_TRUE(e.base.lists.empty() && e.base.tickets.empty());
            EXPECT_FALSE(e.meta);
            EXPECT_EQ(e.server_time, 0);
        }
    }
}

// A null meta and a missing meta both read as absent, and neither is written back.
TEST(EngineRecords, MetaNullOrAbsentReadsAsAbsent) {
    for (
        const char* t :
        {R"({"version":2,"base":{"lists":{},"tickets":{}},"serverTime":1,"savedAt":0})",
         R"({"version":2,"base":{"lists":{},"tickets":{}},"serverTime":1,"meta":null,"savedAt":0})"}) {
        SCOPED_TRACE(t);
        SavedBoard b = board_record(t);
        EXPECT_FALSE(b.meta);
        EXPECT_EQ(saved_board_text(b),
                  R"({"version":2,"base":{"lists":{},"tickets":{}},"serverTime":1,"savedAt":0})");
    }
    // Keys may come in any order and unknown ones such as extra are ignored. The version is kept
    // as read, 7, and meta's nested value is written back with 2.5 in exponent form.
    SavedBoard b = board_record(
        R"({"extra":1,"savedAt":0,"meta":[1,{"a":2.5}],"serverTime":1,"base":{"lists":{},"tickets":{}},"version":7})");
    EXPECT_EQ(b.version, 7u);
    EXPECT_EQ(
        saved_board_text(b),
        R"({"version":7,"base":{"lists":{},"tickets":{}},"serverTime":1,"meta":[1,{"a":2.5E0}],"savedAt":0})");
}

struct ReadFailure {
    // Record text to read.
    const char* text;
    const char* error;  // nullptr: the read succeeds
};

// Runs each text through reader: a null error means the read must succeed, otherwise it must fail
// with exactly that message.
void expect_reads(const std::vector<ReadFailure>& cases, auto reader) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = reader(c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// Each text breaks one thing: a missing field, an integer out of range for the u32 version or the
// i64 times, a float or string where an integer belongs, a missing tickets map, or a non-object.
// The last case shows the u32 maximum and the i64 minimum still read.
TEST(EngineRecords, SavedBoardReaderFailures) {
    const std::string base = R"("base":{"lists":{},"tickets":{}})";
    const std::pair<std::string, const char*> cases[] = {
        {"{" + base + R"(,"serverTime":1,"savedAt":0})", "missing field `version`"},
        {R"({"version":2,"serverTime":1,"savedAt":0})", "missing field `base`"},
        {R"({"version":2,)" + base + R"(,"savedAt":0})", "missing field `serverTime`"},
        {R"({"version":2,)" + base + R"(,"serverTime":1})", "missing field `savedAt`"},
        {R"({"version":-1,)" + base + R"(,"serverTime":1,"savedAt":0})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"version":4294967296,)" + base + R"(,"serverTime":1,"savedAt":0})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"version":2.0,)" + base + R"(,"serverTime":1,"savedAt":0})",
         "invalid type: floating point `2.0`, expected u32"},
        {R"({"version":"2",)" + base + R"(,"serverTime":1,"savedAt":0})",
         "invalid type: string \"2\", expected u32"},
        {R"({"version":2,)" + base + R"(,"serverTime":9223372036854775808,"savedAt":0})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"version":2,)" + base + R"(,"serverTime":1,"savedAt":1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"version":2,"base":{"lists":{}},"serverTime":1,"savedAt":0})",
         "missing field `tickets`"},
        {"[]", "invalid type: sequence, expected struct SavedBoard"},
        {R"({"version":4294967295,)" + base + R"(,"serverTime":-9223372036854775808,"savedAt":0})",
         nullptr},
    };
    // The strings stay owned by cases, so the c_str pointers in table stay valid while it is used.
    std::vector<ReadFailure> table;
    for (const auto& [t, error] : cases)
        table.push_back({t.c_str(), error});
    expect_reads(table, [](const char* t) { return read_saved_board(parse(t)); });
}

// Shared by the value reader and the text reader, which must give the same messages. The last case
// still reads despite version 9, a negative savedAt and unknown keys at every level.
const std::vector<ReadFailure> outbox_cases = {
    {R"({"version":2,"pending":[]})", "missing field `savedAt`"},
    {R"({"savedAt":0,"pending":[]})", "missing field `version`"},
    {R"({"version":2,"savedAt":0})", "missing field `pending`"},
    {R"({"version":2,"pending":{},"savedAt":0})", "invalid type: map, expected a sequence"},
    {R"({"version":2,"pending":[null],"savedAt":0})",
     "invalid type: null, expected struct PendingMutation"},
    {R"({"version":2,"pending":[{"id":"a","createdAt":1,"mutation":{"type":"list.delete","id":"L"}}],"savedAt":0})",
     "missing field `attempts`"},
    {R"({"version":2,"pending":[{"createdAt":1,"attempts":0}],"savedAt":0})", "missing field `id`"},
    {R"({"version":2,"pending":[{"id":"a","attempts":0,"mutation":{"type":"list.delete","id":"L"}}],"savedAt":0})",
     "missing field `createdAt`"},
    {R"({"version":2,"pending":[{"id":"a","createdAt":1,"attempts":0}],"savedAt":0})",
     "missing field `mutation`"},
    {R"({"version":2,"pending":[{"id":7,"createdAt":1,"attempts":0,"mutation":{"type":"list.delete","id":"L"}}],"savedAt":0})",
     "invalid type: integer `7`, expected a string"},
    {R"({"version":2,"pending":[{"id":"a","createdAt":1,"attempts":-1,"mutation":{"type":"list.delete","id":"L"}}],"savedAt":0})",
     "invalid value: integer `-1`, expected u32"},
    {R"({"version":2,"pending":[{"id":"a","createdAt":1,"attempts":4294967296,"mutation":{"type":"list.delete","id":"L"}}],"savedAt":0})",
     "invalid value: integer `4294967296`, expected u32"},
    {R"({"version":2,"pending":[{"id":"a","createdAt":1.0,"attempts":0,"mutation":{"type":"list.delete","id":"L"}}],"savedAt":0})",
     "invalid type: floating point `1.0`, expected i64"},
    {R"({"version":2,"pending":[{"id":"a","createdAt":1,"attempts":0,"mutation":{"type":"list.delete"}}],"savedAt":0})",
     "missing field `id`"},
    {R"({"version":9,"pending":[{"id":"a","createdAt":1,"attempts":4294967295,"mutation":{"type":"list.delete","id":"L","x":1},"y":2}],"savedAt":-5,"z":[]})",
     nullptr},
};

TEST(EngineRecords, SavedOutboxReaderFailures) {
    expect_reads(outbox_cases, [](const char* t) { return read_saved_outbox(parse(t)); });
    expect_reads(outbox_cases, [](const char* t) { return read_saved_outbox_text(t); });

    // One entry that does not read fails the whole outbox.
    const char* bad_second =
        R"({"version":2,"pending":[{"id":"a","createdAt":1,"attempts":0,"mutation":{"type":"list.delete","id":"L"}},)"
        R"({"id":"b","createdAt":1,"attempts":0,"mutation":{"type":"list.remove","id":"L"}}],"savedAt":0})";
    auto r = read_saved_outbox(parse(bad_second));
    ASSERT_FALSE(r);
    // Only the start of the message, naming the unknown type, is checked.
    EXPECT_TRUE(r.error().starts_with("unknown variant `list.remove`")) << r.error();
}

// The text reader refuses any repeated key of the record, of an entry, of a mutation or of a
// created ticket's id, and names that key in its error.
TEST(EngineRecords, OutboxTextWithARepeatedKeyFails) {
    const char* entry =
        R"({"id":"a","createdAt":1,"attempts":0,"mutation":{"type":"list.delete","id":"L"}})";
    // Builds an outbox text with head placed after version and tail after savedAt.
    auto outbox = [&](std::string head, std::string pending_entry, std::string tail = "") {
        return R"({"version":2,)" + head + R"("pending":[)" + pending_entry + R"(],"savedAt":0)" +
               tail + "}";
    };
    const std::string texts[] = {
        outbox(R"("version":2,)", entry),
        outbox("", entry, R"(,"savedAt":1)"),
        outbox("", entry, R"(,"pending":[])"),
        outbox(
            "",
            R"({"id":"a","id":"b","createdAt":1,"attempts":0,"mutation":{"type":"list.delete","id":"L"}})"),
        outbox(
            "",
            R"({"id":"a","createdAt":1,"attempts":0,"attempts":1,"mutation":{"type":"list.delete","id":"L"}})"),
        outbox(
            "",
            R"({"id":"a","createdAt":1,"createdAt":1,"attempts":0,"mutation":{"type":"list.delete","id":"L"}})"),
        outbox(
            "",
            R"({"id":"a","createdAt":1,"attempts":0,"mutation":{"type":"list.delete","id":"L"},"mutation":{"type":"list.delete","id":"L"}})"),
        outbox(
            "",
            R"({"id":"a","createdAt":1,"attempts":0,"mutation":{"type":"list.delete","id":"L","id":"M"}})"),
        outbox(
            "",
            std::string(entry) +
                R"(,{"id":"b","createdAt":1,"attempts":0,"mutation":{"type":"ticket.create","index":0,"ticket":{"id":"t","id":"u","list_id":"L","title":"x","position":0}}})"),
    };
    // The expected repeated key for each text, in the same order; the last two are the mutation's
    // id and the created ticket's id.
    const char* repeated[] = {"version",   "savedAt",  "pending", "id", "attempts",
                              "createdAt", "mutation", "id",      "id"};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        SCOPED_TRACE(texts[i]);
        auto r = read_saved_outbox_text(texts[i]);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "duplicate field `" + std::string(repeated[i]) + "`");
        // Parsed into a value first, the last occurrence wins and the record reads.
        EXPECT_TRUE(read_saved_outbox(parse(texts[i])));
    }

    // A repeated column of a row is no field: the last value stands at the first place.
    auto r = read_saved_outbox_text(outbox(
        "", R"({"id":"a","createdAt":1,"attempts":0,"mutation":{"type":"ticket.create","index":0,)"
            R"("ticket":{"id":"t","list_id":"L","title":"x","position":0,"c":1,"d":2,"c":3}}})"));
    ASSERT_TRUE(r) << r.error();
    // c keeps its first place, before d, with the later value 3.
    EXPECT_EQ(
        text(r->pending[0].mutation),
        R"({"type":"ticket.create","ticket":{"id":"t","list_id":"L","title":"x","position":0,"c":3,"d":2},"index":0})");

    // Keys the record does not name are skipped, repeated or not.
    EXPECT_TRUE(read_saved_outbox_text(R"({"x":1,"version":2,"pending":[],"savedAt":0,"x":2})"));

    // An unterminated object fails to read.
    EXPECT_FALSE(read_saved_outbox_text(R"({"version":2,"pending":[],"savedAt":0)"));
    // A number beyond the range of a double fails to read.
    EXPECT_FALSE(read_saved_outbox_text(R"({"version":2,"pending":[],"savedAt":1e400})"));
}

}  // namespace
}  // namespace mirl_core::sync
