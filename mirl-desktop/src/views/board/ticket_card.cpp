/*
 * Turns one ticket row into the values its card shows: the key, priority, claim, labels,
 * assignees, due text, checklist progress and comment count. make_card drives it, and each small
 * helper reads one field of the row's extra JSON, returning none or an empty list when the field
 * is missing or of the wrong shape, so the card simply leaves that part out. Due dates are parsed
 * from their first ten bytes and worded relative to a given today, which local_today supplies. No
 * state is shared between calls.
 */
#include "views/board/ticket_card.hpp"

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <ctime>
#include <limits>
#include <map>
#include <string>

#include "platform/utf8.hpp"
#include "util/text.hpp"
#include "views/board_tile/tile.hpp"
#include "views/json_fields.hpp"

namespace mirl_desktop::views::board {

namespace ticket_card {

namespace json = boost::json;
namespace text = mirl_core::text;

namespace {

using json_fields::member;

// The trimmed text, when it is a text that is not blank.
std::optional<std::string_view> trimmed_text(const json::value* value) {
    auto t = json_fields::text(value);
    if (!t) {
        return std::nullopt;
    }
    // White space alone counts as absent, so a name of "   " is treated like no name at all.
    std::string_view trimmed = text::trim_white_space(*t);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return trimmed;
}

// The code point at `i`, advancing past it; a broken sequence reads as one
// U+FFFD per byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // A length of zero means no valid sequence starts here; advancing by one byte lets the next
    // byte be tried afresh, which is why a broken run gives one U+FFFD per byte.
    const std::size_t n = text::utf8_sequence(s.substr(i));
    if (n == 0) {
        ++i;
        return U'\uFFFD';
    }
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    char32_t c = 0;
    switch (n) {
        case 1:
            c = b(0);
            break;
        case 2:
            // Example: the bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9, the code point of "é".
            c = (char32_t{b(0)} & 0x1F) << 6 | (b(1) & 0x3F);
            break;
        case 3:
            c = (char32_t{b(0)} & 0x0F) << 12 | (char32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
            break;
        default:
            c = (char32_t{b(0)} & 0x07) << 18 | (char32_t{b(1)} & 0x3F) << 12 |
                (char32_t{b(2)} & 0x3F) << 6 | (b(3) & 0x3F);
    }
    i += n;
    return c;
}

// These split a name into pieces for initials, so "mary-jane" and "mary jane" both give "MJ".
bool is_name_separator(char32_t c) {
    return c == U'-' || c == U'.' || c == U'_' || text::is_white_space(c);
}

std::optional<std::int64_t> as_int64(const json::value* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_int64()) {
        return value->get_int64();
    }
    // An unsigned value is taken only up to the int64 maximum; anything larger is treated as no
    // number.
    if (value->is_uint64() &&
        value->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value->get_uint64());
    }
    return std::nullopt;
}

std::optional<Priority> priority_of(const json::value* value) {
    auto t = json_fields::text(value);
    if (!t) {
        return std::nullopt;
    }
    if (*t == "critical") {
        return Priority::Critical;
    }
    if (*t == "high") {
        return Priority::High;
    }
    if (*t == "medium") {
        return Priority::Medium;
    }
    if (*t == "low") {
        return Priority::Low;
    }
    return std::nullopt;
}

std::optional<Claim> claim_of(const json::value* value) {
    if (value == nullptr || !value->is_object()) {
        return std::nullopt;
    }
    auto agent = trimmed_text(member(value, "agent_name"));
    auto person = trimmed_text(member(value, "person"));
    if (agent) {
        return Claim{platform::qstr(*agent), true};
    }
    return Claim{person ? platform::qstr(*person) : QStringLiteral("someone"), false};
}

std::optional<std::uint64_t> comments_of(const json::value* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    // Zero and negative counts give none, so a ticket without comments shows no count.
    if (value->is_int64() && value->get_int64() > 0) {
        return static_cast<std::uint64_t>(value->get_int64());
    }
    if (value->is_uint64() && value->get_uint64() > 0) {
        return value->get_uint64();
    }
    return std::nullopt;
}

// Digits only, `min`..`max` of them, read whole.
std::optional<int> read_number(std::string_view s, std::size_t& i, std::size_t min,
                               std::size_t max) {
    std::size_t start = i;
    long long v = 0;
    // At most `max` digits are read, so the value fits long long before the int check below.
    while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i] - '0');
        ++i;
    }
    // The `min` check also rejects an empty digit run, such as "--" where a year should be.
    if (i - start < min || v > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(v);
}

constexpr std::array<const char*, 7> weekday_names{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::optional<std::chrono::year_month_day> parse_due_date(std::string_view s) {
    // Byte 10 must start a character: a cut through a character is no date.
    if (s.size() < 10 || (s.size() > 10 && (static_cast<unsigned char>(s[10]) & 0xC0) == 0x80)) {
        return std::nullopt;
    }
    const std::string_view head = s.substr(0, 10);
    std::size_t i = 0;
    bool negative = false;
    // A leading sign is allowed, leaving room for longer years: "+12345-1-1" is also ten bytes and
    // parses.
    if (head[i] == '+' || head[i] == '-') {
        negative = head[i] == '-';
        ++i;
    }
    auto year = read_number(head, i, 1, 6);
    if (!year || i >= head.size() || head[i++] != '-') {
        return std::nullopt;
    }
    auto month = read_number(head, i, 1, 2);
    if (!month || i >= head.size() || head[i++] != '-') {
        return std::nullopt;
    }
    auto day = read_number(head, i, 1, 2);
    // The day must end exactly at byte ten: in "2024-5-6xx" the day ends at byte seven, so it is
    // no date.
    if (!day || i != head.size()) {
        return std::nullopt;
    }
    std::chrono::year_month_day date{std::chrono::year(negative ? -*year : *year),
                                     std::chrono::month(static_cast<unsigned>(*month)),
                                     std::chrono::day(static_cast<unsigned>(*day))};
    // Rejects days and months the calendar lacks, such as 2023-02-30 or month 13.
    if (!date.ok()) {
        return std::nullopt;
    }
    return date;
}

Due due_text(std::chrono::year_month_day due, std::chrono::year_month_day today) {
    using std::chrono::sys_days;
    // Calendar days, not seconds: a day across a clock change is still one day.
    const auto d = (sys_days(due) - sys_days(today)).count();
    std::string out;
    switch (d) {
        case -1:
            out = "Yesterday";
            break;
        case 0:
            out = "Today";
            break;
        case 1:
            out = "Tomorrow";
            break;
        default:
            // Two to six days ahead shows the weekday name of the due date; further off, or in the
            // past beyond yesterday, it shows "8 May", adding the year only when it differs from
            // today's, as "8 May 2025".
            if (d >= 2 && d <= 6) {
                out = weekday_names[std::chrono::weekday(sys_days(due)).c_encoding()];
            } else {
                const unsigned day = static_cast<unsigned>(due.day());
                const char* month = month_names[static_cast<unsigned>(due.month()) - 1];
                out = std::to_string(day) + ' ' + month;
                if (due.year() != today.year()) {
                    out += ' ' + std::to_string(static_cast<int>(due.year()));
                }
            }
    }
    // Overdue means any day before today, "Yesterday" included; every text built above is ASCII,
    // so reading it as Latin-1 keeps it intact.
    return Due{QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size())), d <= -1};
}

std::chrono::year_month_day local_today() {
    // tm_year counts from 1900 and tm_mon from zero, hence the offsets below.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return std::chrono::year_month_day{std::chrono::year(tm.tm_year + 1900),
                                       std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                       std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
}

QString initials(std::string_view name) {
    QString out;
    int pieces = 0;
    bool in_piece = false;
    // Stops after two pieces: "ann-marie o" gives "A" from "ann", "M" from "marie", then ends with
    // "AM". A name of separators only, or an empty one, gives "?".
    for (std::size_t i = 0; i < name.size() && pieces < 2;) {
        const char32_t c = next_code_point(name, i);
        if (is_name_separator(c)) {
            in_piece = false;
            continue;
        }
        if (!in_piece) {
            in_piece = true;
            ++pieces;
            out += QString::fromUcs4(&c, 1).toUpper();
        }
    }
    return pieces == 0 ? QStringLiteral("?") : out;
}

std::vector<Label> labels(const json::value* value) {
    std::vector<Label> out;
    if (value == nullptr || !value->is_array()) {
        return out;
    }
    for (const json::value& element : value->get_array()) {
        // Each element holds its label record under "labels"; elements without a non-blank name
        // are skipped, and the color stays none when absent.
        const json::value* record = member(&element, "labels");
        auto name = trimmed_text(member(record, "name"));
        if (!name) {
            continue;
        }
        std::optional<std::uint32_t> color;
        if (auto c = json_fields::text(member(record, "color"))) {
            color = board_tile::parse_hex(*c);
        }
        out.push_back(Label{platform::qstr(*name), color});
    }
    return out;
}

std::vector<Person> assignees(const json::value* value) {
    std::vector<Person> out;
    if (value == nullptr || !value->is_array()) {
        return out;
    }
    for (const json::value& element : value->get_array()) {
        const json::value* profile = member(&element, "profiles");
        auto id = json_fields::text(member(profile, "id"));
        if (!id) {
            continue;
        }
        // The shown name falls back from display_name to username to "Someone"; an entry without a
        // profile id is skipped entirely.
        std::string_view full = "Someone";
        if (auto d = trimmed_text(member(profile, "display_name"))) {
            full = *d;
        } else if (auto u = trimmed_text(member(profile, "username"))) {
            full = *u;
        }
        const std::string_view name = full.substr(0, full.find('@'));
        out.push_back(Person{platform::qstr(*id), platform::qstr(name), initials(name)});
    }
    return out;
}

std::optional<Progress> checklist_progress(const json::value* value) {
    if (value == nullptr || !value->is_array()) {
        return std::nullopt;
    }
    // Items of all checklists are summed; an item counts as done only when is_completed is the
    // boolean true.
    Progress p;
    for (const json::value& list : value->get_array()) {
        const json::value* items = member(&list, "checklist_items");
        if (items == nullptr || !items->is_array()) {
            continue;
        }
        for (const json::value& item : items->get_array()) {
            ++p.total;
            const json::value* done = member(&item, "is_completed");
            if (done != nullptr && done->is_bool() && done->get_bool()) {
                ++p.done;
            }
        }
    }
    // With no items at all the card shows no progress rather than 0/0.
    if (p.total == 0) {
        return std::nullopt;
    }
    return p;
}

Card make_card(const mirl_core::sync::SyncTicket& row, std::optional<std::string_view> key_prefix,
               std::chrono::year_month_day today) {
    const json::object& extra = row.extra.object();
    Card card;
    // A key needs both a non-empty prefix and an integer ticket_number: prefix "MIR" with number
    // 42 gives "MIR-42".
    if (key_prefix && !key_prefix->empty()) {
        if (auto number = as_int64(member(extra, "ticket_number"))) {
            card.key = platform::qstr(std::string(*key_prefix) + '-' + std::to_string(*number));
        }
    }
    card.id = platform::qstr(row.id);
    card.title = platform::qstr(row.title);
    card.priority = priority_of(member(extra, "priority"));
    card.claim = claim_of(member(extra, "claim"));
    card.labels = labels(member(extra, "ticket_labels"));
    card.assignees = assignees(member(extra, "ticket_assignees"));
    // A due_date that is not a parsable date leaves the card without a due text.
    if (auto t = json_fields::text(member(extra, "due_date"))) {
        if (auto date = parse_due_date(*t)) {
            card.due = due_text(*date, today);
        }
    }
    card.checklist = checklist_progress(member(extra, "checklists"));
    card.comments = comments_of(member(extra, "comment_count"));
    return card;
}

}  // namespace ticket_card

}  // namespace mirl_desktop::views::board
