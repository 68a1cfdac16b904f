// Feeds arbitrary bytes to every reader of board rows, states, mutations and
// the stored records. A reader may fail, never crash, and never change its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/engine.hpp"
#include "sync/model.hpp"
#include "util/json.hpp"

using namespace mirl_core;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto m = sync::read_mutation_text(text)) {
        // What was read writes back and reads again. (Not always bit-equal: Boost.JSON's
        // number parser may round a long decimal differently from its shortest form.)
        auto again = sync::read_mutation_text(sync::to_json_text(*m));
        check(again.has_value() && again->index() == m->index());
    }
    (void)sync::read_saved_outbox_text(text);

    auto parsed = json::parse(text);
    if (!parsed)
        return 0;
    const boost::json::value before = *parsed;
    const auto& v = *parsed;

    (void)sync::read_ticket(v);
    (void)sync::read_list(v);
    if (auto s = sync::read_board_state(v)) {
        auto again = json::parse(sync::to_json_text(*s));
        check(again.has_value());
        auto state = sync::read_board_state(*again);
        check(state.has_value() && state->lists.size() == s->lists.size() &&
              state->tickets.size() == s->tickets.size());
    }
    (void)sync::read_mutation(v);
    (void)sync::read_pending_mutation(v);
    if (auto b = sync::read_saved_board(v)) {
        auto again = json::parse(sync::saved_board_text(*b));
        check(again.has_value() && sync::read_saved_board(*again).has_value());
    }
    if (auto o = sync::read_saved_outbox(v)) {
        auto again = json::parse(sync::saved_outbox_text(*o));
        check(again.has_value() && sync::read_saved_outbox(*again).has_value());
    }
    check(v == before);
    return 0;
}
