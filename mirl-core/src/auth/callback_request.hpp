// Reading one request to the browser sign-in listener: its request line, the
// target, and the callback's query pairs. Any local process can send these
// bytes, so nothing here trusts them; it is pure (no sockets, no coroutines)
// so that it can be fuzzed on its own.
#pragma once

#include <boost/url/url_view.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirl_core::auth::loopback {

// What a request head asks of the listener.
namespace request {
// No "GET <target>" line: closed without an answer.
struct Ignored {
    friend bool operator==(const Ignored&, const Ignored&) = default;
};
// A target that does not form an address.
struct BadRequest {
    friend bool operator==(const BadRequest&, const BadRequest&) = default;
};
// Any path but "/callback".
struct NotFound {
    friend bool operator==(const NotFound&, const NotFound&) = default;
};
// The browser came back: the first non-empty value of each pair that matters.
struct Callback {
    std::optional<std::string> code;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
    friend bool operator==(const Callback&, const Callback&) = default;
};
}  // namespace request

using Request =
    std::variant<request::Ignored, request::BadRequest, request::NotFound, request::Callback>;

// Judges a request head (what was read up to the blank line, or all of it).
Request read_request(std::string_view head);

// The target of a "GET <target> ..." first line, words split at Unicode white
// space after the bytes are read as UTF-8 (invalid sequences replaced).
std::optional<std::string> request_target(std::string_view head);

// One query pair, form-decoded ("+" is a space, escapes decoded, invalid UTF-8
// replaced). A pair without "=" has no value.
struct QueryPair {
    std::string key;
    std::optional<std::string> value;
    friend bool operator==(const QueryPair&, const QueryPair&) = default;
};

// The pairs of an encoded query (the text after "?", without the fragment),
// read here rather than by the address parser: Boost.URL 1.81 runs past the
// end of its pairs for an empty query followed by a fragment ("?#").
std::vector<QueryPair> query_pairs(std::string_view encoded_query);

// The first non-empty value of `key` among the address's query pairs.
std::optional<std::string> query_param(boost::urls::url_view address, std::string_view key);

// Boost.URL 1.81 reads "http://127.0.0.1:port/x" as the host 127.0.0.1 with
// an empty port and the path "port/x", and takes ports of any length. After
// an authority a path is empty or starts with "/", and a port is a number up
// to 65535; anything else does not form an address.
bool well_formed(boost::urls::url_view address);

// The bytes as UTF-8, with the longest ill-formed prefix of every broken
// sequence replaced by one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace mirl_core::auth::loopback
