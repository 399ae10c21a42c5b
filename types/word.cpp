/*
 * Measures word characters in UTF-8 text by decoding one sequence at a time and classifying its
 * code point, through ICU beyond ASCII.
 */
#include "types/word.hpp"

#include <unicode/uchar.h>

#include "support/text/utf8.hpp"

namespace korvel::types::detail {

namespace {

bool is_word(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  UChar32 u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL)) return true;
  // Some marks, such as U+0301, lack the Alphabetic property, so the general category decides for
  // them.
  int8_t gc = u_charType(u);
  return gc == U_NON_SPACING_MARK || gc == U_ENCLOSING_MARK || gc == U_COMBINING_SPACING_MARK ||
         gc == U_DECIMAL_DIGIT_NUMBER || gc == U_CONNECTOR_PUNCTUATION;
}

}  // namespace

std::size_t word_char_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  std::size_t n = text::utf8_sequence_length(text.substr(at));
  if (n == 0) return 0;
  return is_word(text::code_point_of(text.substr(at, n))) ? n : 0;
}

// A zero length ends the loop: "ab-c" from 0 gives 2, from 2 gives 2 again.
std::size_t word_run_end(std::string_view text, std::size_t at) {
  while (std::size_t n = word_char_length(text, at)) at += n;
  return at;
}

}  // namespace korvel::types::detail
