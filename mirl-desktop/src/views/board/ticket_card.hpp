// The view models of a board's ticket cards, built from the replica's rows.
// Pure: no widgets, no clock, no I/O; a malformed value leaves
// its part of the card empty and never hides the rest.
#pragma once

#include <QString>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/model.hpp"

namespace mirl_desktop::views::board {

namespace ticket_card {

// The order is the index; the colour level is 4 minus it.
enum class Priority : std::uint8_t { Critical, High, Medium, Low };

struct Claim {
    QString name;
    bool agent = false;
    friend bool operator==(const Claim&, const Claim&) = default;
};

struct Label {
    QString name;
    std::optional<std::uint32_t> color;  // 0xRRGGBB
    friend bool operator==(const Label&, const Label&) = default;
};

struct Person {
    QString id;
    QString name;
    QString initials;
    friend bool operator==(const Person&, const Person&) = default;
};

struct Due {
    QString text;
    bool overdue = false;
    friend bool operator==(const Due&, const Due&) = default;
};

struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
};

// QString texts are shared on copy, so views take them without copying bytes.
struct Card {
    QString id;
    QString title;
    std::optional<QString> key;
    std::optional<Priority> priority;
    std::optional<Claim> claim;
    std::vector<Label> labels;
    std::vector<Person> assignees;
    std::optional<Due> due;
    std::optional<Progress> checklist;
    std::optional<std::uint64_t> comments;
    friend bool operator==(const Card&, const Card&) = default;
};

Card make_card(const mirl_core::sync::SyncTicket& row, std::optional<std::string_view> key_prefix,
               std::chrono::year_month_day today);

std::vector<Label> labels(const boost::json::value* value);
std::vector<Person> assignees(const boost::json::value* value);
QString initials(std::string_view name);
std::optional<Progress> checklist_progress(const boost::json::value* value);

// The "due_date" text's calendar date: its first ten bytes as %Y-%m-%d.
std::optional<std::chrono::year_month_day> parse_due_date(std::string_view text);
// The shown text for a due date seen on `today`; English whatever the locale.
Due due_text(std::chrono::year_month_day due, std::chrono::year_month_day today);

// The local calendar date now, in the process's time zone.
std::chrono::year_month_day local_today();

}  // namespace ticket_card

}  // namespace mirl_desktop::views::board
