// How the core reads and writes text it does not control: UTF-8 checks and
// lossy decoding, Unicode white space, and form encoding. Every module that
// touches such text uses these, so that one reading of "valid" and "blank"
// holds everywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirl_core::text {

// Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool is_utf8(std::string_view s);

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 (also for
// an empty `s`).
std::size_t utf8_sequence(std::string_view s);

// The bytes as UTF-8, the longest ill-formed prefix of every broken sequence
// replaced by one U+FFFD (the "maximal subpart" rule).
std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Length of the white-space character that starts `s` (well-formed UTF-8
// only), or 0.
std::size_t white_space_at(std::string_view s);

// `s` without the white space at either end, cut by whole characters.
std::string_view trim_white_space(std::string_view s);

// Empty or only white space.
bool is_blank(std::string_view s);

// The value of one hexadecimal digit, either case, or -1 for any other byte.
int hex_value(char c);

// application/x-www-form-urlencoded, as browsers write query pairs: letters,
// digits and "*-._" stay, a space becomes "+", every other byte an escape.
std::string form_encode(std::string_view s);
void append_form_encoded(std::string& out, std::string_view s);

// The reverse: "+" is a space and "%XX" a byte; a "%" that starts no escape
// stays as it is. The bytes come out as they were sent, UTF-8 or not.
std::string form_decode(std::string_view s);

}  // namespace mirl_core::text
