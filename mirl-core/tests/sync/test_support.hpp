// Small readers for the sync tests: a failed read fails the test, not the program.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "sync/model.hpp"
#include "util/json.hpp"

namespace mirl_core::sync::testing {

inline boost::json::value parse(std::string_view text) {
    auto v = json::parse(text);
    if (!v) {
        ADD_FAILURE() << v.error() << " in " << text;
        return nullptr;
    }
    return *v;
}

inline Mutation mut(std::string_view text) {
    auto m = read_mutation_text(text);
    if (!m) {
        ADD_FAILURE() << m.error() << " in " << text;
        return TicketDelete{};
    }
    return *m;
}

inline std::string text(const BoardState& s) {
    return to_json_text(s);
}

inline std::string text(const Mutation& m) {
    return to_json_text(m);
}

}  // namespace mirl_core::sync::testing
