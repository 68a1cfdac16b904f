// The save's decisions on their own: a slot, an engine and hand-moved time;
// what a save takes is laid on a model of the disk, as the store would keep it.
#include "driver/saver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "driver/support.hpp"
#include "util/json.hpp"

namespace mirl_core::driver {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// A board of three lists of 40 tickets, stored as generation 1 and restored;
// `save` takes a save as the driver does and writes it to `disk`.
class SaverTest : public ::testing::Test {
  protected:
    static constexpr std::int64_t wall0 = 1'700'000'000'000;

    static bj::value ticket_row(const std::string& list, int n, const std::string& title) {
        return bj::object{{"id", list + "-t" + std::to_string(n)},
                          {"list_id", list},
                          {"title", title},
                          {"position", n},
                          {"updated_at", "2024-05-01T12:00:00Z"}};
    }

    SaverTest() {
        sync::SavedBoard board;
        for (const char* list : {"L1", "L2", "L3"}) {
            board.base.lists.emplace(
                list, sync::share(*sync::read_list(bj::object{
                          {"id", list}, {"board_id", "B"}, {"title", list}, {"position", 0}})));
            for (int n = 0; n < per_list; ++n) {
                auto t = sync::read_ticket(ticket_row(list, n, "seed"));
                std::string id = t->id;
                board.base.tickets.emplace(std::move(id), sync::share(std::move(*t)));
            }
        }
        board.serverTime = wall0;
        board.savedAt = wall0;
        board.generation = 1;
        disk_board = board;
        slot.engine = sync::BoardEngine::from_saved("B", saver.restore(board, std::nullopt).board,
                                                    std::nullopt);
        saver.loaded(slot);
    }

    Now at(rt::Duration offset) const {
        return Now{t0 + offset,
                   wall0 + std::chrono::duration_cast<std::chrono::milliseconds>(offset).count()};
    }

    // The service renumbered the lists: every ticket of them changes.
    void renumber(std::initializer_list<const char*> lists, const std::string& title) {
        for (const char* list : lists) {
            for (int n = 0; n < per_list; ++n) {
                bj::value row = ticket_row(list, n, title);
                row.as_object()["updated_at"] = "2024-05-02T12:00:00Z";
                slot.engine.apply_server_row(sync::SyncTable::Tickets, false, row);
            }
        }
        slot.board_changed = true;
        saver.note(saver.arm(slot, at(now), true));
    }

    // Takes a save at `offset`, prepares its board at once when it asks for
    // one, writes the save and answers it; the records then give back the
    // confirmed state the save took.
    SaveTaken save(rt::Duration offset) {
        now = offset;
        SaveTaken taken = saver.take(slot, at(offset), false, true);
        const sync::BoardState took = slot.engine.base;
        write(taken.parts);
        EXPECT_TRUE(saver.finished(slot, true));
        auto restored = restore_board(disk_board, disk_rows);
        EXPECT_TRUE(restored.board && restored.board->base == took);
        if (taken.prepare) {
            prepared_board = taken.prepare->board;
            EXPECT_TRUE(saver.prepared(
                slot, taken.prepare->generation,
                std::make_shared<const std::string>(board_text(taken.prepare->board))));
        }
        return taken;
    }

    void write(const SaveParts& parts) {
        if (parts.rows) {
            disk_rows = parts.rows;
        }
        if (parts.board) {
            const auto* text = std::get_if<std::shared_ptr<const std::string>>(&parts.board->board);
            ASSERT_NE(text, nullptr);
            disk_board = *sync::read_saved_board(*mirl_core::json::parse(**text));
        }
    }

    static constexpr int per_list = 40;
    const rt::Instant t0 = rt::Instant{} + std::chrono::hours(24);
    rt::Duration now{};
    Slot slot;
    Saver saver{SaveRules{10, 2, 30s}};
    std::optional<sync::SavedBoard> disk_board;
    std::optional<SavedRows> disk_rows;
    std::optional<sync::SavedBoard> prepared_board;
};

// At the top of a long list every confirmation renumbers the list: the rows
// record holds it, as it may hold half the board, and the whole board is not
// written again for it. Past that share the board is stored once, and again
// only after the spacing, while the rows record grows meanwhile.
TEST_F(SaverTest, ARenumberedListIsStoredByItsRowsAndTheWholeBoardOnlyNowAndThen) {
    EXPECT_EQ(saver.rows_limit(3 + 3 * per_list), 61u);
    for (int round = 1; round <= 5; ++round) {
        renumber({"L1"}, "round " + std::to_string(round));
        auto taken = save(std::chrono::seconds(round));
        EXPECT_FALSE(taken.prepare) << "round " << round;
        ASSERT_TRUE(taken.parts.rows);
        EXPECT_EQ(taken.parts.rows->over, 1u);
        EXPECT_EQ(taken.parts.rows->tickets.size(), std::size_t{per_list});
        EXPECT_FALSE(taken.parts.board);
    }

    // Two lists are more than half the board: it is taken to be stored.
    renumber({"L1", "L2"}, "both");
    auto taken = save(6s);
    ASSERT_TRUE(taken.prepare);
    const std::uint64_t second = taken.prepare->generation;
    EXPECT_EQ(taken.parts.rows->tickets.size(), std::size_t{2 * per_list});
    // Stored by the next save, with the rows changed since it was taken.
    renumber({"L1"}, "after");
    taken = save(7s);
    ASSERT_TRUE(taken.parts.board);
    EXPECT_EQ(taken.parts.board->generation, second);
    EXPECT_EQ(taken.parts.rows->over, second);
    EXPECT_EQ(taken.parts.rows->tickets.size(), std::size_t{per_list});
    EXPECT_EQ(saver.rows(), std::size_t{per_list});

    // Both lists churn on: the record holds them until the spacing has passed.
    for (int s = 8; s < 36; s += 4) {
        renumber({"L1", "L2"}, "churn " + std::to_string(s));
        taken = save(std::chrono::seconds(s));
        EXPECT_FALSE(taken.prepare) << s << " s";
        EXPECT_FALSE(taken.parts.board);
        EXPECT_EQ(taken.parts.rows->tickets.size(), std::size_t{2 * per_list});
    }
    renumber({"L1", "L2"}, "late");
    EXPECT_TRUE(save(36s).prepare);
}

// With no board stored that rows may lie over (none restored, or one from a
// program that kept no rows record, which names no generation), the board is
// taken at once, and again at the next save when storing it failed, whatever
// the spacing; the saves meanwhile carry no rows record.
TEST_F(SaverTest, WithNoBoardToLayRowsOverTheBoardIsTakenAtOnce) {
    auto unnamed = *disk_board;
    unnamed.generation = 0;
    for (const auto& stored : {std::optional<sync::SavedBoard>(), std::optional(unnamed)}) {
        SCOPED_TRACE(stored ? "a board without a generation" : "no board");
        Slot s;
        Saver fresh{SaveRules{10, 2, 30s}};
        s.engine = sync::BoardEngine::from_saved("B", fresh.restore(stored, std::nullopt).board,
                                                 std::nullopt);
        fresh.loaded(s);
        if (!stored) {
            s.engine.set_snapshot(disk_board->base, wall0);
        }
        s.board_changed = true;
        s.outbox_dirty = true;
        fresh.note(fresh.arm(s, at(0s), true));
        auto taken = fresh.take(s, at(0s), false, true);
        ASSERT_TRUE(taken.prepare);
        EXPECT_FALSE(taken.parts.rows);
        EXPECT_TRUE(taken.parts.outbox);
        EXPECT_FALSE(fresh.writing_whole_state());
        EXPECT_TRUE(fresh.finished(s, true));
        ASSERT_TRUE(
            fresh.prepared(s, taken.prepare->generation,
                           std::make_shared<const std::string>(board_text(taken.prepare->board))));
        taken = fresh.take(s, at(1s), false, true);
        ASSERT_TRUE(taken.parts.board);
        EXPECT_TRUE(fresh.writing_whole_state());
        EXPECT_TRUE(fresh.finished(s, false));
        // The board is taken again, not after the spacing.
        s.board_changed = true;
        taken = fresh.take(s, at(2s), false, true);
        EXPECT_TRUE(taken.prepare);
    }
}

// An edit is saved before a step that may be long only when such a save
// could be taken now anyway.
TEST_F(SaverTest, AnEditMaySaveEarlyUnlessASaveIsWrittenOrBacksOff) {
    EXPECT_FALSE(saver.early(slot, true));  // nothing waits
    slot.unsaved_edit_at = wall0;
    slot.outbox_dirty = true;
    EXPECT_TRUE(saver.early(slot, true));
    EXPECT_FALSE(saver.early(slot, false));  // the stored outbox is left as it is
    auto taken = saver.take(slot, at(0ms), false, true);
    ASSERT_TRUE(taken.parts.outbox);
    slot.unsaved_edit_at = wall0 + 10;
    EXPECT_FALSE(saver.early(slot, true));  // one save at a time
    EXPECT_TRUE(saver.finished(slot, false));
    EXPECT_TRUE(slot.outbox_dirty);
    EXPECT_FALSE(saver.early(slot, true));  // backing off
    saver.note(saver.arm(slot, at(20ms), true));
    EXPECT_EQ(saver.deadline(), at(20ms).at + 1s);
}

}  // namespace
}  // namespace mirl_core::driver
