#pragma once
// HTTP request URIs as an HTTP/2 client reads them: "scheme://authority/path", an authority
// alone ("host:port"), or a path alone. Only what connecting needs is kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error/error.hpp"

namespace korvel::net {

struct Uri {
  std::string scheme;     // lower case; empty when the text had none
  std::string authority;  // as written, without user info
  std::string host;       // as written; an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;
  std::string path_and_query;
};

// Errors: "empty string", "invalid uri character", "invalid scheme", "invalid authority",
// "invalid port".
[[nodiscard]] Result<Uri> parse_uri(std::string_view text);

// The host without the brackets of an IPv6 literal.
std::string bare_host(std::string_view host);

}  // namespace korvel::net
