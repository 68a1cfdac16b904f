// The proof key of a browser sign-in (RFC 7636): a random verifier kept here
// and its S256 challenge, which goes to the authorization page.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace mirl_core::auth::pkce {

struct Pair {
    std::string verifier;   // 43 characters; a secret until the code is traded
    std::string challenge;  // challenge_for(verifier)
};

// 32 bytes from the system's secure random source, URL-safe Base64 without
// padding. A random source that gives nothing stops the program: a guessable
// verifier would quietly defeat the proof.
Pair pkce_pair();

// The URL-safe, unpadded Base64 form of the SHA-256 digest of the verifier's bytes.
std::string challenge_for(std::string_view verifier);

// Base64 with the URL-safe alphabet ("-", "_") and no "=" padding.
std::string base64url(std::span<const unsigned char> bytes);

}  // namespace mirl_core::auth::pkce
