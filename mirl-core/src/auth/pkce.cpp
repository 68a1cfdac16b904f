/*
 * Produces the PKCE pair: pkce_pair draws 32 random bytes and encodes them as an unpadded URL-safe
 * Base64 verifier, and challenge_for hashes that verifier text with SHA-256 and encodes the
 * 32-byte digest the same way. Both OpenSSL calls stop the program with abort when they fail, so
 * no pair is ever returned without real randomness or a real digest.
 */
#include "auth/pkce.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace mirl_core::auth::pkce {

// The reserve is the unpadded length: for 32 bytes, (32*4+2)/3 = 43, which is ten full groups of 4
// characters plus 3 for the 2 leftover bytes.
std::string base64url(std::span<const unsigned char> bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned n =
            (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte gives 2 characters and two give 3. No "=" is ever added.
    if (rest == 1) {
        const unsigned n = unsigned{bytes[i]} << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
    } else if (rest == 2) {
        const unsigned n = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
    }
    return out;
}

std::string challenge_for(std::string_view verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    unsigned int size = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &size, EVP_sha256(), nullptr) !=
            1 ||
        size != digest.size()) {
        // SHA-256 is built into every OpenSSL this links against.
        std::fputs("SHA-256 is available\n", stderr);
        std::abort();
    }
    return base64url(digest);
}

Pair pkce_pair() {
    std::array<unsigned char, 32> bytes{};
    // The bytes are used only when RAND_bytes reports success (1). Any other result aborts.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::fputs("the system's random source gives bytes\n", stderr);
        std::abort();
    }
    Pair pair;
    pair.verifier = base64url(bytes);
    pair.challenge = challenge_for(pair.verifier);
    // Wipes the raw random bytes once they are encoded. The verifier text itself stays in the
    // returned pair.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return pair;
}

}  // namespace mirl_core::auth::pkce
