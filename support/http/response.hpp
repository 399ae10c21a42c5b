#pragma once
// The reply to one HTTP request: status, header lines in arrival order, body bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http/headers.hpp"

namespace korvel::http {

struct Response {
  std::uint16_t status = 0;
  HeaderList headers;  // in arrival order, duplicates kept; of the final reply when redirects were followed
  std::string body;    // raw bytes (transfer and content encodings already undone by the transport)
  std::string url;     // the URL of the final reply (without user info)

  bool success() const { return status >= 200 && status <= 299; }

  // Case-insensitive lookups (see headers.hpp).
  const Header* header(std::string_view name) const { return find_header(headers, name); }
  std::vector<std::string_view> header_values(std::string_view name) const {
    return http::header_values(headers, name);
  }
  std::optional<std::string> header_text(std::string_view name) const { return http::header_text(headers, name); }

  // The body decoded by the Content-Type charset (BOM first, UTF-8 by default, bad bytes as U+FFFD).
  std::string text() const;
};

// "404 Not Found"; "599 <unknown status code>" for a code without a standard reason phrase.
std::string status_text(std::uint16_t status);

}  // namespace korvel::http
