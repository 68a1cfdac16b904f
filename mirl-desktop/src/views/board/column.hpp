// The view model of a board's column: a list with its cards, built from the
// replica's rows. Pure, as the cards are.
#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "sync/model.hpp"
#include "views/board/ticket_card.hpp"

namespace mirl_desktop::views::board::column {

struct Column {
    QString id;
    QString title;
    std::vector<ticket_card::Card> cards;
    bool needs_person = false;
    friend bool operator==(const Column&, const Column&) = default;
};

Column make_column(const mirl_core::sync::SyncList& row, std::vector<ticket_card::Card> cards);

// The card that takes `ticket`'s place when it goes: the one after it in the
// column, else the one before; none when it is the column's only card or not
// in the column at all.
std::optional<QString> neighbour(const Column& column, const QString& ticket);

// Every list of the board in board order with its cards in board order; one
// pass over the tickets groups them and one sort orders them all, so a board
// of thousands of tickets is not scanned once per list. Tickets of a list the
// board does not hold are left out. The board model keeps its columns up to
// date one change at a time; this builds them whole, as a reference.
std::vector<Column> build_columns(const mirl_core::sync::BoardState& state,
                                  std::optional<std::string_view> key_prefix,
                                  std::chrono::year_month_day today);

}  // namespace mirl_desktop::views::board::column
