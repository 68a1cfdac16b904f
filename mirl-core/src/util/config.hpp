// The settings of the system, read once from the environment at start.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirl_core::util {

struct Config {
    // The service's web origin (MIRL_URL): base of the application API and of web links.
    std::string url;
    // The hosted backend (MIRL_SUPABASE_URL): sign-in, realtime, release manifest.
    std::string supabase_url;
    // The backend's public client key (MIRL_SUPABASE_PUBLISHABLE_KEY); may be empty.
    std::string publishable_key;

    // Maps a variable name to its value, or none when it is unset.
    using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

    // A variable that is unset or blank takes the build's default. The two
    // addresses are trimmed of white space and then lose every trailing "/";
    // the key is taken as it stands. Never fails.
    static Config from_lookup(const Lookup& lookup);
    // from_lookup over the process environment; a value that is not valid
    // UTF-8 counts as unset.
    static Config from_env();

    friend bool operator==(const Config&, const Config&) = default;
};

// The application's bundle identifier (a reverse-DNS name set by the build);
// the keychain item is filed under it.
std::string_view bundle_id();

}  // namespace mirl_core::util
