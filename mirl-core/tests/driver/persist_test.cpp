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

TEST_F(PersistTest, ASaveWritesTheFlaggedPartsAndDeletesAnEmptyOutbox) {
    auto [tx, rx] = rt::make_queue<DriverCmd>();
    BoardShared shared("B", std::move(tx));
    shared.with_slot([](Slot& s) { s.engine.set_snapshot(sync::BoardState{}, 5); });
    shared.mutate(mut(create_t9), 10, [] { return std::string("e1"); });
    shared.with_slot([](Slot& s) { s.board_changed = true; });

    auto parts = shared.with_slot([](Slot& s) { return take_save_parts(s, 99, true); });
    ASSERT_TRUE(parts.outbox && parts.board);
    EXPECT_EQ(parts.board->savedAt, 99);
    EXPECT_EQ(std::get<sync::SavedOutbox>(*parts.outbox).savedAt, 99);
    EXPECT_TRUE(shared.with_slot([](Slot& s) { return take_save_parts(s, 100, true).empty(); }));
    ASSERT_TRUE(write_save_parts(*db, "B", parts));
    auto outbox = db->get<sync::SavedOutbox>(outbox_key("B"));
    ASSERT_TRUE(outbox && *outbox);
    EXPECT_EQ((*outbox)->pending.size(), 1u);
    auto board = db->get<sync::SavedBoard>(board_key("B"));
    ASSERT_TRUE(board && *board);
    EXPECT_EQ((*board)->serverTime, 5);

    // Emptied by a confirmation: the outbox is deleted, the board kept.
    shared.with_slot([](Slot& s) {
        s.engine.confirm("e1", {});
        s.outbox_dirty = true;
    });
    parts = shared.with_slot([](Slot& s) { return take_save_parts(s, 200, true); });
    ASSERT_TRUE(parts.outbox);
    EXPECT_TRUE(std::holds_alternative<DeleteOutbox>(*parts.outbox));
    ASSERT_TRUE(write_save_parts(*db, "B", parts));
    EXPECT_FALSE(*db->get<bj::value>(outbox_key("B")));
    EXPECT_TRUE(*db->get<bj::value>(board_key("B")));
}

TEST_F(PersistTest, AnOutboxThatMayNotBeWrittenIsLeftFlaggedAndNoBoardBeforeASnapshot) {
    auto [tx, rx] = rt::make_queue<DriverCmd>();
    BoardShared shared("B", std::move(tx));
    shared.mutate(mut(create_t9), 10, [] { return std::string("e1"); });
    shared.with_slot([](Slot& s) { s.board_changed = true; });
    auto parts = shared.with_slot([](Slot& s) { return take_save_parts(s, 99, false); });
    EXPECT_TRUE(parts.empty());
    EXPECT_TRUE(shared.with_slot([](Slot& s) { return s.outbox_dirty && s.board_changed; }));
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
