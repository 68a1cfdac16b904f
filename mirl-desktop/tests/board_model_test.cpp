// The board model without widgets: a refresh takes the board as a difference
// from the last one and says what changed, and the user's actions come out as
// the changes the core is handed.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <random>
#include <set>

#include "board_fakes.hpp"
#include "sync/reduce.hpp"
#include "views/board/drag.hpp"
#include "views/board/model.hpp"

namespace mirl_desktop::views::board {
namespace {

namespace json = boost::json;
namespace sync = mirl_core::sync;
using namespace std::chrono;

// A fixed date so due texts are the same on every run; t2 is due the next day.
constexpr year_month_day today{year(2026), month(3), day(15)};

// l1: t1 t2 t3; l2 (needs a person): t4; l3: empty.
sync::BoardState base() {
    testing::FakeBoard b;
    b.add_list("l1", "Todo", 0);
    b.add_list("l2", "Doing", 1, true);
    b.add_list("l3", "Done", 2);
    // t1 carries a ticket number, t2 a due date one day after today and t4 a priority, so keys,
    // due texts and priorities all show on cards.
    b.add_ticket("t1", "l1", "First", 0, json::object{{"ticket_number", 1}});
    b.add_ticket("t2", "l1", "Second", 1, json::object{{"due_date", "2026-03-16"}});
    b.add_ticket("t3", "l1", "Third", 2);
    b.add_ticket("t4", "l2", "Fourth", 0, json::object{{"priority", "high"}});
    return b.state;
}

// Title and key prefix of the board; "RM" is the prefix every whole build below is made with.
const mirl_core::driver::BoardMeta meta{"w",
                                        json::object{{"title", "Roadmap"}, {"key_prefix", "RM"}}};

// The first refresh reports everything; its changes are taken and dropped, so a test sees only
// what its own steps change.
BoardModel opened(const sync::BoardState& state) {
    BoardModel m("b");
    m.refresh(state, meta, nullptr, today);
    (void)m.take_changes();
    return m;
}

// Compares reported ids as a set, ignoring order and repeats.
std::set<std::string> strings(const std::vector<QString>& v) {
    std::set<std::string> out;
    for (const auto& s : v) {
        out.insert(s.toStdString());
    }
    return out;
}

// The invariant every incremental refresh must keep: the model's columns equal a fresh build of
// the same state.
void expect_whole(const BoardModel& m, const sync::BoardState& state, const char* name) {
    EXPECT_EQ(m.columns(), column::build_columns(state, "RM", today)) << name;
}

// Goes through the core reducer, so positions are renumbered as they are for a real mutation.
sync::BoardState applied(sync::BoardState state, const sync::Mutation& m) {
    return sync::reduce::apply_mutation(state, m);
}

// Copies one row and shares a new one with another title; every other row keeps the same shared
// pointer, as after a remote update of that row.
sync::TicketRef renamed_row(const sync::BoardState& s, const std::string& id, std::string title) {
    sync::SyncTicket t = *s.tickets.at(id);
    t.title = std::move(title);
    return sync::share(std::move(t));
}

TEST(BoardModel, ARefreshRebuildsOnlyTheColumnsOfChangedRowsAndMatchesAWholeBuild) {
    // order is whether the list order changed; columns are the columns that must be rebuilt; cards
    // are the card ids made anew.
    struct Case {
        const char* name;
        std::function<sync::BoardState(sync::BoardState)> change;
        bool order;
        std::set<std::string> columns;
        std::set<std::string> cards;
    };
    const Case cases[] = {
        {"nothing", [](auto s) { return s; }, false, {}, {}},
        {"the same rows again, copied",
         [](auto s) {
             // A new state object holding the same shared rows must report nothing, so changes are
             // found from the rows, not from which state object is passed.
             sync::BoardState copy;
             copy.lists = s.lists;
             copy.tickets = s.tickets;
             return copy;
         },
         false,
         {},
         {}},
        {"a ticket renamed",
         [](auto s) {
             s.tickets["t2"] = renamed_row(s, "t2", "Renamed");
             return s;
         },
         false,
         {"l1"},
         {"t2"}},
        {"a ticket moved within its list",
         [](auto s) {
             // Renumbered rows get new columns but keep their cards, so only the column is
             // reported.
             return applied(s, sync::TicketMove{"t3", "l1", 0});
         },
         false,
         {"l1"},
         {}},
        {"a ticket moved to another list",
         [](auto s) {
             return applied(s, sync::TicketMove{"t1", "l3", 0});
         },
         false,
         {"l1", "l3"},
         {}},
        {"a ticket deleted",
         [](auto s) { return applied(s, sync::TicketDelete{"t4"}); },
         false,
         {"l2"},
         {}},
        {"a ticket created",
         [](auto s) {
             sync::SyncTicket t;
             t.id = "t9";
             t.list_id = "l3";
             t.title = "New";
             return applied(s, sync::TicketCreate{t, 0});
         },
         false,
         {"l3"},
         {"t9"}},
        {"a ticket of a list the board does not hold",
         [](auto s) {
             // A ticket whose list is absent is reported as a card but touches no column.
             sync::SyncTicket t;
             t.id = "orphan";
             t.list_id = "gone";
             s.tickets["orphan"] = sync::share(std::move(t));
             return s;
         },
         false,
         {},
         {"orphan"}},
        {"a list renamed",
         [](auto s) {
             return applied(s, sync::ListUpdate{"l2", json::object{{"title", "Review"}}});
         },
         false,
         {"l2"},
         {}},
        {"a list moved",
         [](auto s) {
             // Moving a list reports the order and, through renumbering, every column.
             return applied(s, sync::ListMove{"l3", 0});
         },
         true,
         {"l1", "l2", "l3"},
         {}},
        {"a list deleted with its tickets",
         [](auto s) { return applied(s, sync::ListDelete{"l1"}); },
         true,
         {},
         {}},
        {"a list created",
         [](auto s) {
             sync::SyncList l;
             l.id = "l9";
             l.board_id = "b";
             l.title = "Later";
             l.position = 3;
             return applied(s, sync::ListCreate{l, 3});
         },
         true,
         {"l9"},
         {}},
    };
    for (const auto& c : cases) {
        const sync::BoardState before = base();
        BoardModel m = opened(before);
        const sync::BoardState after = c.change(before);
        m.refresh(after, meta, nullptr, today);
        const Changes changes = m.take_changes();
        expect_whole(m, after, c.name);
        EXPECT_EQ(changes.order, c.order) << c.name;
        // Renumbered neighbours count too; a column left alone never does.
        const auto columns = strings(changes.columns);
        // The two loops together require the reported set to equal the expected one, with a
        // failure message naming each missing or extra id.
        for (const auto& want : c.columns) {
            EXPECT_TRUE(columns.contains(want)) << c.name << ": " << want;
        }
        for (const auto& got : columns) {
            EXPECT_TRUE(c.columns.contains(got)) << c.name << ": " << got;
        }
        EXPECT_EQ(strings(changes.cards), c.cards) << c.name;
        // The header is reported only when board-level texts change, and meta is unchanged here.
        EXPECT_FALSE(changes.header) << c.name;
        // any() is true exactly when something was reported.
        EXPECT_EQ(changes.any(), c.order || !c.columns.empty() || !c.cards.empty()) << c.name;
    }
}

TEST(BoardModel, CardsOfUnchangedRowsAreKeptAndANewPrefixOrDayRemakesThemAll) {
    const sync::BoardState before = base();
    BoardModel m = opened(before);
    // Renumbering (a move) makes new rows sharing their other columns: same cards.
    const auto after = applied(before, sync::TicketMove{"t3", "l1", 0});
    m.refresh(after, meta, nullptr, today);
    // No card is remade for the move alone.
    EXPECT_TRUE(m.take_changes().cards.empty());

    // The board's prefix changes every key; another day every due text.
    const mirl_core::driver::BoardMeta other{"w", json::object{{"key_prefix", "NEW"}}};
    // The header changes and all three columns are reported, because every card shows the prefix
    // in its key.
    m.refresh(after, other, nullptr, today);
    auto changes = m.take_changes();
    EXPECT_TRUE(changes.header);
    EXPECT_EQ(strings(changes.columns), (std::set<std::string>{"l1", "l2", "l3"}));
    EXPECT_EQ(m.columns(), column::build_columns(after, "NEW", today));
    // On the day after, t2's due date is the current day, so its due text reads "Today".
    const year_month_day tomorrow{sys_days(today) + days(1)};
    m.refresh(after, other, nullptr, tomorrow);
    EXPECT_EQ(m.columns(), column::build_columns(after, "NEW", tomorrow));
    EXPECT_EQ(m.card(QStringLiteral("t2"))->due->text, QStringLiteral("Today"));
}

// The card that takes a deleted ticket's place in its column.
TEST(BoardModel, ACardsNeighbourIsTheNextElseThePrevious) {
    // Builds a column of cards holding only ids, enough for neighbour, which looks at ids alone.
    const auto col = [](std::initializer_list<const char*> ids) {
        column::Column c;
        for (const char* id : ids) {
            ticket_card::Card card;
            card.id = QLatin1String(id);
            c.cards.push_back(std::move(card));
        }
        return c;
    };
    struct Case {
        const char* name;
        column::Column column;
        const char* ticket;
        std::optional<QString> neighbour;
    };
    // The next card when there is one, else the previous; nothing when the ticket is alone, absent
    // or the column empty.
    const Case cases[] = {
        {"first", col({"a", "b", "c"}), "a", QStringLiteral("b")},
        {"middle", col({"a", "b", "c"}), "b", QStringLiteral("c")},
        {"last", col({"a", "b", "c"}), "c", QStringLiteral("b")},
        {"only", col({"a"}), "a", std::nullopt},
        {"not in it", col({"a", "b"}), "x", std::nullopt},
        {"empty", col({}), "a", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(column::neighbour(c.column, QLatin1String(c.ticket)), c.neighbour) << c.name;
    }
}

TEST(BoardModel, HeaderTextsAndLoaded) {
    BoardModel m("b");
    // An empty state with no meta is not yet loaded, but the first refresh still reports the
    // header.
    m.refresh(sync::BoardState{}, std::nullopt, nullptr, today);
    EXPECT_FALSE(m.loaded());
    EXPECT_TRUE(m.take_changes().header);  // the first refresh reports all
    m.refresh(sync::BoardState{}, std::nullopt, nullptr, today);
    // A second identical refresh reports nothing at all.
    EXPECT_FALSE(m.take_changes().any());

    // The description yields "Row description": surrounding whitespace goes, and the text after
    // the line break is dropped.
    const json::value row = json::object{
        {"id", "b"}, {"key_prefix", "ROW"}, {"description", "\n  Row description \r\nmore"}};
    // A title of spaces is kept as given, while an empty key prefix in the meta falls back to the
    // board row's "ROW".
    const mirl_core::driver::BoardMeta spaces{"w",
                                              json::object{{"title", "   "}, {"key_prefix", ""}}};
    m.refresh(sync::BoardState{}, spaces, &row, today);
    EXPECT_TRUE(m.take_changes().header);
    EXPECT_TRUE(m.loaded());
    EXPECT_EQ(m.title(), QStringLiteral("   "));
    EXPECT_EQ(m.key_prefix(), QStringLiteral("ROW"));
    EXPECT_EQ(m.description(), QStringLiteral("Row description"));
    // Rows are matched by string id; the row whose id is the number 7 is skipped.
    const std::vector<json::value> rows{json::object{{"id", 7}}, row};
    EXPECT_EQ(find_board_row(rows, "b"), &rows[1]);
    EXPECT_EQ(find_board_row(rows, "c"), nullptr);
}

TEST(BoardModel, WhatVanishedFromTheBoardEnds) {
    const sync::BoardState before = base();
    BoardModel m = opened(before);
    m.select(QStringLiteral("t4"));
    ASSERT_TRUE(m.open_composer(QStringLiteral("l2")));
    ASSERT_TRUE(m.start_rename(EditKind::Ticket, QStringLiteral("t1")));
    EXPECT_EQ(m.selected(), QStringLiteral("t1"));  // a rename selects its ticket
    m.select(QStringLiteral("t4"));
    (void)m.take_changes();

    // Removes the selected ticket, the ticket in rename and the list the composer was open on, all
    // at once.
    auto after = before;
    after.tickets.erase("t4");
    after.tickets.erase("t1");
    after.lists.erase("l2");
    m.refresh(after, meta, nullptr, today);
    auto changes = m.take_changes();
    // Each of the three is reported and each has ended.
    EXPECT_TRUE(changes.selection && changes.editing && changes.composer);
    EXPECT_FALSE(m.selected() || m.editing() || m.composer());

    // The new-list composer survives; a list rename ends with its list.
    ASSERT_TRUE(m.open_composer(std::nullopt));
    // A list rename is started while the new-list composer stays open.
    ASSERT_TRUE(m.start_rename(EditKind::List, QStringLiteral("l3")));
    after.lists.erase("l3");
    m.refresh(after, meta, nullptr, today);
    EXPECT_TRUE(m.composer());
    EXPECT_FALSE(m.editing());
}

TEST(BoardModel, RenamesSendOnlyARealChange) {
    struct Case {
        EditKind kind;
        const char* id;
        const char* typed;
        std::optional<sync::Mutation> out;
    };
    // Titles are trimmed before comparing, so unchanged, padded or blank input sends nothing; a
    // real change sends the trimmed title only.
    const Case cases[] = {
        {EditKind::Ticket, "t1", "First", std::nullopt},
        {EditKind::Ticket, "t1", "  First \t", std::nullopt},
        {EditKind::Ticket, "t1", "   ", std::nullopt},
        {EditKind::Ticket, "t1", "  Renamed  ",
         sync::TicketUpdate{"t1", json::object{{"title", "Renamed"}}, std::nullopt}},
        {EditKind::List, "l2", "Doing", std::nullopt},
        {EditKind::List, "l2", "Doing now",
         sync::ListUpdate{"l2", json::object{{"title", "Doing now"}}}},
    };
    for (const auto& c : cases) {
        BoardModel m = opened(base());
        ASSERT_TRUE(m.start_rename(c.kind, QLatin1String(c.id))) << c.typed;
        // A second start on the item already in rename is refused.
        EXPECT_FALSE(m.start_rename(c.kind, QLatin1String(c.id))) << "already in rename";
        // Starting a rename and ending it are each reported as an editing change.
        EXPECT_TRUE(m.take_changes().editing);
        EXPECT_EQ(m.commit_rename(QString::fromUtf8(c.typed)), c.out) << c.typed;
        EXPECT_FALSE(m.editing());
        EXPECT_TRUE(m.take_changes().editing);
    }
    BoardModel m = opened(base());
    // Unknown tickets and lists cannot be renamed.
    EXPECT_FALSE(m.start_rename(EditKind::Ticket, QStringLiteral("gone")));
    EXPECT_FALSE(m.start_rename(EditKind::List, QStringLiteral("gone")));
    ASSERT_TRUE(m.start_rename(EditKind::Ticket, QStringLiteral("t2")));
    EXPECT_FALSE(m.select(QStringLiteral("t2")));  // a click into the rename
    m.cancel_rename();
    // After a cancel there is no rename left to commit.
    EXPECT_EQ(m.commit_rename(QStringLiteral("Late")), std::nullopt);
}

TEST(BoardModel, ComposersCreateAtTheEndWithFreshIds) {
    const sync::BoardState state = base();
    BoardModel m = opened(state);
    int made = 0;
    // Replaces id generation with a counter so the created rows can be compared exactly.
    m.set_new_id([&] { return "id-" + std::to_string(++made); });
    EXPECT_FALSE(m.open_composer(QStringLiteral("gone")));
    ASSERT_TRUE(m.open_composer(QStringLiteral("l1")));
    // The blank submit sends nothing and draws no id: the next create still gets id-1.
    EXPECT_EQ(m.submit_composer(QStringLiteral("   "), state), std::nullopt);
    sync::SyncTicket ticket;
    ticket.id = "id-1";
    ticket.list_id = "l1";
    ticket.title = "Write docs";
    // Position 3 is the end of l1, which holds three tickets; the create's index is also 3.
    ticket.position = 3;
    EXPECT_EQ(m.submit_composer(QStringLiteral("  Write docs "), state),
              (sync::Mutation{sync::TicketCreate{ticket, 3}}));
    EXPECT_TRUE(m.composer());  // it stays open for the next one
    // Its list gone meanwhile, not yet refreshed: nothing is sent.
    auto live = state;
    live.lists.erase("l1");
    // The composer's list is checked against the state passed in, not the model's last refresh.
    EXPECT_EQ(m.submit_composer(QStringLiteral("Lost?"), live), std::nullopt);

    ASSERT_TRUE(m.open_composer(std::nullopt));
    sync::SyncList list;
    list.id = "id-2";
    list.board_id = "b";
    list.title = "Backlog";
    // A new list goes after the three existing ones, at position 3.
    list.position = 3;
    EXPECT_EQ(m.submit_composer(QStringLiteral("Backlog"), state),
              (sync::Mutation{sync::ListCreate{list, 3}}));
    m.close_composer();
    EXPECT_FALSE(m.composer());
    // A closed composer sends nothing.
    EXPECT_EQ(m.submit_composer(QStringLiteral("Closed"), state), std::nullopt);

    // Fresh ids by default: UUID v4, lower case.
    BoardModel plain = opened(state);
    ASSERT_TRUE(plain.open_composer(std::nullopt));
    const auto create = plain.submit_composer(QStringLiteral("X"), state);
    ASSERT_TRUE(create);
    const std::string id = std::get<sync::ListCreate>(*create).list.id;
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id, QString::fromStdString(id).toLower().toStdString());
}

TEST(BoardModel, DropsGiveTheMoveTheDropIndexGives) {
    struct Case {
        const char* ticket;
        const char* list;
        std::optional<const char*> before;
        std::optional<std::int64_t> index;
    };
    // Drops that change nothing send nothing: t2 before itself, t2 before t3 where it already is,
    // t3 to the end of its own list. t1 to the end of l1 gives index 2, counted after its own
    // removal; the end of l2 gives 1, before t4 gives 0, the empty l3 gives 0; unknown tickets or
    // lists give nothing.
    const Case cases[] = {
        {"t2", "l1", "t2", std::nullopt},
        {"t2", "l1", "t3", std::nullopt},
        {"t3", "l1", std::nullopt, std::nullopt},
        {"t1", "l1", std::nullopt, 2},
        {"t1", "l2", std::nullopt, 1},
        {"t1", "l2", "t4", 0},
        {"t1", "l3", std::nullopt, 0},
        {"gone", "l2", std::nullopt, std::nullopt},
        {"t1", "gone", std::nullopt, std::nullopt},
    };
    const sync::BoardState state = base();
    BoardModel m = opened(state);
    auto before = [](std::optional<const char*> b) {
        return b ? std::optional<QString>(QLatin1String(*b)) : std::nullopt;
    };
    for (const auto& c : cases) {
        const auto out =
            m.drop_ticket(QLatin1String(c.ticket), QLatin1String(c.list), before(c.before), state);
        if (!c.index) {
            EXPECT_EQ(out, std::nullopt) << c.ticket << " on " << c.list;
        } else {
            EXPECT_EQ(out, (sync::Mutation{sync::TicketMove{c.ticket, c.list, *c.index}}))
                << c.ticket << " on " << c.list;
        }
    }
    // A ticket deleted meanwhile, not yet refreshed.
    auto live = state;
    // The model still shows t1, but the state passed in decides.
    live.tickets.erase("t1");
    EXPECT_EQ(m.drop_ticket(QStringLiteral("t1"), QStringLiteral("l3"), std::nullopt, live),
              std::nullopt);

    // List drops follow the same rule: l2 before itself, l2 before l3 and l3 at the end leave the
    // order as it is; l1 to the end gives 2 and l3 before l1 gives 0.
    const std::pair<const char*, std::optional<const char*>> lists[] = {
        {"l2", "l2"}, {"l2", "l3"}, {"l3", std::nullopt}, {"l1", std::nullopt}, {"l3", "l1"}};
    // Expected index for each of the list drops above, nothing where the order would not change.
    const std::optional<std::int64_t> want[] = {std::nullopt, std::nullopt, std::nullopt, 2, 0};
    for (std::size_t i = 0; i < std::size(lists); ++i) {
        const auto out = m.drop_list(QLatin1String(lists[i].first), before(lists[i].second), state);
        if (!want[i]) {
            EXPECT_EQ(out, std::nullopt) << i;
        } else {
            EXPECT_EQ(out, (sync::Mutation{sync::ListMove{lists[i].first, *want[i]}})) << i;
        }
    }
}

TEST(BoardModel, PagingAddsAPageToOneColumn) {
    BoardModel m = opened(base());
    // Every column starts at one page; each show_more adds a page to that column only.
    EXPECT_EQ(m.limit(QStringLiteral("l1")), page_size);
    m.show_more(QStringLiteral("l1"));
    m.show_more(QStringLiteral("l1"));
    EXPECT_EQ(m.limit(QStringLiteral("l1")), 3 * page_size);
    EXPECT_EQ(m.limit(QStringLiteral("l2")), page_size);
    // Only the column that grew is reported.
    EXPECT_EQ(strings(m.take_changes().columns), std::set<std::string>{"l1"});
}

// A long column makes whole only the cards it shows; the rest hold their ids
// (enough to place a drop) until "Show more" or a change brings them into
// the shown page, and then they are the cards a whole build makes.
TEST(BoardModel, CardsPastTheShownPageAreMadeWhenTheyShow) {
    // Two pages and fifty more, so the column runs past every page boundary tested.
    const std::size_t n = 2 * page_size + 50;
    testing::FakeBoard b;
    b.add_list("l1", "Long", 0);
    for (std::size_t i = 0; i < n; ++i) {
        b.add_ticket("t" + std::to_string(1000 + i), "l1", "Ticket " + std::to_string(i),
                     static_cast<std::int64_t>(i), json::object{{"priority", "low"}});
    }
    // Checks that the first `shown` cards equal a whole build, that the rest hold only their ids,
    // and that card() answers for a shown card and not for the first hidden one.
    const auto expect_shown_whole = [&](const BoardModel& m, const sync::BoardState& state,
                                        std::size_t shown, const char* when) {
        SCOPED_TRACE(when);
        const auto whole = column::build_columns(state, "RM", today);
        ASSERT_EQ(m.columns().size(), 1u);
        const auto& cards = m.columns()[0].cards;
        ASSERT_EQ(cards.size(), whole[0].cards.size());
        for (std::size_t i = 0; i < cards.size(); ++i) {
            if (i < shown) {
                ASSERT_EQ(cards[i], whole[0].cards[i]) << i;
            } else {
                ticket_card::Card id_only;
                id_only.id = whole[0].cards[i].id;
                ASSERT_EQ(cards[i], id_only) << i;
            }
        }
        EXPECT_NE(m.card(cards[shown - 1].id), nullptr);
        if (shown < cards.size()) {
            EXPECT_EQ(m.card(cards[shown].id), nullptr) << "a card not shown is no card yet";
        }
    };

    BoardModel m = opened(b.state);
    expect_shown_whole(m, b.state, page_size, "opened");

    // The first card goes: the one after the page comes into it.
    sync::BoardState after = applied(b.state, sync::TicketDelete{"t1000"});
    // The deleted first card makes the first hidden card shown, and it must now be whole.
    m.refresh(after, meta, nullptr, today);
    expect_shown_whole(m, after, page_size, "first card deleted");

    // A card past the page is renamed: it stays an id.
    after = applied(after, sync::TicketUpdate{"t1400", json::object{{"title", "Far"}}, {}});
    m.refresh(after, meta, nullptr, today);
    // The rename of a card past the page leaves it an id.
    expect_shown_whole(m, after, page_size, "unshown card renamed");

    m.show_more(QStringLiteral("l1"));
    // One show_more makes two pages whole.
    expect_shown_whole(m, after, 2 * page_size, "one more page");
    m.show_more(QStringLiteral("l1"));
    // After another, every one of the n - 1 cards left after the delete is whole.
    expect_shown_whole(m, after, n - 1, "every card");
}

// The cards a whole build makes for `state`, the shown ones whole and the
// rest as ids; and the model answering for each shown card.
void expect_as_whole_build(const BoardModel& m, const sync::BoardState& state,
                           const std::string& when) {
    SCOPED_TRACE(when);
    const auto whole = column::build_columns(state, "RM", today);
    ASSERT_EQ(m.columns().size(), whole.size());
    for (std::size_t c = 0; c < whole.size(); ++c) {
        const auto& got = m.columns()[c];
        const auto& want = whole[c];
        ASSERT_EQ(got.id, want.id);
        ASSERT_EQ(got.cards.size(), want.cards.size()) << want.id.toStdString();
        // The model's limit decides how many cards of this column must be whole.
        const std::size_t shown = m.limit(want.id);
        for (std::size_t i = 0; i < want.cards.size(); ++i) {
            ticket_card::Card id_only;
            id_only.id = want.cards[i].id;
            // Shown cards equal the whole build; hidden ones equal a card holding just the id.
            ASSERT_EQ(got.cards[i], i < shown ? want.cards[i] : id_only)
                << want.id.toStdString() << " card " << i;
            QString list;
            const auto* card = m.card(want.cards[i].id, &list);
            // card() returns the column's own card object, not a copy, and sets the out-parameter
            // to its list; it returns null for a hidden card.
            ASSERT_EQ(card, i < shown ? &got.cards[i] : nullptr) << i;
            if (card) {
                ASSERT_EQ(list, want.id);
            }
        }
    }
}

// Drops, local and remote changes on a board whose columns run past their
// page, so cards cross the page's edge both ways: after each, the columns are
// the ones a whole build gives, and the drop the model computes is the one
// the drop index over the shown ids gives.
TEST(BoardModel, AfterDropsAndRemoteRowsTheColumnsEqualAWholeBuild) {
    testing::FakeBoard b;
    const std::vector<std::string> lists{"l1", "l2", "l3"};
    for (std::size_t l = 0; l < lists.size(); ++l) {
        b.add_list(lists[l], "List " + lists[l], static_cast<std::int64_t>(l));
    }
    // l1 runs 30 past one page and l3 5 past two pages, so drops and rows cross the page edge in
    // both.
    const std::size_t per_list[] = {page_size + 30, 40, page_size * 2 + 5};
    int made = 0;
    for (std::size_t l = 0; l < lists.size(); ++l) {
        for (std::size_t i = 0; i < per_list[l]; ++i) {
            b.add_ticket("t" + std::to_string(1000 + made), lists[l],
                         "Ticket " + std::to_string(made), static_cast<std::int64_t>(i),
                         json::object{{"ticket_number", made}});
            ++made;
        }
    }
    sync::BoardState state = b.state;
    BoardModel m = opened(state);
    m.show_more(QStringLiteral("l3"));  // l3 shows two pages
    expect_as_whole_build(m, state, "opened");

    // A fixed seed, so every run takes the same steps and a failure can be replayed.
    std::mt19937 random(7);
    // Uniform in [0, n - 1]; every caller passes a nonzero n (tickets are non-empty in the loop,
    // ids are checked first).
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const auto any_ticket = [&] {
        auto it = state.tickets.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(pick(state.tickets.size())));
        return it->first;
    };
    // Indices at the ends, about the page's edge, and anywhere.
    const auto any_index = [&](const std::string& list) -> std::int64_t {
        // The list's current ticket count; choices may exceed it, for instance the page edge on a
        // short list, and such indices go to the reducer as they are.
        const std::int64_t n = static_cast<std::int64_t>(
            std::count_if(state.tickets.begin(), state.tickets.end(),
                          [&](const auto& t) { return t.second->list_id == list; }));
        const std::int64_t edge = static_cast<std::int64_t>(page_size);
        const std::int64_t choices[] = {
            0,        1, edge - 1, edge,
            edge + 1, n, n / 2,    static_cast<std::int64_t>(pick(std::size_t(n) + 1))};
        return choices[pick(std::size(choices))];
    };
    // "l4" comes and goes; a remote row may name it while it is gone.
    const std::vector<std::string> targets{"l1", "l2", "l3", "l4"};
    // Stops early if every ticket has been deleted, since any_ticket needs one.
    for (int step = 0; step < 300 && !state.tickets.empty(); ++step) {
        const std::string ticket = any_ticket();
        const std::string list = targets[pick(targets.size())];
        std::string what;
        // Seven outcomes: drops take two of them, and the last toggles l4 into and out of
        // existence.
        switch (pick(7)) {
            case 0:
            case 1: {  // a drop, within or between columns
                const auto index = any_index(list);
                what = "move " + ticket + " to " + list + " at " + std::to_string(index);
                state = applied(state, sync::TicketMove{ticket, list, index});
                break;
            }
            case 2: {  // a remote row: another place without renumbering
                sync::SyncTicket t = *state.tickets.at(ticket);
                t.list_id = list;
                // A position anywhere up to l3's starting length plus nine, which may repeat
                // another row's position or name l4 while it is absent.
                t.position = static_cast<std::int64_t>(pick(per_list[2] + 10));
                what = "remote " + ticket + " to " + list + " at " + std::to_string(t.position);
                state.tickets[ticket] = sync::share(std::move(t));
                break;
            }
            case 3:
                what = "rename " + ticket;
                state = applied(
                    state, sync::TicketUpdate{ticket, json::object{{"title", "Step " + what}}, {}});
                break;
            case 4: {
                sync::SyncTicket t;
                t.id = "n" + std::to_string(step);
                t.list_id = list;
                t.title = "New " + t.id;
                const auto index = any_index(list);
                what = "create " + t.id + " in " + list + " at " + std::to_string(index);
                state = applied(state, sync::TicketCreate{t, index});
                break;
            }
            case 5:
                what = "delete " + ticket;
                state = applied(state, sync::TicketDelete{ticket});
                break;
            default:
                if (state.lists.contains("l4")) {
                    what = "delete l4";
                    state = applied(state, sync::ListDelete{"l4"});
                } else {
                    sync::SyncList l;
                    l.id = "l4";
                    l.board_id = "b";
                    l.title = "Late";
                    what = "create l4";
                    // The new l4 goes in at index 0 to 3 among the lists.
                    state = applied(state, sync::ListCreate{l, std::int64_t(pick(4))});
                }
                break;
        }
        // Each step is refreshed from the previous state, so the model's difference logic is
        // exercised on every kind of change.
        m.refresh(state, meta, nullptr, today);
        (void)m.take_changes();
        expect_as_whole_build(m, state, "step " + std::to_string(step) + ": " + what);
        // An ASSERT inside expect_as_whole_build only returns from the helper; this stops the loop
        // at the first broken step.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }

        // The drop a user would make now, against the ids a whole build shows.
        const std::string dragged = any_ticket();
        // Drops onto l1 to l3 only, since l4 may be absent at this step.
        const std::string onto = lists[pick(lists.size())];
        const auto* column = m.column(QString::fromStdString(onto));
        ASSERT_NE(column, nullptr);
        const auto& cards = column->cards;
        std::vector<QString> ids;
        for (const auto& c : cards) {
            ids.push_back(c.id);
        }
        std::optional<QString> before;
        // Three times in four the drop lands before a card of the column, otherwise at its end.
        if (!ids.empty() && pick(4) != 0) {
            before = ids[pick(ids.size())];
        }
        const QString q = QString::fromStdString(dragged);
        // drop_index over the column's ids gives the expected index; the model must turn it into
        // the same TicketMove, or nothing when it gives none.
        const auto index = drag::drop_index(ids, q, before);
        const auto want = index ? std::optional<sync::Mutation>(sync::TicketMove{
                                      dragged, onto, static_cast<std::int64_t>(*index)})
                                : std::nullopt;
        EXPECT_EQ(m.drop_ticket(q, QString::fromStdString(onto), before, state), want)
            << "step " << step << ": " << dragged << " onto " << onto;
    }
}

}  // namespace
}  // namespace mirl_desktop::views::board
