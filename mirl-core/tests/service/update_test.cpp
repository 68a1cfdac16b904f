/*
 * Tests the update check in layers. Parsing and comparing three-part versions comes first. A
 * manifest parser accepts a release only when its download address is https on the backend's own
 * host. A helper derives the manifest address and that host from a backend base address. The
 * asynchronous spawn_latest_release is then run against a fake service. The pure functions are
 * table-driven. The fixture sets the manifest body the fake service serves and waits a bounded
 * time for the future. Every failure, whether transport, status, size or parse, surfaces as an
 * empty optional, and recorded request targets show what was actually sent.
 */
#include "service/update_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_service/service.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace std::chrono_literals;
namespace update = mirl_core::update;
namespace rt = mirl_core::rt;
using mirl_fake::FakeService;
using mirl_fake::Fault;
using update::Release;
using update::Version;

// kMax must parse to UINT64_MAX (see the case below); kOverMax is one more and must be refused
// rather than wrap.
constexpr std::string_view kMax = "18446744073709551615";
constexpr std::string_view kOverMax = "18446744073709551616";

TEST(ParseVersion, ReadsThreeDecimalParts) {
    struct Case {
        std::string text;
        std::optional<Version> version;
    };
    const std::uint64_t max = UINT64_MAX;
    // Leading zeros are accepted however many there are. Signs, white space, prefixes, suffixes,
    // hex, empty parts and any count of parts other than three are refused.
    const std::vector<Case> cases = {
        {"1.2.3", Version{1, 2, 3}},
        {"01.002.3", Version{1, 2, 3}},
        {"0.0.0", Version{0, 0, 0}},
        {std::string(kMax) + ".0." + std::string(kMax), Version{max, 0, max}},
        {"0000000000000000000000000001.0.0", Version{1, 0, 0}},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1..3", std::nullopt},
        {".1.2", std::nullopt},
        {"1.2.", std::nullopt},
        {"..", std::nullopt},
        {"", std::nullopt},
        {"v1.2.3", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"1.2.3 ", std::nullopt},
        {"+1.2.3", std::nullopt},
        {"-1.2.3", std::nullopt},
        {"1.2.3-beta", std::nullopt},
        {"1.2.0x3", std::nullopt},
        {"1.\xd9\xa3.3", std::nullopt},  // a non-ASCII digit
        {"1.2." + std::string(kOverMax), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        const auto got = update::parse_version(c.text);
        ASSERT_EQ(got.has_value(), c.version.has_value());
        if (got) {
            EXPECT_EQ(got->major, c.version->major);
            EXPECT_EQ(got->minor, c.version->minor);
            EXPECT_EQ(got->patch, c.version->patch);
        }
    }
}

TEST(Newer, OnlyAGreaterReadableCandidate) {
    struct Case {
        const char* current;
        std::string candidate;
        bool newer;
    };
    // Parts compare as numbers, so 0.1.10 beats 0.1.9. 00.01.00 equals 0.1.0 and so is not newer.
    // An unreadable version on either side (such as "1.0", "x" or "") always gives false.
    const std::vector<Case> cases = {
        {"0.1.0", "0.1.1", true},     {"0.1.0", "0.1.0", false},
        {"0.1.0", "0.0.9", false},    {"0.1.0", "1.0", false},
        {"0.1.0", "0.2.0", true},     {"0.1.0", "1.0.0", true},
        {"1.9.9", "2.0.0", true},     {"2.0.0", "1.99.99", false},
        {"0.1.9", "0.1.10", true},  // numbers, not texts
        {"0.1.0", "00.01.00", false}, {"0.1.0", "0.1." + std::string(kMax), true},
        {"x", "9.9.9", false},        {"", "0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " -> " + c.candidate);
        EXPECT_EQ(update::newer(c.current, c.candidate), c.newer);
    }
}

TEST(ParseManifest, VetsTheRecordAndItsAddress) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<Release> release;
    };
    // The host the manifest address must carry is passed to parse as "backend.example" below.
    const std::string url = "https://backend.example/downloads/mirl-1.2.3.dmg";
    const Release full{"1.2.3", url, "abc123", "2025-06-01T10:00:00Z"};
    // Optional texts may be absent but not null or of another type. A key repeated anywhere,
    // trailing content or a non-object top level refuses the whole record. Scheme and host match
    // in any letter case and a port is allowed, but sub-domains, longer hosts and a user-info part
    // before the host are refused.
    const std::vector<Case> cases = {
        {"whole",
         R"({"version":"1.2.3","url":")" + url +
             R"(","sha256":"abc123","published_at":"2025-06-01T10:00:00Z"})",
         full},
        {"white space around",
         " \n\t" + std::string(R"({"version":"1.2.3","url":")") + url +
             R"(","sha256":"abc123","published_at":"2025-06-01T10:00:00Z"} )"
             "\r\n",
         full},
        {"optional texts absent", R"({"url":")" + url + R"(","version":"1.2.3"})",
         Release{"1.2.3", url, "", ""}},
        {"other keys ignored",
         R"({"version":"1.2.3","notes":{"a":[1,2,null]},"url":")" + url + R"(","size":5})",
         Release{"1.2.3", url, "", ""}},
        {"host in other letter case",
         R"({"version":"1.2.3","url":"https://BACKEND.Example/downloads/x.dmg"})",
         Release{"1.2.3", "https://BACKEND.Example/downloads/x.dmg", "", ""}},
        {"scheme in capitals", R"({"version":"1.2.3","url":"HTTPS://backend.example/x"})",
         Release{"1.2.3", "HTTPS://backend.example/x", "", ""}},
        {"with a port", R"({"version":"1.2.3","url":"https://backend.example:8443/x"})",
         Release{"1.2.3", "https://backend.example:8443/x", "", ""}},
        {"plain http", R"({"version":"1.2.3","url":"http://backend.example/x.dmg"})", std::nullopt},
        {"another host", R"({"version":"1.2.3","url":"https://elsewhere.example/x.dmg"})",
         std::nullopt},
        {"a host that only starts alike",
         R"({"version":"1.2.3","url":"https://backend.example.evil.test/x"})", std::nullopt},
        {"a sub-domain", R"({"version":"1.2.3","url":"https://cdn.backend.example/x"})",
         std::nullopt},
        {"the host as a user name",
         R"({"version":"1.2.3","url":"https://backend.example@evil.test/x"})", std::nullopt},
        {"no host", R"({"version":"1.2.3","url":"https:///x"})", std::nullopt},
        {"not a URL", R"({"version":"1.2.3","url":"backend.example/x"})", std::nullopt},
        {"another scheme", R"({"version":"1.2.3","url":"ftp://backend.example/x"})", std::nullopt},
        {"version of two parts", R"({"version":"1.2","url":")" + url + R"("})", std::nullopt},
        {"version with a v", R"({"version":"v1.2.3","url":")" + url + R"("})", std::nullopt},
        {"no version", R"({"url":")" + url + R"("})", std::nullopt},
        {"no url", R"({"version":"1.2.3"})", std::nullopt},
        {"sha256 null", R"({"version":"1.2.3","url":")" + url + R"(","sha256":null})",
         std::nullopt},
        {"published_at a number",
         R"({"version":"1.2.3","url":")" + url + R"(","published_at":20250601})", std::nullopt},
        {"version a number", R"({"version":1,"url":")" + url + R"("})", std::nullopt},
        {"version given twice", R"({"version":"1.2.3","version":"9.9.9","url":")" + url + R"("})",
         std::nullopt},
        {"url given twice",
         R"({"version":"1.2.3","url":"https://elsewhere.example/x","url":")" + url + R"("})",
         std::nullopt},
        {"another key given twice",
         R"({"version":"1.2.3","url":")" + url + R"(","notes":1,"notes":2})", std::nullopt},
        {"something after the object", R"({"version":"1.2.3","url":")" + url + R"("} {})",
         std::nullopt},
        {"an array", R"([{"version":"1.2.3","url":")" + url + R"("}])", std::nullopt},
        {"null", "null", std::nullopt},
        {"empty", "", std::nullopt},
        {"not JSON", "<html>Not Found</html>", std::nullopt},
        {"invalid UTF-8", "{\"version\":\"1.2.3\",\"url\":\"" + url + "\",\"x\":\"\xff\"}",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Release compares as a whole, so the optional fields must also match, with an absent text
        // read as empty.
        EXPECT_EQ(update::parse(c.body, "backend.example"), c.release);
    }
}

TEST(ParseManifest, ComparesAddressHostsAsTheyRead) {
    struct Case {
        const char* url;
        const char* expected_host;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"https://127.0.0.1/x", "127.0.0.1", true},
        {"https://127.0.0.1.evil.test/x", "127.0.0.1", false},
        {"https://127.0.0.2/x", "127.0.0.1", false},
        {"https://[::1]/x", "::1", true},
        {"https://[0:0::1]/x", "::1", true},
        {"https://localhost/x", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string body = R"({"version":"1.0.0","url":")" + std::string(c.url) + R"("})";
        EXPECT_EQ(update::parse(body, c.expected_host).has_value(), c.accepted);
    }
}

TEST(ManifestAddress, FollowsTheBackendAddress) {
    struct Case {
        const char* base;
        std::optional<std::string> url;
        std::string host;
    };
    const std::string path(update::manifest_path);
    // Trailing slashes are trimmed before manifest_path is appended. The host keeps its letter
    // case and drops the port. A plain-http base is accepted here, though manifest download
    // addresses must be https.
    const std::vector<Case> cases = {
        {"https://backend.example", "https://backend.example" + path, "backend.example"},
        {"https://backend.example/", "https://backend.example" + path, "backend.example"},
        {"https://backend.example///", "https://backend.example" + path, "backend.example"},
        {"https://Backend.Example:8443/base/", "https://Backend.Example:8443/base" + path,
         "Backend.Example"},
        {"http://127.0.0.1:4000", "http://127.0.0.1:4000" + path, "127.0.0.1"},
        {"not a url", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"https://", std::nullopt, ""},
        {"file:///tmp/x", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        const auto got = update::manifest_address(c.base);
        ASSERT_EQ(got.has_value(), c.url.has_value());
        if (got) {
            EXPECT_EQ(got->url, *c.url);
            EXPECT_EQ(got->host, c.host);
        }
    }
}

class LatestRelease : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = FakeService::start();
        ASSERT_TRUE(started) << started.error();
        service.emplace(std::move(*started));
        auto runtime_started = rt::Runtime::start();
        ASSERT_TRUE(runtime_started) << runtime_started.error();
        runtime = std::move(*runtime_started);
    }

    void TearDown() override { runtime->shutdown(); }

    // Bounds the wait at 30 s and throws instead of hanging, as the download tests do.
    std::optional<Release> check(std::string base) {
        auto f = update::spawn_latest_release(runtime->handle().executor, std::move(base));
        if (!f.wait_for(30s)) {
            throw std::runtime_error("the release check did not complete");
        }
        return std::move(f).wait();
    }

    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : service->requests()) {
            out.push_back(r.target);
        }
        return out;
    }

    std::optional<FakeService> service;
    std::unique_ptr<rt::Runtime> runtime;
};

TEST_F(LatestRelease, ReadsTheBackendsManifest) {
    const std::string path(update::manifest_path);
    const std::string body =
        R"({"version":"0.2.0","url":"https://127.0.0.1/downloads/mirl-0.2.0.dmg",)"
        R"("sha256":"ff","published_at":"2025-06-01T10:00:00Z"})";
    service->release_manifest().set(body);
    const Release expected{"0.2.0", "https://127.0.0.1/downloads/mirl-0.2.0.dmg", "ff",
                           "2025-06-01T10:00:00Z"};

    EXPECT_EQ(check(service->base_url()), expected);
    // A base ending in // must reach the same path; the targets check below confirms both requests
    // hit exactly manifest_path.
    EXPECT_EQ(check(service->base_url() + "//"), expected);
    EXPECT_EQ(targets(), (std::vector<std::string>{path, path}));
    EXPECT_EQ(service->requests()[0].method, "GET");

    // The fake's own manifest is the app's own version.
    service->release_manifest().set(mirl_fake::ReleaseManifest::default_body());
    const auto standing = check(service->base_url());
    ASSERT_TRUE(standing);
    EXPECT_FALSE(update::newer("0.1.0", standing->version));
}

TEST_F(LatestRelease, EveryFailureIsNoRelease) {
    const std::string foreign =
        R"({"version":"0.2.0","url":"https://downloads.example/mirl-0.2.0.dmg"})";
    const std::string on_host = R"({"version":"0.2.0","url":"https://127.0.0.1/mirl.dmg"})";
    struct Case {
        const char* name;
        // Each case changes the shared fake service. fail_next affects one request only, so each
        // case sets the manifest it needs.
        std::function<void(FakeService&)> arrange;
    };
    const std::vector<Case> cases = {
        {"no manifest", [](FakeService& s) { s.release_manifest().remove(); }},
        {"not JSON", [](FakeService& s) { s.release_manifest().set("<html></html>"); }},
        {"a foreign address", [&](FakeService& s) { s.release_manifest().set(foreign); }},
        {"an unreadable version",
         [](FakeService& s) {
             s.release_manifest().set(R"({"version":"0.2","url":"https://127.0.0.1/m.dmg"})");
         }},
        {"a server error",
         [&](FakeService& s) {
             s.release_manifest().set(on_host);
             s.fail_next(Fault::answer(503));
         }},
        {"a dropped connection",
         [&](FakeService& s) {
             s.release_manifest().set(on_host);
             s.fail_next(Fault::dropped());
         }},
        {"a manifest over 8 MiB",
         [&](FakeService& s) {
             // Well-formed JSON, padded with white space past the limit.
             s.release_manifest().set(on_host + std::string(8 * 1024 * 1024, ' '));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*service);
        EXPECT_EQ(check(service->base_url()), std::nullopt);
    }
    // The same manifest on its own host is taken.
    service->release_manifest().set(on_host);
    // This also shows that the failures above came from their arranged faults, not from leftover
    // state.
    EXPECT_TRUE(check(service->base_url()));
}

TEST_F(LatestRelease, TheHostComesFromTheBackendAddress) {
    service->release_manifest().set(
        R"({"version":"0.2.0","url":"https://LOCALHOST/downloads/mirl.dmg"})");
    const std::string port = std::to_string(service->port());
    EXPECT_TRUE(check("http://localhost:" + port));
    EXPECT_FALSE(check("http://127.0.0.1:" + port));
}

TEST_F(LatestRelease, NoRequestWithoutAUsableBackendAddress) {
    // Each of these bases is refused before any request is made, so the service's count stays
    // zero.
    for (const char* base : {"", "not a url", "https://", "ftp://127.0.0.1/"}) {
        SCOPED_TRACE(base);
        EXPECT_EQ(check(base), std::nullopt);
    }
    EXPECT_EQ(service->request_count(), 0u);
}

}  // namespace
