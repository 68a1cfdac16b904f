// The driver's decisions, one input at a time, on hand-moved time: no socket,
// no store, no thread.
#include "driver/machine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/records.hpp"
#include "driver/support.hpp"
#include "rt/queue.hpp"
#include "store/store.hpp"

namespace mirl_core::driver {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using driver::SyncStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace ev = driver::event;
namespace rte = driver::rt_event;

constexpr std::int64_t wall0 = 1'700'000'000'000;

class MachineTest : public ::testing::Test {
  protected:
    MachineTest() { rebuild(); }

    void rebuild() {
        auto [tx, rx] = rt::make_queue<DriverCmd>();
        commands.emplace(std::move(rx));
        shared = std::make_shared<BoardShared>("B", std::move(tx));
        machine.emplace(shared, warned);
        ids = 0;
    }

    Now at(rt::Duration offset) const { return Now{t0 + offset, wall0 + ms(offset)}; }
    static std::int64_t ms(rt::Duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    }

    std::vector<Action> step(Input in, rt::Duration offset = {}) {
        now = offset;
        return machine->step(std::move(in), at(offset));
    }
    // Time passes; a save under way and saves that fall due are written.
    std::vector<Action> tick(rt::Duration offset) {
        std::vector<Action> out;
        if (machine->awaiting()) {
            out = step(input::Saved{}, offset);
        }
        auto more = step(input::Tick{}, offset);
        out.insert(out.end(), more.begin(), more.end());
        while (has<action::Save>(out) && machine->awaiting()) {
            auto more = step(input::Saved{}, offset);
            out.insert(out.end(), more.begin(), more.end());
        }
        return out;
    }

    // Starts the machine and answers its read with these records.
    std::vector<Action> load(StoreRead board = std::optional<bj::value>(),
                             StoreRead outbox = std::optional<bj::value>(),
                             StoreRead rows = std::optional<bj::value>()) {
        auto first = machine->hydrate(at({}));
        EXPECT_EQ(describe(first), "ReadSaved");
        return step(input::SavedRead{
            std::nullopt, SavedRecords{std::move(board), std::move(outbox), std::move(rows)}});
    }

    // A loaded board with the two-list snapshot, taken at wall0 and stored
    // by a driver that keeps a rows record over it.
    void load_with_board() {
        auto text = sync::saved_board_text(stored_board());
        load(std::optional<bj::value>(parse(text)));
    }
    static sync::SavedBoard stored_board() {
        sync::SavedBoard saved;
        saved.base = snapshot_state(board_answer(), ticket_answers());
        saved.serverTime = wall0;
        saved.savedAt = wall0;
        saved.generation = 1;
        return saved;
    }

    std::string mutate(std::string_view m, rt::Duration offset = {}) {
        return shared->mutate(mut(m), wall0 + ms(offset),
                              [this] { return "e" + std::to_string(++ids); });
    }

    sync::BoardState view() const {
        return shared->with_slot([](const Slot& s) { return s.engine.view; });
    }
    std::size_t outbox_size() const { return shared->unsent().count; }

    // The one StartSend among the actions.
    action::StartSend the_send(const std::vector<Action>& actions) {
        auto sends = all_of<action::StartSend>(actions);
        EXPECT_EQ(sends.size(), 1u) << describe(actions);
        return sends.empty() ? action::StartSend{} : sends.front();
    }
    action::StartFetch the_fetch(const std::vector<Action>& actions) {
        auto fetches = all_of<action::StartFetch>(actions);
        EXPECT_EQ(fetches.size(), 1u) << describe(actions);
        return fetches.empty() ? action::StartFetch{} : fetches.front();
    }

    rt::Instant t0 = rt::Instant{} + std::chrono::hours(24);
    rt::Duration now{};
    std::shared_ptr<std::atomic<bool>> warned = std::make_shared<std::atomic<bool>>(false);
    std::optional<rt::QueueReceiver<DriverCmd>> commands;
    std::shared_ptr<BoardShared> shared;
    std::optional<DriverMachine> machine;
    int ids = 0;
};

api::ApiResult ok(bj::value v = nullptr) {
    return api::ApiResult(std::move(v));
}
api::ApiResult unavailable(std::optional<rt::Duration> wait = std::nullopt) {
    return unexpected(api::ApiError(api::api_error::Unavailable{"down", wait, 503}));
}
api::ApiResult refused(std::string message, std::uint16_t status = 400) {
    return unexpected(api::ApiError(api::api_error::Rejected{std::move(message), status, true}));
}

// ---- loading ----

TEST_F(MachineTest, LoadingRestoresTheSavedBoardAndOutboxAndSaysSo) {
    sync::SavedBoard board;
    board.base = snapshot_state(board_answer(), ticket_answers());
    board.serverTime = wall0 - 5000;
    board.meta = to_value(BoardMeta{"W", parse(R"({"id":"B"})")});
    sync::SavedOutbox outbox;
    outbox.pending.push_back(sync::PendingMutation{"p1", 10, 2, mut(rename_t1)});
    auto out = load(std::optional<bj::value>(parse(sync::saved_board_text(board))),
                    std::optional<bj::value>(parse(sync::saved_outbox_text(outbox))));
    EXPECT_EQ(describe(out),
              "Emit(BoardChanged) StartSend(tickets_update) Emit(SyncChanged Sending)");
    EXPECT_TRUE(machine->loaded());
    EXPECT_EQ(machine->workspace(), "W");
    EXPECT_TRUE(machine->workspace_fixed());
    EXPECT_EQ(title_in(view(), "t1"), "a");
    EXPECT_EQ(shared->unsent(), (Unsent{1, true}));
    // A board that was not changed needs no save.
    EXPECT_EQ(machine->save_deadline(), std::nullopt);
}

TEST_F(MachineTest, NothingIsSentOrSavedBeforeTheSavedStateIsRead) {
    (void)machine->hydrate(at({}));
    mutate(create_t9);
    EXPECT_THAT(step(input::Wake{}), IsEmpty());
    EXPECT_THAT(step(input::Open{"W"}), IsEmpty());
    EXPECT_EQ(machine->next_deadline(), std::nullopt);
    EXPECT_EQ(shared->unsent(), (Unsent{1, false}));
}

TEST_F(MachineTest, MutationsMadeWhileLoadingJoinTheRestoredOnesInCreationOrder) {
    (void)machine->hydrate(at({}));
    mutate(rename_t1, 5ms);  // wall0 + 5: after the saved entry
    sync::SavedOutbox outbox;
    outbox.pending.push_back(sync::PendingMutation{"p1", wall0 - 10, 0, mut(create_t9)});
    auto out = step(input::SavedRead{
        std::nullopt, SavedRecords{std::optional<bj::value>(),
                                   std::optional<bj::value>(parse(sync::saved_outbox_text(outbox))),
                                   StoreRead{}}});
    auto pending = shared->with_slot([](const Slot& s) { return s.engine.pending; });
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].id, "p1");
    EXPECT_EQ(pending[1].id, "e1");
    EXPECT_TRUE(shared->with_slot([](const Slot& s) { return s.outbox_dirty; }));
    EXPECT_TRUE(machine->save_deadline().has_value());
}

TEST_F(MachineTest, ASavedEntryWinsOverALoadingEntryWithTheSameId) {
    (void)machine->hydrate(at({}));
    mutate(rename_t1);  // id e1
    sync::SavedOutbox outbox;
    outbox.pending.push_back(sync::PendingMutation{"e1", 1, 3, mut(create_t9)});
    step(input::SavedRead{
        std::nullopt, SavedRecords{std::optional<bj::value>(),
                                   std::optional<bj::value>(parse(sync::saved_outbox_text(outbox))),
                                   StoreRead{}}});
    auto pending = shared->with_slot([](const Slot& s) { return s.engine.pending; });
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].attempts, 3u);
}

TEST_F(MachineTest, CommandsThatArriveWhileLoadingAreTakenAfterwards) {
    (void)machine->hydrate(at({}));
    mutate(create_t9);
    EXPECT_THAT(step(input::Stop{}), IsEmpty());
    auto out = step(input::SavedRead{});
    // The loop's first turn starts the send; then Stop calls it off, and the
    // final save writes what was made while loading.
    EXPECT_EQ(describe(out),
              "Emit(BoardChanged) StartSend(tickets_create) Emit(SyncChanged Sending) AbortSend "
              "Save(outbox)");
    const auto save = all_of<action::Save>(out).at(0);
    const auto& saved = std::get<sync::SavedOutbox>(*save.parts.outbox);
    ASSERT_EQ(saved.pending.size(), 1u);
    EXPECT_EQ(describe(step(input::Saved{})), "Finish");
    EXPECT_TRUE(machine->finished());
}

TEST_F(MachineTest, EachReadProblemPrintsItsLineAndKeepsOrStopsTheOutbox) {
    const std::string rejected_outbox = R"({"version":1,"pending":[],"savedAt":0})";
    struct Case {
        std::string name;
        std::optional<std::string> failure;
        StoreRead board;
        StoreRead outbox;
        std::vector<std::string> lines;
        bool outbox_writable;
        bool warning;
        bool set_aside;
        bool set_aside_ok = true;
        StoreRead rows = {};
    };
    const auto store_error = store::StoreError::sqlite(5, "database is locked");
    const std::vector<Case> cases = {
        {"the read task failed",
         "task failed: boom",
         {},
         {},
         {"Couldn't read the saved board B: task failed: boom\n"},
         false,
         true,
         false},
        {"the board can't be read",
         std::nullopt,
         unexpected(store_error),
         {},
         {"Couldn't read the saved board B: local database error: database is locked\n"},
         true,
         false,
         false},
        {"the board is not a saved board",
         std::nullopt,
         std::optional<bj::value>(parse("[1]")),
         {},
         {"Couldn't read the saved board B: invalid type: sequence, expected struct SavedBoard\n"},
         true,
         false,
         false},
        {"the rows can't be read",
         std::nullopt,
         {},
         {},
         {"Couldn't read the saved rows of board B: local database error: database is locked\n"},
         true,
         false,
         false,
         true,
         unexpected(store_error)},
        {"the outbox can't be read",
         std::nullopt,
         {},
         unexpected(store_error),
         {"Couldn't read the unsent changes of board B; they are left as they are: local "
          "database error: database is locked\n"},
         false,
         true,
         false},
        {"the outbox is of another version",
         std::nullopt,
         {},
         std::optional<bj::value>(parse(rejected_outbox)),
         {},
         true,
         false,
         true},
        {"the outbox is no outbox",
         std::nullopt,
         {},
         std::optional<bj::value>(parse("7")),
         {},
         true,
         false,
         true},
        {"setting it aside fails",
         std::nullopt,
         {},
         std::optional<bj::value>(parse(rejected_outbox)),
         {"Couldn't set aside the unreadable unsent changes of board B; they are left as they "
          "are\n"},
         false,
         true,
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        warned->store(false);
        rebuild();
        (void)machine->hydrate(at({}));
        auto out = step(input::SavedRead{c.failure, SavedRecords{c.board, c.outbox, c.rows}}, 7ms);
        if (c.set_aside) {
            ASSERT_EQ(describe(out), "SetAside");
            auto aside = all_of<action::SetAside>(out).at(0);
            EXPECT_EQ(aside.now_ms, wall0 + 7);
            EXPECT_EQ(aside.outbox, c.outbox->value());
            auto more = step(input::SetAsideDone{c.set_aside_ok});
            out.insert(out.end(), more.begin(), more.end());
        }
        EXPECT_EQ(log_lines(out), c.lines);
        EXPECT_EQ(machine->outbox_writable(), c.outbox_writable);
        EXPECT_EQ(has<action::Emit>(out) &&
                      std::ranges::count_if(events(out),
                                            [](const auto& e) {
                                                return std::holds_alternative<ev::Warning>(e);
                                            }) == 1,
                  c.warning);
        EXPECT_TRUE(machine->loaded());
        // An outbox left in the store is counted from there when the user signs out.
        EXPECT_EQ(shared->unsent(), (Unsent{0, true, !c.outbox_writable}));
    }
}

// The largest generation a record can hold is followed by 1, never by a
// number that reads back as negative and drops the board it names.
TEST_F(MachineTest, TheGenerationAfterTheLargestStartsAgain) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(generation_after(0), 1u);
    EXPECT_EQ(generation_after(41), 42u);
    EXPECT_EQ(generation_after(largest - 1), largest);
    EXPECT_EQ(generation_after(largest), 1u);

    for (const std::uint64_t stored : {largest - 1, largest}) {
        SCOPED_TRACE(stored);
        rebuild();
        auto saved = stored_board();
        saved.generation = stored;
        load(std::optional<bj::value>(parse(sync::saved_board_text(saved))));
        machine->set_save_rules(
            SaveRules{0, 0, rt::Duration{}});  // every change makes a whole board due
        mutate(create_t9);
        auto send = the_send(step(input::Wake{}));
        // The edit may be saved before its confirmation: saves are answered
        // until the confirmed state makes a whole board due.
        auto out = step(input::Sent{send.send, ok()}, 10ms);
        auto at = 10ms;
        for (int turn = 0; turn < 4 && all_of<action::PrepareBoard>(out).empty(); ++turn) {
            at += 300ms;
            out = step(
                all_of<action::Save>(out).empty() ? Input{input::Tick{}} : Input{input::Saved{}},
                at);
        }
        ASSERT_EQ(all_of<action::PrepareBoard>(out).size(), 1u) << describe(out);
        const auto prepared = all_of<action::PrepareBoard>(out).at(0);
        EXPECT_EQ(prepared.generation, generation_after(stored));
        if (!all_of<action::Save>(out).empty())
            step(input::Saved{}, at + 10ms);
        out = step(input::BoardPrepared{prepared.generation, std::make_shared<const std::string>(
                                                                 board_text(prepared.board))},
                   at + 20ms);
        ASSERT_EQ(describe(out), "Save(rows+board)");
        const auto parts = all_of<action::Save>(out).at(0).parts;
        // What the next start reads: the new board, with its rows laid on.
        auto board = sync::read_saved_board(
            parse(*std::get<std::shared_ptr<const std::string>>(parts.board->board)));
        ASSERT_TRUE(board) << board.error();
        auto rows = read_saved_rows(parse(saved_rows_text(*parts.rows)));
        ASSERT_TRUE(rows) << rows.error();
        auto restored = restore_board(std::move(*board), std::move(*rows));
        ASSERT_TRUE(restored.board);
        EXPECT_EQ(restored.board->generation, generation_after(stored));
        EXPECT_EQ(restored.rows_left_out, std::nullopt);
        EXPECT_EQ(title_in(restored.board->base, "t9"), "new");
    }
}

TEST_F(MachineTest, TheCantSaveWarningIsSentOncePerFlag) {
    const auto error = store::StoreError::sqlite(10, "disk I/O error");
    auto first = load({}, unexpected(error));
    rebuild();
    auto second = load({}, unexpected(error));
    EXPECT_THAT(events(first), ::testing::Contains(driver::CoreEvent(
                                   ev::Warning{std::string(driver::cannot_save_warning)})));
    for (const auto& e : events(second)) {
        EXPECT_FALSE(std::holds_alternative<ev::Warning>(e));
    }
}

TEST_F(MachineTest, AfterAnOutboxReadErrorSavesNeverTouchTheStoredOutbox) {
    load({}, unexpected(store::StoreError::sqlite(10, "disk I/O error")));
    step(input::Open{});
    step(input::Fetched{1, snapshot_at(wall0)});
    mutate(rename_t1);
    auto out = step(input::Wake{});
    out = step(input::Tick{}, 300ms);
    // No board is stored yet: the whole board is prepared beside, then stored.
    ASSERT_EQ(describe(out), "PrepareBoard");
    auto prepared = all_of<action::PrepareBoard>(out).at(0);
    out =
        step(input::BoardPrepared{prepared.generation,
                                  std::make_shared<const std::string>(board_text(prepared.board))},
             310ms);
    EXPECT_EQ(describe(out), "Save(rows+board)");
}

TEST_F(MachineTest, ARestoredServerTimeAheadOfTheClockIsHeldAtNow) {
    // Saved by a clock that was an hour fast; the clock has since been set right.
    sync::SavedBoard board;
    board.base = snapshot_state(board_answer(), ticket_answers());
    board.serverTime = wall0 + 3'600'000;
    load(std::optional<bj::value>(parse(sync::saved_board_text(board))));
    EXPECT_EQ(shared->with_slot([](const Slot& s) { return s.engine.server_time; }), wall0);

    step(input::Open{});
    auto tickets = ticket_answers();
    tickets.at(0).as_object()["title"] = "renamed on the service";
    tickets.at(0).as_object()["updated_at"] = "2024-06-01T00:00:00Z";
    step(input::Fetched{1, snapshot_at(wall0 + 10, std::move(tickets))});
    EXPECT_EQ(title_in(view(), "t1"), "renamed on the service");
}

// ---- sending ----

TEST_F(MachineTest, OneRequestAtATimeInOutboxOrder) {
    load_with_board();
    mutate(create_t9);
    auto first = the_send(step(input::Wake{}));
    EXPECT_EQ(first.tool, "tickets_create");
    EXPECT_EQ(machine->status(), SyncStatus::Sending);
    mutate(rename_t1);
    EXPECT_FALSE(has<action::StartSend>(step(input::Wake{})));
    auto out =
        step(input::Sent{first.send, ok(parse(R"({"id":"t9","list_id":"L1","title":"new"})"))});
    auto second = the_send(out);
    EXPECT_EQ(second.tool, "tickets_update");
    EXPECT_EQ(second.args, parse(R"({"ticket_id":"t1","title":"a"})").as_object());
    EXPECT_EQ(describe(step(input::Sent{second.send, ok()})),
              "Emit(BoardChanged) Emit(SyncChanged Synced)");
    EXPECT_EQ(outbox_size(), 0u);
}

TEST_F(MachineTest, StatusChangesAreSentOnlyWhenTheyChange) {
    load_with_board();
    EXPECT_THAT(step(input::Wake{}), IsEmpty());
    mutate(create_t9);
    auto out = step(input::Wake{});
    EXPECT_EQ(describe(out), "StartSend(tickets_create) Emit(SyncChanged Sending)");
    out = step(input::Sent{the_send(out).send, ok()});
    EXPECT_EQ(describe(out), "Save(outbox) Emit(BoardChanged) Emit(SyncChanged Synced)");
}

TEST_F(MachineTest, ARefusedChangeLeavesTheViewAndIsNamedByItsKind) {
    struct Case {
        std::string mutation;
        std::string text;
    };
    const std::vector<Case> cases = {
        {create_t9, "Couldn't create the ticket: No room"},
        {rename_t1, "Couldn't update the ticket: No room"},
        {R"({"type":"ticket.move","id":"t1","listId":"L2","index":0})",
         "Couldn't move the ticket: No room"},
        {R"({"type":"ticket.delete","id":"t1"})", "Couldn't delete the ticket: No room"},
        {R"({"type":"list.create","list":{"id":"L3","board_id":"B","title":"x","position":0},"index":2})",
         "Couldn't add the list: No room"},
        {R"({"type":"list.update","id":"L1","patch":{"title":"y"}})",
         "Couldn't update the list: No room"},
        {R"({"type":"list.move","id":"L1","index":1})", "Couldn't move the list: No room"},
        {R"({"type":"list.delete","id":"L2"})", "Couldn't delete the list: No room"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mutation);
        rebuild();
        load_with_board();
        const sync::BoardState before = view();
        mutate(c.mutation);
        auto send = the_send(step(input::Wake{}));
        auto out = step(input::Sent{send.send, refused("No room", 422)});
        EXPECT_THAT(events(out),
                    ElementsAre(driver::CoreEvent(ev::BoardChanged{"B"}),
                                driver::CoreEvent(ev::Refused{"B", c.text}),
                                driver::CoreEvent(ev::SyncChanged{"B", SyncStatus::Synced})));
        EXPECT_TRUE(view() == before);
        EXPECT_EQ(outbox_size(), 0u);
    }
}

TEST_F(MachineTest, ADeleteTheServiceNoLongerFindsIsDone) {
    for (const std::string mutation :
         {R"({"type":"ticket.delete","id":"t1"})", R"({"type":"list.delete","id":"L2"})"}) {
        SCOPED_TRACE(mutation);
        rebuild();
        load_with_board();
        mutate(mutation);
        const sync::BoardState after_delete = view();
        auto send = the_send(step(input::Wake{}));
        auto out = step(input::Sent{send.send, refused("Not found", 404)});
        for (const auto& e : events(out)) {
            EXPECT_FALSE(std::holds_alternative<ev::Refused>(e));
        }
        EXPECT_TRUE(view() == after_delete) << "the deleted row does not come back";
        EXPECT_EQ(outbox_size(), 0u);
    }
}

// The answer to a list's creation was lost and the creation sent again: the
// service has the list already (its id is this client's own) and says so. The
// list stays, with the ticket made in it, on a board that is not open too.
TEST_F(MachineTest, AListTheServiceAlreadyMadeIsDone) {
    load_with_board();
    mutate(
        R"({"type":"list.create","list":{"id":"L3","board_id":"B","title":"New","position":0},"index":2})");
    mutate(
        R"({"type":"ticket.create","ticket":{"id":"t9","list_id":"L3","title":"in new","position":0},"index":0})");
    auto send = the_send(step(input::Wake{}));
    auto out = step(input::Sent{send.send, refused("A list with this id already exists", 409)});
    for (const auto& e : events(out)) {
        EXPECT_FALSE(std::holds_alternative<ev::Refused>(e)) << describe(out);
    }
    EXPECT_TRUE(view().lists.contains("L3"));
    EXPECT_EQ(title_in(view(), "t9"), "in new");
    EXPECT_TRUE(
        shared->with_slot([](const Slot& s) { return s.engine.base.lists.contains("L3"); }));
    EXPECT_EQ(outbox_size(), 1u);
    EXPECT_EQ(the_send(out).tool, "tickets_create");
}

TEST_F(MachineTest, ARefusalNotInTheServicesWordsKeepsTheChange) {
    // A proxy or CDN page during a deploy: the entry stays and is tried again.
    for (std::uint16_t status : {403, 404, 405, 413, 302}) {
        SCOPED_TRACE(status);
        rebuild();
        load_with_board();
        mutate(create_t9);
        auto send = the_send(step(input::Wake{}));
        auto out = step(input::Sent{
            send.send, unexpected(api::ApiError(api::api_error::Rejected{
                           "Request failed (" + std::to_string(status) + ")", status, false}))});
        for (const auto& e : events(out)) {
            EXPECT_FALSE(std::holds_alternative<ev::Refused>(e));
        }
        EXPECT_EQ(outbox_size(), 1u);
        EXPECT_EQ(title_in(view(), "t9"), "new");
        EXPECT_EQ(machine->status(), SyncStatus::Waiting);
        EXPECT_EQ(machine->send_deadline(), t0 + 1s);
        EXPECT_EQ(the_send(tick(1s)).tool, "tickets_create");
    }
}

TEST_F(MachineTest, FailedSendsBackOffByTheEnginesTable) {
    load_with_board();
    mutate(create_t9);
    auto send = the_send(step(input::Wake{}));
    rt::Duration t{};
    for (auto wait : {1s, 2s, 5s, 10s, 30s, 30s}) {
        step(input::Sent{send.send, unavailable()}, t);
        EXPECT_EQ(machine->send_deadline(), t0 + t + wait);
        EXPECT_EQ(machine->status(), SyncStatus::Waiting);
        EXPECT_FALSE(has<action::StartSend>(tick(t + wait - 1ms)));
        t += wait;
        send = the_send(tick(t));
    }
}

TEST_F(MachineTest, TheServicesWaitIsKeptEvenWhenASnapshotArrives) {
    load_with_board();
    step(input::Open{});
    mutate(create_t9);
    auto send = the_send(step(input::Wake{}));
    step(input::Sent{send.send, unavailable(7s)});
    EXPECT_EQ(machine->send_deadline(), t0 + 7s);
    step(input::Fetched{1, snapshot_at(wall0)}, 2s);
    EXPECT_EQ(machine->send_deadline(), t0 + 7s);
    EXPECT_FALSE(has<action::StartSend>(tick(6s)));
    EXPECT_TRUE(has<action::StartSend>(tick(7s)));
}

TEST_F(MachineTest, ASnapshotEndsTheBackOffThatWasNotTheServices) {
    load_with_board();
    step(input::Open{});
    mutate(create_t9);
    auto send = the_send(step(input::Wake{}));
    step(input::Sent{send.send, unavailable()});
    step(input::Sent{send.send, unavailable()});  // late duplicate: ignored
    EXPECT_EQ(machine->send_deadline(), t0 + 1s);
    auto out = step(input::Fetched{1, snapshot_at(wall0)}, 100ms);
    EXPECT_EQ(the_send(out).tool, "tickets_create");
}

TEST_F(MachineTest, UnauthorizedBacksOffAndKickSendsAtOnce) {
    load_with_board();
    mutate(create_t9);
    auto send = the_send(step(input::Wake{}));
    for (int i = 0; i < 5; ++i) {
        step(input::Sent{send.send, unexpected(api::ApiError(api::api_error::Unauthorized{}))});
        send = the_send(tick(machine->send_deadline().value() - t0));
    }
    step(input::Sent{send.send, unavailable()}, 100s);
    EXPECT_EQ(machine->send_deadline(), t0 + 130s);
    EXPECT_TRUE(has<action::StartSend>(step(input::Kick{}, 101s)));
}

// ---- fetching ----

TEST_F(MachineTest, OpeningSubscribesAndFetchesInTheWorkspace) {
    load_with_board();
    auto out = step(input::Open{"W"}, 1s);
    EXPECT_EQ(describe(out), "Subscribe(board:B) StartFetch");
    auto sub = all_of<action::Subscribe>(out).at(0);
    EXPECT_EQ(sub.topic.changes, (std::vector<realtime::PgChange>{{"*", "lists", "board_id=eq.B"},
                                                                  {"DELETE", "lists", std::nullopt},
                                                                  {"*", "tickets", std::nullopt}}));
    auto fetch = the_fetch(out);
    EXPECT_EQ(fetch.workspace_id, "W");
    EXPECT_EQ(fetch.started_at, wall0 + 1000);
    EXPECT_FALSE(machine->workspace_fixed());

    // A board that is already live only takes the new workspace.
    EXPECT_THAT(step(input::Open{"W2"}), IsEmpty());
    EXPECT_EQ(machine->workspace(), "W2");
    out = step(input::Fetched{fetch.fetch, snapshot_at(wall0 + 1000)}, 2s);
    EXPECT_EQ(describe(out), "Emit(BoardChanged)");
    EXPECT_TRUE(machine->workspace_fixed());
    step(input::Open{"W3"});
    EXPECT_EQ(machine->workspace(), "W2");
    auto meta = shared->with_slot([](const Slot& s) { return s.engine.meta; });
    ASSERT_TRUE(meta);
    EXPECT_EQ(read_board_meta(*meta)->workspace_id, "W2");
    EXPECT_EQ(title_in(view(), "t2"), "two");
}

TEST_F(MachineTest, FailedFetchesBackOffAndMakeTheBoardWait) {
    load_with_board();
    auto fetch = the_fetch(step(input::Open{}));
    rt::Duration t{};
    for (auto wait : {1s, 2s, 5s, 10s, 30s, 30s}) {
        step(input::Fetched{fetch.fetch, unexpected(api::ApiError(api::api_error::Unauthorized{}))},
             t);
        EXPECT_EQ(machine->status(), SyncStatus::Waiting);
        EXPECT_EQ(machine->fetch_deadline(), t0 + t + wait);
        t += wait;
        fetch = the_fetch(tick(t));
    }
    auto out = step(input::Fetched{fetch.fetch, snapshot_at(wall0)}, t);
    EXPECT_EQ(machine->status(), SyncStatus::Synced);
    EXPECT_EQ(describe(out), "Emit(BoardChanged) Emit(SyncChanged Synced)");
}

TEST_F(MachineTest, ARefusedFetchIsToldAndNotRetriedUnlessAGatewaySaidIt) {
    load_with_board();
    auto fetch = the_fetch(step(input::Open{}));
    auto out = step(input::Fetched{fetch.fetch, unexpected(api::ApiError(api::api_error::Rejected{
                                                    "Board not found", 404, true}))});
    EXPECT_THAT(events(out), ElementsAre(driver::CoreEvent(
                                 ev::Refused{"B", "Couldn't load this board: Board not found"})));
    EXPECT_EQ(machine->next_deadline(), std::nullopt);
    EXPECT_EQ(machine->status(), SyncStatus::Synced);

    // A board past the fetch's limits is told the same way, once: fetching
    // again would download it all again.
    rebuild();
    load();
    fetch = the_fetch(step(input::Open{}));
    out = step(input::Fetched{
        fetch.fetch, unexpected(api::ApiError(api::api_error::Rejected{
                         "Couldn't load the board's tickets (the board has more than 200000 "
                         "tickets).",
                         0, true}))});
    EXPECT_THAT(events(out),
                ElementsAre(driver::CoreEvent(ev::Refused{
                    "B",
                    "Couldn't load this board: Couldn't load the board's tickets (the board "
                    "has more than 200000 tickets)."})));
    EXPECT_EQ(machine->next_deadline(), std::nullopt);
    EXPECT_EQ(machine->status(), SyncStatus::Synced);

    rebuild();
    load_with_board();
    fetch = the_fetch(step(input::Open{}));
    out = step(input::Fetched{fetch.fetch, unexpected(api::ApiError(api::api_error::Rejected{
                                               "Request failed (404)", 404, false}))});
    EXPECT_EQ(describe(out), "Emit(SyncChanged Waiting)");
    EXPECT_EQ(machine->fetch_deadline(), t0 + 1s);
}

TEST_F(MachineTest, AnAnswerToASendBringsTheFetchForwardButTheStatusFollowsTheFetch) {
    // The service answers the change before the fetch's back-off is over: the
    // board is fetched on the 5-second rule instead of the back-off, but it
    // waits until a fetch succeeds, however many sends are answered meanwhile.
    struct Case {
        const char* name;
        api::ApiResult answer;
        std::vector<CoreEvent> events;
    };
    const std::vector<Case> cases = {
        {"refused",
         refused("No room", 422),
         {ev::BoardChanged{"B"}, ev::Refused{"B", "Couldn't update the ticket: No room"},
          ev::SyncChanged{"B", SyncStatus::Waiting}}},
        {"accepted", ok(), {ev::BoardChanged{"B"}, ev::SyncChanged{"B", SyncStatus::Waiting}}},
    };
    const auto down = [] {
        return FetchResult(
            unexpected(api::ApiError(api::api_error::Unavailable{"down", std::nullopt, 503})));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        load_with_board();
        auto fetch = the_fetch(step(input::Open{}));
        rt::Duration t{};
        for (auto wait : {1s, 2s, 5s}) {
            step(input::Fetched{fetch.fetch, down()}, t);
            t += wait;
            fetch = the_fetch(tick(t));
        }
        step(input::Fetched{fetch.fetch, down()}, t);
        ASSERT_EQ(machine->status(), SyncStatus::Waiting);
        ASSERT_EQ(machine->fetch_deadline(), t0 + t + 10s);

        mutate(rename_t1, t);
        auto send = the_send(step(input::Wake{}, t + 1s));
        auto out = step(input::Sent{send.send, c.answer}, t + 2s);
        EXPECT_THAT(events(out), ::testing::ElementsAreArray(c.events));
        EXPECT_EQ(machine->status(), SyncStatus::Waiting);
        EXPECT_EQ(machine->fetch_deadline(), t0 + t + 5s) << "5 s after the last fetch began";

        // The service goes on answering sends while its fetches fail: the
        // status never leaves Waiting, so the title bar does not flicker.
        for (int round = 0; round < 3; ++round) {
            t += 5s;
            fetch = the_fetch(tick(t));
            out = step(input::Fetched{fetch.fetch, down()}, t + 1s);
            mutate(R"({"type":"ticket.update","id":"t2","patch":{"title":"b"}})", t + 1s);
            send = the_send(step(input::Wake{}, t + 1s));
            auto answered = step(input::Sent{send.send, ok()}, t + 2s);
            out.insert(out.end(), answered.begin(), answered.end());
            for (const auto& e : events(out)) {
                if (const auto* changed = std::get_if<ev::SyncChanged>(&e)) {
                    EXPECT_NE(changed->status, SyncStatus::Synced) << "round " << round;
                }
            }
            EXPECT_EQ(machine->status(), SyncStatus::Waiting);
        }
        t += 5s;
        fetch = the_fetch(tick(t));
        out = step(input::Fetched{fetch.fetch, snapshot_at(wall0)}, t + 1s);
        EXPECT_EQ(describe(out), "Emit(BoardChanged) Emit(SyncChanged Synced)");
    }
}

TEST_F(MachineTest, JoinsFetchAtMostEveryFiveSeconds) {
    load_with_board();
    auto fetch = the_fetch(step(input::Open{}));
    step(input::Fetched{fetch.fetch, snapshot_at(wall0)}, 1s);
    // A join 2 s after the fetch started: the next fetch at the 5 s mark.
    EXPECT_FALSE(has<action::StartFetch>(step(input::Realtime{rte::Joined{}}, 2s)));
    EXPECT_EQ(machine->fetch_deadline(), t0 + 5s);
    EXPECT_FALSE(has<action::StartFetch>(tick(4999ms)));
    fetch = the_fetch(tick(5s));

    // A join while a fetch runs: exactly one more fetch, 5 s after the first began.
    step(input::Realtime{rte::Joined{}}, 6s);
    auto out = step(input::Fetched{fetch.fetch, snapshot_at(wall0 + 5000)}, 7s);
    EXPECT_FALSE(has<action::StartFetch>(out));
    EXPECT_EQ(machine->fetch_deadline(), t0 + 10s);
    fetch = the_fetch(tick(10s));
    EXPECT_FALSE(
        has<action::StartFetch>(step(input::Fetched{fetch.fetch, snapshot_at(wall0)}, 11s)));
    EXPECT_EQ(machine->fetch_deadline(), std::nullopt);
}

// The wall clock is set back a minute while the program runs: the next
// snapshot starts "before" the last one, and is still taken.
TEST_F(MachineTest, AClockSetBackWhileRunningStillTakesTheNextSnapshot) {
    load_with_board();
    auto fetch = the_fetch(step(input::Open{}, 1s));
    step(input::Fetched{fetch.fetch, snapshot_at(wall0 + 1000)}, 2s);
    step(input::Close{}, 3s);

    const Now set_back{t0 + 10s, wall0 + 10'000 - 60'000};
    fetch = the_fetch(machine->step(input::Open{}, set_back));
    EXPECT_EQ(fetch.started_at, set_back.wall_ms);
    auto tickets = ticket_answers();
    bj::object added = tickets.at(0).as_object();
    added["id"] = "t9";
    added["title"] = "added on the service";
    tickets.emplace_back(std::move(added));
    (void)machine->step(
        input::Fetched{fetch.fetch, snapshot_at(fetch.started_at, std::move(tickets))},
        Now{t0 + 11s, set_back.wall_ms + 1000});
    EXPECT_EQ(title_in(view(), "t9"), "added on the service");
}

TEST_F(MachineTest, CloseStopsBeingLiveOnlyWhenNoHandleIsLeft) {
    load_with_board();
    auto fetch = the_fetch(step(input::Open{}));
    step(input::Realtime{rte::Disconnected{}});
    EXPECT_EQ(machine->status(), SyncStatus::Waiting);

    shared->handles = 1;
    EXPECT_THAT(step(input::Close{}), IsEmpty());
    EXPECT_TRUE(machine->live());

    shared->handles = 0;
    auto out = step(input::Close{});
    EXPECT_EQ(describe(out), "Unsubscribe(board:B) CancelFetch Emit(SyncChanged Synced)");
    EXPECT_FALSE(machine->live());
    // The cancelled fetch's answer, should it still come, is ignored.
    EXPECT_THAT(step(input::Fetched{fetch.fetch, snapshot_at(wall0)}), IsEmpty());
    // Sending goes on.
    mutate(create_t9);
    EXPECT_TRUE(has<action::StartSend>(step(input::Wake{})));
}

TEST_F(MachineTest, RealtimeTroubleMakesALiveBoardWaitUntilTheNextJoin) {
    load_with_board();
    // Not live: the failure is noted but the board is Synced.
    EXPECT_THAT(step(input::Realtime{rte::Failed{}}), IsEmpty());
    EXPECT_EQ(machine->status(), SyncStatus::Synced);
    auto fetch = the_fetch(step(input::Open{}));
    EXPECT_EQ(machine->status(), SyncStatus::Waiting);
    step(input::Fetched{fetch.fetch, snapshot_at(wall0)});
    EXPECT_EQ(machine->status(), SyncStatus::Waiting);
    step(input::Realtime{rte::Joined{}}, 10s);
    EXPECT_EQ(machine->status(), SyncStatus::Synced);
}

TEST_F(MachineTest, ASnapshotTakenBeforeADeletionDoesNotBringTheRowBack) {
    load_with_board();
    mutate(R"({"type":"ticket.delete","id":"t1"})");
    auto send = the_send(step(input::Wake{}));
    auto fetch = the_fetch(step(input::Open{}));
    // Both deletions reach us while the fetch runs; its snapshot predates them.
    step(input::Sent{send.send, ok()});
    step(input::Realtime{rte::Change{realtime::ChangeEvent{"tickets", nullptr,
                                                           parse(R"({"id":"t2","list_id":"L1"})"),
                                                           realtime::ChangeKind::Delete}}});
    step(input::Fetched{fetch.fetch, snapshot_at(wall0)});
    EXPECT_EQ(title_in(view(), "t1"), "<none>");
    EXPECT_EQ(title_in(view(), "t2"), "<none>");
    tick(1s);
    // A later snapshot is taken as it is.
    auto again = the_fetch(step(input::Realtime{rte::Joined{}}, 10s));
    step(input::Fetched{again.fetch, snapshot_at(wall0 + 10'000)}, 11s);
    EXPECT_EQ(title_in(view(), "t2"), "two");
}

// The rows carry the service's clock, the fetch the computer's. Whichever is
// ahead, and by however much, a ticket the service deleted while the program
// was away is gone after the fetch and from what is saved, and the rows the
// service made while the fetch ran (told by realtime, or in the answer to a
// creation) stay until a snapshot shows them or shows them gone.
TEST_F(MachineTest, WhatTheServiceDeletedIsGoneAfterAFetchWhateverTheComputersClock) {
    // An hour after the service stamped t1 and t2.
    const std::int64_t service_now = 1'714'568'400'000;  // 2024-05-01T13:00:00Z
    const std::vector<std::pair<const char*, std::int64_t>> clocks = {
        {"a day behind", -86'400'000},    {"an hour behind", -3'600'000},
        {"ten minutes behind", -600'000}, {"right", 0},
        {"an hour ahead", 3'600'000},     {"a day ahead", 86'400'000}};
    for (const auto& [name, skew] : clocks) {
        SCOPED_TRACE(name);
        rebuild();
        load_with_board();
        const std::int64_t wall = service_now + skew;
        const auto when = [&](rt::Duration d) { return Now{t0 + d, wall + ms(d)}; };

        auto fetch = the_fetch(machine->step(input::Open{}, when(1s)));
        mutate(create_t9, 1s);
        auto send = the_send(machine->step(input::Wake{}, when(1s)));
        (void)machine->step(
            input::Sent{send.send,
                        ok(parse(R"({"id":"t9","list_id":"L1","title":"new",)"
                                 R"("position":1,"updated_at":"2024-05-01T13:00:01Z"})"))},
            when(2s));
        (void)machine->step(input::Realtime{rte::Change{realtime::ChangeEvent{
                                "tickets",
                                parse(R"({"id":"t8","list_id":"L2","title":"theirs","position":0,)"
                                      R"("updated_at":"2024-05-01T13:00:02Z"})"),
                                nullptr, realtime::ChangeKind::Insert}}},
                            when(2s));
        // Taken before t8 and t9 were made, and after t2 was deleted.
        auto snapshot = snapshot_at(fetch.started_at);
        snapshot.tickets.pop_back();
        auto out = machine->step(input::Fetched{fetch.fetch, std::move(snapshot)}, when(3s));
        EXPECT_EQ(title_in(view(), "t1"), "one");
        EXPECT_EQ(title_in(view(), "t2"), "<none>");
        EXPECT_EQ(title_in(view(), "t8"), "theirs");
        EXPECT_EQ(title_in(view(), "t9"), "new");
        // Saved so: the next start does not bring it back either.
        for (int turn = 0; turn < 2; ++turn) {
            auto more = machine->step(input::Saved{}, when(4s));
            out.insert(out.end(), more.begin(), more.end());
            more = machine->step(input::Tick{}, when(4s));
            out.insert(out.end(), more.begin(), more.end());
        }
        // The last rows record saved, laid over the stored board as the next
        // start lays it.
        std::optional<SavedRows> rows;
        for (auto& save : all_of<action::Save>(out)) {
            EXPECT_FALSE(save.parts.board.has_value());
            if (save.parts.rows) {
                rows = save.parts.rows;
            }
        }
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->over, 1u);
        auto restored = restore_board(stored_board(), std::move(rows));
        ASSERT_TRUE(restored.board);
        EXPECT_EQ(restored.board->base.tickets.size(), 3u);
        EXPECT_FALSE(restored.board->base.tickets.contains("t2"));
        EXPECT_EQ(title_in(restored.board->base, "t8"), "theirs");
        EXPECT_EQ(title_in(restored.board->base, "t9"), "new");

        // The next snapshot lacks t8: the service deleted it meanwhile, and
        // the deletion never came by realtime.
        fetch = the_fetch(machine->step(input::Realtime{rte::Joined{}}, when(10s)));
        auto tickets = ticket_answers();
        tickets.pop_back();
        tickets.push_back(parse(R"({"id":"t9","list_id":"L1","title":"new",)"
                                R"("position":1,"updated_at":"2024-05-01T13:00:01Z"})"));
        snapshot = snapshot_at(fetch.started_at, std::move(tickets));
        (void)machine->step(input::Fetched{fetch.fetch, std::move(snapshot)}, when(11s));
        EXPECT_EQ(title_in(view(), "t8"), "<none>");
        EXPECT_EQ(title_in(view(), "t9"), "new");
    }
}

TEST_F(MachineTest, ASnapshotTakenBeforeAListChangeDoesNotUndoIt) {
    load_with_board();
    auto fetch = the_fetch(step(input::Open{}));
    step(input::Realtime{rte::Change{
        realtime::ChangeEvent{"lists",
                              parse(R"({"id":"L2","board_id":"B","title":"Later","position":1,)"
                                    R"("updated_at":"2024-06-01T00:00:00Z"})"),
                              nullptr, realtime::ChangeKind::Update}}});
    auto snapshot = snapshot_at(wall0);
    snapshot.board.as_object()["lists"].as_array()[1].as_object()["updated_at"] =
        "2024-05-01T00:00:00Z";
    step(input::Fetched{fetch.fetch, snapshot});
    EXPECT_EQ(view().lists.at("L2")->title, "Later");
}

TEST_F(MachineTest, AReplayedCreationFetchesTheBoardAgain) {
    load_with_board();
    auto fetch = the_fetch(step(input::Open{}));
    step(input::Fetched{fetch.fetch, snapshot_at(wall0)});
    tick(500ms);
    mutate(create_t9, 1s);
    auto send = the_send(step(input::Wake{}, 1s));
    // The creation was made before (its first answer was lost): the row in the
    // answer is as it was then.
    step(input::Sent{send.send,
                     ok(parse(R"({"id":"t9","list_id":"L1","title":"new","replayed":true})"))},
         2s);
    EXPECT_EQ(machine->fetch_deadline(), t0 + 5s);
    EXPECT_TRUE(has<action::StartFetch>(tick(5s)));
}

// The same for a list: its creation reached the service but the answer was
// lost, and realtime told of the list and of another writer's rename before
// the creation, sent again, was answered that the list exists. The list is
// confirmed as it was sent, over their rename: the board is fetched again.
TEST_F(MachineTest, AListTheServiceAlreadyMadeFetchesTheBoardAgain) {
    load_with_board();
    auto fetch = the_fetch(step(input::Open{}));
    step(input::Fetched{fetch.fetch, snapshot_at(wall0)});
    tick(500ms);
    mutate(
        R"({"type":"list.create","list":{"id":"L3","board_id":"B","title":"New","position":0},"index":2})",
        1s);
    auto send = the_send(step(input::Wake{}, 1s));
    step(input::Sent{send.send, unavailable()}, 1100ms);
    const char* const theirs =
        R"({"id":"L3","board_id":"B","title":"theirs","position":2,"updated_at":"2024-05-01T13:00:01Z"})";
    for (
        const char* row :
        {R"({"id":"L3","board_id":"B","title":"New","position":2,"updated_at":"2024-05-01T13:00:00Z"})",
         theirs}) {
        step(input::Realtime{rte::Change{realtime::ChangeEvent{"lists", parse(row), nullptr,
                                                               realtime::ChangeKind::Update}}},
             1200ms);
    }
    send = the_send(step(input::Tick{}, 2100ms));
    step(input::Sent{send.send, refused("A list with this id already exists", 409)}, 2200ms);
    EXPECT_EQ(outbox_size(), 0u);
    EXPECT_EQ(machine->fetch_deadline(), t0 + 5s);
    fetch = the_fetch(tick(5s));
    auto snapshot = snapshot_at(fetch.started_at);
    snapshot.board.as_object()["lists"].as_array().push_back(parse(theirs));
    step(input::Fetched{fetch.fetch, std::move(snapshot)}, 5100ms);
    EXPECT_EQ(view().lists.at("L3")->title, "theirs");
}

TEST_F(MachineTest, NoChangeFoldsIntoARestoredEntryBeforeItIsSentAgain) {
    // The creation may have reached the service before the last driver ended;
    // a rename folded into it would go out under the same idempotency key with
    // other arguments.
    sync::SavedOutbox outbox;
    outbox.pending.push_back(sync::PendingMutation{"p1", wall0 - 10, 0, mut(create_t9)});
    load({}, std::optional<bj::value>(parse(sync::saved_outbox_text(outbox))));
    const std::string renamed =
        mutate(R"({"type":"ticket.update","id":"t9","patch":{"title":"renamed"}})");
    EXPECT_NE(renamed, "p1");
    EXPECT_EQ(outbox_size(), 2u);
    // Changes made in this driver's life still fold among themselves.
    EXPECT_EQ(mutate(R"({"type":"ticket.update","id":"t9","patch":{"title":"again"}})"), renamed);
    EXPECT_EQ(outbox_size(), 2u);
}

// ---- realtime changes ----

TEST_F(MachineTest, RowChangesReachTheConfirmedState) {
    load_with_board();
    auto fetch = the_fetch(step(input::Open{}));
    step(input::Fetched{fetch.fetch, snapshot_at(wall0)});

    auto change = [](std::string table, realtime::ChangeKind kind, std::string record,
                     std::string old_record) {
        return input::Realtime{rte::Change{realtime::ChangeEvent{
            std::move(table), record.empty() ? bj::value(nullptr) : parse(record),
            old_record.empty() ? bj::value(nullptr) : parse(old_record), kind}}};
    };
    // Another table: nothing.
    EXPECT_THAT(step(change("boards", realtime::ChangeKind::Update, R"({"id":"B"})", "")),
                IsEmpty());
    // A newer title.
    auto out = step(change("tickets", realtime::ChangeKind::Update,
                           R"({"id":"t1","list_id":"L1","title":"new title","position":0,)"
                           R"("updated_at":"2024-05-02T00:00:00Z","key":"K-1"})",
                           ""));
    EXPECT_EQ(describe(out), "Emit(BoardChanged)");
    EXPECT_EQ(title_in(view(), "t1"), "new title");
    EXPECT_FALSE(shared->with_slot(
        [](const Slot& s) { return s.engine.base.tickets.at("t1")->extra.contains("key"); }));
    // The same row again changes nothing.
    EXPECT_THAT(step(change("tickets", realtime::ChangeKind::Update,
                            R"({"id":"t1","list_id":"L1","title":"new title","position":0,)"
                            R"("updated_at":"2024-05-02T00:00:00Z"})",
                            "")),
                IsEmpty());
    // A deletion is applied with its old record.
    out = step(change("tickets", realtime::ChangeKind::Delete, "", R"({"id":"t2"})"));
    EXPECT_EQ(describe(out), "Emit(BoardChanged)");
    EXPECT_EQ(title_in(view(), "t2"), "<none>");
}

TEST_F(MachineTest, AnEchoOfOurOwnPushDoesNotUndoANewerLocalChange) {
    load_with_board();
    mutate(rename_t1);
    auto send = the_send(step(input::Wake{}));
    mutate(R"({"type":"ticket.update","id":"t1","patch":{"title":"b"}})");
    step(input::Realtime{rte::Change{realtime::ChangeEvent{
        "tickets",
        parse(
            R"({"id":"t1","list_id":"L1","title":"a","position":0,"updated_at":"2024-05-03T00:00:00Z"})"),
        nullptr, realtime::ChangeKind::Update}}});
    EXPECT_EQ(title_in(view(), "t1"), "b");
    step(input::Sent{
        send.send,
        ok(parse(
            R"({"id":"t1","list_id":"L1","title":"a","position":0,"updated_at":"2024-05-03T00:00:00Z"})"))});
    EXPECT_EQ(title_in(view(), "t1"), "b");
}

// Realtime may bring the service's row for a change in flight, and a later
// change of another writer to the same row, before the answer arrives. The
// confirmation then must not put the change's older row back over theirs,
// nor bring back a row they deleted.
TEST_F(MachineTest, AConfirmationKeepsWhatTheServiceChangedAfterItBeforeTheAnswer) {
    struct Case {
        const char* name;
        const char* mutation;
        const char* table;
        std::vector<std::pair<realtime::ChangeKind, const char*>> heard;  // in order
        const char* answer;
        const char* title;  // of the row afterwards; "<none>" when gone
    };
    using K = realtime::ChangeKind;
    const char* const t9_ours =
        R"({"id":"t9","list_id":"L1","title":"new","position":1,"updated_at":"2024-05-01T13:00:00Z"})";
    const char* const t1_ours =
        R"({"id":"t1","list_id":"L1","title":"a","position":0,"updated_at":"2024-05-01T13:00:00Z"})";
    const char* const l1_ours =
        R"({"id":"L1","board_id":"B","title":"mine","position":0,"updated_at":"2024-05-01T13:00:00Z"})";
    const Case cases[] = {
        {"a created ticket renamed by another writer",
         create_t9,
         "tickets",
         {{K::Insert, t9_ours},
          {K::Update,
           R"({"id":"t9","list_id":"L1","title":"theirs","position":1,"updated_at":"2024-05-01T13:00:01Z"})"}},
         t9_ours,
         "theirs"},
        {"a renamed ticket renamed again by another writer",
         rename_t1,
         "tickets",
         {{K::Update, t1_ours},
          {K::Update,
           R"({"id":"t1","list_id":"L1","title":"theirs","position":0,"updated_at":"2024-05-01T13:00:01Z"})"}},
         t1_ours,
         "theirs"},
        {"a renamed ticket deleted by another writer",
         rename_t1,
         "tickets",
         {{K::Update, t1_ours}, {K::Delete, R"({"id":"t1"})"}},
         t1_ours,
         "<none>"},
        {"a renamed list renamed again by another writer",
         R"({"type":"list.update","id":"L1","patch":{"title":"mine"}})",
         "lists",
         {{K::Update, l1_ours},
          {K::Update,
           R"({"id":"L1","board_id":"B","title":"theirs","position":0,"updated_at":"2024-05-01T13:00:01Z"})"}},
         l1_ours,
         "theirs"},
        {"only the change's own row came first",
         rename_t1,
         "tickets",
         {{K::Update, t1_ours}},
         t1_ours,
         "a"},
        {"another writer's older change came first",
         rename_t1,
         "tickets",
         {{K::Update,
           R"({"id":"t1","list_id":"L1","title":"theirs","position":0,"updated_at":"2024-05-01T12:30:00Z"})"}},
         t1_ours,
         "a"},
    };
    for (const auto& c : cases) {
        for (const bool alone : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (alone ? ", alone" : ", with a later entry"));
            rebuild();
            load_with_board();
            mutate(c.mutation);
            auto send = the_send(step(input::Wake{}));
            if (!alone) {
                mutate(R"({"type":"ticket.update","id":"t2","patch":{"title":"x"}})");
            }
            for (const auto& [kind, row] : c.heard) {
                const bool deleted = kind == K::Delete;
                step(input::Realtime{rte::Change{
                    realtime::ChangeEvent{c.table, deleted ? bj::value(nullptr) : parse(row),
                                          deleted ? parse(row) : bj::value(nullptr), kind}}});
            }
            step(input::Sent{send.send, ok(parse(c.answer))});
            const std::string id(parse(c.answer).at("id").as_string());
            auto [base, seen] = shared->with_slot([](const Slot& s) {
                return std::pair{s.engine.base, s.engine.view};
            });
            for (const auto* state : {&base, &seen}) {
                if (std::string_view(c.table) == "lists") {
                    EXPECT_EQ(state->lists.at(id)->title, c.title);
                } else {
                    EXPECT_EQ(title_in(*state, id), c.title);
                }
            }
        }
    }
}

// Realtime events that waited behind one another come in one input: the
// rows are taken in at once, the other events in their place, and the end
// is as if each had come alone.
TEST_F(MachineTest, RealtimeEventsInOneInputEndAsIfEachCameAlone) {
    const auto change = [](const char* row) {
        return driver::RtEvent{rte::Change{
            realtime::ChangeEvent{"tickets", parse(row), nullptr, realtime::ChangeKind::Update}}};
    };
    const std::vector<driver::RtEvent> events = {
        change(
            R"({"id":"t1","list_id":"L1","title":"x","position":1,"updated_at":"2024-05-02T00:00:00Z"})"),
        driver::RtEvent{rte::Joined{}},
        change(
            R"({"id":"t2","list_id":"L2","title":"y","position":0,"updated_at":"2024-05-02T00:00:00Z"})"),
        change(
            R"({"id":"t1","list_id":"L1","title":"z","position":1,"updated_at":"2024-05-02T00:00:01Z"})"),
    };
    std::vector<std::pair<sync::BoardState, sync::BoardState>> ends;
    std::vector<std::string> described;
    for (const bool together : {false, true}) {
        rebuild();
        load_with_board();
        mutate(rename_t1);
        std::string said;
        if (together) {
            input::Realtime in{events.front(), {events.begin() + 1, events.end()}};
            said = describe(step(std::move(in)));
        } else {
            for (const auto& e : events) {
                said += describe(step(input::Realtime{e})) + ";";
            }
        }
        described.push_back(said);
        ends.push_back(shared->with_slot([](const Slot& s) {
            return std::pair{s.engine.base, s.engine.view};
        }));
    }
    EXPECT_EQ(to_json_text(ends[0].first), to_json_text(ends[1].first));
    EXPECT_EQ(to_json_text(ends[0].second), to_json_text(ends[1].second));
    EXPECT_EQ(title_in(ends[1].second, "t1"), "a");  // the pending rename stays on top
    EXPECT_EQ(title_in(ends[1].first, "t1"), "z");
    EXPECT_THAT(described[1], ::testing::HasSubstr("BoardChanged"));
}

// An echo of an earlier edit of the same row may arrive while a later edit
// is in flight. However the service answers the later one (with its row,
// with a row it did not date, or with nothing), the later value stays.
TEST_F(MachineTest, AConfirmationIsNotUndoneByAnEarlierEditHeardDuringItsSend) {
    const char* const earlier_echo =
        R"({"id":"t1","list_id":"L1","title":"a","position":0,"updated_at":"2024-05-01T13:00:00Z"})";
    struct Case {
        const char* name;
        const char* answer;
    };
    const Case cases[] = {
        {"the row, dated",
         R"({"id":"t1","list_id":"L1","title":"b","position":0,"updated_at":"2024-05-01T13:00:05Z"})"},
        {"the row, undated", R"({"id":"t1","list_id":"L1","title":"b","position":0})"},
        {"no row", "null"},
    };
    for (const auto& c : cases) {
        for (const bool echo : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (echo ? ", an earlier echo heard" : ""));
            rebuild();
            load_with_board();
            mutate(rename_t1);  // "a"
            auto first = the_send(step(input::Wake{}));
            step(input::Sent{first.send, ok(parse(earlier_echo))});
            mutate(R"({"type":"ticket.update","id":"t1","patch":{"title":"b"}})");
            auto second = the_send(step(input::Wake{}));
            if (echo) {
                step(input::Realtime{rte::Change{realtime::ChangeEvent{
                    "tickets", parse(earlier_echo), nullptr, realtime::ChangeKind::Update}}});
            }
            step(input::Sent{second.send, ok(parse(c.answer))});
            auto [base, seen] = shared->with_slot([](const Slot& s) {
                return std::pair{s.engine.base, s.engine.view};
            });
            EXPECT_EQ(title_in(base, "t1"), "b");
            EXPECT_EQ(title_in(seen, "t1"), "b");
        }
    }
}

// Another writer moves a ticket into the list our creation goes to, and the
// service tells the renumbered rows of both changes before our answer
// arrives: once quiet, the positions are the service's, whichever change the
// service made first.
TEST_F(MachineTest, AConfirmationKeepsThePositionsTheServiceToldDuringItsSend) {
    const auto row = [](const char* id, const char* list, int position, const char* at) {
        return std::string(R"({"id":")") + id + R"(","list_id":")" + list + R"(","title":")" + id +
               R"(","position":)" + std::to_string(position) +
               R"(,"updated_at":"2024-05-01T13:00:)" + at + R"(Z"})";
    };
    struct Case {
        const char* name;
        std::vector<std::string> heard;  // in order
        std::string answer;
        std::map<std::string, std::int64_t> positions;  // as the service holds them
    };
    // Before: t1 at 0 and t2 at 1 in L1; t5 in L2. Ours: t9 created at index 0 of L1.
    const Case cases[] = {
        {"theirs first",
         {row("t5", "L1", 0, "01"), row("t1", "L1", 1, "01"), row("t2", "L1", 2, "01"),
          row("t9", "L1", 0, "02"), row("t5", "L1", 1, "02"), row("t1", "L1", 2, "02"),
          row("t2", "L1", 3, "02")},
         row("t9", "L1", 0, "02"),
         {{"t9", 0}, {"t5", 1}, {"t1", 2}, {"t2", 3}}},
        {"ours first",
         {row("t9", "L1", 0, "01"), row("t1", "L1", 1, "01"), row("t2", "L1", 2, "01"),
          row("t5", "L1", 0, "02"), row("t9", "L1", 1, "02"), row("t1", "L1", 2, "02"),
          row("t2", "L1", 3, "02")},
         row("t9", "L1", 0, "01"),
         {{"t5", 0}, {"t9", 1}, {"t1", 2}, {"t2", 3}}},
        {"theirs first, our renumbering told after the answer",
         {row("t5", "L1", 0, "01"), row("t1", "L1", 1, "01"), row("t2", "L1", 2, "01")},
         row("t9", "L1", 0, "02"),
         {{"t9", 0}, {"t5", 1}, {"t1", 2}, {"t2", 3}}},
    };
    for (const auto& c : cases) {
        for (const bool later_entry : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (later_entry ? ", with a later entry" : ""));
            rebuild();
            load_with_board();
            step(input::Realtime{
                rte::Change{realtime::ChangeEvent{"tickets", parse(row("t5", "L2", 0, "00")),
                                                  nullptr, realtime::ChangeKind::Insert}}});
            mutate(
                R"({"type":"ticket.create","ticket":{"id":"t9","list_id":"L1","title":"t9","position":0},"index":0})");
            auto send = the_send(step(input::Wake{}));
            if (later_entry) {
                mutate(R"({"type":"ticket.update","id":"t2","patch":{"title":"x"}})");
            }
            for (const auto& heard : c.heard) {
                step(input::Realtime{rte::Change{realtime::ChangeEvent{
                    "tickets", parse(heard), nullptr, realtime::ChangeKind::Update}}});
            }
            step(input::Sent{send.send, ok(parse(c.answer))});
            if (c.heard.size() < 7) {
                // The service's renumbering for our creation, told after the answer.
                for (const auto& late : {row("t9", "L1", 0, "02"), row("t5", "L1", 1, "02"),
                                         row("t1", "L1", 2, "02"), row("t2", "L1", 3, "02")}) {
                    step(input::Realtime{rte::Change{realtime::ChangeEvent{
                        "tickets", parse(late), nullptr, realtime::ChangeKind::Update}}});
                }
            }
            auto [base, seen] = shared->with_slot([](const Slot& s) {
                return std::pair{s.engine.base, s.engine.view};
            });
            for (const auto& [id, position] : c.positions) {
                ASSERT_TRUE(base.tickets.contains(id)) << id;
                EXPECT_EQ(base.tickets.at(id)->position, position) << id;
                EXPECT_EQ(seen.tickets.at(id)->position, position) << id;
            }
        }
    }
}

namespace {

input::Realtime rows_heard(const std::vector<std::string>& rows) {
    input::Realtime in{rte::Change{realtime::ChangeEvent{"tickets", parse(rows.front()), nullptr,
                                                         realtime::ChangeKind::Update}}};
    for (std::size_t i = 1; i < rows.size(); ++i) {
        in.more.emplace_back(rte::Change{realtime::ChangeEvent{"tickets", parse(rows[i]), nullptr,
                                                               realtime::ChangeKind::Update}});
    }
    return in;
}

std::string ticket_row(const std::string& id, const std::string& list, const std::string& title,
                       int position, int second) {
    char at[32];
    std::snprintf(at, sizeof at, "2024-05-%02dT%02d:%02d:%02dZ", 2 + second / 86400,
                  second / 3600 % 24, second / 60 % 60, second % 60);
    return R"({"id":")" + id + R"(","list_id":")" + list + R"(","title":")" + title +
           R"(","position":)" + std::to_string(position) + R"(,"updated_at":")" + at + R"("})";
}

}  // namespace

// A head that keeps failing while the board is busy keeps, of all it hears,
// the rows its confirmation can use, each once: its own row and its list's.
TEST_F(MachineTest, RowsHeardAcrossFailedAttemptsAreKeptOnlyAsFarAsTheConfirmationUsesThem) {
    load_with_board();
    step(input::Fetched{the_fetch(step(input::Open{})).fetch, snapshot_at(wall0)});
    mutate(create_t9);
    auto send = the_send(step(input::Wake{}));
    rt::Duration t{};
    int second = 0;
    std::size_t most = 0;
    // 1,000 attempts, 200 rows heard during each: another list's tickets,
    // a sibling of ours and our own row, each told again and again.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::vector<std::string> rows;
        for (int i = 0; i < 200; ++i, ++second) {
            if (i % 10 == 0) {
                rows.push_back(ticket_row("t1", "L1", "t1 " + std::to_string(second), 1, second));
            } else if (i % 50 == 1) {
                rows.push_back(ticket_row("t9", "L1", "new", 0, second));
            } else {
                rows.push_back(ticket_row("o" + std::to_string(i), "L2", "x", i, second));
            }
        }
        step(rows_heard(rows), t);
        most = std::max(most, machine->heard_kept());
        step(input::Sent{send.send, unavailable()}, t);
        t = *machine->send_deadline() - t0;
        send = the_send(tick(t));
    }
    EXPECT_EQ(most, 2u);  // t1 and t9
    step(input::Sent{send.send, ok(parse(ticket_row("t9", "L1", "new", 0, 1)))}, t);
    EXPECT_EQ(machine->heard_kept(), 0u);
    // The sibling keeps the last title the service told.
    EXPECT_EQ(title_in(view(), "t1"), "t1 " + std::to_string(second - 10));
    EXPECT_EQ(title_in(view(), "t9"), "new");
}

// Past the limit only the head's own row is kept, and the board is fetched
// once the head settles.
TEST_F(MachineTest, RowsHeardPastTheLimitAreSettledByAFetch) {
    load_with_board();
    step(input::Fetched{the_fetch(step(input::Open{})).fetch, snapshot_at(wall0)});
    mutate(create_t9);
    auto send = the_send(step(input::Wake{}));
    int second = 0;
    for (std::size_t heard = 0; heard <= heard_limit;) {
        std::vector<std::string> rows;
        for (int i = 0; i < 1000 && heard <= heard_limit; ++i, ++heard, ++second) {
            rows.push_back(ticket_row("n" + std::to_string(heard), "L1", "x",
                                      static_cast<int>(heard) + 2, second));
        }
        step(rows_heard(rows), 1s);
        EXPECT_LE(machine->heard_kept(), heard_limit);
    }
    step(rows_heard({ticket_row("t9", "L1", "theirs", 0, second)}), 1s);
    EXPECT_EQ(machine->heard_kept(), 1u);
    step(input::Sent{send.send, ok(parse(ticket_row("t9", "L1", "new", 0, 1)))}, 1s);
    EXPECT_EQ(machine->heard_kept(), 0u);
    ASSERT_TRUE(machine->next_deadline());
    EXPECT_LE(*machine->next_deadline(), t0 + 1s + recheck_quiet);
    the_fetch(tick(10s));
}

// Once a race asks for it, the settling fetch comes within its bound however
// busy realtime stays, once, and not while our send is in flight.
TEST_F(MachineTest, TheSettlingFetchComesWithinItsBoundWhateverRealtimeDoes) {
    for (const bool sending_at_the_bound : {false, true}) {
        SCOPED_TRACE(sending_at_the_bound ? "our send in flight at the bound" : "");
        rebuild();
        load_with_board();
        step(input::Fetched{the_fetch(step(input::Open{})).fetch, snapshot_at(wall0)});
        // Another writer renames the ticket in flight and the answer is bare:
        // which title the service kept is not known.
        mutate(rename_t1);
        auto send = the_send(step(input::Wake{}));
        step(rows_heard({ticket_row("t1", "L1", "theirs", 0, 0)}));
        step(input::Sent{send.send, ok()});
        std::vector<rt::Duration> fetches;
        std::optional<action::StartSend> ours;
        for (rt::Duration t = 500ms; t <= 60s; t += 500ms) {
            if (sending_at_the_bound && t == 14s) {
                mutate(R"({"type":"ticket.update","id":"t2","patch":{"title":"b"}})");
            }
            auto out = step(
                rows_heard({ticket_row("t2", "L1", "busy", 1, static_cast<int>(t / 500ms))}), t);
            auto more = tick(t);
            out.insert(out.end(), more.begin(), more.end());
            if (auto sends = all_of<action::StartSend>(out); !sends.empty()) {
                ours = sends.front();
            }
            if (sending_at_the_bound && ours && t == 20s) {
                EXPECT_TRUE(fetches.empty());
                out = step(input::Sent{ours->send, ok()}, t);
                ours.reset();
            }
            for (const auto& f : all_of<action::StartFetch>(out)) {
                (void)f;
                fetches.push_back(t);
            }
        }
        ASSERT_EQ(fetches.size(), 1u);
        EXPECT_LE(fetches.front(), sending_at_the_bound ? 20s : recheck_longest);
        EXPECT_GE(fetches.front(), sending_at_the_bound ? 20s : recheck_longest);
    }
}

// ---- saving ----

TEST_F(MachineTest, SavesAreThrottledNotDebounced) {
    load_with_board();
    mutate(create_t9, 0ms);
    step(input::Wake{}, 0ms);
    EXPECT_EQ(machine->save_deadline(), t0 + 300ms);
    mutate(rename_t1, 100ms);
    step(input::Wake{}, 100ms);
    mutate(R"({"type":"ticket.update","id":"t2","patch":{"title":"c"}})", 200ms);
    step(input::Wake{}, 200ms);
    EXPECT_EQ(machine->save_deadline(), t0 + 300ms);
    auto out = step(input::Tick{}, 300ms);
    ASSERT_EQ(describe(out), "Save(outbox)");
    const auto saves = all_of<action::Save>(out);
    const auto& saved = std::get<sync::SavedOutbox>(*saves.at(0).parts.outbox);
    EXPECT_EQ(saved.pending.size(), 3u);
    EXPECT_EQ(saved.savedAt, wall0 + 300);
    EXPECT_EQ(machine->next_deadline(), std::nullopt);  // waits for the save's answer
    EXPECT_THAT(step(input::Saved{}, 310ms), IsEmpty());
    EXPECT_EQ(machine->save_deadline(), std::nullopt);
}

TEST_F(MachineTest, AnEditIsSavedASaveDelayAfterItWasMadeWhateverTheDriverIsDoing) {
    load_with_board();
    mutate(create_t9, 0ms);
    auto send = the_send(step(input::Wake{}, 0ms));
    EXPECT_EQ(machine->save_deadline(), t0 + 300ms);
    // Later edits ride along; they do not push the save back.
    mutate(rename_t1, 100ms);
    step(input::Wake{}, 100ms);
    mutate(R"({"type":"ticket.update","id":"t2","patch":{"title":"c"}})", 250ms);
    step(input::Wake{}, 250ms);
    EXPECT_EQ(machine->save_deadline(), t0 + 300ms);
    // A driver kept busy past its deadline saves at its next input, with the
    // request still in flight.
    auto out = step(input::Wake{}, 320ms);
    EXPECT_EQ(describe(out), "Save(outbox)");
    EXPECT_TRUE(machine->sending());
    EXPECT_EQ(
        std::get<sync::SavedOutbox>(*all_of<action::Save>(out).at(0).parts.outbox).pending.size(),
        3u);
    // An edit made while that save is written is due a save delay after it
    // was made, not after the store answered.
    mutate(R"({"type":"ticket.update","id":"t2","patch":{"title":"d"}})", 350ms);
    step(input::Wake{}, 360ms);
    EXPECT_EQ(describe(step(input::Saved{}, 500ms)), "");
    EXPECT_EQ(machine->save_deadline(), t0 + 650ms);
    // The answer of the request does not move it either.
    step(input::Sent{send.send, unavailable()}, 600ms);
    EXPECT_EQ(machine->save_deadline(), t0 + 650ms);
    // An edit the driver hears of only after the delay is saved at once.
    EXPECT_TRUE(has<action::Save>(step(input::Tick{}, 650ms)));
    step(input::Saved{}, 650ms);
    mutate(rename_t1, 700ms);
    EXPECT_TRUE(has<action::Save>(step(input::Wake{}, 1100ms)));
}

TEST_F(MachineTest, SendsGoOnWhileASaveIsWrittenAndTheirConfirmationsShareTheNextSave) {
    load_with_board();
    mutate(create_t9, 0ms);
    mutate(rename_t1, 0ms);
    mutate(R"({"type":"ticket.update","id":"t2","patch":{"title":"c"}})", 0ms);
    auto send = the_send(step(input::Wake{}, 0ms));
    ASSERT_EQ(describe(step(input::Tick{}, 300ms)), "Save(outbox)");
    EXPECT_TRUE(machine->saving());
    EXPECT_FALSE(machine->awaiting());
    // Answers are taken, and the next entries sent, while the save is written.
    auto out = step(input::Sent{send.send, ok()}, 310ms);
    send = the_send(out);
    EXPECT_TRUE(has<action::Emit>(out));
    send = the_send(step(input::Sent{send.send, ok()}, 320ms));
    // A save that falls due meanwhile waits for the one being written.
    EXPECT_EQ(machine->save_deadline(), t0 + 610ms);
    EXPECT_EQ(machine->next_deadline(), std::nullopt);
    EXPECT_THAT(step(input::Tick{}, 620ms), IsEmpty());
    // Then both confirmations go in one write of the board and the outbox.
    out = step(input::Saved{}, 700ms);
    ASSERT_EQ(describe(out), "Save(outbox+rows)");
    const auto save = all_of<action::Save>(out).at(0);
    EXPECT_EQ(std::get<sync::SavedOutbox>(*save.parts.outbox).pending.size(), 1u);
    EXPECT_EQ(title_of(save.parts.rows->tickets, "t1"), "a");
    // The last confirmation, during that write, waits a save delay from itself.
    EXPECT_THAT(all_of<action::Save>(step(input::Sent{send.send, ok()}, 710ms)), IsEmpty());
    EXPECT_THAT(step(input::Saved{}, 720ms), IsEmpty());
    EXPECT_EQ(machine->save_deadline(), t0 + 1010ms);
    EXPECT_EQ(describe(step(input::Tick{}, 1010ms)), "Save(outbox+rows)");
}

// Settling an answer or merging a snapshot may take long on a big board; an
// edit made before must not wait for it to reach the disk.
TEST_F(MachineTest, AnEditWaitingWhenAnAnswerOrASnapshotArrivesIsSavedBeforeItIsSettled) {
    load_with_board();
    mutate(create_t9, 0ms);
    auto send = the_send(step(input::Wake{}, 0ms));
    // The answer comes before the driver heard of this edit.
    mutate(rename_t1, 20ms);
    auto out = step(input::Sent{send.send, ok()}, 30ms);
    ASSERT_EQ(describe(out), "Save(outbox) Emit(BoardChanged) StartSend(tickets_update)");
    // Taken as it was before the confirmation: both entries, no rows yet.
    const auto first = all_of<action::Save>(out).at(0);
    EXPECT_EQ(std::get<sync::SavedOutbox>(*first.parts.outbox).pending.size(), 2u);
    EXPECT_FALSE(first.parts.rows);
    send = the_send(out);
    EXPECT_THAT(step(input::Saved{}, 40ms), IsEmpty());
    // The confirmation is saved a save delay after it.
    EXPECT_EQ(machine->save_deadline(), t0 + 330ms);

    // A failed send is quick to settle: the save keeps its time.
    mutate(R"({"type":"ticket.update","id":"t2","patch":{"title":"c"}})", 50ms);
    EXPECT_FALSE(has<action::Save>(step(input::Sent{send.send, unavailable()}, 60ms)));
    EXPECT_EQ(machine->save_deadline(), t0 + 330ms);

    // A snapshot is merged after the save.
    auto fetch = the_fetch(step(input::Open{}, 70ms));
    out = step(input::Fetched{fetch.fetch, snapshot_at(wall0 + 80)}, 80ms);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(std::holds_alternative<action::Save>(out.front())) << describe(out);
}

TEST_F(MachineTest, EditsAreSavedWhileTheWholeBoardIsPreparedWhichThenGoesWithTheRowsSince) {
    load_with_board();
    // Every changed row makes the whole board due, at once.
    machine->set_save_rules(SaveRules{0, 0, rt::Duration{}});
    mutate(create_t9, 0ms);
    auto send = the_send(step(input::Wake{}, 0ms));
    // The edit is saved before its confirmation is settled.
    ASSERT_EQ(describe(step(input::Sent{send.send, ok()}, 10ms)).substr(0, 12), "Save(outbox)");
    step(input::Saved{}, 20ms);
    // The confirmation's rows are saved with the outbox; the whole board is
    // prepared beside.
    auto out = step(input::Tick{}, 310ms);
    ASSERT_EQ(describe(out), "PrepareBoard Save(outbox+rows)");
    const auto prepared = all_of<action::PrepareBoard>(out).at(0);
    EXPECT_EQ(title_in(prepared.board.base, "t9"), "new");
    EXPECT_EQ(title_of(all_of<action::Save>(out).at(0).parts.rows->tickets, "t9"), "new");
    EXPECT_TRUE(machine->preparing_board());
    step(input::Saved{}, 320ms);

    // Edits and confirmations made while the board is prepared are saved
    // with no board.
    mutate(rename_t1, 400ms);
    send = the_send(step(input::Wake{}, 400ms));
    ASSERT_EQ(describe(step(input::Sent{send.send, ok()}, 410ms)).substr(0, 12), "Save(outbox)");
    step(input::Saved{}, 420ms);
    out = step(input::Tick{}, 710ms);
    ASSERT_EQ(describe(out), "Save(outbox+rows)");
    EXPECT_EQ(title_of(all_of<action::Save>(out).at(0).parts.rows->tickets, "t1"), "a");
    EXPECT_EQ(all_of<action::Save>(out).at(0).parts.rows->over, 1u);

    // Prepared while that save is written: stored right after it, with the
    // rows changed since it was taken, over it.
    EXPECT_THAT(step(input::BoardPrepared{prepared.generation, std::make_shared<const std::string>(
                                                                   board_text(prepared.board))},
                     720ms),
                IsEmpty());
    out = step(input::Saved{}, 730ms);
    ASSERT_EQ(describe(out), "Save(rows+board)");
    const auto stored = all_of<action::Save>(out).at(0);
    EXPECT_EQ(stored.parts.board->generation, prepared.generation);
    EXPECT_EQ(stored.parts.rows->over, prepared.generation);
    EXPECT_EQ(title_of(stored.parts.rows->tickets, "t1"), "a");
    EXPECT_EQ(title_of(stored.parts.rows->tickets, "t9"), "<none>");
    step(input::Saved{}, 740ms);
    // From here rows are stored over the new board.
    mutate(R"({"type":"ticket.update","id":"t2","patch":{"title":"c"}})", 800ms);
    send = the_send(step(input::Wake{}, 800ms));
    step(input::Sent{send.send, ok()}, 810ms);
    step(input::Saved{}, 820ms);
    out = step(input::Tick{}, 1110ms);
    ASSERT_TRUE(has<action::Save>(out)) << describe(out);
    EXPECT_EQ(all_of<action::Save>(out).at(0).parts.rows->over, prepared.generation);
}

TEST_F(MachineTest, StopWhileASaveIsWrittenSavesAgainAfterIt) {
    load_with_board();
    mutate(create_t9);
    step(input::Wake{});
    ASSERT_EQ(describe(step(input::Tick{}, 300ms)), "Save(outbox)");
    // The final save must not land before the one under way.
    EXPECT_EQ(describe(step(input::Stop{}, 310ms)), "AbortSend");
    EXPECT_TRUE(machine->awaiting());
    EXPECT_THAT(step(input::Wake{}, 315ms), IsEmpty());
    EXPECT_NE(mutate(rename_t1, 320ms), "");
    auto out = step(input::Saved{}, 330ms);
    ASSERT_EQ(describe(out), "Save(outbox)");
    EXPECT_EQ(
        std::get<sync::SavedOutbox>(*all_of<action::Save>(out).at(0).parts.outbox).pending.size(),
        2u);
    EXPECT_EQ(mutate(rename_t1, 340ms), "");
    EXPECT_EQ(describe(step(input::Saved{}, 350ms)), "Finish");
}

TEST_F(MachineTest, AnEmptiedOutboxIsSavedByDeletingIt) {
    load_with_board();
    mutate(create_t9);
    auto send = the_send(step(input::Wake{}));
    step(input::Sent{send.send, ok()}, 10ms);
    step(input::Saved{}, 20ms);
    auto out = step(input::Tick{}, 310ms);
    ASSERT_EQ(describe(out), "Save(outbox+rows)");
    EXPECT_TRUE(
        std::holds_alternative<DeleteOutbox>(*all_of<action::Save>(out).at(0).parts.outbox));
}

TEST_F(MachineTest, FailingSavesWarnOnceAndBackOff) {
    load_with_board();
    mutate(create_t9);
    step(input::Wake{});
    ASSERT_TRUE(has<action::Save>(step(input::Tick{}, 300ms)));
    auto out = step(input::Saved{"local database error: database or disk is full"}, 300ms);
    EXPECT_THAT(
        log_lines(out),
        ElementsAre("Couldn't save board B: local database error: database or disk is full\n"));
    EXPECT_THAT(events(out), ::testing::Contains(driver::CoreEvent(
                                 ev::Warning{std::string(driver::cannot_save_warning)})));
    // Both flags again, and the next try after the back-off, not 300 ms.
    EXPECT_TRUE(shared->with_slot([](const Slot& s) { return s.outbox_dirty; }));
    EXPECT_EQ(machine->save_deadline(), t0 + 1300ms);
    ASSERT_TRUE(has<action::Save>(step(input::Tick{}, 1300ms)));
    out = step(input::Saved{"disk full"}, 1300ms);
    EXPECT_TRUE(events(out).empty());  // warned already
    EXPECT_EQ(machine->save_deadline(), t0 + 3300ms);
    ASSERT_TRUE(has<action::Save>(step(input::Tick{}, 3300ms)));
    step(input::Saved{}, 3300ms);
    mutate(rename_t1, 4s);
    step(input::Wake{}, 4s);
    EXPECT_EQ(machine->save_deadline(), t0 + 4300ms);
}

TEST_F(MachineTest, StopLeavesSavesAndClosesTheBoardToEdits) {
    load_with_board();
    auto fetch = the_fetch(step(input::Open{}));
    mutate(create_t9);
    auto send = the_send(step(input::Wake{}));
    auto out = step(input::Stop{}, 50ms);
    EXPECT_EQ(describe(out), "Unsubscribe(board:B) AbortSend CancelFetch Save(outbox)");
    EXPECT_EQ(all_of<action::AbortSend>(out).at(0).send, send.send);
    EXPECT_EQ(all_of<action::CancelFetch>(out).at(0).fetch, fetch.fetch);
    // The entry in flight is in the final save and goes out with the next driver.
    const auto saves = all_of<action::Save>(out);
    const auto& saved = std::get<sync::SavedOutbox>(*saves.at(0).parts.outbox);
    EXPECT_EQ(saved.pending.size(), 1u);
    // An edit after the final save took its copy is refused.
    EXPECT_EQ(mutate(rename_t1), "");
    EXPECT_EQ(outbox_size(), 1u);
    EXPECT_EQ(describe(step(input::Saved{})), "Finish");
    EXPECT_THAT(step(input::Wake{}), IsEmpty());
}

TEST_F(MachineTest, AFailedFinalSaveIsToldToo) {
    load_with_board();
    mutate(create_t9);
    auto out = step(input::Stop{});
    ASSERT_TRUE(has<action::Save>(out));
    out = step(input::Saved{"disk full"});
    EXPECT_EQ(describe(out), "Log Emit(Warning) Finish");
}

}  // namespace
}  // namespace mirl_core::driver
