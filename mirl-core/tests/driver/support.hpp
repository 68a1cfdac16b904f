// Helpers shared by the driver tests: picking actions and events out of what
// the machine answered, and small board fixtures.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "driver/machine.hpp"
#include "sync/test_support.hpp"

namespace mirl_core::driver::testing {

namespace bj = boost::json;
using sync::testing::mut;
using sync::testing::parse;

// Copies out every action holding alternative A, keeping their order; the result is empty when
// none match.
template <class A>
std::vector<A> all_of(const std::vector<Action>& actions) {
    std::vector<A> out;
    for (const auto& a : actions) {
        if (const auto* x = std::get_if<A>(&a)) {
            out.push_back(*x);
        }
    }
    return out;
}

// Builds the whole list from all_of just to test it for emptiness, so the cost grows with the
// number of actions.
template <class A>
bool has(const std::vector<Action>& actions) {
    return !all_of<A>(actions).empty();
}

// The event carried by each Emit action, in the order the machine answered them.
inline std::vector<driver::CoreEvent> events(const std::vector<Action>& actions) {
    std::vector<driver::CoreEvent> out;
    for (const auto& e : all_of<action::Emit>(actions)) {
        out.push_back(e.event);
    }
    return out;
}

// The text of each Log action, in order.
inline std::vector<std::string> log_lines(const std::vector<Action>& actions) {
    std::vector<std::string> out;
    for (const auto& l : all_of<action::Log>(actions)) {
        out.push_back(l.line);
    }
    return out;
}

// The kinds of actions in order, e.g. "Emit(BoardChanged) StartSend(tickets_create)".
inline std::string describe(const std::vector<Action>& actions) {
    std::string out;
    for (const auto& a : actions) {
        // A space goes before every entry but the first, so an empty list describes as "".
        if (!out.empty()) {
            out += ' ';
        }
        std::visit(
            [&](const auto& x) {
                using X = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<X, action::ReadSaved>) {
                    out += "ReadSaved";
                } else if constexpr (std::is_same_v<X, action::SetAside>) {
                    out += "SetAside";
                } else if constexpr (std::is_same_v<X, action::Save>) {
                    // Names only the parts that are present, joined by '+', e.g.
                    // "Save(outbox+board)" when rows is absent; with no part present it reads
                    // "Save()".
                    std::string parts;
                    for (auto [has, name] : {std::pair{x.parts.outbox.has_value(), "outbox"},
                                             std::pair{x.parts.rows.has_value(), "rows"},
                                             std::pair{x.parts.board.has_value(), "board"}}) {
                        if (has) {
                            parts += parts.empty() ? "" : "+";
                            parts += name;
                        }
                    }
                    out += "Save(" + parts + ")";
                } else if constexpr (std::is_same_v<X, action::PrepareBoard>) {
                    out += "PrepareBoard";
                } else if constexpr (std::is_same_v<X, action::StartSend>) {
                    out += "StartSend(" + x.tool + ")";
                } else if constexpr (std::is_same_v<X, action::AbortSend>) {
                    out += "AbortSend";
                } else if constexpr (std::is_same_v<X, action::StartFetch>) {
                    out += "StartFetch";
                } else if constexpr (std::is_same_v<X, action::CancelFetch>) {
                    out += "CancelFetch";
                } else if constexpr (std::is_same_v<X, action::Subscribe>) {
                    out += "Subscribe(" + x.topic.topic + ")";
                } else if constexpr (std::is_same_v<X, action::Unsubscribe>) {
                    out += "Unsubscribe(" + x.topic + ")";
                } else if constexpr (std::is_same_v<X, action::Emit>) {
                    out += "Emit(";
                    // The emitted event is visited again to name its kind; SyncChanged adds its
                    // status through to_string, and any event kind not named here prints as
                    // "other".
                    std::visit(
                        [&](const auto& e) {
                            using E = std::decay_t<decltype(e)>;
                            if constexpr (std::is_same_v<E, driver::event::BoardChanged>) {
                                out += "BoardChanged";
                            } else if constexpr (std::is_same_v<E, driver::event::SyncChanged>) {
                                out += "SyncChanged " + std::string(driver::to_string(e.status));
                            } else if constexpr (std::is_same_v<E, driver::event::Refused>) {
                                out += "Refused";
                            } else if constexpr (std::is_same_v<E, driver::event::Warning>) {
                                out += "Warning";
                            } else {
                                out += "other";
                            }
                        },
                        x.event);
                    out += ")";
                } else if constexpr (std::is_same_v<X, action::Log>) {
                    out += "Log";
                } else if constexpr (std::is_same_v<X, action::Finish>) {
                    out += "Finish";
                }
            },
            a);
    }
    return out;
}

// A board answer of "boards_get" with two lists, L1 and L2, of board B.
inline bj::value board_answer() {
    return parse(R"({"id":"B","title":"Board","key_prefix":"K","lists":[)"
                 R"({"id":"L1","board_id":"B","title":"Todo","position":0},)"
                 R"({"id":"L2","board_id":"B","title":"Done","position":1}]})");
}

// Two tickets, t1 and t2, both in list L1 at positions 0 and 1, with the same updated_at.
inline std::vector<bj::value> ticket_answers() {
    return {parse(R"({"id":"t1","list_id":"L1","title":"one","position":0,)"
                  R"("updated_at":"2024-05-01T12:00:00Z"})"),
            parse(R"({"id":"t2","list_id":"L1","title":"two","position":1,)"
                  R"("updated_at":"2024-05-01T12:00:00Z"})")};
}

// Pairs board_answer with the tickets passed through fetched_tickets and the given start time; by
// default the tickets are the two from ticket_answers.
inline Snapshot snapshot_at(std::int64_t started_at,
                            std::vector<bj::value> tickets = ticket_answers()) {
    return Snapshot{board_answer(), fetched_tickets(std::move(tickets)), started_at};
}

// A ticket.create message that adds ticket t9 to list L1 at index 1.
inline const char* const create_t9 =
    R"({"type":"ticket.create","ticket":{"id":"t9","list_id":"L1","title":"new","position":0},"index":1})";
// A ticket.update message whose patch sets t1's title to "a".
inline const char* const rename_t1 = R"({"type":"ticket.update","id":"t1","patch":{"title":"a"}})";

inline std::string title_in(const sync::BoardState& s, const std::string& id) {
    auto it = s.tickets.find(id);
    return it == s.tickets.end() ? "<none>" : it->second->title;
}

// The title of a ticket among stored rows.
inline std::string title_of(const std::vector<std::pair<std::string, sync::TicketRef>>& rows,
                            const std::string& id) {
    for (const auto& [row_id, row] : rows) {
        if (row_id == id) {
            return row ? row->title : "<gone>";
        }
    }
    return "<none>";
}

}  // namespace mirl_core::driver::testing
