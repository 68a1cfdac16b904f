// The column and ticket card models: tables of rows in, view models out.
#include <gtest/gtest.h>

#include <QLocale>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "sync/model.hpp"
#include "sync/reduce.hpp"
#include "views/board/column.hpp"
#include "views/board/ticket_card.hpp"

namespace mirl_desktop::views::board {
namespace {

namespace json = boost::json;
using namespace std::chrono;
using mirl_core::sync::BoardState;
using mirl_core::sync::SyncList;
using mirl_core::sync::SyncTicket;
using ticket_card::Card;
using ticket_card::Priority;

// Default "today" for the card helpers. Worked example: a due date of 2026-03-17 is two days later
// and reads "Tuesday", while 2026-03-22 is seven days later and reads "22 Mar".
constexpr year_month_day march15{year(2026), month(3), day(15)};  // a Sunday

// Builds a ticket row whose extra columns come from a JSON text; that text must be an object, or
// as_object throws. The padded title lets tests check that the card keeps it untrimmed.
SyncTicket ticket(const char* extra_json, std::string id = "t1", std::string list = "l1",
                  std::int64_t position = 0) {
    SyncTicket t;
    t.id = std::move(id);
    t.list_id = std::move(list);
    t.title = "  Title ";
    t.position = position;
    t.extra = mirl_core::sync::Columns(json::parse(extra_json).as_object());
    return t;
}

// Builds a card from extra columns alone, with key prefix "ABC" and march15 as today unless the
// caller overrides them.
Card card(const char* extra_json, std::optional<std::string_view> prefix = "ABC",
          year_month_day today = march15) {
    return ticket_card::make_card(ticket(extra_json), prefix, today);
}

// The process's time zone for a scope (TZ), restored afterwards.
class ScopedTimeZone {
  public:
    // Copies the old TZ before setenv, because the pointer from getenv may not stay valid once the
    // variable is rewritten. tzset makes mktime and localtime read the new zone.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            saved_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts back the saved zone, or removes TZ if it was unset, then calls tzset again so later
    // tests see the original zone.
    ~ScopedTimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // Copying is deleted so that only one object restores TZ.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    // Empty when TZ was unset on entry, which tells the destructor to unset it rather than set it.
    std::optional<std::string> saved_;
};

// Hours from local midnight of one day to local midnight of the next.
double local_day_hours(int y, int m, int d) {
    std::tm start{};
    start.tm_year = y - 1900;
    start.tm_mon = m - 1;
    start.tm_mday = d;
    // -1 lets mktime decide whether daylight saving applies on that date, instead of forcing one
    // offset.
    start.tm_isdst = -1;
    std::tm next = start;
    // Stepping past a month's last day is allowed; mktime normalises, for example 31 Dec to 1 Jan
    // of the next year.
    ++next.tm_mday;
    // The difference is in seconds, so dividing by 3600 gives hours. In Berlin, 29 March 2026
    // gives 23.0.
    return std::difftime(std::mktime(&next), std::mktime(&start)) / 3600.0;
}

std::string str(const std::optional<QString>& s) {
    return s ? s->toStdString() : "<none>";
}

// A key appears only when ticket_number is a JSON integer that fits in int64 and the prefix is
// non-empty. 9223372036854775807 is the int64 maximum; one more is refused. 42.0 and 4e1 are
// refused although their values are whole. -3 yields a double dash.
TEST(BoardCard, KeyFromIntegerNumbersOnly) {
    struct Case {
        const char* extra;
        std::optional<std::string_view> prefix;
        const char* key;
    } cases[] = {
        {R"({"ticket_number":42})", "ABC", "ABC-42"},
        {R"({"ticket_number":-3})", "ABC", "ABC--3"},
        {R"({"ticket_number":9223372036854775807})", "K", "K-9223372036854775807"},
        {R"({"ticket_number":9223372036854775808})", "K", "<none>"},
        {R"({"ticket_number":42.0})", "ABC", "<none>"},
        {R"({"ticket_number":4e1})", "ABC", "<none>"},
        {R"({"ticket_number":"42"})", "ABC", "<none>"},
        {R"({"ticket_number":null})", "ABC", "<none>"},
        {R"({})", "ABC", "<none>"},
        {R"({"ticket_number":42})", "", "<none>"},
        {R"({"ticket_number":42})", std::nullopt, "<none>"},
    };
    for (const Case& c : cases) {
        // Streaming the JSON text labels which case failed.
        EXPECT_EQ(str(card(c.extra, c.prefix).key), c.key) << c.extra;
    }
}

// Priority must match a lower-case name exactly. Capitals, padding, other words or a number all
// give no priority.
TEST(BoardCard, IdTitleAndPriority) {
    Card c = card(R"({"priority":"critical"})");
    EXPECT_EQ(c.id, QStringLiteral("t1"));
    EXPECT_EQ(c.title, QStringLiteral("  Title "));  // untrimmed
    struct Case {
        const char* extra;
        std::optional<Priority> priority;
    } cases[] = {
        {R"({"priority":"critical"})", Priority::Critical},
        {R"({"priority":"high"})", Priority::High},
        {R"({"priority":"medium"})", Priority::Medium},
        {R"({"priority":"low"})", Priority::Low},
        {R"({"priority":"Critical"})", std::nullopt},
        {R"({"priority":" high"})", std::nullopt},
        {R"({"priority":"urgent"})", std::nullopt},
        {R"({"priority":3})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(card(k.extra).priority, k.priority) << k.extra;
    }
}

// Claim must be a JSON object. A non-blank agent_name is trimmed and flagged as an agent.
// Otherwise a non-blank person is used unflagged, and otherwise the name "someone" is used.
// Non-string fields count as blank.
TEST(BoardCard, Claim) {
    struct Case {
        const char* extra;
        std::optional<ticket_card::Claim> claim;
    } cases[] = {
        {R"({"claim":{}})", ticket_card::Claim{QStringLiteral("someone"), false}},
        {R"({"claim":{"agent_name":"  Scout ","person":"Ann"}})",
         ticket_card::Claim{QStringLiteral("Scout"), true}},
        {R"({"claim":{"agent_name":" ","person":"Ann"}})",
         ticket_card::Claim{QStringLiteral("Ann"), false}},
        {R"({"claim":{"agent_name":7,"person":" "}})",
         ticket_card::Claim{QStringLiteral("someone"), false}},
        {R"({"claim":null})", std::nullopt},
        {R"({"claim":"Ann"})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(card(c.extra).claim, c.claim) << c.extra;
    }
}

// Only array entries holding a labels object with a non-blank string name are kept, with the name
// trimmed. The colour is parsed only in the form "#" plus six hex digits of either case. Five or
// eight digits, a colour name, or a number leave the colour empty but keep the label.
TEST(BoardCard, LabelsKeepValidNamesAndOnlySixDigitColours) {
    Card c = card(R"({"ticket_labels":[
        {"labels":{"name":" Bug ","color":"#ff0000"}},
        {"labels":{"name":"   ","color":"#00FF00"}},
        {"labels":{"name":"Ops","color":"#FF0000"}},
        {"labels":{"name":"Five","color":"#12345"}},
        {"labels":{"name":"Eight","color":"#11223344"}},
        {"labels":{"name":"Named","color":"red"}},
        {"labels":{"name":"Number","color":16711680}},
        {"labels":{"color":"#FF0000"}},
        {"nolabels":{}},
        "text",
        {"labels":{"name":42}}
    ]})");
    std::vector<ticket_card::Label> want{
        {QStringLiteral("Bug"), 0xFF0000}, {QStringLiteral("Ops"), 0xFF0000},
        {QStringLiteral("Five"), {}},      {QStringLiteral("Eight"), {}},
        {QStringLiteral("Named"), {}},     {QStringLiteral("Number"), {}},
    };
    EXPECT_EQ(c.labels, want);
    // ticket_labels given as an object rather than an array yields no labels.
    EXPECT_TRUE(card(R"({"ticket_labels":{"labels":{"name":"x"}}})").labels.empty());
}

// Entries without a profiles object, or whose id is not a string, are dropped. A blank
// display_name falls back to username, then to "Someone". A name that looks like an address keeps
// only the part before "@", so "@handle" ends with an empty name and "?" initials.
TEST(BoardCard, Assignees) {
    Card c = card(R"({"ticket_assignees":[
        {"profiles":{"id":"p1","display_name":"Jane Doe"}},
        {"nothing":{}},
        {"profiles":{"id":7,"display_name":"Numeric"}},
        {"profiles":{"id":"p2","display_name":"  ","username":"ann"}},
        {"profiles":{"id":"p3"}},
        {"profiles":{"id":"p4","display_name":"jane.doe@example.com"}},
        {"profiles":{"id":"","display_name":"@handle"}},
        {"profiles":{"id":"p5","display_name":" ßtraße weg "}}
    ]})");
    std::vector<ticket_card::Person> want{
        {QStringLiteral("p1"), QStringLiteral("Jane Doe"), QStringLiteral("JD")},
        {QStringLiteral("p2"), QStringLiteral("ann"), QStringLiteral("A")},
        {QStringLiteral("p3"), QStringLiteral("Someone"), QStringLiteral("S")},
        {QStringLiteral("p4"), QStringLiteral("jane.doe"), QStringLiteral("JD")},
        {QString(), QString(), QStringLiteral("?")},
        {QStringLiteral("p5"), QString::fromUtf8("ßtraße weg"), QStringLiteral("SSW")},
    };
    EXPECT_EQ(c.assignees, want);
}

// Words are split on anything other than letters and digits (dots, hyphens, apostrophes,
// underscores, wide spaces). The first characters of the first two words are upper-cased, which
// can lengthen them: "ß" becomes "SS". With no word at all, the result is "?".
TEST(BoardCard, Initials) {
    struct Case {
        const char* name;
        const char* initials;
    } cases[] = {
        {"Jane Doe", "JD"},
        {"jane.doe", "JD"},
        {"mary-ann o'neil", "MA"},
        {"Jean Paul Sartre", "JP"},
        {"Someone", "S"},
        {"_", "?"},
        {"", "?"},
        {"3d team", "3T"},
        {"  -- x__y ", "XY"},
        {"\u00e9mile zola", "\u00c9Z"},
        {"\u00df", "SS"},
        {"a\u2003b", "AB"},
        {"\xF0\x9F\x98\x80 smile", "\xF0\x9F\x98\x80S"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ticket_card::initials(c.name).toStdString(), c.initials) << c.name;
    }
}

TEST(BoardCard, DueDates) {
    // A zone whose clocks change, so that counting hours instead of calendar
    // days would show: its 29 March 2026 has 23 hours, its 25 October 25.
    ScopedTimeZone berlin("Europe/Berlin");
    // Without zone data, Berlin falls back to UTC and this reads 24. The test then stops, because
    // the clock-change cases below would prove nothing.
    ASSERT_EQ(local_day_hours(2026, 3, 29), 23.0) << "no time zone data (scripts/install-deps)";
    ASSERT_EQ(local_day_hours(2026, 10, 25), 25.0);
    constexpr year_month_day dec31{year(2026), month(12), day(31)};
    constexpr year_month_day jan5{year(2026), month(1), day(5)};
    constexpr year_month_day march23{year(2026), month(3), day(23)};
    constexpr year_month_day march29{year(2026), month(3), day(29)};
    constexpr year_month_day march30{year(2026), month(3), day(30)};
    constexpr year_month_day october25{year(2026), month(10), day(25)};
    constexpr year_month_day october26{year(2026), month(10), day(26)};
    // In these cases, a time after the date is ignored rather than converted: 23:00 UTC on 15
    // March is already 16 March in Berlin, yet it reads "Today". Dates two to six days ahead show
    // a weekday. Later dates, and earlier dates other than yesterday, show day and month, plus the
    // year when it differs from today's. Anything before today is overdue.
    struct Case {
        const char* due;
        year_month_day today;
        const char* text;
        bool overdue;
    } cases[] = {
        {"2026-03-14", march15, "Yesterday", true},
        {"2026-03-15T23:00:00Z", march15, "Today", false},
        {"2026-03-15 09:30", march15, "Today", false},
        {"2026-03-16", march15, "Tomorrow", false},
        {"2026-03-17", march15, "Tuesday", false},
        {"2026-03-21", march15, "Saturday", false},
        {"2026-03-22", march15, "22 Mar", false},
        {"2026-03-10", march15, "10 Mar", true},
        {"2027-01-02", march15, "2 Jan 2027", false},
        {"2027-01-01", dec31, "Tomorrow", false},
        {"2027-01-04", dec31, "Monday", false},
        {"2027-01-07", dec31, "7 Jan 2027", false},
        {"2025-12-30", jan5, "30 Dec 2025", true},
        // Across the clock changes (days of 23 and 25 hours): still whole
        // calendar days.
        {"2026-03-30", march29, "Tomorrow", false},
        {"2026-03-29", march30, "Yesterday", true},
        {"2026-03-30", march23, "30 Mar", false},
        {"2026-10-26", october25, "Tomorrow", false},
        {"2026-10-25", october26, "Yesterday", true},
        {"2026-10-31", october25, "Saturday", false},
        {"2026-11-01", october25, "1 Nov", false},
    };
    // Builds the JSON by concatenation; the due strings here contain no quotes or backslashes that
    // would need escaping.
    for (const Case& c : cases) {
        const std::string extra = std::string(R"({"due_date":")") + c.due + "\"}";
        auto due = card(extra.c_str(), "ABC", c.today).due;
        // ASSERT rather than EXPECT, because the next lines dereference the optional.
        ASSERT_TRUE(due.has_value()) << c.due;
        EXPECT_EQ(due->text.toStdString(), c.text) << c.due;
        EXPECT_EQ(due->overdue, c.overdue) << c.due;
    }
}

// Refused here are an impossible calendar day, other layouts, a one-digit month or day, trailing
// text, month 13, a non-ASCII character in a digit place, an empty string, a number and null. Each
// gives no due date at all.
TEST(BoardCard, DueDatesRefused) {
    for (const char* extra : {R"({"due_date":"2026-02-30"})", R"({"due_date":"15/03/2026"})",
                              R"({"due_date":"2026-3-5"})", R"({"due_date":"2026-03-5x"})",
                              R"({"due_date":"2026-13-01"})", R"({"due_date":"2026-03-1\u00e9"})",
                              R"({"due_date":"2026-03-0\u00e9"})", R"({"due_date":""})",
                              R"({"due_date":20260315})", R"({"due_date":null})"}) {
        EXPECT_FALSE(card(extra).due.has_value()) << extra;
    }
}

TEST(BoardCard, DueTextsAreEnglishWhateverTheLocale) {
    // QApplication sets the C library's locale from the environment, and Qt's
    // default locale follows it; the card must follow neither.
    const char* old = std::setlocale(LC_ALL, nullptr);
    const std::string saved = old ? old : "C";
    // A default-constructed QLocale captures Qt's current default, so it can be restored
    // afterwards.
    const QLocale saved_qt;
    // Stops the test if the German locale cannot be set, since English output would then prove
    // nothing.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "the de_DE.UTF-8 locale is missing (scripts/install-deps generates it)";
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    auto due = card(R"({"due_date":"2026-03-17"})").due;
    auto far = card(R"({"due_date":"2026-05-01"})").due;
    auto next_year = card(R"({"due_date":"2027-03-01"})").due;
    // Both locales are restored before checking, so a failed expectation cannot leave the German
    // locale active for later tests.
    std::setlocale(LC_ALL, saved.c_str());
    QLocale::setDefault(saved_qt);
    EXPECT_EQ(due->text.toStdString(), "Tuesday");
    EXPECT_EQ(far->text.toStdString(), "1 May");
    EXPECT_EQ(next_year->text.toStdString(), "1 Mar 2027");
}

// Progress adds up items across all checklists. Only a boolean true counts as done, but every
// array element counts toward the total, including "{}" and 7, which gives 0 of 5. No items at
// all, or checklists or items that are not arrays, give no progress.
TEST(BoardCard, ChecklistAndComments) {
    struct Case {
        const char* extra;
        std::optional<ticket_card::Progress> checklist;
    } lists[] = {
        {R"({"checklists":[]})", std::nullopt},
        {R"({"checklists":[{"checklist_items":[{"is_completed":true},{"is_completed":false}]},
                           {"checklist_items":[{"is_completed":true}]}]})",
         ticket_card::Progress{2, 3}},
        {R"({"checklists":[{"checklist_items":[{"is_completed":false},{},{"is_completed":"true"},
                           {"is_completed":1},7]}]})",
         ticket_card::Progress{0, 5}},
        {R"({"checklists":[{"checklist_items":{"a":{"is_completed":true}}},"x",{}]})",
         std::nullopt},
        {R"({"checklists":{"checklist_items":[{"is_completed":true}]}})", std::nullopt},
    };
    for (const Case& c : lists) {
        EXPECT_EQ(card(c.extra).checklist, c.checklist) << c.extra;
    }
    // comment_count must be a positive integer that fits in uint64; zero gives no badge.
    // 18446744073709551615 is the uint64 maximum.
    struct Count {
        const char* extra;
        std::optional<std::uint64_t> comments;
    } counts[] = {
        {R"({"comment_count":0})", std::nullopt},
        {R"({"comment_count":-1})", std::nullopt},
        {R"({"comment_count":2.0})", std::nullopt},
        {R"({"comment_count":"3"})", std::nullopt},
        {R"({"comment_count":1})", 1},
        {R"({"comment_count":18446744073709551615})", 18446744073709551615ull},
    };
    for (const Count& c : counts) {
        EXPECT_EQ(card(c.extra).comments, c.comments) << c.extra;
    }
}

// Editing the row after make_card leaves the card unchanged, so the card holds its own copies of
// the texts.
TEST(BoardCard, CardOwnsItsTexts) {
    SyncTicket row = ticket(R"({"ticket_labels":[{"labels":{"name":"Bug"}}]})");
    Card c = ticket_card::make_card(row, "K", march15);
    row.title = "changed";
    row.id = "other";
    EXPECT_EQ(c.title, QStringLiteral("  Title "));
    EXPECT_EQ(c.id, QStringLiteral("t1"));
}

// The title "List <id>" is what the column test checks each column's title against.
SyncList list(std::string id, std::int64_t position, const char* extra = "{}") {
    SyncList l;
    l.id = std::move(id);
    l.board_id = "b";
    l.title = "List " + l.id;
    l.position = position;
    l.extra = mirl_core::sync::Columns(json::parse(extra).as_object());
    return l;
}

// Only a JSON boolean true sets needs_person; a string, a number, null or a missing field all read
// false.
TEST(BoardColumn, NeedsPersonOnlyForTrue) {
    struct Case {
        const char* extra;
        bool needs;
    } cases[] = {{R"({"needs_person":true})", true},    {R"({"needs_person":false})", false},
                 {R"({"needs_person":"true"})", false}, {R"({"needs_person":1})", false},
                 {R"({"needs_person":null})", false},   {R"({})", false}};
    for (const Case& c : cases) {
        // The empty braces pass no tickets, so only the list's own fields are under test.
        EXPECT_EQ(column::make_column(list("l", 0, c.extra), {}).needs_person, c.needs) << c.extra;
    }
}

// Several lists share position 1 and several tickets share position 2, so the tie-breaking order
// matters. The columns must match the reducer's own sorting rather than a separate one.
TEST(BoardColumn, BuildsEveryListInBoardOrderAsTheReducerSortsThem) {
    BoardState state;
    auto add_list = [&](SyncList l) {
        // The id is copied first, because the right side of the assignment is evaluated before the
        // subscript and moves l away.
        const std::string id = l.id;
        state.lists[id] = std::make_shared<const SyncList>(std::move(l));
    };
    auto add_ticket = [&](std::string id, std::string l, std::int64_t pos) {
        SyncTicket t = ticket(R"({"ticket_number":1})", id, std::move(l), pos);
        state.tickets[id] = std::make_shared<const SyncTicket>(std::move(t));
    };
    add_list(list("b", 1));
    add_list(list("a", 1));
    add_list(list("ab", 1));
    add_list(list("z", -5));
    add_list(list("empty", 9));
    add_ticket("t3", "a", 2);
    add_ticket("t1", "a", 2);
    add_ticket("t10", "a", 2);
    add_ticket("t0", "a", -1);
    add_ticket("x", "z", 0);
    // This ticket points at a list that is not in the state.
    add_ticket("orphan", "gone", 0);
    add_ticket("y", "b", 7);

    auto columns = column::build_columns(state, "K", march15);
    std::vector<std::string> order;
    for (const auto& c : columns) {
        order.push_back(c.id.toStdString());
    }
    std::vector<std::string> want_lists;
    for (const SyncList* l : mirl_core::sync::reduce::sorted_lists(state)) {
        want_lists.push_back(l->id);
    }
    EXPECT_EQ(order, want_lists);
    // Pins the expected order: position first, then id as a string among the three lists at
    // position 1, so "ab" sorts between "a" and "b".
    ASSERT_EQ(order, (std::vector<std::string>{"z", "a", "ab", "b", "empty"}));
    std::size_t total = 0;
    for (const auto& c : columns) {
        std::vector<std::string> ids;
        for (const Card& k : c.cards) {
            ids.push_back(k.id.toStdString());
            // Every ticket has ticket_number 1, so with prefix "K" every key is "K-1".
            EXPECT_EQ(str(k.key), "K-1");
        }
        std::vector<std::string> want;
        for (const SyncTicket* t :
             mirl_core::sync::reduce::sorted_tickets(state, c.id.toStdString())) {
            want.push_back(t->id);
        }
        EXPECT_EQ(ids, want) << c.id.toStdString();
        total += ids.size();
        EXPECT_EQ(c.title, QStringLiteral("List %1").arg(c.id));
    }
    // Seven tickets were added, but only six appear in columns.
    EXPECT_EQ(total, 6u);  // the orphan is in no column
    // Index 1 is list "a", which holds t0, t1, t3 and t10.
    EXPECT_EQ(columns[1].cards.size(), 4u);
    // An empty board state builds no columns.
    EXPECT_TRUE(column::build_columns(BoardState{}, "K", march15).empty());
}

}  // namespace
}  // namespace mirl_desktop::views::board
