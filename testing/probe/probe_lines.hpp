// The probe's text side: how a command line splits into words and how events
// and results become output lines. No runtime here, so it is tested alone.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/core.hpp"

namespace mirl_probe {

// A command line: its first word and the text after it (surrounding blanks
// dropped).
struct Line {
    std::string name;
    std::string rest;
};

// None for a line with nothing to do (blank, or a comment starting with '#').
// A trailing carriage return is dropped, so CRLF input reads the same.
std::optional<Line> split_line(std::string_view text);

// Splits `text` at runs of blanks into at most `max` words; the last word
// takes whatever remains (so a JSON argument or a name may hold blanks).
std::vector<std::string> split_words(std::string_view text, std::size_t max);

// {"event":"SignedIn","user_id":…,"email":…} and so on, one per CoreEvent.
// A session's tokens never appear.
boost::json::object event_line(const mirl_core::driver::CoreEvent& event);

// {"reply":name,"ok":false,"error":text}.
boost::json::object error_reply(std::string_view name, std::string_view text);

// {"reply":name,"ok":true}.
boost::json::object ok_reply(std::string_view name);

// The release as {"version","url","sha256","published_at"}.
boost::json::object release_value(const mirl_core::update::Release& release);

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The compact JSON text of `line` with no line break in it (JSON escapes
// every control character inside strings).
std::string serialize_line(const boost::json::object& line);

}  // namespace mirl_probe
