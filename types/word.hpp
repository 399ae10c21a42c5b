#pragma once
// Unicode word characters (letters, marks, decimal digits, connector punctuation, join controls),
// as the credential-reference patterns use them.

#include <cstddef>
#include <string_view>

namespace korvel::types::detail {

// The length in bytes of the word character that starts `text` at `at`, or 0 when none does
// (a non-word character, ill-formed UTF-8 or the end of the text).
std::size_t word_char_length(std::string_view text, std::size_t at);

// The end of the run of word characters that starts at `at`.
std::size_t word_run_end(std::string_view text, std::size_t at);

}  // namespace korvel::types::detail
