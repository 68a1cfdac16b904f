/*
 * Checks and repairs UTF-8, trims Unicode white space, and does form encoding. lead_of and
 * utf8_prefix decide how far a well-formed sequence reaches. is_utf8, utf8_sequence and utf8_lossy
 * build on that, and white_space_at decodes one character for trim_white_space and is_blank. The
 * form encoder and decoder share hex_value for the %XX escapes.
 */
#include "util/text.hpp"

#include <utility>

namespace mirl_core::text {

namespace {

// lo and hi bound only the second byte; later continuation bytes always lie in 0x80 to 0xBF.
struct Lead {
    std::size_t len = 0;  // 0: cannot start a sequence
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
};

// C0, C1 and F5 to FF never start a sequence. The narrowed second-byte bounds rule out overlong
// forms after E0 and F0, surrogates after ED, and code points above U+10FFFF after F4.
Lead lead_of(unsigned char b) {
    if (b < 0x80) {
        return {1};
    }
    if (b >= 0xC2 && b <= 0xDF) {
        return {2};
    }
    if (b >= 0xE0 && b <= 0xEF) {
        return {3, static_cast<unsigned char>(b == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(b == 0xED ? 0x9F : 0xBF)};
    }
    if (b >= 0xF0 && b <= 0xF4) {
        return {4, static_cast<unsigned char>(b == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(b == 0xF4 ? 0x8F : 0xBF)};
    }
    return {};
}

// How many bytes at the start of non-empty `s` belong to the sequence its
// first byte begins, as far as they are well-formed, and whether that
// sequence is whole.
std::pair<std::size_t, bool> utf8_prefix(std::string_view s) {
    const auto lead = lead_of(static_cast<unsigned char>(s[0]));
    // An invalid lead is one byte on its own, so callers step past it and go on.
    if (lead.len == 0) {
        return {1, false};
    }
    std::size_t n = 1;
    // Stops at the first byte out of range or at the end of s. For "\xE2\x82" this gives {2,
    // false}: two bytes that began a three-byte sequence.
    while (n < lead.len && n < s.size()) {
        const auto b = static_cast<unsigned char>(s[n]);
        if (b < (n == 1 ? lead.lo : 0x80) || b > (n == 1 ? lead.hi : 0xBF)) {
            break;
        }
        ++n;
    }
    return {n, n == lead.len};
}

}  // namespace

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_utf8(std::string_view s) {
    while (!s.empty()) {
        const auto n = utf8_sequence(s);
        if (n == 0) {
            return false;
        }
        s.remove_prefix(n);
    }
    return true;
}

std::size_t utf8_sequence(std::string_view s) {
    if (s.empty()) {
        return 0;
    }
    const auto [n, whole] = utf8_prefix(s);
    return whole ? n : 0;
}

// Each maximal ill-formed prefix becomes one U+FFFD and the bytes after it are read again, so
// "\xE2\x82A" becomes U+FFFD followed by "A".
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto [n, whole] = utf8_prefix(bytes.substr(i));
        if (whole) {
            out.append(bytes.substr(i, n));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += n;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::size_t white_space_at(std::string_view s) {
    const auto len = utf8_sequence(s);
    if (len == 0) {
        return 0;
    }
    const auto b0 = static_cast<unsigned char>(s[0]);
    // Masks off the lead's length bits, keeping 5, 4 or 3 payload bits for a length of 2, 3 or 4
    // (0xFF >> 3 = 0x1F, and so on).
    char32_t c = len == 1 ? b0 : (b0 & (0xFF >> (len + 1)));
    for (std::size_t i = 1; i < len; ++i) {
        c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    }
    return is_white_space(c) ? len : 0;
}

std::string_view trim_white_space(std::string_view s) {
    // The leading loop stops at the first byte that is not white space, including any byte that is
    // not valid UTF-8.
    while (const auto n = white_space_at(s)) {
        s.remove_prefix(n);
    }
    // From the front, so that the last character is found whole: the end of
    // the text is the end of the last character that is not white space.
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto rest = s.substr(i);
        if (const auto space = white_space_at(rest)) {
            i += space;
            continue;
        }
        const auto len = utf8_sequence(rest);
        // An ill-formed byte counts as content, one byte wide, so it is never trimmed away.
        i += len > 0 ? len : 1;
        end = i;
    }
    return s.substr(0, end);
}

bool is_blank(std::string_view s) {
    return trim_white_space(s).empty();
}

void append_form_encoded(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // Letters, digits and "*-._" stay as they are, and a space becomes '+'. Every other byte
        // becomes %XX in uppercase hex, so "a/b c" becomes "a%2Fb+c".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
}

std::string form_encode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_form_encoded(out, s);
    return out;
}

std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            // The decoded byte is not checked as UTF-8: "%FF" yields the raw byte 0xFF.
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace mirl_core::text
