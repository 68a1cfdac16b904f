// Reading addresses for a connection with the rule that plain http and ws
// reach only this computer.
#include "net/dial.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mirl_core::net::Address;
using mirl_core::net::dial_address;
using mirl_core::net::ErrorKind;

TEST(DialAddress, WebSocketAddresses) {
    auto wss =
        dial_address("wss://abc.supabase.co/realtime/v1/websocket?apikey=k&vsn=1.0.0", "wss", "ws");
    ASSERT_TRUE(wss) << wss.error().message;
    // With no port in the address, wss gets 443 and the authority is the bare host; the path keeps
    // its query string.
    EXPECT_EQ(*wss, (Address{true, "abc.supabase.co", false, false, 443, "abc.supabase.co",
                             "/realtime/v1/websocket?apikey=k&vsn=1.0.0"}));

    auto local = dial_address("ws://127.0.0.1:8080/x", "wss", "ws");
    ASSERT_TRUE(local) << local.error().message;
    // The first field is false for ws and two of the flags are true only for this loopback
    // address; an explicit port stays in the authority.
    EXPECT_EQ(*local, (Address{false, "127.0.0.1", true, true, 8080, "127.0.0.1:8080", "/x"}));

    auto v6 = dial_address("ws://[::1]:9/", "wss", "ws");
    ASSERT_TRUE(v6) << v6.error().message;
    // For an IPv6 literal the host loses its brackets while the authority keeps them with the
    // port.
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->authority, "[::1]:9");
    EXPECT_TRUE(dial_address("ws://localhost/", "wss", "ws"));

    // Refused: plain ws off this computer, a scheme other than the two given, a host that only
    // starts like a loopback address, user info, ports zero or above 65535, text that isn't an
    // address, a bare path and a host with a space.
    for (const char* refused : {
             "ws://10.0.0.1/",
             "ws://example.com/",
             "http://127.0.0.1/",
             "https://x.test/",
             "ws://127.0.0.1.example.com/",
             "wss://user@x.test/",
             "wss://x.test:70000/",
             "wss://x.test:0/",
             "not an address",
             "/realtime/v1/websocket",
             "wss://bad host/",
         }) {
        EXPECT_FALSE(dial_address(refused, "wss", "ws")) << refused;
    }
}

// The rule's refusals are Insecure and name the schemes; addresses that
// don't parse are BadRequest.
TEST(DialAddress, PlainOffThisComputerIsInsecure) {
    struct Case {
        const char* url;
        const char* secure;
        const char* plain;
        ErrorKind kind;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"ws://example.com/", "wss", "ws", ErrorKind::Insecure,
         "plain ws is only allowed to this computer; use wss"},
        {"http://10.1.2.3/", "https", "http", ErrorKind::Insecure,
         "plain http is only allowed to this computer; use https"},
        {"http://[::ffff:10.0.0.1]/", "https", "http", ErrorKind::Insecure,
         "plain http is only allowed to this computer; use https"},
        {"ftp://127.0.0.1/", "https", "http", ErrorKind::BadRequest,
         "only http and https addresses are supported"},
    };
    // Each case checks both the kind and the exact message, which names the plain scheme and the
    // secure one to use.
    for (const auto& c : cases) {
        auto got = dial_address(c.url, c.secure, c.plain);
        ASSERT_FALSE(got) << c.url;
        EXPECT_EQ(got.error().kind, c.kind) << c.url;
        EXPECT_EQ(got.error().message, c.message) << c.url;
    }
    // Any 127.x.y.z address counts as this computer, scheme and host are matched without regard to
    // case, and the secure scheme reaches any host.
    for (const char* allowed : {"http://127.9.9.9/", "HTTP://LocalHost:1/", "https://x.test/"}) {
        EXPECT_TRUE(dial_address(allowed, "https", "http")) << allowed;
    }
}

}  // namespace
