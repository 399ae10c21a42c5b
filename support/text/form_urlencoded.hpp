#pragma once
// The application/x-www-form-urlencoded serializer of the URL Standard: ASCII letters,
// digits and `*-._` kept, space as '+', every other byte as %XX in upper case.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::text {

std::string form_urlencode(std::string_view bytes);

// "k=v&k2=v2" from the pairs in order.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace korvel::text
