/*
 * Classifies the head of one request to the sign-in listener without touching a socket.
 * read_request gets the first line's target through request_target, escapes it loosely, prefixes a
 * loopback origin, parses it and checks it with well_formed. Only the path "/callback" goes on to
 * query_pairs, whose form-decoded pairs give the first non-empty code, error and
 * error_description.
 */
#include "auth/callback_request.hpp"

#include <boost/url/parse.hpp>

#include <cstddef>

#include "util/text.hpp"

namespace mirl_core::auth::loopback {

namespace urls = boost::urls;

namespace {

// --- Text of a request line --------------------------------------------------

using text::utf8_sequence;
using text::white_space_at;

// Steps one UTF-8 sequence or white-space run at a time, with `start` marking the open word (npos
// when none). Example: "GET  /x" gives "GET" and "/x", and the double space adds no empty word.
std::vector<std::string_view> split_white_space(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < line.size()) {
        const auto space = white_space_at(line.substr(i));
        if (space > 0) {
            if (start != std::string_view::npos) {
                words.push_back(line.substr(start, i - start));
                start = std::string_view::npos;
            }
            i += space;
            continue;
        }
        if (start == std::string_view::npos) {
            start = i;
        }
        const auto len = utf8_sequence(line.substr(i));
        // A byte that starts no valid sequence still advances by one, so the loop always ends.
        i += len > 0 ? len : 1;
    }
    if (start != std::string_view::npos) {
        words.push_back(line.substr(start));
    }
    return words;
}

// --- Addresses ----------------------------------------------------------------

// Browsers leave some characters unescaped in a query ("|", "^", "{", ...)
// that a strict address parser refuses. Escaping them first, and a "%" that
// starts no escape, reads the target the way a browser's address parser would,
// so such a callback is not taken for a bad request.
std::string escape_loosely(std::string_view target) {
    // Unreserved and sub-delimiter characters plus ":" "@" "/" "?" "#" pass as they are; every
    // other byte, non-ASCII ones included, becomes an uppercase %XX escape.
    static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?#";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || kAllowed.find(c) != std::string_view::npos;
        if (plain) {
            out.push_back(c);
        } else if (c == '%' && i + 2 < target.size() && text::hex_value(target[i + 1]) >= 0 &&
                   text::hex_value(target[i + 2]) >= 0) {
            // An existing escape such as "%2F" is kept: the "%" is copied here and its hex digits
            // on the next rounds as plain characters. Example: "%zz" becomes "%25zz".
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        }
    }
    return out;
}

// application/x-www-form-urlencoded decoding. A "%" that starts no escape is
// kept as it is.
std::string form_decode(std::string_view text) {
    return to_utf8_lossy(text::form_decode(text));
}

// A pair with no value or an empty one is skipped, so "code=&code=abc" gives "abc" and a lone
// "code" gives none.
std::optional<std::string> first_value(const std::vector<QueryPair>& pairs, std::string_view key) {
    for (const auto& pair : pairs) {
        if (pair.key == key && pair.value && !pair.value->empty()) {
            return pair.value;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string to_utf8_lossy(std::string_view bytes) {
    return text::utf8_lossy(bytes);
}

std::optional<std::string> request_target(std::string_view head) {
    const auto text = to_utf8_lossy(head);
    std::string_view line = text;
    // Only the first line counts; without a line feed the whole head is the line, and a CR before
    // the LF is dropped.
    if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
        line = line.substr(0, lf);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
    }
    if (line.empty()) {
        return std::nullopt;
    }
    const auto words = split_white_space(line);
    // Words after the target, such as the version, are ignored, so "GET /callback" alone is
    // enough.
    if (words.size() < 2 || words[0] != "GET") {
        return std::nullopt;
    }
    return std::string(words[1]);
}

// Splits at "&" before decoding, so an escaped "%26" stays inside its value. An empty query yields
// one pair with an empty key and no value; "a&b=1" gives {a, none} and {b, "1"}.
std::vector<QueryPair> query_pairs(std::string_view encoded_query) {
    std::vector<QueryPair> pairs;
    for (;;) {
        const auto amp = encoded_query.find('&');
        const auto pair = encoded_query.substr(0, amp);
        const auto eq = pair.find('=');
        QueryPair out;
        out.key = form_decode(pair.substr(0, eq));
        if (eq != std::string_view::npos) {
            out.value = form_decode(pair.substr(eq + 1));
        }
        pairs.push_back(std::move(out));
        if (amp == std::string_view::npos) {
            return pairs;
        }
        encoded_query.remove_prefix(amp + 1);
    }
}

std::optional<std::string> query_param(urls::url_view address, std::string_view key) {
    if (!address.has_query()) {
        return std::nullopt;
    }
    return first_value(query_pairs(address.encoded_query()), key);
}

bool well_formed(urls::url_view address) {
    const auto path = address.encoded_path();
    if (!path.empty() && path.front() != '/') {
        return false;
    }
    const auto port = address.port();
    // With at most five digits the sum cannot overflow; "65536" fails, and an empty port counts as
    // 0 and passes.
    if (port.size() > 5) {
        return false;
    }
    unsigned long number = 0;
    for (const char c : port) {
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    return number <= 65535;
}

Request read_request(std::string_view head) {
    const auto target = request_target(head);
    if (!target) {
        return request::Ignored{};
    }
    const auto text = "http://127.0.0.1" + escape_loosely(*target);
    const auto parsed = urls::parse_uri(text);
    if (!parsed || !well_formed(*parsed)) {
        return request::BadRequest{};
    }
    if (parsed->encoded_path() != "/callback") {
        return request::NotFound{};
    }
    request::Callback callback;
    // Without a query the result is still a Callback, with every field empty.
    if (parsed->has_query()) {
        const auto pairs = query_pairs(parsed->encoded_query());
        callback.code = first_value(pairs, "code");
        callback.error = first_value(pairs, "error");
        callback.error_description = first_value(pairs, "error_description");
    }
    return callback;
}

}  // namespace mirl_core::auth::loopback
