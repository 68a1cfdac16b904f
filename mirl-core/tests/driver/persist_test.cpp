// The board's records in a real store: what is read at start and what a save
// writes, in which order.
#include "driver/persist.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <string>

#include "driver/records.hpp"
#include "driver/support.hpp"
#include "rt/queue.hpp"

namespace mirl_core::driver {
namespace {

using namespace testing;

// A stored value that is not JSON at all, as a damaged database could hold.
struct RawText {
    std::string text;
};

}  // namespace
}  // namespace mirl_core::driver

template <>
struct mirl_core::store::Codec<mirl_core::driver::RawText> {
    static mirl_core::expected<std::string, std::string> write(
        const mirl_core::driver::RawText& r) {
        return r.text;
    }
};

namespace mirl_core::driver {
namespace {

class PersistTest : public ::testing::Test {
  protected:
    PersistTest() {
        folder = std::filesystem::temp_directory_path() /
                 ("mirl-persist-test-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        auto opened = store::Store::open(folder / "user.sqlite");
        EXPECT_TRUE(opened) << opened.error().text();
        db = *opened;
    }
    ~PersistTest() override {
        db.reset();
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
    std::shared_ptr<store::Store> db;
};

TEST_F(PersistTest, ReadsBothRecordsAsTheyAreStored) {
    auto nothing = read_saved_records(*db, "B");
    ASSERT_TRUE(nothing.board && nothing.outbox);
    EXPECT_FALSE(*nothing.board);
    EXPECT_FALSE(*nothing.outbox);

    ASSERT_TRUE(db->set(board_key("B"), parse(R"({"version":7})")));
    ASSERT_TRUE(db->set(outbox_key("B"), RawText{"{not json"}));
    auto read = read_saved_records(*db, "B");
    ASSERT_TRUE(read.board && *read.board);
    EXPECT_EQ(**read.board, parse(R"({"version":7})"));
    // Text that is no JSON is the store's error: the driver leaves it alone.
    ASSERT_FALSE(read.outbox);
    EXPECT_EQ(read.outbox.error().kind, store::StoreError::Kind::Json);
}

TEST_F(PersistTest, ASaveStoresTheOutboxWithTheRowsItsConfirmationsChanged) {
    auto [tx, rx] = rt::make_queue<DriverCmd>();
    BoardShared shared("B", std::move(tx));
    shared.with_slot([](Slot& s) {
        s.engine.set_snapshot(snapshot_state(board_answer(), ticket_answers()), 5);
    });
    shared.mutate(mut(create_t9), 10, [] { return std::string("e1"); });

    // The whole board, stored with the outbox.
    SaveParts parts;
    shared.with_slot([&](Slot& s) {
        EXPECT_TRUE(s.engine.take_base_changes().whole);  // a first snapshot
        take_outbox_part(s, parts, 99, true);
        parts.board = BoardPart{3, board_record(s.engine, 3, 99)};
        parts.rows = rows_record(s.engine, RowSet{}, 3, 99);
    });
    ASSERT_TRUE(parts.outbox);
    EXPECT_EQ(std::get<sync::SavedOutbox>(*parts.outbox).savedAt, 99);
    ASSERT_TRUE(write_save_parts(*db, "B", parts));
    auto board = db->get<sync::SavedBoard>(board_key("B"));
    ASSERT_TRUE(board && *board);
    EXPECT_EQ((*board)->serverTime, 5);
    EXPECT_EQ((*board)->generation, 3u);
    EXPECT_EQ(title_in((*board)->base, "t9"), "<none>");

    // Confirmed: the outbox is deleted, and the rows the confirmation changed
    // are stored over that board in the same write.
    SaveParts next;
    shared.with_slot([&](Slot& s) {
        s.engine.confirm("e1", {});
        s.outbox_dirty = true;
        RowSet rows;
        rows.add(s.engine.take_base_changes());
        take_outbox_part(s, next, 200, true);
        next.rows = rows_record(s.engine, rows, 3, 200);
    });
    ASSERT_TRUE(next.outbox);
    EXPECT_TRUE(std::holds_alternative<DeleteOutbox>(*next.outbox));
    EXPECT_EQ(title_of(next.rows->tickets, "t9"), "new");
    ASSERT_TRUE(write_save_parts(*db, "B", next));
    auto read = read_saved_records(*db, "B");
    ASSERT_TRUE(read.outbox && read.board && read.rows);
    EXPECT_FALSE(*read.outbox);
    auto restored = restore_board(sync::read_saved_board(**read.board).value(),
                                  read_saved_rows(**read.rows).value());
    ASSERT_TRUE(restored.board);
    auto expected = shared.with_slot([](const Slot& s) { return s.engine.base; });
    EXPECT_EQ(restored.board->base, expected);
    EXPECT_EQ(restored.board->savedAt, 200);
    EXPECT_EQ(restored.generation, 3u);
}

TEST_F(PersistTest, AnOutboxThatMayNotBeWrittenIsLeftFlagged) {
    auto [tx, rx] = rt::make_queue<DriverCmd>();
    BoardShared shared("B", std::move(tx));
    shared.mutate(mut(create_t9), 10, [] { return std::string("e1"); });
    SaveParts parts;
    shared.with_slot([&](Slot& s) { take_outbox_part(s, parts, 99, false); });
    EXPECT_TRUE(parts.empty());
    EXPECT_TRUE(shared.with_slot([](Slot& s) { return s.outbox_dirty; }));
}

TEST(SavedRows, ReadBackAsWrittenAndAreLaidOnlyOverTheirBoard) {
    sync::SavedBoard board;
    board.base = snapshot_state(board_answer(), ticket_answers());
    board.serverTime = 5;
    board.savedAt = 5;
    board.generation = 4;

    SavedRows rows;
    rows.over = 4;
    rows.serverTime = 9;
    rows.meta = parse(R"({"board":{"id":"B"}})");
    rows.savedAt = 10;
    auto renamed = *board.base.tickets.at("t1");
    renamed.title = "renamed";
    rows.tickets = {{"t1", sync::share(renamed)}, {"t2", nullptr}};
    rows.lists = {{"L2", nullptr}};
    auto text = saved_rows_text(rows);
    auto read = read_saved_rows(parse(text));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, rows);

    auto laid = restore_board(board, *read);
    ASSERT_TRUE(laid.board);
    EXPECT_EQ(title_in(laid.board->base, "t1"), "renamed");
    EXPECT_EQ(title_in(laid.board->base, "t2"), "<none>");
    EXPECT_FALSE(laid.board->base.lists.contains("L2"));
    EXPECT_EQ(laid.board->serverTime, 9);
    EXPECT_EQ(laid.board->savedAt, 10);
    EXPECT_EQ(laid.rows.tickets, (std::vector<std::string>{"t1", "t2"}));

    // Over another board (one written since by a program that keeps no rows
    // record, or a newer one), or unreadable: the board as it was stored.
    for (std::uint64_t other : {0u, 3u, 5u}) {
        auto stored = board;
        stored.generation = other;
        auto kept = restore_board(stored, *read);
        EXPECT_EQ(kept.board->base, board.base) << other;
        EXPECT_TRUE(kept.rows.tickets.empty());
        EXPECT_EQ(kept.generation, std::max<std::uint64_t>(other, 4));
    }
    for (
        const char* bad :
        {R"({"version":2})", R"([1])",
         R"({"version":2,"over":1,"serverTime":1,"savedAt":1,"lists":[],"tickets":[["t1",{"id":"t2","list_id":"L1","title":"x","position":0}]]})"}) {
        EXPECT_FALSE(read_saved_rows(parse(bad))) << bad;
    }
}

TEST_F(PersistTest, AnUnusableOutboxIsSetAsideAsItWasRead) {
    const auto value = parse(R"({"version":3,"pending":[{"odd":true}],"savedAt":1})");
    ASSERT_TRUE(set_aside_outbox(*db, "B", 1234, value));
    auto kept = db->get<bj::value>("unreadable-outbox:B:1234");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, value);
}

TEST(HydratedEngine, KeepsTheSavedEntriesAndAddsTheNewOnesInCreationOrder) {
    sync::BoardEngine current("B");
    int n = 0;
    auto ids = [&] { return std::string(n++ == 0 ? "p1" : "new"); };
    current.mutate(mut(rename_t1), 50, ids);  // same id as a saved entry: the saved one wins
    current.mutate(mut(create_t9), 5, ids);   // made before the saved ones were
    sync::SavedOutbox saved;
    saved.pending.push_back(
        sync::PendingMutation{"p1", 20, 4, mut(R"({"type":"ticket.delete","id":"t2"})")});
    saved.pending.push_back(sync::PendingMutation{"p2", 10, 0, mut(rename_t1)});
    auto engine = hydrated_engine(std::move(current), std::nullopt, saved);
    ASSERT_EQ(engine.pending.size(), 3u);
    EXPECT_EQ(engine.pending[0].id, "new");
    EXPECT_EQ(engine.pending[1].id, "p2");
    EXPECT_EQ(engine.pending[2].id, "p1");
    EXPECT_EQ(engine.pending[2].attempts, 4u);
    EXPECT_FALSE(engine.has_snapshot);
}

}  // namespace
}  // namespace mirl_core::driver
