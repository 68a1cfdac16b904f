/*
 * Tests the in-memory store behind the fake service by calling its tools directly, with JSON
 * arguments and an optional workspace id and no HTTP. A fixture seeds two workspaces, boards,
 * lists and tickets through the add_* methods, then subscribes to row changes. Each test can then
 * check which INSERT, UPDATE and DELETE events a tool emitted and in what order. Results are read
 * back through tickets_of, lists_of and ticket(). Refused calls return an error carrying a status
 * and a message, and the tests also check that such calls leave the data unchanged.
 */
#include "fake_service/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <set>
#include <string>
#include <vector>

namespace json = boost::json;
using mirl_fake::ChangeKind;
using mirl_fake::RowChange;
using mirl_fake::Store;

namespace {

// Workspace ids used both in seeding and as the envelope workspace of calls.
constexpr const char* ws_a = "ws-a";
constexpr const char* ws_b = "ws-b";

// Uses the throwing parse, so a malformed literal in a test throws instead of passing a null
// argument.
json::value args(std::string_view text) {
    return json::parse(text);
}

// Two workspaces; board "b1" in ws-a with lists l1, l2 (tickets t1..t3 in l1),
// board "b2" in ws-b with list m1.
class StoreTest : public ::testing::Test {
  protected:
    // Seeding order matters because each add_* refuses an orphan: a board needs its workspace, a
    // list its board, and a ticket its list. The subscription is taken last, so seeding puts
    // nothing into changes.
    void SetUp() override {
        ASSERT_TRUE(store.add_workspace({ws_a, "A", "a", "owner"}));
        ASSERT_TRUE(store.add_workspace({ws_b, "B", std::nullopt, "member"}));
        ASSERT_TRUE(store.add_board(json::object{
            {"id", "b1"}, {"workspace_id", ws_a}, {"title", "One"}, {"key_prefix", "ONE"}}));
        ASSERT_TRUE(store.add_board(json::object{{"id", "b2"}, {"workspace_id", ws_b}}));
        ASSERT_TRUE(
            store.add_list(json::object{{"id", "l1"}, {"board_id", "b1"}, {"title", "L1"}}));
        ASSERT_TRUE(
            store.add_list(json::object{{"id", "l2"}, {"board_id", "b1"}, {"title", "L2"}}));
        ASSERT_TRUE(
            store.add_list(json::object{{"id", "m1"}, {"board_id", "b2"}, {"title", "M1"}}));
        for (const char* id : {"t1", "t2", "t3"}) {
            ASSERT_TRUE(
                store.add_ticket(json::object{{"id", id}, {"list_id", "l1"}, {"title", id}}));
        }
        // The handle is kept in a member because the callback stops once the handle is destroyed,
        // as EndedSubscriptionIsNotCalled shows.
        subscription = store.on_change([this](const RowChange& c) { changes.push_back(c); });
    }

    // Calls a tool that must succeed and returns its result. On failure it records the error
    // message and returns a null value so the test can continue.
    json::value ok(std::string_view tool, std::string_view a,
                   std::optional<std::string> ws = std::nullopt) {
        auto r = store.call(tool, args(a), ws);
        EXPECT_TRUE(r.has_value()) << tool << " " << a << ": " << (r ? "" : r.error().message);
        return r ? *r : json::value();
    }

    // Ticket ids of a list in position order, with their positions.
    std::vector<std::pair<std::string, std::int64_t>> order(std::string_view list_id) {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto& t : store.tickets_of("b1")) {
            if (t.at("list_id").as_string() == list_id) {
                out.emplace_back(std::string(t.at("id").as_string()), t.at("position").as_int64());
            }
        }
        return out;
    }

    // Renders each change as "KIND table id". For a delete the id is read from old_record instead
    // of record.
    std::vector<std::string> change_summary() const {
        std::vector<std::string> out;
        for (const auto& c : changes) {
            const auto& row = c.kind == ChangeKind::Delete ? c.old_record : c.record;
            out.push_back(std::string(mirl_fake::change_kind_name(c.kind)) + " " + c.table + " " +
                          std::string(row.at("id").as_string()));
        }
        return out;
    }

    Store store;
    std::vector<RowChange> changes;
    mirl_fake::ChangeSubscription subscription;
};

using Order = std::vector<std::pair<std::string, std::int64_t>>;

// The 998 added tickets plus the 3 seeded make 1,001. Odd i go to l1 and even i to l2, 499 each.
// Pages of 500 then give sizes 500, 500 and 1, and has_more turns false only on the last page. The
// ASSERT_LT ends the loop if has_more never does.
TEST_F(StoreTest, TicketsListPagesThroughEveryTicketOnceWithHasMore) {
    // 1,001 tickets over two lists: two full pages of 500 and one of 1.
    for (int i = 0; i < 998; ++i) {
        std::string id = "p" + std::to_string(i);
        ASSERT_TRUE(store.add_ticket(
            json::object{{"id", id}, {"list_id", i % 2 ? "l1" : "l2"}, {"title", id}}));
    }
    std::vector<std::string> seen;
    std::vector<std::size_t> sizes;
    std::int64_t offset = 0;
    for (bool more = true; more;) {
        json::value page = ok("tickets_list",
                              R"({"board_id":"b1","include_details":true,"limit":500,"offset":)" +
                                  std::to_string(offset) + "}",
                              ws_a);
        const auto& tickets = page.at("tickets").as_array();
        for (const auto& t : tickets) {
            seen.emplace_back(t.at("id").as_string());
        }
        sizes.push_back(tickets.size());
        offset += static_cast<std::int64_t>(tickets.size());
        more = page.at("has_more").as_bool();
        ASSERT_LT(sizes.size(), 5u);
    }
    EXPECT_THAT(sizes, ::testing::ElementsAre(500, 500, 1));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1001u);

    // Board order: every ticket of l1 before any of l2.
    auto first_l2 = std::find(seen.begin(), seen.end(), "p0");
    // l1 holds t1..t3 plus 499 odd-numbered tickets, 502 in all, so p0, the first ticket of l2,
    // sits at index 502.
    EXPECT_EQ(first_l2 - seen.begin(), 502);

    // An offset past the end gives an empty page with has_more false, not an error.
    json::value past_end = ok("tickets_list", R"({"board_id":"b1","offset":5000})", ws_a);
    EXPECT_EQ(past_end.at("tickets").as_array().size(), 0u);
    EXPECT_FALSE(past_end.at("has_more").as_bool());
}

// The added ticket is the fourth on b1, so it gets ticket_number 4 and the key "ONE-4" from the
// board's key_prefix. Content is included only when include_details is true.
TEST_F(StoreTest, TicketsListDetailsAndKey) {
    ASSERT_TRUE(store.add_ticket(
        json::object{{"id", "rich"}, {"list_id", "l2"}, {"title", "x"}, {"content", "<p>hi</p>"}}));
    json::value brief = ok("tickets_list", R"({"board_id":"b1","include_details":false})");
    json::value full = ok("tickets_list", R"({"board_id":"b1","include_details":true})");
    const auto& b = brief.at("tickets").as_array().back().as_object();
    const auto& f = full.at("tickets").as_array().back().as_object();
    EXPECT_FALSE(b.contains("content"));
    EXPECT_EQ(f.at("content"), "<p>hi</p>");
    EXPECT_EQ(f.at("key"), "ONE-4");
    EXPECT_EQ(f.at("ticket_number"), 4);
}

// Inserting at 1 in l1 (t1 0, t2 1, t3 2) shifts t2 to 2 and t3 to 3 and leaves t1 alone. So just
// two UPDATE events follow the INSERT, each carrying the old and new position and the board id.
TEST_F(StoreTest, CreateInsertsAtIndexAndRenumbersOnlyShiftedSiblings) {
    json::value row = ok("tickets_create",
                         R"({"id":"new","board_id":"b1","list_id":"l1","title":"New","position":1,
                             "priority":null,"idempotency_key":"new"})",
                         ws_a);
    EXPECT_EQ(order("l1"), (Order{{"t1", 0}, {"new", 1}, {"t2", 2}, {"t3", 3}}));
    EXPECT_EQ(row.at("id"), "new");
    EXPECT_EQ(row.at("position"), 1);
    EXPECT_EQ(row.at("priority"), nullptr);
    EXPECT_EQ(row.at("ticket_number"), 4);
    EXPECT_FALSE(row.as_object().contains("replayed"));
    EXPECT_THAT(change_summary(), ::testing::ElementsAre("INSERT tickets new", "UPDATE tickets t2",
                                                         "UPDATE tickets t3"));
    EXPECT_EQ(changes[1].old_record.at("position"), 1);
    EXPECT_EQ(changes[1].record.at("position"), 2);
    EXPECT_EQ(changes[1].board_id, "b1");

    // Out-of-range indexes are brought into range.
    ok("tickets_create",
       R"({"id":"last","board_id":"b1","list_id":"l1","title":"x","position":99})");
    ok("tickets_create",
       R"({"id":"first","board_id":"b1","list_id":"l1","title":"x","position":-4})");
    EXPECT_EQ(order("l1"),
              (Order{{"first", 0}, {"t1", 1}, {"new", 2}, {"t2", 3}, {"t3", 4}, {"last", 5}}));
}

// A repeat with the same key and arguments returns the first stored answer with "replayed": true,
// even after the rename. It creates no row, emits no event and uses no ticket number. Reusing the
// key with other arguments, or the id without a key, gives 409 and leaves the row as it is.
TEST_F(StoreTest, CreateWithTheSameIdempotencyKeyReplaysTheFirstAnswer) {
    const std::string request =
        R"({"id":"n1","board_id":"b1","list_id":"l2","title":"Once","position":0,"idempotency_key":"n1"})";
    json::value first = ok("tickets_create", request, ws_a);
    ok("tickets_update", R"({"ticket_id":"n1","title":"Renamed"})", ws_a);
    json::value again = ok("tickets_create", request, ws_a);

    json::value expected = first;
    expected.as_object()["replayed"] = true;
    EXPECT_EQ(again, expected) << "the first answer comes back, not the current row";
    EXPECT_EQ(store.tickets_of("b1").size(), 4u);
    EXPECT_THAT(change_summary(), ::testing::ElementsAre("INSERT tickets n1", "UPDATE tickets n1"));

    // The next new ticket gets the next number: the replay used none.
    json::value next =
        ok("tickets_create", R"({"id":"n2","board_id":"b1","list_id":"l2","title":"x"})");
    EXPECT_EQ(next.at("ticket_number"), first.at("ticket_number").as_int64() + 1);

    // The same key with other arguments, and a known id without the key, are refused.
    auto other = store.call(
        "tickets_create",
        args(
            R"({"id":"n1","board_id":"b1","list_id":"l2","title":"Other","idempotency_key":"n1"})"),
        ws_a);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().status, 409u);
    auto duplicate = store.call(
        "tickets_create", args(R"({"id":"n1","board_id":"b1","list_id":"l2","title":"x"})"), ws_a);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().status, 409u);
    EXPECT_EQ(store.ticket("n1")->at("title"), "Renamed");
}

// A create refused for a missing list does not keep its idempotency key. So the retry with the
// same key and a real list creates the ticket, with no replay and no conflict.
TEST_F(StoreTest, RefusedCreateLeavesNoIdempotencyRecord) {
    // The list does not exist: refused, and a corrected retry with the same key is a fresh create.
    auto refused = store.call(
        "tickets_create",
        args(R"({"id":"k","board_id":"b1","list_id":"nope","title":"x","idempotency_key":"k"})"),
        std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 404u);
    EXPECT_EQ(refused.error().message, "List not found");
    auto created = store.call(
        "tickets_create",
        args(R"({"id":"k","board_id":"b1","list_id":"l1","title":"x","idempotency_key":"k"})"),
        std::nullopt);
    ASSERT_TRUE(created);
    EXPECT_FALSE(created->as_object().contains("replayed"));
}

TEST_F(StoreTest, MoveRenumbersTheTargetListOnly) {
    ASSERT_TRUE(store.add_ticket(json::object{{"id", "u1"}, {"list_id", "l2"}, {"title", "u1"}}));
    // Clears the log so only the events of the move are counted.
    changes.clear();
    // Moving t1 to the front of l2 renumbers only l2 (t1 0, u1 1). l1 keeps t2 at 1 and t3 at 2,
    // leaving a gap at 0. The shifted sibling's UPDATE comes before the moved ticket's own, whose
    // old record still names l1.
    json::value row =
        ok("tickets_move", R"({"ticket_id":"t1","target_list_id":"l2","position":0})", ws_a);
    EXPECT_EQ(row.at("list_id"), "l2");
    EXPECT_EQ(order("l2"), (Order{{"t1", 0}, {"u1", 1}}));
    EXPECT_EQ(order("l1"), (Order{{"t2", 1}, {"t3", 2}})) << "the source list keeps its numbers";
    EXPECT_THAT(change_summary(), ::testing::ElementsAre("UPDATE tickets u1", "UPDATE tickets t1"));
    EXPECT_EQ(changes[1].old_record.at("list_id"), "l1");

    // Within one list, past the end.
    ok("tickets_move", R"({"ticket_id":"t2","target_list_id":"l1","position":10})");
    EXPECT_EQ(order("l1"), (Order{{"t3", 0}, {"t2", 1}}));

    // A list of another board is not a target.
    auto other =
        store.call("tickets_move", args(R"({"ticket_id":"t3","target_list_id":"m1","position":0})"),
                   std::nullopt);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().status, 404u);
}

// The first call adds b and a. The second adds a again plus c and removes b, leaving a then c,
// each with a null color, so a repeated add makes no second entry. Setting priority to null clears
// it, and update does not touch position.
TEST_F(StoreTest, UpdateChangesPickedColumnsAndLabels) {
    ok("tickets_update", R"({"ticket_id":"t1","add_labels":["b","a"]})");
    json::value row = ok("tickets_update",
                         R"({"ticket_id":"t1","title":"T","priority":"high","due_date":"2025-01-31",
                             "add_labels":["a","c"],"remove_labels":["b"]})");
    EXPECT_EQ(row.at("title"), "T");
    EXPECT_EQ(row.at("priority"), "high");
    EXPECT_EQ(row.at("due_date"), "2025-01-31");
    EXPECT_EQ(json::serialize(row.at("ticket_labels")),
              R"([{"labels":{"name":"a","color":null}},{"labels":{"name":"c","color":null}}])");
    ok("tickets_update", R"({"ticket_id":"t1","priority":null})");
    EXPECT_EQ(store.ticket("t1")->at("priority"), nullptr);
    EXPECT_EQ(store.ticket("t1")->at("position"), 0) << "position is not an update column";
}

// A new list at 0 pushes l1 and l2 up one. Moving l0 to 2 shifts the others down, and boards_get
// returns lists in position order, each with a needs_person field. Deleting l1 deletes its three
// tickets first, each with its own event, then the list, and the tool returns null.
TEST_F(StoreTest, ListToolsMoveRenumberAndCascade) {
    ok("lists_create",
       R"({"id":"l0","board_id":"b1","title":"Zero","position":0,"color":"#ff0000"})", ws_a);
    auto positions = [&] {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto& l : store.lists_of("b1")) {
            out.emplace_back(std::string(l.at("id").as_string()), l.at("position").as_int64());
        }
        return out;
    };
    EXPECT_EQ(positions(), (Order{{"l0", 0}, {"l1", 1}, {"l2", 2}}));

    json::value moved = ok("lists_update", R"({"list_id":"l0","position":2})", ws_a);
    EXPECT_EQ(moved.at("position"), 2);
    EXPECT_EQ(positions(), (Order{{"l1", 0}, {"l2", 1}, {"l0", 2}}));

    json::value board = ok("boards_get", R"({"board_id":"b1"})", ws_a);
    std::vector<std::string> ids;
    for (const auto& l : board.at("lists").as_array()) {
        ids.emplace_back(l.at("id").as_string());
        EXPECT_TRUE(l.as_object().contains("needs_person"));
    }
    EXPECT_THAT(ids, ::testing::ElementsAre("l1", "l2", "l0"));

    changes.clear();
    EXPECT_EQ(ok("lists_delete", R"({"list_id":"l1"})", ws_a), nullptr);
    EXPECT_THAT(change_summary(), ::testing::ElementsAre("DELETE tickets t1", "DELETE tickets t2",
                                                         "DELETE tickets t3", "DELETE lists l1"));
    EXPECT_FALSE(store.ticket("t2"));

    // The deleted ticket is gone for tool calls too, so deleting it again gives 404.
    auto missing = store.call("tickets_delete", args(R"({"ticket_id":"t2"})"), std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 404u);
}

// With a workspace in the envelope, boards, tickets and lists outside it are reported as not
// found, and an unknown workspace has its own 404. Only boards_list requires a workspace, and
// without one any board can be read.
TEST_F(StoreTest, WorkspaceOfTheEnvelopeScopesBoards) {
    json::value workspaces = ok("workspaces_list", "{}");
    // Workspaces come back in seeding order, with a missing slug given as null.
    EXPECT_EQ(json::serialize(workspaces),
              R"({"items":[{"id":"ws-a","name":"A","slug":"a","role":"owner"},)"
              R"({"id":"ws-b","name":"B","slug":null,"role":"member"}]})");

    json::value boards = ok("boards_list", "{}", ws_b);
    ASSERT_EQ(boards.at("items").as_array().size(), 1u);
    EXPECT_EQ(boards.at("items").as_array()[0].at("id"), "b2");

    struct Case {
        const char* tool;
        const char* args;
        std::optional<std::string> ws;
        unsigned status;
        const char* message;
    };
    const Case cases[] = {
        {"boards_get", R"({"board_id":"b1"})", ws_b, 404, "Board not found"},
        {"boards_get", R"({"board_id":"b1"})", "ws-nope", 404, "Workspace not found"},
        {"tickets_list", R"({"board_id":"b2"})", ws_a, 404, "Board not found"},
        {"tickets_update", R"({"ticket_id":"t1","title":"x"})", ws_b, 404, "Ticket not found"},
        {"lists_update", R"({"list_id":"l1","title":"x"})", ws_b, 404, "List not found"},
        {"boards_list", "{}", std::nullopt, 400, "workspaceId is required"},
    };
    for (const auto& c : cases) {
        auto r = store.call(c.tool, args(c.args), c.ws);
        ASSERT_FALSE(r) << c.tool << " " << c.args;
        EXPECT_EQ(r.error().status, c.status) << c.tool << " " << c.args;
        EXPECT_EQ(r.error().message, c.message) << c.tool << " " << c.args;
    }
    // No workspace in the envelope: any board.
    ok("boards_get", R"({"board_id":"b2"})");
}

// Every case is a 400 with its own message, and afterwards there are no change events and b1 still
// has three tickets. Numbers must be JSON integers, so 2.0 and 1.5 are refused. Blank titles are
// refused, and arguments a tool does not take are refused by name.
TEST_F(StoreTest, MalformedArgumentsAreRefusedWithoutChanges) {
    struct Case {
        const char* tool;
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"boards_get", "[]", "args must be an object"},
        {"boards_get", "{}", "board_id is required"},
        {"boards_get", R"({"board_id":7})", "board_id must be a text"},
        {"workspaces_list", R"({"x":1})", "unknown argument: x"},
        {"tickets_list", R"({"board_id":"b1","limit":0})", "limit must be between 1 and 500"},
        {"tickets_list", R"({"board_id":"b1","limit":501})", "limit must be between 1 and 500"},
        {"tickets_list", R"({"board_id":"b1","offset":-1})", "offset must not be negative"},
        {"tickets_list", R"({"board_id":"b1","offset":1.5})", "offset must be an integer"},
        {"tickets_list", R"({"board_id":"b1","include_details":"true"})",
         "include_details must be true or false"},
        {"tickets_create", R"({"board_id":"b1","list_id":"l1","title":"  "})",
         "title must not be empty"},
        {"tickets_create", R"({"board_id":"b1","list_id":"l1","title":"x","position":2.0})",
         "position must be an integer"},
        {"tickets_create", R"({"board_id":"b1","list_id":"l1","title":"x","priority":"urgent"})",
         "priority must be one of critical, high, medium, low"},
        {"tickets_create", R"({"board_id":"b1","list_id":"l1","title":"x","status":"open"})",
         "unknown argument: status"},
        {"tickets_update", R"({"ticket_id":"t1","content":"x"})", "unknown argument: content"},
        {"tickets_update", R"({"ticket_id":"t1","add_labels":"a"})",
         "add_labels must be an array of non-empty texts"},
        {"tickets_update", R"({"ticket_id":"t1","remove_labels":[""]})",
         "remove_labels must be an array of non-empty texts"},
        {"tickets_move", R"({"ticket_id":"t1","target_list_id":"l2"})", "position is required"},
        {"lists_update", R"({"list_id":"l1","needs_person":1})",
         "needs_person must be true or false"},
        {"nope_tool", "{}", "Unknown tool: nope_tool"},
    };
    changes.clear();
    for (const auto& c : cases) {
        auto r = store.call(c.tool, args(c.args), std::nullopt);
        ASSERT_FALSE(r) << c.tool << " " << c.args;
        EXPECT_EQ(r.error().status, 400u) << c.tool << " " << c.args;
        EXPECT_EQ(r.error().message, c.message) << c.tool << " " << c.args;
    }
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(store.tickets_of("b1").size(), 3u);
}

// The handle from on_change ends the subscription when it leaves scope: the first update reaches
// the callback, the second does not.
TEST_F(StoreTest, EndedSubscriptionIsNotCalled) {
    int calls = 0;
    {
        auto sub = store.on_change([&](const RowChange&) { ++calls; });
        ok("tickets_update", R"({"ticket_id":"t1","title":"a"})");
    }
    ok("tickets_update", R"({"ticket_id":"t1","title":"b"})");
    EXPECT_EQ(calls, 1);
}

// add_board, add_list and add_ticket refuse a row whose parent id is unknown, and each add refuses
// an id already present. A successful add_ticket returns the stored row with every known column in
// a fixed order, and unknown keys such as "x" after them.
TEST(StoreSeeding, RefusesOrphansAndDuplicates) {
    Store store;
    EXPECT_FALSE(store.add_board(json::object{{"id", "b"}, {"workspace_id", "none"}}));
    ASSERT_TRUE(store.add_workspace({"w", "W", std::nullopt, "owner"}));
    EXPECT_FALSE(store.add_workspace({"w", "again", std::nullopt, "owner"}));
    ASSERT_TRUE(store.add_board(json::object{{"id", "b"}, {"workspace_id", "w"}}));
    EXPECT_FALSE(store.add_list(json::object{{"id", "l"}, {"board_id", "none"}}));
    ASSERT_TRUE(store.add_list(json::object{{"id", "l"}, {"board_id", "b"}}));
    EXPECT_FALSE(store.add_ticket(json::object{{"id", "t"}, {"list_id", "none"}}));
    auto t =
        store.add_ticket(json::object{{"title", "T"}, {"id", "t"}, {"list_id", "l"}, {"x", 1}});
    ASSERT_TRUE(t);
    EXPECT_FALSE(store.add_ticket(json::object{{"id", "t"}, {"list_id", "l"}}));
    // Known columns in the service's order, unknown ones kept after them.
    auto keys = [](const json::object& o) {
        std::vector<std::string> out;
        for (const auto& kv : o) {
            out.emplace_back(kv.key());
        }
        return out;
    };
    EXPECT_THAT(keys(*t), ::testing::ElementsAre("id", "board_id", "list_id", "title", "position",
                                                 "ticket_number", "priority", "due_date", "content",
                                                 "content_format", "claim", "ticket_labels",
                                                 "ticket_assignees", "checklists", "comment_count",
                                                 "created_at", "updated_at", "x"));
}

// seed_demo must give one workspace, one user, three lists on the demo board and at least three
// tickets there.
TEST(StoreSeeding, DemoDataIsComplete) {
    Store store;
    mirl_fake::seed_demo(store);
    ASSERT_EQ(store.workspaces().size(), 1u);
    EXPECT_EQ(store.workspaces()[0].id, mirl_fake::demo::workspace_id);
    ASSERT_EQ(store.users().size(), 1u);
    EXPECT_EQ(store.lists_of(mirl_fake::demo::board_id).size(), 3u);
    EXPECT_GE(store.tickets_of(mirl_fake::demo::board_id).size(), 3u);
}

}  // namespace
