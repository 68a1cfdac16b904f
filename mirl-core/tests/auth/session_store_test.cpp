/*
 * Tests the session store in three parts: the JSON text of a saved login and how it is read back,
 * how a full API session is cut down to what the keychain keeps, and how the store behaves when no
 * Secret Service can be reached. The JSON tests need no keychain. The last test points the session
 * bus at a path that does not exist, so it runs the same on machines with or without a keychain
 * daemon. The two extern "C" hooks hand the sanitizers their suppression lists at start-up.
 */
#include "auth/session_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "auth/auth.hpp"

// GLib is not built for ThreadSanitizer, which then takes its own locking
// between its worker threads for races.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so\ncalled_from_lib:libgobject-2.0.so\n"
           "called_from_lib:libgio-2.0.so\ncalled_from_lib:libsecret-1.so\n";
}

// GLib keeps its type system and the bus connection until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\n";
}

namespace mirl_core::auth::session_store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(SavedLoginJson, WritesTheThreeKeysInOrder) {
    // The quote inside the token must come out escaped, and the keys must appear in exactly this
    // order.
    EXPECT_EQ(to_json({"r\"1", "u", "e@x"}),
              R"({"refresh_token":"r\"1","user_id":"u","email":"e@x"})");
    // A missing email is written as an explicit JSON null, not left out.
    EXPECT_EQ(to_json({"r", "u", std::nullopt}),
              R"({"refresh_token":"r","user_id":"u","email":null})");
}

TEST(SavedLoginJson, ReadsWhatItWritesAndRefusesBrokenRecords) {
    for (const SavedLogin& login : {SavedLogin{"r", "u", "e@x"}, SavedLogin{"r", "u", std::nullopt},
                                    SavedLogin{"", "", ""}}) {
        // The round trip must hold even when every string is empty, so an empty token or user id
        // is still a valid record.
        EXPECT_EQ(read_saved_login(to_json(login)), login);
    }
    // Key order does not matter when reading, and a record with no email key reads as no email.
    EXPECT_EQ(read_saved_login(R"({"user_id":"u","refresh_token":"r"})"),
              (SavedLogin{"r", "u", std::nullopt}));
    // Keys the reader does not know, whatever their type, are skipped.
    EXPECT_EQ(read_saved_login(R"({"refresh_token":"r","user_id":"u","email":"e","extra":[1]})"),
              (SavedLogin{"r", "u", "e"}));
    // Each string breaks one rule: a missing user id, a token that is not a string, a null user
    // id, an email that is neither string nor null, a repeated key, an array at the top, text
    // after the object, empty input, and text that is not JSON.
    for (const char* bad : {
             R"({"refresh_token":"r"})",
             R"({"refresh_token":5,"user_id":"u"})",
             R"({"refresh_token":"r","user_id":null})",
             R"({"refresh_token":"r","user_id":"u","email":5})",
             R"({"refresh_token":"r","user_id":"u","user_id":"v"})",
             R"(["r","u"])",
             R"({"refresh_token":"r","user_id":"u"} trailing)",
             "",
             "not json",
         }) {
        EXPECT_EQ(read_saved_login(bad), std::nullopt) << bad;
    }
}

TEST(SavedLoginJson, SessionKeepsOnlyWhatTheKeychainNeeds) {
    const api::Session s{"access", "refresh", "u", "e@x", 99};
    // Only the refresh token, user id and email survive; the access token and the last field are
    // dropped.
    EXPECT_EQ(saved_login(s), (SavedLogin{"refresh", "u", "e@x"}));
    std::ostringstream out;
    out << saved_login(s);
    // The printed form must not show the refresh token as a quoted value; it shows a placeholder
    // instead.
    EXPECT_THAT(out.str(), Not(HasSubstr("refresh\"")));
    EXPECT_THAT(out.str(), HasSubstr("<redacted>"));
}

// Where no Secret Service answers, the login is not saved anywhere else and
// the failure says why.
TEST(SessionStoreWithoutService, SavingFailsAndLoadingFindsNothing) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mirl-test-bus", 1);
    // The store is built after the bus address is changed, so it can only reach the missing bus.
    SessionStore store;
    auto saved = store.save({"refresh-secret", "u", std::nullopt});
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error(), StartsWith("Couldn't save the login to the system keychain: "));
    // The error text must not carry the token it failed to save.
    EXPECT_THAT(saved.error(), Not(HasSubstr("refresh-secret")));
    EXPECT_EQ(store.load(), std::nullopt);
    // Clearing with no service reachable must also return without failing the test.
    store.clear();
}

}  // namespace
}  // namespace mirl_core::auth::session_store
