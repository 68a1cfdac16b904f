// Feeds arbitrary bytes to the sign-in listener's request reading, as any
// local process can: the request line, its target as an address, and the
// callback's query pairs. It may judge the request anything, never crash or
// hang; what it reads is consistent and is valid UTF-8.
#include <boost/url/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "auth/callback_request.hpp"

using namespace mirl_core::auth::loopback;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

bool valid_utf8(const std::string& text) {
    return to_utf8_lossy(text) == text;
}

void check_text(const std::optional<std::string>& text) {
    if (text) {
        check(!text->empty());
        check(valid_utf8(*text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto request = read_request(bytes);
    const auto target = request_target(bytes);
    check(std::holds_alternative<request::Ignored>(request) == !target.has_value());
    if (target) {
        check(!target->empty());
        check(valid_utf8(*target));
    }
    if (const auto* callback = std::get_if<request::Callback>(&request)) {
        check_text(callback->code);
        check_text(callback->error);
        check_text(callback->error_description);
    }

    // The same bytes as an encoded query: one pair per "&"-separated piece.
    std::size_t pieces = 1;
    for (const char c : bytes) {
        pieces += c == '&' ? 1 : 0;
    }
    const auto pairs = query_pairs(bytes);
    check(pairs.size() == pieces);
    for (const auto& pair : pairs) {
        check(valid_utf8(pair.key));
        check(!pair.value || valid_utf8(*pair.value));
    }

    // And as a whole address, the way the authorization address is read back.
    if (const auto address = boost::urls::parse_uri(bytes)) {
        (void)well_formed(*address);
        check_text(query_param(*address, "code"));
    }
    return 0;
}
