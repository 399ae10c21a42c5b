#pragma once
// Reading the access key ID out of an AWS Signature Version 4 Authorization header value.

#include <string>
#include <string_view>

#include "support/error/error.hpp"

namespace korvel::types {

[[nodiscard]] Result<std::string> extract_sigv4_access_key_id(std::string_view header_value);
// The access key ID named by a credential text "KEY/date/region/service/aws4_request".
[[nodiscard]] Result<std::string> access_key_id_from_credential(std::string_view credential);

}  // namespace korvel::types
