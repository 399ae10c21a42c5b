/*
 * Renders texts and records for debug output and checks bytes for well-formed UTF-8. The field
 * values given to record_debug are inserted as they are, so the caller must already have quoted
 * any text among them.
 */
#include "assessment/detail/debug_text.hpp"

#include <fmt/format.h>

namespace korvel::assessment::detail {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the control range below 0x20, so
  // UTF-8 sequences are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned cp = 0;
    unsigned min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is refused before its missing bytes could be
    // read.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Here min is the smallest code point that needs this length. The bytes C0 80 decode to 0,
    // below 0x80, and are refused as overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string record_debug(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& fields) {
  std::string out(name);
  if (fields.empty()) return out;
  out += " { ";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) out += ", ";
    out += fields[i].first;
    out += ": ";
    out += fields[i].second;
  }
  return out + " }";
}

}  // namespace korvel::assessment::detail
