/*
 * Builds the runtime settings from a name-to-value lookup, falling back to defaults that the build
 * defines as macros. from_env() feeds from_lookup() the process environment, and bundle_id()
 * returns the build's identifier.
 */
#include "util/config.hpp"

#include <cstdlib>
#include <utility>

#include "util/text.hpp"

#if !defined(MIRL_DEFAULT_URL) || !defined(MIRL_DEFAULT_SUPABASE_URL) || \
    !defined(MIRL_DEFAULT_SUPABASE_PUBLISHABLE_KEY) || !defined(MIRL_BUNDLE_ID)
#error "the build passes the configuration defaults (see mirl-core/CMakeLists.txt)"
#endif

namespace mirl_core::util {

namespace {

std::string address_setting(const Config::Lookup& lookup, std::string_view name,
                            std::string_view fallback) {
    const std::optional<std::string> given = lookup(name);
    std::string_view value = given && !text::is_blank(*given) ? std::string_view(*given) : fallback;
    // Trimmed once, before the slashes go: "x/ " keeps its slash.
    value = text::trim_white_space(value);
    while (value.ends_with('/')) {
        value.remove_suffix(1);
    }
    return std::string(value);
}

std::string key_setting(const Config::Lookup& lookup, std::string_view name,
                        std::string_view fallback) {
    std::optional<std::string> given = lookup(name);
    // Only blank-or-unset falls back; a given key keeps any surrounding white space.
    if (given && !text::is_blank(*given)) {
        return std::move(*given);
    }
    return std::string(fallback);
}

}  // namespace

Config Config::from_lookup(const Lookup& lookup) {
    Config c;
    c.url = address_setting(lookup, "MIRL_URL", MIRL_DEFAULT_URL);
    c.supabase_url = address_setting(lookup, "MIRL_SUPABASE_URL", MIRL_DEFAULT_SUPABASE_URL);
    c.publishable_key =
        key_setting(lookup, "MIRL_SUPABASE_PUBLISHABLE_KEY", MIRL_DEFAULT_SUPABASE_PUBLISHABLE_KEY);
    return c;
}

Config Config::from_env() {
    return from_lookup([](std::string_view name) -> std::optional<std::string> {
        // getenv needs a NUL-terminated name, so the view is copied into a std::string first.
        const char* value = std::getenv(std::string(name).c_str());
        // Rejecting invalid UTF-8 here sends such a value down the default path in from_lookup.
        if (value == nullptr || !text::is_utf8(value)) {
            return std::nullopt;
        }
        return std::string(value);
    });
}

std::string_view bundle_id() {
    return MIRL_BUNDLE_ID;
}

}  // namespace mirl_core::util
