/*
 * Turns the replica's board state into column view models. Lists are ordered by position, each
 * ticket is tagged with its list's index, and one sort orders all tickets by that index and then
 * by position. A single forward walk then hands each list its run of cards. make_column reads the
 * list's needs-person flag from its extra fields, and neighbour picks the card that takes a
 * removed card's place.
 */
#include "views/board/column.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <cstddef>
#include <iterator>
#include <map>
#include <utility>

#include "platform/utf8.hpp"
#include "views/json_fields.hpp"

namespace mirl_desktop::views::board::column {

Column make_column(const mirl_core::sync::SyncList& row, std::vector<ticket_card::Card> cards) {
    // The flag counts only when the member is present, is a JSON bool and is true; a missing
    // member, the string "true" or a number leaves needs_person false.
    const boost::json::value* flag = json_fields::member(row.extra, "needs_person");
    return Column{platform::qstr(row.id), platform::qstr(row.title), std::move(cards),
                  flag != nullptr && flag->is_bool() && flag->get_bool()};
}

std::optional<QString> neighbour(const Column& column, const QString& ticket) {
    const auto& cards = column.cards;
    const auto it = std::ranges::find(cards, ticket, &ticket_card::Card::id);
    if (it == cards.end()) {
        return std::nullopt;
    }
    // The following card wins, so only removing the last card falls back to the one above.
    // Example: with cards A, B, C, removing A or C yields B, and removing B yields C.
    if (std::next(it) != cards.end()) {
        return std::next(it)->id;
    }
    if (it != cards.begin()) {
        return std::prev(it)->id;
    }
    return std::nullopt;
}

std::vector<Column> build_columns(const mirl_core::sync::BoardState& state,
                                  std::optional<std::string_view> key_prefix,
                                  std::chrono::year_month_day today) {
    using mirl_core::sync::SyncList;
    using mirl_core::sync::SyncTicket;
    std::vector<const SyncList*> lists;
    lists.reserve(state.lists.size());
    for (const auto& [id, row] : state.lists) {
        lists.push_back(row.get());
    }
    // The maps iterate in id order, so a stable sort by position leaves ties by id.
    std::stable_sort(lists.begin(), lists.end(), [](const SyncList* a, const SyncList* b) {
        return a->position < b->position;
    });

    // Maps each list id to its index in board order. The string_views point into the list rows
    // held by `state`, so the map must not outlive it.
    std::map<std::string_view, std::size_t> index_of;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        index_of.emplace(lists[i]->id, i);
    }
    std::vector<std::pair<std::size_t, const mirl_core::sync::TicketRef*>> tickets;
    tickets.reserve(state.tickets.size());
    for (const auto& [id, row] : state.tickets) {
        // A ticket whose list_id names no held list is dropped here and never reaches a column.
        if (auto it = index_of.find(row->list_id); it != index_of.end()) {
            tickets.emplace_back(it->second, &row);
        }
    }
    // Orders by column index first, then by position within the column; the stable sort keeps
    // tickets of equal position in the ticket map's id order.
    std::stable_sort(tickets.begin(), tickets.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first
                                  : (*a.second)->position < (*b.second)->position;
    });

    std::vector<Column> out;
    out.reserve(lists.size());
    // `next` only moves forward: after the sort each list's tickets form one run that starts where
    // the previous list's ended. A list with no tickets gets an empty vector.
    auto next = tickets.begin();
    for (std::size_t i = 0; i < lists.size(); ++i) {
        std::vector<ticket_card::Card> cards;
        for (; next != tickets.end() && next->first == i; ++next) {
            cards.push_back(ticket_card::make_card(**next->second, key_prefix, today));
        }
        out.push_back(make_column(*lists[i], std::move(cards)));
    }
    return out;
}

}  // namespace mirl_desktop::views::board::column
