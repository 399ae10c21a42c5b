#pragma once
// Decoding a reply body to UTF-8 text by its Content-Type, as the WHATWG Encoding Standard does.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::http {

// The encoding name the standard gives a label ("latin1" gives "windows-1252"; surrounding
// ASCII whitespace and case ignored), or nullopt for an unknown label.
std::optional<std::string> encoding_for_label(std::string_view label);

// Every encoding of the label table, once each, in the table's order.
std::vector<std::string_view> encodings();

// True when this build decodes `encoding`, a name of the label table: by a table of its own or by a
// converter in the ICU data it is linked with.
bool can_decode(std::string_view encoding);

// The `charset` parameter of a media type, or nullopt when the value does not parse or has none.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

// Decodes `body`: a byte-order mark decides first (UTF-8, UTF-16LE, UTF-16BE, mark removed), then
// the label of `content_type` (absent: UTF-8). Malformed input becomes U+FFFD; never fails.
std::string decode_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace korvel::http
