/*
 * Checks the key strings the board records are stored under, and that a saved outbox and a saved
 * board read back from a store equal to what was written. A value of another shape under a key
 * fails only reads that ask for a particular type.
 */
#include "driver/records.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace mirl_core::driver {
namespace {

using store::Store;
using store::StoreError;
namespace json = boost::json;

TEST(BoardRecords, KeysFollowTheStoredFormat) {
    EXPECT_EQ(board_key("b1"), "board:b1");
    // The outbox key puts a fixed desktop suffix after the board id.
    EXPECT_EQ(outbox_key("b1"), "outbox:b1:desktop");
    // The number passed is written after the board id as it stands.
    EXPECT_EQ(unreadable_outbox_key("b1", 1700000000000), "unreadable-outbox:b1:1700000000000");
}

TEST(BoardRecords, TravelThroughTheStoreAsTheirOwnTypes) {
    auto opened = Store::open(":memory:");
    ASSERT_TRUE(opened) << opened.error().text();
    auto s = *opened;
    mirl_core::sync::SavedOutbox outbox;
    outbox.pending.push_back({"m1", 1700000000000, 2, mirl_core::sync::TicketDelete{"t1"}});
    outbox.savedAt = 1700000000500;
    ASSERT_TRUE(s->set(outbox_key("b1"), outbox));
    auto got = s->get<mirl_core::sync::SavedOutbox>(outbox_key("b1"));
    ASSERT_TRUE(got && got->has_value()) << (got ? "" : got.error().text());
    // Whole-value equality shows every field of the pending entry and savedAt came back.
    EXPECT_EQ(**got, outbox);

    mirl_core::sync::SavedBoard board;
    board.serverTime = 5;
    board.savedAt = 6;
    ASSERT_TRUE(s->set(board_key("b1"), board));
    auto b = s->get<mirl_core::sync::SavedBoard>(board_key("b1"));
    ASSERT_TRUE(b && b->has_value()) << (b ? "" : b.error().text());
    EXPECT_EQ(**b, board);

    // A stored value of another shape is a read error of that type only.
    ASSERT_TRUE(s->set(board_key("b2"), json::value(json::array{1})));
    auto other = s->get<mirl_core::sync::SavedOutbox>(board_key("b2"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, StoreError::Kind::Json);
    // The untyped read still succeeds, so the stored array is left readable.
    EXPECT_TRUE(s->get(board_key("b2")));
}

}  // namespace
}  // namespace mirl_core::driver
