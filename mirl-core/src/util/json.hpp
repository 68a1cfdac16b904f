// The one JSON entry point of the core: every reader parses text through here.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace mirl_core::json {

// Deeper documents are refused; well above anything the service or the store writes.
inline constexpr std::size_t max_depth = 256;

// Parses one JSON text (surrounding white space allowed, nothing else after it).
// Refuses nesting beyond max_depth and numbers that are not finite (1e400), so a
// value read here can always be written back as JSON and read again. Duplicate
// keys keep the last value at the place of the first. Never throws.
expected<boost::json::value, std::string> parse(std::string_view text);

// The parse result for the one reader that must see duplicate keys as written.
struct TracedValue {
    boost::json::value value;  // as parse() builds it (last value at the first place)
    // JSON pointer of an object (RFC 6901, "" for the root) to the keys that
    // occurred more than once in it.
    std::map<std::string, std::set<std::string>> duplicates;
};

// Like parse(), but also reports every repeated key of every object.
expected<TracedValue, std::string> parse_traced(std::string_view text);

// True when the value holds a double that is infinite or NaN anywhere inside.
bool has_non_finite(const boost::json::value& v);

// Writers of compact JSON text that append to `out`, byte for byte as
// boost::json::serialize writes the same value (so every stored text looks alike).
void append_quoted(std::string& out, std::string_view s);
void append_int(std::string& out, std::int64_t n);
void append_value(std::string& out, const boost::json::value& v);
void append_object(std::string& out, const boost::json::object& o);

// Failure texts of the record readers, in the JSON reader's forms.
std::string describe(const boost::json::value& v);  // "integer `5`", "map", ...
std::string invalid_type(const boost::json::value& v, std::string_view expected);
std::string invalid_value(const boost::json::value& v, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);

// Integer fields of stored records: a fraction, a string or an out-of-range number fails.
expected<std::int64_t, std::string> read_i64(const boost::json::value& v);
expected<std::uint32_t, std::string> read_u32(const boost::json::value& v);

}  // namespace mirl_core::json
