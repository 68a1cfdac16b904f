/*
 * Tests `Config`, which holds the service address, the Supabase address and the publishable key.
 * It can be read through an injected lookup or from the process environment. Per the cases,
 * addresses are trimmed of Unicode white space once and then lose trailing slashes. Blank or
 * non-UTF-8 values fall back to built-in defaults, and the key is kept exactly as given unless
 * blank. `EnvGuard` saves and restores the real variables around the one test that changes them.
 */
#include "util/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace util = mirl_core::util;
using util::Config;

// The lambda captures the map by value, so the lookup stays valid after this call returns. A
// missing name answers nullopt, as an unset variable would.
Config config_from(std::map<std::string, std::string> vars) {
    return Config::from_lookup([vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) {
            return std::nullopt;
        }
        return it->second;
    });
}

// ---------------------------------------------------------------------------
// Configuration

TEST(ApiConfig, BuildDefaultsApplyWhenUnsetAndAreClean) {
    // Nothing set, so every field takes its default. Later tests compare against these.
    const Config defaults = config_from({});
    EXPECT_FALSE(defaults.url.empty());
    EXPECT_FALSE(defaults.supabase_url.empty());
    // Defaults must already be in the form a set value is normalized to: no trailing slash or
    // space.
    for (const std::string& url : {defaults.url, defaults.supabase_url}) {
        EXPECT_FALSE(url.ends_with("/")) << url;
        EXPECT_FALSE(url.ends_with(" ")) << url;
    }
    EXPECT_FALSE(util::bundle_id().empty());
    // The bundle id must contain at least one dot.
    EXPECT_NE(util::bundle_id().find('.'), std::string_view::npos) << util::bundle_id();
}

TEST(ApiConfig, AddressesAreTrimmedOnceThenLoseTrailingSlashes) {
    const Config defaults = config_from({});
    struct Case {
        std::string value;
        std::optional<std::string> expected;  // none: the default
    };
    const std::vector<Case> cases = {
        {"https://mirl.test", "https://mirl.test"},
        {"  https://mirl.test//  ", "https://mirl.test"},
        {"\thttps://mirl.test/\r\n", "https://mirl.test"},
        // Unicode white space (no-break space, ideographic space) counts too.
        {"\xC2\xA0https://mirl.test/\xE3\x80\x80", "https://mirl.test"},
        {"https://mirl.test/base/", "https://mirl.test/base"},
        // Trimmed before the slashes go, and only once.
        {"https://mirl.test/ /", "https://mirl.test/ "},
        {"///", ""},
        {" / ", ""},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\t\n\xE2\x80\x83", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("value \"" + c.value + "\"");
        // Both address variables get the same value and must come out the same. The key is not set
        // and must stay at its default.
        const Config got = config_from({{"MIRL_URL", c.value}, {"MIRL_SUPABASE_URL", c.value}});
        EXPECT_EQ(got.url, c.expected.value_or(defaults.url));
        EXPECT_EQ(got.supabase_url, c.expected.value_or(defaults.supabase_url));
        EXPECT_EQ(got.publishable_key, defaults.publishable_key);
    }
}

// The key is neither trimmed nor stripped of slashes. Only a blank value, white space included,
// falls back to the default.
TEST(ApiConfig, KeyIsTakenUnchangedUnlessBlank) {
    const Config defaults = config_from({});
    struct Case {
        std::string value;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"sb_publishable_abc", "sb_publishable_abc"},
        {"  key with spaces  ", "  key with spaces  "},
        {"key/", "key/"},
        {"", std::nullopt},
        {" \t ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("value \"" + c.value + "\"");
        const Config got = config_from({{"MIRL_SUPABASE_PUBLISHABLE_KEY", c.value}});
        EXPECT_EQ(got.publishable_key, c.expected.value_or(defaults.publishable_key));
        EXPECT_EQ(got.url, defaults.url);
        EXPECT_EQ(got.supabase_url, defaults.supabase_url);
    }
}

// Restores the three variables after a test that sets them.
class EnvGuard {
  public:
    // Records only the variables that are set now. Absence from `saved_` later means "unset at
    // start".
    EnvGuard() {
        for (const char* name : names) {
            if (const char* v = ::getenv(name)) {
                saved_[name] = v;
            }
        }
    }
    // Restores each saved value, or removes a variable that was unset when the guard was made,
    // even if the test set it.
    ~EnvGuard() {
        for (const char* name : names) {
            if (auto it = saved_.find(name); it != saved_.end()) {
                ::setenv(name, it->second.c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    static constexpr const char* names[] = {"MIRL_URL", "MIRL_SUPABASE_URL",
                                            "MIRL_SUPABASE_PUBLISHABLE_KEY"};

  private:
    std::map<std::string, std::string> saved_;
};

// `guard` must be built before anything below changes the environment.
TEST(ApiConfig, FromEnvReadsTheProcessEnvironment) {
    EnvGuard guard;
    const Config defaults = config_from({});

    // With all three unset, `from_env` must give the same defaults as an empty lookup.
    for (const char* name : EnvGuard::names) {
        ::unsetenv(name);
    }
    EXPECT_EQ(Config::from_env(), defaults);

    ::setenv("MIRL_URL", " http://127.0.0.1:4000/ ", 1);
    ::setenv("MIRL_SUPABASE_URL", "https://b\xC3\xA9.test//", 1);
    ::setenv("MIRL_SUPABASE_PUBLISHABLE_KEY", " k ", 1);
    // Fields are url, supabase_url, publishable_key in that order. The non-ASCII host survives
    // because it is valid UTF-8, and " k " keeps its spaces.
    EXPECT_EQ(Config::from_env(),
              (Config{"http://127.0.0.1:4000", "https://b\xC3\xA9.test", " k "}));

    // Text that is not UTF-8 counts as unset: a stray byte, an overlong form,
    // an encoded surrogate, a sequence cut short.
    for (const char* bad : {"https://a.test/\xFF", "\xC0\xAF", "https://\xED\xA0\x80.test",
                            "https://a.test\xE2\x82"}) {
        SCOPED_TRACE(bad);
        ::setenv("MIRL_URL", bad, 1);
        ::setenv("MIRL_SUPABASE_PUBLISHABLE_KEY", bad, 1);
        // Each bad value is set for both the address and the key, and both must fall back to their
        // defaults.
        const Config got = Config::from_env();
        EXPECT_EQ(got.url, defaults.url);
        EXPECT_EQ(got.publishable_key, defaults.publishable_key);
    }
}

}  // namespace
