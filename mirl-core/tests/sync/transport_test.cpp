/*
 * Tests how sync mutations become calls to the remote service and how its answers come back.
 * `to_tool_call` turns a parsed `Mutation` and a board id into a tool name and an argument object.
 * `to_push_result` turns a reply into rows to store or ids to delete. `refusal_as_done` decides
 * which refused calls still count as done. Every table builds its mutation through `mut`, so a bad
 * case text fails the test instead of the run. Expected arguments are compared as serialized text,
 * so key order is checked too.
 */
#include "sync/transport.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "sync/test_support.hpp"
#include "util/json.hpp"

namespace mirl_core::sync::transport {
namespace {

namespace bj = boost::json;

using testing::mut;
using testing::parse;

// One row of the call table. `args` is matched against `bj::serialize` output, so the expected key
// order is part of what the case asserts.
struct CallCase {
    const char* name;
    const char* mutation;
    const char* tool;
    const char* args;  // compact, in wire order
};

// Traced from the cases: the ticket's own board_id "other", its key and updated_at are dropped.
// board_id always comes from the argument, and position from the mutation's index (2, not the
// ticket's 7). idempotency_key repeats the ticket id. A ticket update keeps only title, priority
// and due_date from the patch. Its label map splits into add_labels (true) and remove_labels
// (false), each in name order: {"b":true,"a":false,"c":true} gives ["b","c"] and ["a"]. A list
// create keeps color but not needs_person, and a list update drops position and needs_person.
TEST(ToolCall, EveryKindWithItsArgumentsInOrder) {
    const CallCase cases[] = {
        {"ticket create, no optional columns",
         R"({"type":"ticket.create","ticket":{"id":"t1","list_id":"L1","title":"Hi","position":7,"updated_at":"2024-01-01T00:00:00Z","board_id":"other","key":"MB-1"},"index":2})",
         "tickets_create",
         R"({"id":"t1","board_id":"B","list_id":"L1","title":"Hi","position":2,"idempotency_key":"t1"})"},
        {"ticket create, picked columns in list order, then content",
         R"({"type":"ticket.create","ticket":{"id":"t1","list_id":"L1","title":"Hi","position":0,)"
         R"("content":"<p>x</p>","due_date":"2024-06-01","labels":["a"],"priority":null},"index":-4})",
         "tickets_create",
         R"({"id":"t1","board_id":"B","list_id":"L1","title":"Hi","position":-4,"priority":null,)"
         R"("due_date":"2024-06-01","content":"<p>x</p>","content_format":"html","idempotency_key":"t1"})"},
        {"ticket update, picked patch keys then labels",
         R"({"type":"ticket.update","id":"t1","patch":{"content":"c","due_date":null,"other":1,)"
         R"("title":"T","position":3,"priority":"high"},"labels":{"b":true,"a":false,"c":true}})",
         "tickets_update",
         R"({"ticket_id":"t1","title":"T","priority":"high","due_date":null,"add_labels":["b","c"],"remove_labels":["a"]})"},
        {"ticket update, only removals",
         R"({"type":"ticket.update","id":"t1","patch":{},"labels":{"z":false,"y":false}})",
         "tickets_update", R"({"ticket_id":"t1","remove_labels":["y","z"]})"},
        {"ticket update, nothing to send but the id",
         R"({"type":"ticket.update","id":"t1","patch":{"content":"c"},"labels":{}})",
         "tickets_update", R"({"ticket_id":"t1"})"},
        {"ticket move", R"({"type":"ticket.move","id":"t1","listId":"L2","index":-1})",
         "tickets_move", R"({"ticket_id":"t1","target_list_id":"L2","position":-1})"},
        {"ticket delete", R"({"type":"ticket.delete","id":"t1"})", "tickets_delete",
         R"({"ticket_id":"t1"})"},
        {"list create",
         R"({"type":"list.create","list":{"id":"L9","board_id":"other","title":"New","position":5,)"
         R"("needs_person":true,"color":"red"},"index":1})",
         "lists_create", R"({"id":"L9","board_id":"B","title":"New","position":1,"color":"red"})"},
        {"list create without colour",
         R"({"type":"list.create","list":{"id":"L9","board_id":"B","title":"New","position":0},"index":0})",
         "lists_create", R"({"id":"L9","board_id":"B","title":"New","position":0})"},
        {"list update",
         R"({"type":"list.update","id":"L1","patch":{"position":3,"color":"blue","needs_person":false,"title":"T"}})",
         "lists_update", R"({"list_id":"L1","title":"T","color":"blue"})"},
        {"list move is an update of the position", R"({"type":"list.move","id":"L1","index":0})",
         "lists_update", R"({"list_id":"L1","position":0})"},
        {"list delete", R"({"type":"list.delete","id":"L1"})", "lists_delete",
         R"({"list_id":"L1"})"},
    };
    // Each case is checked on its own; a failure names the case through the trace below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Mutation m = mut(c.mutation);
        // "B" is the board every created ticket or list is sent to, whatever board_id the mutation
        // carries.
        const ToolCall call = to_tool_call(m, "B");
        EXPECT_EQ(call.tool, c.tool);
        // The second call below checks that building the call twice from the same mutation gives
        // identical arguments.
        EXPECT_EQ(bj::serialize(call.args), c.args);
        // A retry sends the same call.
        EXPECT_EQ(bj::serialize(to_tool_call(m, "B").args), c.args);
    }
}

// Content is sent only if visible text or an img tag is left after tags, lowercase "&nbsp;" and
// Unicode white space are removed. "<<img" is sent but "<p" is not, because an unclosed tag at the
// end hides its text. "&NBSP;" is sent because the entity is matched only in lowercase. A
// zero-width space counts as visible. Content that is not a string (5, {}, null) is never sent.
TEST(ToolCall, ContentTravelsOnlyWhenItShowsSomething) {
    const std::pair<const char*, bool> cases[] = {
        {R"("<p>hello</p>")", true},
        {R"("<IMG src=x>")", true},
        {R"("<p><ImG/></p>")", true},
        {R"("<<img")", true},
        {R"("<p></p>")", false},
        {R"("<p>&nbsp;</p>")", false},
        {R"("&nbsp;&nbsp; ")", false},
        {R"("<br>  \n")", false},
        {R"("a > b")", true},
        {R"("x<p")", true},
        {R"("<p")", false},
        {R"("<a<b>c")", true},
        {R"("<a<b>")", false},
        {R"("&NBSP;")", true},
        {R"("")", false},
        {R"(" \t\r\n\u000b\f")", false},
        // Unicode white space: no-break, ideographic, em, line separator, next line.
        {R"("\u00a0<b>\u3000</b>\u2003\u2028\u0085")", false},
        {R"("\u200b")", true},  // zero-width space is not white space
        {R"("<p>\u00e9</p>")", true},
        {"5", false},
        {"{}", false},
        {"null", false},
    };
    // Each raw JSON content value is spliced into an otherwise fixed ticket.create mutation.
    for (const auto& [content, sent] : cases) {
        SCOPED_TRACE(content);
        const std::string m =
            R"({"type":"ticket.create","ticket":{"id":"t","list_id":"L","title":"x","position":0,"content":)" +
            std::string(content) + R"(},"index":0})";
        const ToolCall call = to_tool_call(mut(m), "B");
        // content and content_format must appear together or not at all.
        EXPECT_EQ(call.args.contains("content"), sent);
        EXPECT_EQ(call.args.contains("content_format"), sent);
        if (sent) {
            // The value sent is the original string, with tags and spaces intact, not the stripped
            // text used for the test.
            EXPECT_EQ(call.args.at("content"), parse(content)) << "sent unchanged";
            EXPECT_EQ(call.args.at("content_format"), "html");
        }
    }
}

// Keys absent from the source ("x") are skipped, a null value is still copied, and output order
// follows the key list rather than the source object. An empty key list gives an empty object.
TEST(ToolCall, PickCopiesPresentKeysInListOrder) {
    const bj::object source = parse(R"({"c":3,"a":null,"b":[1]})").as_object();
    EXPECT_EQ(bj::serialize(pick(source, {"b", "x", "a"})), R"({"b":[1],"a":null})");
    EXPECT_EQ(bj::serialize(pick(source, {})), "{}");
}

// `rows` and `deleted` hold the expected output of `describe_rows` and `describe_deleted`, so a
// whole result compares as one string.
struct ReplyCase {
    const char* name;
    const char* mutation;
    const char* reply;
    const char* rows;     // "table:row;..." with compact rows
    const char* deleted;  // "table:id;..."
};

// Flattens rows in result order as "table:json;". Any table other than Lists prints as "tickets".
std::string describe_rows(const PushResult& r) {
    std::string out;
    for (const auto& [table, row] : r.rows)
        out += (table == SyncTable::Lists ? "lists:" : "tickets:") + bj::serialize(row) + ";";
    return out;
}
// Same flattening for deleted ids. An empty result gives "", which is what cases without deletions
// expect.
std::string describe_deleted(const PushResult& r) {
    std::string out;
    for (const auto& [table, id] : r.deleted)
        out += (table == SyncTable::Lists ? "lists:" : "tickets:") + id + ";";
    return out;
}

// A reply that is an object with an "id" key, of any value, gives one row for the mutation's
// table. Anything else gives no row. Ticket rows lose replayed, content, key and status, while
// list rows lose only replayed. Each removed key's slot is taken by the object's last key. So
// {"id","replayed","title","list_id"} becomes {"id","list_id","title"}. Deletions ignore the reply
// entirely and report the mutation's own id.
TEST(PushResult, RepliesBecomeRowsOrDeletions) {
    const char* create =
        R"({"type":"ticket.create","ticket":{"id":"t","list_id":"L","title":"x","position":0},"index":0})";
    const char* list_update = R"({"type":"list.update","id":"L","patch":{}})";
    const ReplyCase cases[] = {
        {"the last key takes the place of \"replayed\"", create,
         R"({"id":"t","replayed":true,"title":"x","list_id":"L"})",
         R"(tickets:{"id":"t","list_id":"L","title":"x"};)", ""},
        {"ticket rows are cleaned", create,
         R"({"id":"t","content":"c","title":"x","key":"MB-1","priority":"p","status":"s"})",
         R"(tickets:{"id":"t","priority":"p","title":"x"};)", ""},
        {"an id of any value makes a row",
         R"({"type":"ticket.move","id":"t","listId":"L","index":0})", R"({"id":null})",
         R"(tickets:{"id":null};)", ""},
        {"ticket update", R"({"type":"ticket.update","id":"t","patch":{}})",
         R"({"id":"t","replayed":false})", R"(tickets:{"id":"t"};)", ""},
        {"list rows keep content and key", list_update,
         R"({"id":"L","content":"c","key":"k","replayed":1})",
         R"(lists:{"id":"L","content":"c","key":"k"};)", ""},
        {"list create",
         R"({"type":"list.create","list":{"id":"L","board_id":"B","title":"x","position":0},"index":0})",
         R"({"title":"x","id":"L"})", R"(lists:{"title":"x","id":"L"};)", ""},
        {"list move", R"({"type":"list.move","id":"L","index":0})", R"({"id":"L","position":0})",
         R"(lists:{"id":"L","position":0};)", ""},
        {"an object without id", create, R"({"title":"x"})", "", ""},
        {"an array", create, R"([{"id":"t"}])", "", ""},
        {"null", list_update, "null", "", ""},
        {"ticket deletion ignores the reply", R"({"type":"ticket.delete","id":"t"})",
         R"({"id":"other","title":"x"})", "", "tickets:t;"},
        {"list deletion ignores the reply", R"({"type":"list.delete","id":"L"})", "null", "",
         "lists:L;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bj::value reply = parse(c.reply);
        // A copy taken before the call, so the last check can show that `to_push_result` leaves
        // the reply as it was.
        const bj::value before = reply;
        const PushResult r = to_push_result(mut(c.mutation), reply);
        EXPECT_EQ(describe_rows(r), c.rows);
        EXPECT_EQ(describe_deleted(r), c.deleted);
        EXPECT_EQ(reply, before);
    }
}

// A deletion the service answers 404 has nothing left to delete, and a list
// creation it answers 409 in its own words for an id in use finds the list
// made: both are done and confirmed, so the row neither comes back nor
// vanishes until the next snapshot. Any other refusal is a refusal.
TEST(RefusalAsDone, OnlyAGoneDeletionOrAMadeListIsDone) {
    // `deleted` is empty when the refusal must stay a refusal. Otherwise it holds the expected
    // `describe_deleted` text of the done result.
    struct Case {
        const char* name;
        const char* mutation;
        std::uint16_t status;
        const char* message;
        std::optional<std::string> deleted;
    };
    constexpr const char* list_create =
        R"({"type":"list.create","list":{"id":"L","board_id":"B","title":"Todo","position":0},"index":0})";
    // The exact words a 409 must carry for a list creation to count as made. The same words under
    // another status or mutation do not count.
    constexpr const char* made = "A list with this id already exists";
    const Case cases[] = {
        {"ticket deletion, 404", R"({"type":"ticket.delete","id":"t"})", 404, "Ticket not found",
         "tickets:t;"},
        {"list deletion, 404", R"({"type":"list.delete","id":"L"})", 404, "List not found",
         "lists:L;"},
        {"list creation, 409 for its id", list_create, 409, made, ""},
        {"ticket deletion, 403", R"({"type":"ticket.delete","id":"t"})", 403, "no", std::nullopt},
        {"list deletion, 400", R"({"type":"list.delete","id":"L"})", 400, "no", std::nullopt},
        {"ticket deletion, 409", R"({"type":"ticket.delete","id":"t"})", 409, "no", std::nullopt},
        {"ticket update, 404", R"({"type":"ticket.update","id":"t","patch":{"title":"x"}})", 404,
         "Ticket not found", std::nullopt},
        {"ticket move, 404", R"({"type":"ticket.move","id":"t","listId":"L","index":0})", 404,
         "Ticket not found", std::nullopt},
        {"list update, 404", R"({"type":"list.update","id":"L","patch":{"title":"x"}})", 404,
         "List not found", std::nullopt},
        {"list creation, 409 for another reason", list_create, 409, "Too many lists", std::nullopt},
        {"list creation, 400 with the words", list_create, 400, made, std::nullopt},
        {"list creation, 404", list_create, 404, "Board not found", std::nullopt},
        {"list update, 409 with the words", R"({"type":"list.update","id":"L","patch":{}})", 409,
         made, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the mutation, the HTTP status and the service's message. An empty result means the
        // refusal stands.
        const auto done = refusal_as_done(mut(c.mutation), c.status, c.message);
        // ASSERT rather than EXPECT, so `*done` below is only read when both sides agree a result
        // exists.
        ASSERT_EQ(done.has_value(), c.deleted.has_value());
        if (done) {
            // A refusal taken as done carries no rows. A made list also deletes nothing, so its
            // expected text is "".
            EXPECT_TRUE(done->rows.empty());
            EXPECT_EQ(describe_deleted(*done), *c.deleted);
        }
    }
}

}  // namespace
}  // namespace mirl_core::sync::transport
