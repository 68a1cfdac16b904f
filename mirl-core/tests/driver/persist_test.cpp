// The board's records in a real store: what is read at start and what a save
// writes, in which order.
#include "driver/persist.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/machine.hpp"
#include "driver/records.hpp"
#include "driver/support.hpp"
#include "rt/queue.hpp"

namespace mirl_core::driver {
namespace {

using namespace testing;

// A stored value that is not JSON at all, as a damaged database could hold.
struct RawText {
    // Written to the store exactly as given by the Codec specialisation below, so the stored value
    // can be any text, valid JSON or not.
    std::string text;
};

}  // namespace
}  // namespace mirl_core::driver

// This Codec has only a write that returns the text unchanged, with no JSON encoding. That lets
// the tests put a value no JSON reader accepts under a real key.
template <>
struct mirl_core::store::Codec<mirl_core::driver::RawText> {
    static mirl_core::expected<std::string, std::string> write(
        const mirl_core::driver::RawText& r) {
        return r.text;
    }
};

namespace mirl_core::driver {
namespace {

// Each test gets its own folder under the temp directory, named from the process id and the test
// name, so tests and concurrent runs never share one database file.
class PersistTest : public ::testing::Test {
  protected:
    PersistTest() {
        folder = std::filesystem::temp_directory_path() /
                 ("mirl-persist-test-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left by an earlier run with the same pid and test name, so every test
        // opens an empty store.
        std::filesystem::remove_all(folder);
        auto opened = store::Store::open(folder / "user.sqlite");
        // If the store cannot be opened, the failure is reported with the store's own error text.
        EXPECT_TRUE(opened) << opened.error().text();
        db = *opened;
    }
    ~PersistTest() override {
        // Drops the fixture's reference to the store before its folder is deleted.
        db.reset();
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
    std::shared_ptr<store::Store> db;
};

TEST_F(PersistTest, ReadsBothRecordsAsTheyAreStored) {
    // On an empty store both reads succeed and hold an empty optional: a missing record is not an
    // error.
    auto nothing = read_saved_records(*db, "B");
    ASSERT_TRUE(nothing.board && nothing.outbox);
    EXPECT_FALSE(*nothing.board);
    EXPECT_FALSE(*nothing.outbox);

    ASSERT_TRUE(db->set(board_key("B"), parse(R"({"version":7})")));
    // The outbox key gets raw text that is not JSON, while the board key gets a proper JSON value.
    ASSERT_TRUE(db->set(outbox_key("B"), RawText{"{not json"}));
    auto read = read_saved_records(*db, "B");
    ASSERT_TRUE(read.board && *read.board);
    EXPECT_EQ(**read.board, parse(R"({"version":7})"));
    // Text that is no JSON is the store's error: the driver leaves it alone.
    ASSERT_FALSE(read.outbox);
    EXPECT_EQ(read.outbox.error().kind, store::StoreError::Kind::Json);
}

// A first save writes the whole board, the rows record and the outbox. A second save, after
// confirmation, writes only the rows and a delete of the outbox.
TEST_F(PersistTest, ASaveStoresTheOutboxWithTheRowsItsConfirmationsChanged) {
    auto [tx, rx] = rt::make_queue<DriverCmd>();
    BoardShared shared("B", std::move(tx));
    shared.with_slot([](Slot& s) {
        s.engine.set_snapshot(snapshot_state(board_answer(), ticket_answers()), 5);
    });
    // A pending create of t9 made at time 10 with id "e1". It lives in the outbox, not in the
    // server-confirmed base.
    shared.mutate(mut(create_t9), 10, [] { return std::string("e1"); });

    // The whole board, stored with the outbox.
    SaveParts parts;
    shared.with_slot([&](Slot& s) {
        // After a first snapshot the changes are reported as whole, which is why a full board part
        // is written here rather than rows alone.
        EXPECT_TRUE(s.engine.take_base_changes().whole);  // a first snapshot
        // Timestamp 99 becomes the outbox's savedAt, and true permits writing the outbox.
        take_outbox_part(s, parts, 99, true);
        // The board and an empty rows record are both stamped generation 3, so the rows lie over
        // this board when read back.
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
        // Confirming "e1" moves t9 into the base with the title "new" and leaves no pending
        // entries.
        s.engine.confirm("e1", {});
        // Without this flag take_outbox_part takes nothing. With it and nothing pending, the part
        // is a DeleteOutbox.
        s.outbox_dirty = true;
        RowSet rows;
        rows.add(s.engine.take_base_changes());
        take_outbox_part(s, next, 200, true);
        // The rows reuse generation 3, matching the board stored by the first save, which this
        // second save does not rewrite.
        next.rows = rows_record(s.engine, rows, 3, 200);
    });
    ASSERT_TRUE(next.outbox);
    EXPECT_TRUE(std::holds_alternative<DeleteOutbox>(*next.outbox));
    EXPECT_EQ(title_of(next.rows->tickets, "t9"), "new");
    ASSERT_TRUE(write_save_parts(*db, "B", next));
    auto read = read_saved_records(*db, "B");
    ASSERT_TRUE(read.outbox && read.board && read.rows);
    EXPECT_FALSE(*read.outbox);
    // Laying the rows over the stored board must rebuild the engine's current base. savedAt 200
    // comes from the rows, not the board's 99.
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
    // false forbids writing the outbox: the part stays empty and outbox_dirty stays set, so a
    // later permitted save still writes it.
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
    // over must equal the board's generation (4) for the rows to be laid.
    rows.over = 4;
    rows.serverTime = 9;
    rows.meta = parse(R"({"board":{"id":"B"}})");
    rows.savedAt = 10;
    auto renamed = *board.base.tickets.at("t1");
    renamed.title = "renamed";
    rows.tickets = {{"t1", sync::share(renamed)}, {"t2", nullptr}};
    rows.lists = {{"L2", nullptr}};
    auto text = saved_rows_text(rows);
    // Round trip through text must give back an equal SavedRows.
    auto read = read_saved_rows(parse(text));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, rows);

    auto laid = restore_board(board, *read);
    ASSERT_TRUE(laid.board);
    EXPECT_EQ(title_in(laid.board->base, "t1"), "renamed");
    EXPECT_EQ(title_in(laid.board->base, "t2"), "<none>");
    EXPECT_FALSE(laid.board->base.lists.contains("L2"));
    // serverTime 9 and savedAt 10 come from the rows, replacing the board's 5 and 5.
    EXPECT_EQ(laid.board->serverTime, 9);
    EXPECT_EQ(laid.board->savedAt, 10);
    // The restored result lists the ticket ids the rows touched, here t1 then t2.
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
    // The value is kept under "unreadable-outbox:B:1234", built from the board id and the given
    // number, unchanged from how it was read.
    ASSERT_TRUE(set_aside_outbox(*db, "B", 1234, value));
    auto kept = db->get<bj::value>("unreadable-outbox:B:1234");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, value);
}

// Read from a real store as damage leaves records there: cut short, not
// text, or text that reads but cannot be used. Each record dropped leaves one
// line; rows that a board stored since by a program that keeps no rows record
// holds are no loss and leave none.
TEST_F(PersistTest, EachDroppedRecordLeavesALine) {
    // Serves as the board's serverTime and savedAt and as the wall time given to the machine.
    constexpr std::int64_t wall0 = 1'700'000'000'000;
    sync::SavedBoard stored;
    stored.base = snapshot_state(board_answer(), ticket_answers());
    stored.serverTime = wall0;
    stored.savedAt = wall0;
    stored.generation = 1;
    // Sound texts for both records, which the cases below damage by text edits.
    const std::string board = sync::saved_board_text(stored);
    SavedRows kept;
    kept.over = 1;
    kept.serverTime = wall0 + 10;
    kept.savedAt = wall0 + 10;
    auto renamed = *stored.base.tickets.at("t1");
    renamed.title = "renamed";
    kept.tickets = {{"t1", sync::share(std::move(renamed))}};
    const std::string rows = saved_rows_text(kept);
    // Replaces the first occurrence of from. If it is missing, the expectation fails and the text
    // is returned as it was, so a case whose edit does not apply is reported rather than passing
    // silently.
    auto with = [](std::string text, std::string_view from, std::string_view to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // Includes the trailing comma so removing the field still leaves valid JSON.
    const std::string server_time = "\"serverTime\":" + std::to_string(wall0) + ",";
    struct Case {
        std::string name;
        std::optional<std::string> board;  // the stored texts; none when nothing is stored
        std::optional<std::string> rows;
        // When set, the stored rows value is converted to a BLOB after writing.
        bool rows_blob;
        std::vector<std::string> lines;
        std::string t1;  // the title of t1 on the restored board
    };
    const std::vector<Case> cases = {
        {"both records sound", board, rows, false, {}, "renamed"},
        {"the board cut short",
         board.substr(0, board.size() / 2),
         std::nullopt,
         false,
         {"Couldn't read the saved board B: local data could not be read: incomplete JSON\n"},
         "<none>"},
        {"the board lacks a field",
         with(board, server_time, ""),
         std::nullopt,
         false,
         {"Couldn't read the saved board B: missing field `serverTime`\n"},
         "<none>"},
        {"the board of another version",
         with(board, "{\"version\":2,", "{\"version\":3,"),
         std::nullopt,
         false,
         {"Couldn't read the saved board B: invalid value: integer `3`, expected version 2\n"},
         "<none>"},
        {"the rows cut short",
         board,
         rows.substr(0, rows.size() - 3),
         false,
         {"Couldn't read the saved rows of board B: local data could not be read: incomplete "
          "JSON\n"},
         "one"},
        {"the rows not text",
         board,
         rows,
         true,
         {"Couldn't read the saved rows of board B: local database error: column 0 holds a "
          "blob, not text\n"},
         "one"},
        {"the rows over the next board",
         board,
         with(rows, "\"over\":1,", "\"over\":2,"),
         false,
         {"Couldn't read the saved rows of board B: they lie over board generation 2, the saved "
          "board is generation 1\n"},
         "one"},
        {"the rows over the board before",
         with(board, ",\"generation\":1", ",\"generation\":2"),
         rows,
         false,
         {"Couldn't read the saved rows of board B: they lie over board generation 1, the saved "
          "board is generation 2\n"},
         "one"},
        {"a row under another id",
         board,
         with(rows, "[[\"t1\",", "[[\"t2\","),
         false,
         {"Couldn't read the saved rows of board B: invalid value: string \"t2\", expected the "
          "id of its row\n"},
         "one"},
        {"the rows of another version",
         board,
         with(rows, "{\"version\":2,", "{\"version\":3,"),
         false,
         {"Couldn't read the saved rows of board B: invalid value: integer `3`, expected "
          "version 2\n"},
         "one"},
        {"the rows with no board",
         std::nullopt,
         rows,
         false,
         {"Couldn't read the saved rows of board B: there is no saved board to lay them over\n"},
         "<none>"},
        {"the board dropped, and the rows over it",
         with(board, server_time, ""),
         rows,
         false,
         {"Couldn't read the saved board B: missing field `serverTime`\n",
          "Couldn't read the saved rows of board B: there is no saved board to lay them over\n"},
         "<none>"},
        {"a board stored since by a program that keeps no rows record",
         with(board, ",\"generation\":1", ""),
         rows,
         false,
         {},
         "one"},
    };
    const auto path = folder / "user.sqlite";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites both keys, and a nullopt value leaves no record, so nothing carries
        // over from the previous case.
        ASSERT_TRUE(db->write_all({{board_key("B"), c.board}, {rows_key("B"), c.rows}}));
        if (c.rows_blob) {
            sqlite3* raw = nullptr;
            // A second connection to the same file casts the stored rows text to a BLOB in table
            // kv. Reading it then fails with a database error rather than a JSON error.
            ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
            const std::string blob =
                "UPDATE kv SET value = CAST(value AS BLOB) WHERE key = '" + rows_key("B") + "'";
            EXPECT_EQ(sqlite3_exec(raw, blob.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(raw);
        }
        auto [tx, rx] = rt::make_queue<DriverCmd>();
        auto shared = std::make_shared<BoardShared>("B", std::move(tx));
        // A fresh machine for each case, so no state from an earlier case affects the log lines.
        DriverMachine machine(shared, std::make_shared<std::atomic<bool>>(false));
        const Now now{rt::Instant{} + std::chrono::hours(24), wall0};
        (void)machine.hydrate(now);
        // The records are read straight from the store and handed to the machine as a SavedRead
        // input, and the log lines come from this step's output.
        auto out = machine.step(input::SavedRead{std::nullopt, read_saved_records(*db, "B")}, now);
        EXPECT_EQ(log_lines(out), c.lines);
        EXPECT_EQ(title_in(shared->with_slot([](const Slot& s) { return s.engine.view; }), "t1"),
                  c.t1);
        // Nothing here stops the outbox being saved: the next save writes the
        // records anew.
        EXPECT_TRUE(machine.outbox_writable());
        // Dropped board or rows records produce only log lines; no SetAside action is issued for
        // them.
        EXPECT_FALSE(has<action::SetAside>(out));
    }
}

TEST(HydratedEngine, KeepsTheSavedEntriesAndAddsTheNewOnesInCreationOrder) {
    sync::BoardEngine current("B");
    int n = 0;
    // The first id handed out is "p1", every later one is "new".
    auto ids = [&] { return std::string(n++ == 0 ? "p1" : "new"); };
    // This entry takes id "p1", which the saved outbox also uses, so only the saved p1 is kept.
    current.mutate(mut(rename_t1), 50, ids);  // same id as a saved entry: the saved one wins
    // Created at 5, earlier than both saved entries (10 and 20), so it sorts first.
    current.mutate(mut(create_t9), 5, ids);   // made before the saved ones were
    sync::SavedOutbox saved;
    saved.pending.push_back(
        sync::PendingMutation{"p1", 20, 4, mut(R"({"type":"ticket.delete","id":"t2"})")});
    saved.pending.push_back(sync::PendingMutation{"p2", 10, 0, mut(rename_t1)});
    auto engine = hydrated_engine(std::move(current), std::nullopt, saved);
    // Three entries ordered by creation time: new (5), p2 (10), p1 (20).
    ASSERT_EQ(engine.pending.size(), 3u);
    EXPECT_EQ(engine.pending[0].id, "new");
    EXPECT_EQ(engine.pending[1].id, "p2");
    EXPECT_EQ(engine.pending[2].id, "p1");
    // The saved p1's attempt count of 4 survives hydration.
    EXPECT_EQ(engine.pending[2].attempts, 4u);
    // With no snapshot given, the hydrated engine has none.
    EXPECT_FALSE(engine.has_snapshot);
}

}  // namespace
}  // namespace mirl_core::driver
