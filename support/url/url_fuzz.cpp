// Fuzz target: the parser must never crash, and a parsed URL must parse again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/http/charset.hpp"
#include "support/url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  korvel::Result<korvel::url::Url> url = korvel::url::Url::parse(input);
  if (url) {
    korvel::Result<korvel::url::Url> again = korvel::url::Url::parse(url->href());
    if (!again || again->href() != url->href()) std::abort();
    url->set_path(input);
    url->append_query_pair(input, input);
    (void)url->href();
    (void)url->redacted();
  }
  (void)korvel::url::redact_url_text(input);
  (void)korvel::http::decode_text(input, input);
  (void)korvel::http::charset_of_content_type(input);
  return 0;
}
