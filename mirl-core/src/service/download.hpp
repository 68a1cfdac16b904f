// Bounded downloads, the half the desktop sees: the limit, the errors with
// their texts, and which requests its HTTP adapter may pass on. Free of Asio;
// the download itself is in service/download_client.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

#include "util/expected.hpp"

namespace mirl_core::download {

// 8 MiB: a body of exactly this many bytes is accepted, one more is refused.
inline constexpr std::size_t max_body = std::size_t{8} * 1024 * 1024;

// No answer, an address that can't be used, or a body that couldn't be read.
struct Network {
    friend bool operator==(const Network&, const Network&) = default;
};
// An answer outside 200-299.
struct Status {
    std::uint16_t status = 0;
    friend bool operator==(const Status&, const Status&) = default;
};
// The declared length or the bytes received went past max_body.
struct TooLarge {
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
};

using DownloadError = std::variant<Network, Status, TooLarge>;

// "the file couldn't be downloaded", "the server answered 404", "the file is
// too large".
std::string display_text(const DownloadError& e);
// The debug form: "Network", "Status(404)", "TooLarge".
std::ostream& operator<<(std::ostream& os, const DownloadError& e);

// The body's bytes as received (not necessarily text), or why there are none.
using Result = expected<std::string, DownloadError>;

// The desktop's HTTP adapter serves only https GET requests through the
// download; everything else is refused before anything is sent, with the
// display text "only HTTPS GET requests are allowed".
struct NotAllowed {
    friend bool operator==(const NotAllowed&, const NotAllowed&) = default;
};
std::string_view display_text(NotAllowed);
std::ostream& operator<<(std::ostream& os, NotAllowed);
// `method` as the request names it ("GET"; methods are case-sensitive), `url`
// as text: allowed only with the scheme https (in any case). A plain http
// address, another scheme, or an address without a scheme is refused.
expected<void, NotAllowed> allow_request(std::string_view method, std::string_view url);

}  // namespace mirl_core::download
