#pragma once
// UTF-8 checks and the lossy decoding that shows foreign bytes to a user.

#include <string>
#include <string_view>

#include "support/error/error.hpp"

namespace korvel::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` itself when well-formed, else the error "invalid utf-8 sequence of N bytes from index I" or,
// when the text ends inside a sequence, "incomplete utf-8 byte sequence from index I".
Result<std::string_view> from_utf8(std::string_view bytes);

// `bytes` with each ill-formed sequence replaced by U+FFFD. A sequence is replaced by its maximal
// subpart, so "\xE2\x82" followed by ASCII gives one replacement character, "\xFF\xFF" two.
std::string utf8_lossy(std::string_view bytes);

// Length in bytes of the well-formed sequence at the start of `bytes`, or 0 when it is ill-formed
// (then `bad_length` receives how many bytes one replacement character stands for).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t* bad_length = nullptr);

// Appends the UTF-8 form of `code_point` (which must be a scalar value).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace korvel::text
