// The saved login against a real Secret Service. Run it through
// scripts/with-keyring, which gives it a private D-Bus session and a
// throwaway gnome-keyring; on its own it refuses to touch the user's keyring.
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "auth/session_store.hpp"

// GLib keeps its type system and the bus connection until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\n";
}

namespace mirl_core::auth::session_store {
namespace {

// The item as another program sees it: looked up by its two attributes only.
std::optional<std::string> raw_item(const std::string& account) {
    static const SecretSchema any = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(&any, nullptr, &error, "service", MIRL_BUNDLE_ID,
                                               "account", account.c_str(), nullptr);
    if (error != nullptr) {
        g_error_free(error);
    }
    if (found == nullptr) {
        return std::nullopt;
    }
    std::string out(found);
    secret_password_free(found);
    return out;
}

class KeychainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // scripts/with-keyring puts HOME in a fresh temporary folder; anything
        // else may be somebody's real keyring.
        const char* home = std::getenv("HOME");
        if (home == nullptr || std::string(home).find("mirl-keyring.") == std::string::npos) {
            GTEST_SKIP() << "runs only under scripts/with-keyring";
        }
    }
};

TEST_F(KeychainTest, SavesLoadsReplacesAndDeletesTheItem) {
    SessionStore store;  // the account the core uses, "login"
    ASSERT_EQ(store.account(), "login");
    EXPECT_EQ(store.load(), std::nullopt);

    const SavedLogin first{"refresh-one", "user-1", "ada@example.com"};
    auto saved = store.save(first);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(store.load(), first);
    // One item under the build's bundle identifier and "login", holding the JSON.
    EXPECT_EQ(raw_item("login"),
              R"({"refresh_token":"refresh-one","user_id":"user-1","email":"ada@example.com"})");

    const SavedLogin second{"refresh-two", "user-2", std::nullopt};
    ASSERT_TRUE(store.save(second));
    EXPECT_EQ(store.load(), second);
    EXPECT_EQ(raw_item("login"),
              R"({"refresh_token":"refresh-two","user_id":"user-2","email":null})");

    // Another account is another item.
    SessionStore other("other");
    EXPECT_EQ(other.load(), std::nullopt);

    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(raw_item("login"), std::nullopt);
    store.clear();  // nothing left to delete: still fine
}

}  // namespace
}  // namespace mirl_core::auth::session_store
