#pragma once
// The application/x-www-form-urlencoded serializer of the URL Standard: ASCII letters,
// digits and `*-._` kept, space as '+', every other byte as %XX in upper case. And the
// percent-decoding that its parser and the URL host parser share.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::text {

std::string form_urlencode(std::string_view bytes);

// "k=v&k2=v2" from the pairs in order.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// '%' and two hex digits of either case give that byte; every other byte, a broken escape
// included, stays as written.
std::string percent_decode(std::string_view bytes);

}  // namespace korvel::text
