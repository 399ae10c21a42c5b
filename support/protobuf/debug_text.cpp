/*
 * Renders text as a double-quoted debug string. The main loop decodes one code point at a time,
 * then escapes it or copies its original bytes; a byte that fails to decode is escaped alone and
 * decoding resumes at the next one.
 */
#include "support/protobuf/debug_text.hpp"

#include <fmt/format.h>

namespace korvel::protobuf {
namespace {

// Characters that do not print: controls, and the invisible format and separator characters.
bool prints(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF)
    return false;
  return true;
}

// One code point at `i`, or -1 for a byte that does not start valid UTF-8.
long next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // Continuation bytes, and 0xC0 and 0xC1, which could start only overlong forms, get length 0.
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (len == 0 || b > 0xF4 || s.size() - i < len) return -1;
  // Keeps the lead byte's payload: masks 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4.
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto n = static_cast<unsigned char>(s[i + k]);
    if ((n & 0xC0) != 0x80) return -1;
    c = (c << 6) | (n & 0x3F);
  }
  // Refuses overlong forms, surrogates and values above U+10FFFF.
  if ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)))
    return -1;
  i += len;
  return static_cast<long>(c);
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const long c = next_code_point(text, i);
    if (c < 0) {
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (prints(static_cast<char32_t>(c))) {
          out.append(text.substr(start, i - start));
        } else {
          out += fmt::format("\\u{{{:x}}}", c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace korvel::protobuf
