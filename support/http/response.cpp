#include "support/http/response.hpp"

#include <fmt/format.h>

#include "support/http/charset.hpp"
#include "support/text/reason_phrase.hpp"

namespace korvel::http {

std::string Response::text() const {
  std::optional<std::string> content_type = header_text("content-type");
  if (content_type) return decode_text(body, std::string_view(*content_type));
  return decode_text(body, /*content_type=*/std::nullopt);
}

std::string status_text(std::uint16_t status) {
  std::optional<std::string_view> phrase = text::reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

}  // namespace korvel::http
