// The release check: the backend's release manifest, read and vetted.
//
// A manifest is taken only when it is well formed and sends the user to an
// https address on the backend's own host, so that a tampered or misplaced
// file can't point the "Update available" button elsewhere. Every failure
// means "no release"; nothing is reported.
//
// Free of Asio, for the desktop; fetching the manifest is in
// service/update_check.hpp.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace mirl_core::update {

// Where the manifest lives below the backend's address.
inline constexpr std::string_view manifest_path =
    "/storage/v1/object/public/desktop-releases/latest-mac.json";

// The manifest's one object.
struct Release {
    std::string version;       // "major.minor.patch"
    std::string url;           // the download page, opened in the browser
    std::string sha256;        // as published; empty when absent; not checked here
    std::string published_at;  // as published; empty when absent; not checked here

    friend bool operator==(const Release&, const Release&) = default;
};

std::ostream& operator<<(std::ostream& os, const Release& r);

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    friend auto operator<=>(const Version&, const Version&) = default;
};

// Exactly three dot-separated parts of ASCII digits each, every one fitting in
// 64 bits; leading zeros are allowed. No sign, space, "v" or suffix.
std::optional<Version> parse_version(std::string_view text);

// True when both read as versions and `candidate` is the greater.
bool newer(std::string_view current, std::string_view candidate);

// The manifest body read as a Release: one JSON object (nothing but white
// space after it) with "version" and "url" texts and optionally "sha256" and
// "published_at" texts; other keys are ignored, any key given twice or a value
// of another type (null too) refuses it. The version must read, and the url
// must be https on `expected_host` (ASCII case aside; an IPv6 host written
// without brackets, as net::parse_address gives it).
std::optional<Release> parse(std::string_view body, std::string_view expected_host);

// The manifest address for a backend address: the base without its trailing
// "/" characters, then manifest_path. None when the base has no usable host
// (no request is made then); otherwise also that host.
struct ManifestAddress {
    std::string url;
    std::string host;
};
std::optional<ManifestAddress> manifest_address(std::string_view base);

}  // namespace mirl_core::update
