/*
 * Parses JSON text under a depth limit, refuses documents that hold non-finite doubles, and writes
 * values back as compact text. parse() builds the value. parse_traced() runs parse() first, then
 * drives a second, handler-only pass of DuplicateFinder over the same text to collect repeated
 * keys by JSON pointer. The append_* writers recurse through one another and hand uint64 and
 * double values to Boost's serializer. The remaining helpers build the record readers' failure
 * texts and check integer ranges.
 */
#include "util/json.hpp"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

namespace mirl_core::json {
namespace {

// Both parse passes use these options, so the duplicate scan refuses exactly the depths that
// parse() refuses.
boost::json::parse_options options() {
    boost::json::parse_options o;
    o.max_depth = max_depth;
    return o;
}

// Sees every key as written, which the value builder cannot: it keeps one entry per key.
class DuplicateFinder {
  public:
    // These limits are set to the largest size_t, so the handler adds no size limits of its own.
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    // Filled during the parse: object pointer mapped to each key seen more than once in that
    // object.
    std::map<std::string, std::set<std::string>> duplicates;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    // Records the new object's pointer, taken from its parent's current key or array index, before
    // the frame is pushed.
    bool on_object_begin(boost::system::error_code&) {
        std::string at = child_pointer();
        frames_.push_back(Frame{true, std::move(at), {}, {}, 0});
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        frames_.pop_back();
        return true;
    }
    bool on_array_begin(boost::system::error_code&) {
        std::string at = child_pointer();
        frames_.push_back(Frame{false, std::move(at), {}, {}, 0});
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        frames_.pop_back();
        return true;
    }
    // A key may arrive in parts. key_ collects them until on_key delivers the final piece.
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        key_.append(s.data(), s.size());
        Frame& f = frames_.back();
        // A failed insert means the key was already seen in this object, so it is recorded as a
        // duplicate. A key repeated three times is still recorded once, because duplicates holds a
        // set.
        if (!f.keys.insert(key_).second)
            duplicates[f.pointer].insert(key_);
        // The key is kept so that a nested container's child_pointer can name it. key_ is cleared
        // after the move so that the next key starts empty.
        f.key = std::move(key_);
        key_.clear();
        return true;
    }
    bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) {
        return true;
    }
    // Every scalar, whatever its type, only advances the index of an enclosing array.
    bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) {
        return scalar();
    }
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) {
        return scalar();
    }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) {
        return scalar();
    }
    bool on_double(double, boost::json::string_view, boost::system::error_code&) {
        return scalar();
    }
    bool on_bool(bool, boost::system::error_code&) { return scalar(); }
    bool on_null(boost::system::error_code&) { return scalar(); }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  private:
    // A container being scanned. object selects between key (the current member name) and index
    // (the next array position), whichever applies to child_pointer.
    struct Frame {
        bool object;
        std::string pointer;
        std::set<std::string> keys;
        std::string key;
        std::size_t index;
    };

    bool scalar() {
        if (!frames_.empty() && !frames_.back().object)
            ++frames_.back().index;
        return true;
    }

    // An empty frame stack means the root, whose pointer is "". In {"a/b":{"x":1,"x":2}} the inner
    // object gets "/a~1b", so duplicates becomes {"/a~1b": {"x"}}.
    std::string child_pointer() {
        if (frames_.empty())
            return {};
        Frame& f = frames_.back();
        std::string p = f.pointer + "/";
        if (f.object) {
            for (char c : f.key) {
                // RFC 6901 escaping: '~' must become "~0" before '/' becomes "~1", so the two
                // cannot be confused.
                if (c == '~') {
                    p += "~0";
                } else if (c == '/') {
                    p += "~1";
                } else {
                    p += c;
                }
            }
        } else {
            // A nested container takes up an array slot, as a scalar does, so the index also moves
            // past it here. In [1,{"k":0,"k":0}] the object is "/1".
            p += std::to_string(f.index++);
        }
        return p;
    }

    std::vector<Frame> frames_;
    std::string key_;
};

}  // namespace

bool has_non_finite(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::double_:
            // NaN and both infinities fail this test. Integers never do.
            return !std::isfinite(v.get_double());
        case boost::json::kind::array:
            for (const auto& e : v.get_array())
                if (has_non_finite(e))
                    return true;
            return false;
        case boost::json::kind::object:
            for (const auto& e : v.get_object())
                if (has_non_finite(e.value()))
                    return true;
            return false;
        default:
            return false;
    }
}

expected<boost::json::value, std::string> parse(std::string_view text) {
    try {
        boost::system::error_code ec;
        // The error_code overload reports syntax and depth failures through ec.
        boost::json::value v = boost::json::parse(
            boost::json::string_view(text.data(), text.size()), ec, {}, options());
        if (ec)
            return unexpected(ec.message());
        // This can only come from a literal too large for a double, such as 1e400, which Boost
        // reads as infinity. It is refused so that every accepted value can be serialised again.
        if (has_non_finite(v))
            return unexpected(std::string("number out of range"));
        return v;
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
}

expected<TracedValue, std::string> parse_traced(std::string_view text) {
    // The first pass makes the value and applies the depth and finite-number rules, so the second
    // pass only needs to scan for duplicates.
    auto v = parse(text);
    if (!v)
        return unexpected(std::move(v.error()));
    try {
        boost::json::basic_parser<DuplicateFinder> p(options());
        boost::system::error_code ec;
        // more=false marks the buffer as the whole document. The handler builds nothing, so this
        // pass costs no value tree.
        p.write_some(false, text.data(), text.size(), ec);
        if (ec)
            return unexpected(ec.message());
        // Moves the handler's map out of the parser instead of copying it.
        return TracedValue{std::move(*v), std::move(p.handler().duplicates)};
    } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
    }
}

namespace bj = boost::json;

namespace {

// Whether any of the eight bytes needs an escape: a control character, '"' or
// '\\'. (A zero byte test of the word, three times; exact for "any".)
bool needs_escape(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
    return (control | zero_byte(word ^ (ones * '"')) | zero_byte(word ^ (ones * '\\'))) != 0;
}

}  // namespace

// Writes s between quotes, escaping '"', '\\' and every byte below 0x20. Other bytes, including
// non-ASCII ones, are copied unchanged.
void append_quoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Plain bytes are not copied one at a time. Each escape first flushes the range from run up to
    // the current byte, and the final append flushes the rest.
    std::size_t run = 0;  // start of the pending run of plain bytes
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Stored texts rarely need an escape: step over plain bytes a word at a time.
        while (s.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if (needs_escape(word))
                break;
            i += 8;
        }
        // Reached when the word steps end exactly at the end of the string, leaving nothing to
        // inspect one byte at a time.
        if (i == s.size())
            break;
        const auto c = static_cast<unsigned char>(s[i]);
        // A byte that needs no escape stays in the pending run. The for loop's ++i then retries
        // word steps from the next byte.
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void append_int(std::string& out, std::int64_t n) {
    // 24 bytes covers the longest int64 text, "-9223372036854775808", which has 20 characters.
    std::array<char, 24> buf;
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), n);
    out.append(buf.data(), r.ptr);
}

void append_object(std::string& out, const bj::object& o) {
    out += '{';
    bool first = true;
    for (const auto& e : o) {
        if (!first)
            out += ',';
        first = false;
        append_quoted(out, e.key());
        out += ':';
        // Recurses through append_value, so nesting depth is bounded only by what the caller
        // built; parse() limits it to max_depth.
        append_value(out, e.value());
    }
    out += '}';
}

void append_value(std::string& out, const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::string:
            append_quoted(out, v.get_string());
            return;
        case bj::kind::int64:
            append_int(out, v.get_int64());
            return;
        case bj::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            return;
        case bj::kind::null:
            out += "null";
            return;
        case bj::kind::object:
            append_object(out, v.get_object());
            return;
        case bj::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first)
                    out += ',';
                first = false;
                append_value(out, e);
            }
            out += ']';
            return;
        }
        case bj::kind::uint64:
        case bj::kind::double_: {
            // Boost.JSON's own number forms ("1E3"), so both writers agree.
            char buf[64];
            // The serializer writes into the 64-byte buffer in chunks, and the loop drains it
            // until done.
            bj::serializer sr;
            sr.reset(&v);
            while (!sr.done()) {
                auto part = sr.read(buf, sizeof buf);
                out.append(part.data(), part.size());
            }
            return;
        }
    }
}

std::string describe(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null:
            return "null";
        case bj::kind::bool_:
            return v.get_bool() ? "boolean `true`" : "boolean `false`";
        case bj::kind::int64:
            return "integer `" + std::to_string(v.get_int64()) + "`";
        case bj::kind::uint64:
            return "integer `" + std::to_string(v.get_uint64()) + "`";
        case bj::kind::double_: {
            std::array<char, 32> buf;
            auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v.get_double());
            std::string n(buf.data(), r.ptr);
            // to_chars gives the shortest form, which for 5.0 is "5". The appended ".0" makes it
            // read as "floating point `5.0`". Forms with a point or exponent are left alone, as
            // are "inf" and "nan" (which contain 'n').
            if (n.find_first_of(".eEn") == std::string::npos)
                n += ".0";
            return "floating point `" + n + "`";
        }
        case bj::kind::string:
            // Strings appear quoted and escaped as JSON, for example: string "a\"b".
            return "string " + bj::serialize(v);
        case bj::kind::array:
            return "sequence";
        case bj::kind::object:
            return "map";
    }
    return "value";
}

// A value of the wrong kind, for example "invalid type: string \"7\", expected i64".
std::string invalid_type(const bj::value& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view field) {
    return "missing field `" + std::string(field) + "`";
}
std::string duplicate_field(std::string_view field) {
    return "duplicate field `" + std::string(field) + "`";
}

// Accepts both integer kinds. A uint64 above INT64_MAX is the right kind but out of range, so it
// fails as an invalid value and not as an invalid type.
expected<std::int64_t, std::string> read_i64(const bj::value& v) {
    if (const auto* i = v.if_int64())
        return *i;
    if (const auto* u = v.if_uint64()) {
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(*u);
        return unexpected(invalid_value(v, "i64"));
    }
    // Doubles, including whole ones like 5.0, fail here, because only integer kinds are accepted.
    return unexpected(invalid_type(v, "i64"));
}

std::string invalid_value(const bj::value& v, std::string_view expected) {
    return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

// An integer kind in the range 0 to 4294967295 is accepted. An integer outside it, such as -1,
// fails with "invalid value: integer `-1`, expected u32"; any other kind is an invalid type.
expected<std::uint32_t, std::string> read_u32(const bj::value& v) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    if (const auto* i = v.if_int64()) {
        if (*i >= 0 && static_cast<std::uint64_t>(*i) <= max)
            return static_cast<std::uint32_t>(*i);
        return unexpected(invalid_value(v, "u32"));
    }
    if (const auto* u = v.if_uint64()) {
        if (*u <= max)
            return static_cast<std::uint32_t>(*u);
        return unexpected(invalid_value(v, "u32"));
    }
    return unexpected(invalid_type(v, "u32"));
}

}  // namespace mirl_core::json
