#pragma once
// UTF-8: the checks, the one decoder of code points, and the lossy forms that show foreign bytes to a user.

#include <string>
#include <string_view>

#include "support/error/error.hpp"

namespace korvel::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` itself when well-formed, else the error "invalid utf-8 sequence of N bytes from index I" or,
// when the text ends inside a sequence, "incomplete utf-8 byte sequence from index I".
[[nodiscard]] Result<std::string_view> from_utf8(std::string_view bytes);

// How a lossy decoder replaces what is not well-formed with U+FFFD. Each reader of foreign text
// keeps the one it has always shown, so the choice is the caller's.
enum class Utf8Replacement {
  // One for each maximal subpart, the longest start of a well-formed sequence: "\xE2\x82" followed
  // by ASCII gives one replacement character, "\xED\xA0\x80" (a surrogate) three, "\xFF\xFF" two.
  kMaximalSubpart,
  // One for each byte that starts no well-formed sequence: "\xE2\x82" followed by ASCII gives two.
  kPerByte,
  // One for a lead byte together with the continuation bytes after it, up to as many as it
  // announces, even when they spell an overlong form, a surrogate or a value above U+10FFFF:
  // "\xED\xA0\x80" gives one, "\xE2\x82" followed by ASCII one.
  kAnnouncedSequence,
};

// `bytes` with each ill-formed part replaced by U+FFFD, one for each maximal subpart.
std::string utf8_lossy_maximal_subpart(std::string_view bytes);
// `bytes` with U+FFFD for each byte that starts no well-formed sequence.
std::string utf8_lossy_per_byte(std::string_view bytes);

// Length in bytes of the well-formed sequence at the start of `bytes`, or 0 when it is ill-formed
// (then `bad_length` receives the length of its maximal subpart, at least 1 unless `bytes` is empty).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t* bad_length = nullptr);

// The code point of `sequence`, one whole well-formed sequence as utf8_sequence_length measures it.
char32_t code_point_of(std::string_view sequence);

// The code point of the sequence at `at`, which must be before the end of `bytes`, moving `at` past
// it; what is not well-formed gives U+FFFD and moves `at` past the bytes `replacement` gives it for.
char32_t next_code_point(std::string_view bytes, std::size_t& at, Utf8Replacement replacement);

// Appends the UTF-8 form of `code_point` (which must be a scalar value).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace korvel::text
