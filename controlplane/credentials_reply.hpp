#pragma once
// The credentials reply of GetCredentials, a JSON text in the reply's `credentials` field.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/reader.hpp"
#include "types/credentials.hpp"

namespace korvel::controlplane {

struct CredentialFromKorvelCloud {
  std::string name;
  std::optional<std::string> value;  // a missing key and null both mean no value
  friend bool operator==(const CredentialFromKorvelCloud&, const CredentialFromKorvelCloud&) = default;
};

struct CredentialsResponseJson {
  std::string version;  // plays no part
  std::vector<CredentialFromKorvelCloud> credentials;
};

[[nodiscard]] json::Read<CredentialFromKorvelCloud> deserialize_credential_from_korvel_cloud(json::Deserializer& d);
[[nodiscard]] json::Read<CredentialsResponseJson> deserialize_credentials_response_json(json::Deserializer& d);
// The whole reply text.
[[nodiscard]] json::Read<CredentialsResponseJson> credentials_response_json_from_text(std::string_view text);

// The reply's credentials in their order, values as they came, none marked as edge-function output.
std::vector<types::Credential> credentials_from_reply(std::vector<CredentialFromKorvelCloud> reply);

}  // namespace korvel::controlplane
