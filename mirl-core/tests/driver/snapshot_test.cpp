// Snapshots: reading the service's answers, and the fetch's two requests with
// their page loop against a scripted transport on a hand-driven io_context.
#include "driver/snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/memory_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "driver/support.hpp"
#include "rt/future_await.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"

namespace mirl_core::driver {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string keys_of(const bj::value& v) {
    std::string out;
    for (const auto& kv : v.as_object()) {
        out += std::string(kv.key()) + ' ';
    }
    return out;
}

// ---- reading ----

TEST(SnapshotState, KeepsOnlyWhatARowHolds) {
    auto board =
        parse(R"({"id":"B","lists":[)"
              R"({"id":"L1","title":"Todo","position":2.5,"color":"red","needs_person":true,)"
              R"("updated_at":"2024-05-01T00:00:00Z","created_at":"2024-04-01T00:00:00Z"},)"
              R"({"title":"no id"},)"
              R"({"id":"L2","title":7,"position":"3","needs_person":"yes"},)"
              R"({"id":"L3","position":18446744073709551615}]})");
    std::vector<bj::value> tickets = {
        parse(
            R"({"id":"t1","list_id":"L1","title":"a","position":3,"content":"<p>x</p>","key":"K-1","status":"open","priority":"high"})"),
        parse(R"({"id":"t2","list_id":"L9","title":"elsewhere","position":0})"),
        parse(R"({"id":"t3","list_id":5,"title":"odd list","position":0})"),
        parse(R"({"id":"t4","list_id":"L2","title":"text position","position":"1"})"),
        parse(R"({"id":"t5","list_id":"L2","title":"no position"})"),
        parse(R"({"id":"t6","list_id":"L2","title":9,"position":0})"),
        parse(R"("not a ticket")"),
    };
    sync::BoardState s = snapshot_state(board, tickets);

    ASSERT_EQ(s.lists.size(), 3u);
    EXPECT_EQ(bj::serialize(to_value(*s.lists.at("L1"))),
              R"({"id":"L1","board_id":"B","title":"Todo","position":0,)"
              R"("updated_at":"2024-05-01T00:00:00Z","needs_person":true})");
    EXPECT_EQ(bj::serialize(to_value(*s.lists.at("L2"))),
              R"({"id":"L2","board_id":"B","title":"","position":0,"needs_person":false})");
    EXPECT_EQ(s.lists.at("L3")->position, 0);

    ASSERT_EQ(s.tickets.size(), 3u);
    EXPECT_EQ(bj::serialize(to_value(*s.tickets.at("t1"))),
              R"({"id":"t1","list_id":"L1","title":"a","position":3,"priority":"high"})");
    EXPECT_EQ(s.tickets.at("t4")->position, 0);
    EXPECT_EQ(s.tickets.at("t5")->position, 0);
    EXPECT_FALSE(s.tickets.contains("t2"));
    EXPECT_FALSE(s.tickets.contains("t6"));
}

TEST(SnapshotState, ABoardAnswerWithoutListsHoldsNothing) {
    for (const char* board : {R"({"id":"B"})", R"({"id":"B","lists":{}})", "null", "[1]"}) {
        SCOPED_TRACE(board);
        auto tickets = ticket_answers();
        sync::BoardState s = snapshot_state(parse(board), tickets);
        EXPECT_TRUE(s.lists.empty());
        EXPECT_TRUE(s.tickets.empty());
    }
}

TEST(SnapshotMeta, TheLastKeyTakesThePlaceOfLists) {
    auto meta = snapshot_meta("W", parse(R"({"id":"B","lists":[],"title":"T","key":"K"})"));
    EXPECT_EQ(meta.workspace_id, "W");
    EXPECT_EQ(keys_of(meta.board), "id key title ");
    EXPECT_EQ(snapshot_meta(std::nullopt, parse("[1,2]")).board, parse("[1,2]"));
}

TEST(BoardMetaForm, WritesAndReadsItsForms) {
    EXPECT_EQ(bj::serialize(to_value(BoardMeta{"W", parse(R"({"id":"B"})")})),
              R"({"workspaceId":"W","board":{"id":"B"}})");
    EXPECT_EQ(bj::serialize(to_value(BoardMeta{std::nullopt, nullptr})),
              R"({"workspaceId":null,"board":null})");

    struct Case {
        const char* text;
        std::optional<BoardMeta> expected;
    };
    const std::vector<Case> cases = {
        {R"({"workspaceId":"W","board":{"id":"B"},"other":1})",
         BoardMeta{"W", parse(R"({"id":"B"})")}},
        {R"({"board":5})", BoardMeta{std::nullopt, 5}},
        {R"({"workspaceId":null,"board":null})", BoardMeta{std::nullopt, nullptr}},
        {R"(["W",{"id":"B"}])", BoardMeta{"W", parse(R"({"id":"B"})")}},
        {R"([null,1])", BoardMeta{std::nullopt, 1}},
        {R"({"workspaceId":"W"})", std::nullopt},
        {R"({"workspaceId":3,"board":1})", std::nullopt},
        {R"(["W"])", std::nullopt},
        {R"([1,2])", std::nullopt},
        {R"("W")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_board_meta(parse(c.text)), c.expected);
    }
}

TEST(TicketPageForm, ReadsEveryFormOfPage) {
    struct Case {
        const char* text;
        std::size_t tickets;
        bool more;
        bool fails = false;
    };
    const std::vector<Case> cases = {
        {R"([{"id":"a"},{"id":"b"}])", 2, false},
        {R"({"tickets":[{"id":"a"}],"has_more":true})", 1, true},
        {R"({"tickets":[{"id":"a"}],"has_more":"true"})", 1, false},
        {R"({"tickets":[{"id":"a"}],"has_more":1})", 1, false},
        {R"({"tickets":{"id":"a"},"has_more":true})", 0, true},
        {R"({"has_more":false})", 0, false},
        {"null", 0, false},
        {"7", 0, false, true},
        {"true", 0, false, true},
        {R"("page")", 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto page = read_ticket_page(parse(c.text));
        ASSERT_EQ(!page, c.fails);
        if (page) {
            EXPECT_EQ(page->tickets.size(), c.tickets);
            EXPECT_EQ(page->more, c.more);
        } else {
            EXPECT_TRUE(std::holds_alternative<api::api_error::Unavailable>(page.error()));
        }
    }
}

// ---- fetching ----

// Every call waits until the test answers it.
class ScriptedTransport final : public api::Transport {
  public:
    struct Call {
        std::optional<std::string> workspace_id;
        std::string tool;
        bj::value args;
        std::optional<rt::OnceSender<api::ApiResult>> reply;
        bool cancelled = false;
    };

    rt::Future<api::ApiResult> call(std::optional<std::string> workspace_id, std::string tool,
                                    bj::value args) override {
        return start(std::move(workspace_id), std::move(tool), std::move(args)).result;
    }

    api::StartedCall start(std::optional<std::string> workspace_id, std::string tool,
                           bj::value args) override {
        auto [tx, rx] = rt::make_oneshot<api::ApiResult>();
        const std::size_t index = calls.size();
        calls.push_back(
            Call{std::move(workspace_id), std::move(tool), std::move(args), std::move(tx), false});
        auto result = rt::future_of(std::move(rx), [](expected<api::ApiResult, rt::Closed> got) {
            return got ? std::move(*got) : api::ApiResult(unexpected(api::no_answer("dropped")));
        });
        return {std::move(result), [this, index] {
                    auto& c = calls.at(index);
                    if (c.reply) {
                        c.cancelled = true;
                        c.reply.reset();
                    }
                }};
    }

    // The open call of this tool (and offset, for pages).
    Call* find(std::string_view tool, std::int64_t offset = 0) {
        for (auto& c : calls) {
            if (c.tool == tool && c.reply &&
                (tool != "tickets_list" || c.args.at("offset").as_int64() == offset)) {
                return &c;
            }
        }
        return nullptr;
    }
    void answer(std::string_view tool, api::ApiResult result, std::int64_t offset = 0) {
        Call* c = find(tool, offset);
        ASSERT_NE(c, nullptr) << "no open call of " << tool << " at " << offset;
        c->reply->send(std::move(result));
        c->reply.reset();
    }
    std::size_t count(std::string_view tool) const {
        std::size_t n = 0;
        for (const auto& c : calls) {
            n += c.tool == tool ? 1 : 0;
        }
        return n;
    }

    std::vector<Call> calls;
};

// `count` tickets of list L1 from number `first` on, each with `columns`.
bj::value page(std::size_t count, bool more, std::size_t first = 0,
               const bj::object& columns = {}) {
    bj::array tickets;
    for (std::size_t i = 0; i < count; ++i) {
        bj::object t{{"id", "t" + std::to_string(first + i)},
                     {"list_id", "L1"},
                     {"title", "t"},
                     {"position", static_cast<std::int64_t>(first + i)}};
        for (const auto& kv : columns) {
            t[kv.key()] = kv.value();
        }
        tickets.push_back(std::move(t));
    }
    return bj::object{{"tickets", std::move(tickets)}, {"has_more", more}};
}

class FetchTest : public ::testing::Test {
  protected:
    void begin(std::optional<std::string> workspace = "W", SnapshotLimits limits = {},
               HeldRows held = {}) {
        task.emplace(rt::spawn(driven.ex, fetch_snapshot(transport, std::move(workspace), "B", 42,
                                                         limits, std::move(held))));
        driven.poll();
    }
    // Answers every page with `size` tickets never seen before, each with
    // `columns`, and the promise of more, until the fetch ends; gives up
    // after `most` pages (the last of which promises no more).
    std::optional<FetchResult> page_for_ever(std::size_t size, std::size_t most,
                                             const bj::object& columns = {}) {
        transport->answer("boards_get", board_answer());
        std::int64_t offset = 0;
        for (std::size_t n = 0; n < most; ++n) {
            if (auto got = result()) {
                return got;
            }
            const bool more = n + 1 < most;
            transport->answer("tickets_list",
                              page(size, more, static_cast<std::size_t>(offset), columns), offset);
            offset += static_cast<std::int64_t>(size);
        }
        return result();
    }
    std::optional<FetchResult> result() {
        driven.poll();
        if (!task->is_finished()) {
            return std::nullopt;
        }
        auto got = task->try_join();
        EXPECT_TRUE(got && *got);
        return std::move(**got);
    }

    rt::testing::Driven driven;
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::optional<rt::JoinHandle<FetchResult>> task;
};

TEST_F(FetchTest, AnArrayOfTicketsIsTheOnlyPage) {
    begin();
    ASSERT_EQ(transport->calls.size(), 2u);
    auto* board = transport->find("boards_get");
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->workspace_id, "W");
    EXPECT_EQ(board->args, parse(R"({"board_id":"B"})"));
    auto* pages = transport->find("tickets_list");
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(bj::serialize(pages->args),
              R"({"board_id":"B","include_details":true,"limit":500,"offset":0})");

    transport->answer("tickets_list", page(2, false).as_object().at("tickets"));
    EXPECT_FALSE(result());
    transport->answer("boards_get", board_answer());
    auto got = result();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->board, board_answer());
    EXPECT_EQ((*got)->tickets.size(), 2u);
    EXPECT_EQ((*got)->started_at, 42);
    EXPECT_EQ(transport->count("tickets_list"), 1u);
}

TEST_F(FetchTest, PagesFollowWhileTheServicePromisesMore) {
    begin(std::nullopt);
    transport->answer("boards_get", board_answer());
    transport->answer("tickets_list", page(500, true), 0);
    driven.poll();
    transport->answer("tickets_list", page(3, true, 500), 500);
    driven.poll();
    // A page that promises more but holds nothing ends the loop.
    transport->answer("tickets_list", page(0, true), 503);
    auto got = result();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->tickets.size(), 503u);
    EXPECT_EQ(transport->count("tickets_list"), 3u);
    EXPECT_EQ(transport->calls.front().workspace_id, std::nullopt);
}

TEST_F(FetchTest, APageRepeatedByTheServiceEndsTheLoopAsAFailure) {
    begin();
    transport->answer("boards_get", board_answer());
    transport->answer("tickets_list", page(2, true), 0);
    driven.poll();
    transport->answer("tickets_list", page(2, true), 2);  // offset ignored: same tickets
    auto got = result();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_TRUE(std::holds_alternative<api::api_error::Unavailable>(got->error()));
    EXPECT_EQ(transport->count("tickets_list"), 2u);
}

// A service that promises more with every page of new tickets is asked only
// up to the ceiling: the fetch is refused for good (fetching again would bring
// the same pages), and what it took in is let go.
TEST_F(FetchTest, EndlessPagesEndAtTheTicketCeilingAsARefusal) {
    begin();
    auto got = page_for_ever(500, 1000);
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_TRUE(api::is_final_refusal(got->error()));
    EXPECT_EQ(api::display_text(got->error()),
              "Couldn't load the board's tickets (the board has more than 200000 tickets).");
    EXPECT_EQ(transport->count("tickets_list"), 401u);
}

TEST_F(FetchTest, EveryCeilingEndsTheFetchAsARefusal) {
    struct Case {
        const char* name;
        SnapshotLimits limits;
        std::size_t page_size;
        bj::object columns;
        std::string why;
        std::size_t pages;
    };
    const Case cases[] = {
        {"pages",
         {.pages = 3, .tickets = 1000, .bytes = 1 << 20},
         1,
         {},
         "the service sent more than 3 pages of tickets",
         3},
        {"tickets",
         {.pages = 100, .tickets = 25, .bytes = 1 << 20},
         10,
         {},
         "the board has more than 25 tickets",
         3},
        {"bytes",
         {.pages = 100, .tickets = 1000, .bytes = 3 << 20},
         10,
         {{"title", std::string(25'000, 'x')}},
         "the board's tickets come to more than 3 MiB",
         5},
        // Any column the row keeps counts, beside the dropped ones.
        {"bytes of a kept column",
         {.pages = 100, .tickets = 1000, .bytes = 3 << 20},
         10,
         {{"content", "x"}, {"description", std::string(25'000, 'x')}},
         "the board's tickets come to more than 3 MiB",
         3},
        // Written as JSON, each control character takes six bytes, and the
        // core keeps that text several times over: 12,000 of them a ticket
        // come to more than 3 MiB at the second page.
        {"bytes of escaped text",
         {.pages = 100, .tickets = 1000, .bytes = 3 << 20},
         10,
         {{"description", std::string(12'000, '\x01')}},
         "the board's tickets come to more than 3 MiB",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport = std::make_shared<ScriptedTransport>();
        begin("W", c.limits);
        auto got = page_for_ever(c.page_size, 1000, c.columns);
        ASSERT_TRUE(got);
        ASSERT_FALSE(*got);
        EXPECT_TRUE(api::is_final_refusal(got->error()));
        EXPECT_EQ(api::display_text(got->error()),
                  "Couldn't load the board's tickets (" + c.why + ").");
        // Refused once: no page is asked for after it.
        driven.poll();
        EXPECT_EQ(transport->count("tickets_list"), c.pages);
    }
}

// The ceiling counts what the board keeps of each ticket: a service that sends
// long descriptions (and keys, and statuses) with every ticket still loads
// well under it, and the rows hold none of them.
TEST_F(FetchTest, WhatTheBoardDropsIsNotCounted) {
    const bj::object dropped{{"content", std::string(100'000, 'x')},
                             {"key", std::string(100'000, 'k')},
                             {"status", std::string(100'000, 's')}};
    const bj::object kept{{"priority", "high"}};
    bj::object both = kept;
    for (const auto& kv : dropped) {
        both[kv.key()] = kv.value();
    }
    const bj::value ticket = page(1, false, 0, kept).as_object().at("tickets").as_array().at(0);
    const bj::value with_dropped =
        page(1, false, 0, both).as_object().at("tickets").as_array().at(0);
    EXPECT_EQ(fetched_bytes(with_dropped), fetched_bytes(ticket));
    // A small row: its record, its columns and their text, about a kilobyte.
    EXPECT_LT(fetched_bytes(ticket), 1500u);

    // 40 pages of 10 such tickets: 120 MB sent, 1 MiB allowed.
    begin("W", {.pages = 100, .tickets = 1000, .bytes = 1 << 20});
    auto got = page_for_ever(10, 40, both);
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << api::display_text(got->error());
    ASSERT_EQ((*got)->tickets.size(), 400u);
    EXPECT_EQ(transport->count("tickets_list"), 40u);
    for (const auto& row : (*got)->tickets) {
        EXPECT_EQ(row->extra.text(), R"({"priority":"high"})");
    }
}

// Counts the heap a JSON value takes as the reader allocates it, each
// allocation as the allocator gives it (its 8-byte header, rounded up to 16,
// at least 32 bytes).
class CountingResource final : public bj::memory_resource {
  public:
    std::size_t taken = 0;

  private:
    void* do_allocate(std::size_t n, std::size_t align) override {
        taken += std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
        return ::operator new(n, std::align_val_t(align));
    }
    void do_deallocate(void* p, std::size_t, std::size_t align) override {
        ::operator delete(p, std::align_val_t(align));
    }
    bool do_is_equal(const bj::memory_resource& other) const noexcept override {
        return this == &other;
    }
};

// A ticket counts at least what the core holds of it at its peak: its
// columns as the JSON reader allocates them, and their JSON text (escapes
// included) three times over; and not so much more that a real board of
// 200,000 tickets would be refused. Many small parts (labels, checklist
// items, empty arrays) and text that JSON escapes cost more than their bytes.
TEST(FetchedBytes, ATicketCountsWhatItsPartsTakeAndItsEscapedText) {
    auto repeat = [](std::size_t n, const bj::value& part) {
        bj::array a;
        a.resize(n, part);
        return bj::value(std::move(a));
    };
    const bj::value label = parse(R"({"labels":{"name":"design","color":"#7c3aed"}})");
    const bj::value assignee = parse(R"({"profiles":{"id":"1c2d4e6f-0000-4000-8000-000000000007",)"
                                     R"("display_name":"Ada Lovelace","username":"ada"}})");
    const bj::value item =
        parse(R"({"id":"1c2d4e6f-0000-4000-8000-000000000009","text":"Step 1 of the work",)"
              R"("is_completed":false})");
    std::string control;
    for (int i = 0; i < 10'000; ++i) {
        control.push_back(static_cast<char>(1 + i % 31));
    }
    bj::object many_columns;
    for (int c = 0; c < 250; ++c) {
        many_columns[std::to_string(c)] = std::string(40, '\x1f');
    }
    const struct {
        const char* name;
        bj::object columns;
    } cases[] = {
        {"nothing more", {}},
        {"40 labels", {{"ticket_labels", repeat(40, label)}}},
        {"40 assignees", {{"ticket_assignees", repeat(40, assignee)}}},
        {"a checklist of 40 items",
         {{"checklists",
           bj::array{bj::object{{"title", "Checklist"}, {"checklist_items", repeat(40, item)}}}}}},
        {"2,000 empty arrays", {{"x", repeat(2000, bj::array())}}},
        {"1,000 objects of one number", {{"x", repeat(1000, parse(R"({"n":1})"))}}},
        {"1,000 texts of 15 characters", {{"x", repeat(1000, bj::string(15, 'a'))}}},
        {"10,000 characters of text", {{"description", std::string(10'000, 'x')}}},
        {"10,000 control characters", {{"description", control}}},
        {"10,000 quotes and backslashes",
         {{"description", std::string(5'000, '"') + std::string(5'000, '\\')}}},
        {"250 columns of control characters", many_columns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bj::object t{{"id", "t1"}, {"list_id", "L1"}, {"title", "T"}, {"position", 1}};
        for (const auto& kv : c.columns) {
            t[kv.key()] = kv.value();
        }
        const std::string text = bj::serialize(t);
        CountingResource heap;
        {
            const bj::value parsed = bj::parse(text, bj::storage_ptr(&heap));
            (void)parsed;
        }
        const std::size_t held = heap.taken + 3 * text.size();
        const std::size_t counted = fetched_bytes(bj::parse(text));
        EXPECT_GE(counted, held) << text.substr(0, 200);
        // The row writes its text piece by piece, so the string may have
        // grown to twice the text.
        EXPECT_LE(counted, held + text.size() + held / 8 + 1024) << text.substr(0, 200);
    }
}

// A long id is held at every copy the core keeps, not once: the row's, the
// keys of the base's and the view's maps, the fetch's set of ids seen, the
// keys of the snapshot's two maps and of the saved board's copy of the
// base, and twice in the saved text (the key of the saved row, and in the
// row), which the database copies. A long list id, or any other text of
// the row, is held once and in the saved text.
TEST(FetchedBytes, AnIdCountsAtEveryCopyTheCoreKeeps) {
    const auto counted = [](std::string id, std::string list_id) {
        return fetched_bytes(bj::object{{"id", std::move(id)},
                                        {"list_id", std::move(list_id)},
                                        {"title", "T"},
                                        {"position", 1}});
    };
    const std::size_t plain = counted("t1", "L1");
    const struct {
        const char* name;
        std::size_t id;
        std::size_t list_id;
        std::size_t copies;
    } cases[] = {
        {"an id of 1,000 bytes", 1000, 2, 10},
        {"an id of 8 KB", 8192, 2, 10},
        {"a list id of 8 KB", 2, 8192, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t longer = std::max(c.id, c.list_id);
        const std::size_t grown =
            counted(std::string(c.id, 'i'), std::string(c.list_id, 'l')) - plain;
        EXPECT_GE(grown, c.copies * longer);
        // Each copy is an allocation of its own, a few bytes over its length.
        EXPECT_LE(grown, c.copies * (longer + 64));
    }
}

// A board fetched again while it is held (restored from the disk, or after
// the realtime join) keeps the rows it holds wherever the fetched ones are
// written alike, so the unchanged board is held once; a changed row is held
// twice until the fetch is taken in, and counts once more, at what the row
// itself holds (less than a whole row again: the saved text is the new
// board's only); a row the board lacks counts once, as in any fetch.
TEST_F(FetchTest, ABoardFetchedAgainKeepsTheRowsItHoldsAndCountsWhatChanged) {
    const bj::object columns{{"description", std::string(30'000, 'x')}};
    const bj::value answer = page(10, false, 0, columns);
    const bj::array& tickets = answer.as_object().at("tickets").as_array();
    // t0 to t9 are written alike but for their ids' last digit and position.
    const std::size_t whole = fetched_bytes(tickets.at(0));
    const struct {
        const char* name;
        std::vector<std::string> changed;
        std::vector<std::string> lacking;
        std::size_t ceiling;
        bool loads;
    } cases[] = {
        {"nothing changed", {}, {}, 10 * whole, true},
        {"a row the board lacks", {}, {"t4"}, 10 * whole, true},
        {"a changed row counts once more", {"t3"}, {}, 10 * whole, false},
        {"but less than a whole row", {"t3"}, {}, 10 * whole + whole - 1, true},
        {"every row changed",
         {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"},
         {},
         11 * whole,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sync::TicketMap board;
        for (const bj::value& t : tickets) {
            bj::value held = t;
            const std::string id(held.as_object().at("id").as_string());
            if (std::ranges::find(c.lacking, id) != c.lacking.end()) {
                continue;
            }
            if (std::ranges::find(c.changed, id) != c.changed.end()) {
                held.as_object()["title"] = "before";
            }
            board.emplace(id, share(*fetched_ticket(std::move(held))));
        }
        std::size_t asked = 0;
        HeldRows held = [&](std::span<const sync::TicketRef> rows) {
            std::vector<sync::TicketRef> out;
            for (const auto& row : rows) {
                const auto it = board.find(row->id);
                out.push_back(it == board.end() ? nullptr : it->second);
            }
            asked += rows.size();
            return out;
        };
        transport = std::make_shared<ScriptedTransport>();
        begin("W", {.pages = 10, .tickets = 100, .bytes = c.ceiling}, held);
        transport->answer("boards_get", board_answer());
        transport->answer("tickets_list", answer);
        auto got = result();
        ASSERT_TRUE(got);
        EXPECT_EQ(asked, 10u);
        if (!c.loads) {
            ASSERT_FALSE(*got);
            EXPECT_TRUE(api::is_final_refusal(got->error()));
            continue;
        }
        ASSERT_TRUE(*got) << api::display_text(got->error());
        ASSERT_EQ((*got)->tickets.size(), 10u);
        for (const auto& row : (*got)->tickets) {
            const auto it = board.find(row->id);
            EXPECT_EQ(it != board.end() && it->second == row,
                      std::ranges::find(c.changed, row->id) == c.changed.end() &&
                          std::ranges::find(c.lacking, row->id) == c.lacking.end())
                << row->id;
            EXPECT_EQ(row->title, "t");
        }
    }
}

// The rows a fetch makes page by page are those a snapshot of the same
// answers reads, in the order received: a later row of an id wins, rows that
// do not read are left out.
TEST_F(FetchTest, PagesBecomeTheRowsTheSnapshotReads) {
    const std::vector<bj::value> tickets = {
        parse(R"({"id":"t1","list_id":"L1","title":"a","position":"3","key":"K-1","x":[1]})"),
        parse(R"({"id":"t2","list_id":"L1","title":7,"position":0})"),
        parse(R"({"id":"t3","list_id":"L9","title":"elsewhere","position":0})"),
        parse(R"({"id":"t1","list_id":"L1","title":"again","content":"c"})"),
        parse(R"("not a ticket")"),
    };
    begin();
    transport->answer("boards_get", board_answer());
    transport->answer("tickets_list",
                      bj::object{{"tickets", bj::array(tickets.begin(), tickets.begin() + 2)},
                                 {"has_more", true}});
    driven.poll();
    transport->answer("tickets_list", bj::array(tickets.begin() + 2, tickets.end()), 2);
    auto got = result();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->tickets.size(), 3u);
    const sync::BoardState paged = snapshot_state((*got)->board, (*got)->tickets);
    EXPECT_EQ(to_json_text(paged), to_json_text(snapshot_state(board_answer(), tickets)));
    ASSERT_TRUE(paged.tickets.contains("t1"));
    EXPECT_EQ(bj::serialize(to_value(*paged.tickets.at("t1"))),
              R"({"id":"t1","list_id":"L1","title":"again","position":0})");
    EXPECT_FALSE(paged.tickets.contains("t3"));
}

TEST_F(FetchTest, AnAnswerThatIsNoPageFailsTheFetch) {
    begin();
    transport->answer("boards_get", board_answer());
    transport->answer("tickets_list", bj::value(17));
    auto got = result();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_TRUE(std::holds_alternative<api::api_error::Unavailable>(got->error()));
}

TEST_F(FetchTest, AFailingBoardEndsTheFetchAndCallsOffThePages) {
    const api::ApiError refusal = api::api_error::Rejected{"Board not found", 404, true};
    begin();
    transport->answer("boards_get", unexpected(refusal));
    auto got = result();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), refusal);
    driven.poll();
    for (const auto& c : transport->calls) {
        EXPECT_EQ(c.cancelled, c.tool == "tickets_list");
    }
}

TEST_F(FetchTest, AFailingPageEndsTheFetchThoughTheBoardArrived) {
    const api::ApiError down = api::api_error::Unavailable{"down", std::nullopt, 503};
    begin();
    transport->answer("boards_get", board_answer());
    transport->answer("tickets_list", page(500, true));
    driven.poll();
    transport->answer("tickets_list", unexpected(down), 500);
    auto got = result();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), down);
}

TEST_F(FetchTest, CancellingTheFetchCallsOffBothRequests) {
    begin();
    task->abort();
    driven.poll();
    EXPECT_TRUE(task->is_finished());
    ASSERT_EQ(transport->calls.size(), 2u);
    EXPECT_TRUE(transport->calls.at(0).cancelled);
    EXPECT_TRUE(transport->calls.at(1).cancelled);
}

}  // namespace
}  // namespace mirl_core::driver
