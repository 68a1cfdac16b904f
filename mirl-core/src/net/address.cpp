#include "net/address.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace mirl_core::net {
namespace {

namespace urls = boost::urls;

// The name goes into the Host field and the TLS server name: nothing but the
// characters of DNS names (IDNs arrive in their ASCII form).
bool valid_host_name(std::string_view host) {
    return !host.empty() && std::ranges::all_of(host, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_';
    });
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
    });
}

expected<Address, std::string> parse_address(std::string_view text, std::string_view secure_scheme,
                                             std::string_view plain_scheme) {
    auto fail = [](const char* why) { return unexpected(std::string(why)); };
    auto parsed = urls::parse_uri(text);
    if (!parsed) {
        return fail("the address doesn't parse");
    }
    const urls::url_view u = *parsed;
    Address a;
    if (iequals(u.scheme(), secure_scheme)) {
        a.secure = true;
    } else if (!iequals(u.scheme(), plain_scheme)) {
        return unexpected("only " + std::string(plain_scheme) + " and " +
                          std::string(secure_scheme) + " addresses are supported");
    }
    if (u.has_userinfo()) {
        return fail("addresses with a user name are not supported");
    }
    switch (u.host_type()) {
        case urls::host_type::ipv4: {
            const auto ip = u.host_ipv4_address();
            a.host = ip.to_string();
            a.host_is_ip = true;
            a.loopback = ip.to_bytes()[0] == 127;
            a.authority = a.host;
            break;
        }
        case urls::host_type::ipv6: {
            const auto ip = u.host_ipv6_address();
            a.host = ip.to_string();
            a.host_is_ip = true;
            a.loopback = ip.is_loopback();
            a.authority = "[" + a.host + "]";
            break;
        }
        case urls::host_type::name: {
            a.host = u.host_name();
            if (!valid_host_name(a.host)) {
                return fail("the address has an unsupported host name");
            }
            a.loopback = iequals(a.host, "localhost");
            a.authority = a.host;
            break;
        }
        default:
            return fail("the address has no usable host");
    }
    // Boost.URL 1.81 reads "http://127.0.0.1.example.com/" as the address
    // 127.0.0.1 followed by the path ".example.com/". After an authority a
    // path is empty or starts with "/", so anything else is refused instead
    // of sent to the wrong host.
    const auto path = u.encoded_path();
    if (!path.empty() && path.front() != '/') {
        return fail("the address doesn't parse");
    }
    a.port = a.secure ? 443 : 80;
    if (u.has_port() && !u.port().empty()) {
        // port_number() wraps values above 65535 instead of refusing them.
        unsigned long port = 0;
        for (const char c : u.port()) {
            port = port * 10 + static_cast<unsigned long>(c - '0');
            if (port > 65535) {
                break;
            }
        }
        if (port == 0 || port > 65535) {
            return fail("the address has an invalid port");
        }
        a.port = static_cast<std::uint16_t>(port);
        a.authority += ":" + std::to_string(a.port);
    }
    a.target = std::string(u.encoded_target());
    if (a.target.empty() || a.target.front() != '/') {
        a.target.insert(0, "/");
    }
    return a;
}

}  // namespace mirl_core::net
