// Reading the address of a connection (http, https, ws or wss) into the parts
// that name resolution, TLS and the request line need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace mirl_core::net {

struct Address {
    bool secure = false;  // https or wss
    std::string host;     // without brackets: for lookup, SNI and the certificate check
    bool host_is_ip = false;
    bool loopback = false;  // 127.0.0.0/8, ::1 or "localhost"
    std::uint16_t port = 0;
    std::string authority;  // the Host field: host (bracketed for IPv6) and an explicit port
    std::string target;     // path and query, starting with "/"

    friend bool operator==(const Address&, const Address&) = default;
};

// Reads an address whose scheme is `secure_scheme` or `plain_scheme` ("https"
// and "http", or "wss" and "ws"). Refuses a user name, a host that is not an IP
// address or a DNS-style name, a port of 0 or above 65535, and texts that
// Boost.URL 1.81 would misread. The error says why, without the address.
expected<Address, std::string> parse_address(std::string_view text, std::string_view secure_scheme,
                                             std::string_view plain_scheme);

// ASCII case-insensitive equality, as scheme names, host names and header
// field names compare.
bool iequals(std::string_view a, std::string_view b);

}  // namespace mirl_core::net
