// Reading the service's JSON rows: the one place the desktop looks a key up
// in a row and tells a text from anything else. A missing key, a value of
// another type and a row that is not an object all read as absent.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace mirl_desktop::views::json_fields {

// The value under `key` when `value` is an object holding it.
inline const boost::json::value* member(const boost::json::value* value, std::string_view key) {
    if (value == nullptr || !value->is_object()) {
        return nullptr;
    }
    return value->get_object().if_contains(key);
}

inline const boost::json::value* member(const boost::json::object& object, std::string_view key) {
    return object.if_contains(key);
}

// The text a value holds, when it is a JSON string.
inline std::optional<std::string_view> text(const boost::json::value* value) {
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    const boost::json::string& s = value->get_string();
    return std::string_view(s.data(), s.size());
}

// The text under `key` of an object.
inline std::optional<std::string_view> text(const boost::json::value* value, std::string_view key) {
    return text(member(value, key));
}

inline std::optional<std::string_view> text(const boost::json::value& value, std::string_view key) {
    return text(member(&value, key));
}

// The text under `key` when it is a JSON string of length above zero.
inline std::optional<std::string_view> non_empty_text(const boost::json::value* value,
                                                      std::string_view key) {
    auto t = text(value, key);
    if (!t || t->empty()) {
        return std::nullopt;
    }
    return t;
}

// The first of `rows` whose "id" is the text `id`, or null.
inline const boost::json::value* with_id(const std::vector<boost::json::value>& rows,
                                         std::string_view id) {
    for (const auto& row : rows) {
        if (text(row, "id") == id) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace mirl_desktop::views::json_fields
