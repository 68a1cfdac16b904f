/*
 * Fetches the backend's release manifest and vets it before anything acts on it. latest_release
 * builds the manifest address from the base, downloads the body and hands it to parse together
 * with the host it was fetched from. parse reads the JSON object through read_release, requires
 * the version to read as three numeric parts, and requires an https url on that same host. Any
 * failure along the way gives none, and spawn_latest_release also turns a task error into none.
 */
#include "service/update_check.hpp"

#include <array>
#include <charconv>
#include <ostream>
#include <utility>

#include "net/address.hpp"
#include "rt/future_await.hpp"
#include "service/download_client.hpp"
#include "util/json.hpp"

namespace mirl_core::update {

namespace {

// Only ASCII digits pass the loop, so from_chars sees no sign or space; it still fails on a value
// past 2^64-1, such as "18446744073709551616", which makes the part unreadable.
std::optional<std::uint64_t> version_part(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return n;
}

// A text member: absent is fine (none), any other type is not.
bool read_text(const boost::json::object& o, std::string_view key,
               std::optional<std::string>& out) {
    const auto* v = o.if_contains(key);
    if (v == nullptr) {
        return true;
    }
    if (!v->is_string()) {
        return false;
    }
    out = std::string(v->get_string());
    return true;
}

std::optional<Release> read_release(std::string_view body) {
    auto parsed = json::parse_traced(body);
    // A failed parse, a body that is not an object, or duplicates recorded under the empty entry
    // all refuse the manifest.
    if (!parsed || !parsed->value.is_object() || parsed->duplicates.contains("")) {
        return std::nullopt;
    }
    const auto& o = parsed->value.get_object();
    std::optional<std::string> version, url, sha256, published_at;
    // Each reader stops the chain on the first wrong type; absent members stay none.
    if (!read_text(o, "version", version) || !read_text(o, "url", url) ||
        !read_text(o, "sha256", sha256) || !read_text(o, "published_at", published_at)) {
        return std::nullopt;
    }
    // Only these two are required; an absent sha256 or published_at becomes an empty string below.
    if (!version || !url) {
        return std::nullopt;
    }
    return Release{std::move(*version), std::move(*url), sha256.value_or(""),
                   published_at.value_or("")};
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Release& r) {
    return os << "Release { version: \"" << r.version << "\", url: \"" << r.url << "\", sha256: \""
              << r.sha256 << "\", published_at: \"" << r.published_at << "\" }";
}

std::optional<Version> parse_version(std::string_view text) {
    std::array<std::uint64_t, 3> parts{};
    std::size_t count = 0;
    for (;;) {
        const auto dot = text.find('.');
        if (count == parts.size()) {
            return std::nullopt;
        }
        // With no dot, substr takes the whole rest; "1..2" yields an empty part and fails.
        auto part = version_part(text.substr(0, dot));
        if (!part) {
            return std::nullopt;
        }
        parts[count++] = *part;
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    if (count != parts.size()) {
        return std::nullopt;
    }
    return Version{parts[0], parts[1], parts[2]};
}

bool newer(std::string_view current, std::string_view candidate) {
    const auto have = parse_version(current);
    const auto offered = parse_version(candidate);
    // The defaulted ordering compares major, then minor, then patch, so 1.10.0 is newer than
    // 1.9.9; an unreadable side gives false.
    return have && offered && *offered > *have;
}

std::optional<Release> parse(std::string_view body, std::string_view expected_host) {
    auto release = read_release(body);
    if (!release || !parse_version(release->version)) {
        return std::nullopt;
    }
    // The HTTP client's reader, which refuses the addresses Boost.URL 1.81
    // would read with a host other than the one written.
    const auto address = net::parse_address(release->url, "https", "http");
    // The url must be secure and its host must match expected_host ignoring ASCII case.
    if (!address || !address->secure || !net::iequals(address->host, expected_host)) {
        return std::nullopt;
    }
    return release;
}

std::optional<ManifestAddress> manifest_address(std::string_view base) {
    auto address = net::parse_address(base, "https", "http");
    if (!address) {
        return std::nullopt;
    }
    while (!base.empty() && base.back() == '/') {
        base.remove_suffix(1);
    }
    return ManifestAddress{std::string(base) + std::string(manifest_path),
                           std::move(address->host)};
}

rt::Awaitable<std::optional<Release>> latest_release(net::Client client, std::string base) {
    auto where = manifest_address(base);
    if (!where) {
        co_return std::nullopt;
    }
    auto fetching = download::download(std::move(client), std::move(where->url));
    download::Result body = co_await std::move(fetching);
    if (!body) {
        co_return std::nullopt;
    }
    co_return parse(*body, where->host);
}

rt::Awaitable<std::optional<Release>> latest_release(std::string base) {
    // A coroutine, so that the shared client is built on the runtime.
    auto checking = latest_release(download::client(), std::move(base));
    co_return co_await std::move(checking);
}

rt::Future<std::optional<Release>> spawn_latest_release(const rt::Executor& executor,
                                                        net::Client client, std::string base) {
    // A task that ends with an error resolves to none rather than failing the future.
    return rt::spawn_future(
        executor, latest_release(std::move(client), std::move(base)),
        [](const rt::TaskError&) -> std::optional<Release> { return std::nullopt; });
}

rt::Future<std::optional<Release>> spawn_latest_release(const rt::Executor& executor,
                                                        std::string base) {
    return rt::spawn_future(
        executor, latest_release(std::move(base)),
        [](const rt::TaskError&) -> std::optional<Release> { return std::nullopt; });
}

}  // namespace mirl_core::update
