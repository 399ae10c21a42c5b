/*
 * Looks header lines up by name and decides which names and values are acceptable. Each lookup
 * scans the list from the front and matches through header_name_equal, so duplicates keep their
 * order and the first one wins where a single result is wanted. header_text is stricter than
 * is_valid_header_value: it refuses bytes from 0x80 up.
 */
#include "support/http/headers.hpp"

#include <fmt/format.h>

namespace korvel::http {
namespace {

// Independent of the locale; bytes from 0x80 up stay as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool header_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const Header* find_header(const HeaderList& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (header_name_equal(h.name, name)) return &h;
  }
  return nullptr;
}

// The views point into the strings of `headers`, so they hold only while that list lives
// unchanged.
std::vector<std::string_view> header_values(const HeaderList& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const Header& h : headers) {
    if (header_name_equal(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

std::optional<std::string> header_text(const HeaderList& headers, std::string_view name) {
  const Header* h = find_header(headers, name);
  if (h == nullptr) return std::nullopt;
  for (unsigned char c : h->value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return h->value;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  // Unsigned, because 0x80..0xFF would be negative in a signed char and fall below 0x20.
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

Result<void> check_header(std::string_view name, std::string_view value) {
  // The name goes first: the value's error quotes it, and by then it is known to be a token.
  if (!is_valid_header_name(name)) return fail("invalid HTTP header name");
  if (!is_valid_header_value(value)) {
    return fail(fmt::format("invalid HTTP header value of header {}", name));
  }
  return {};
}

}  // namespace korvel::http
