/*
 * Reads the JSON text of a credentials reply and turns its entries into the program's own
 * Credential values. Text goes through credentials_response_json_from_text, which reads the outer
 * record and, for each list element, the credential record; credentials_from_reply then converts
 * the list. A failure in an element fails the whole read, so no partial list is returned.
 */
#include "controlplane/credentials_reply.hpp"

#include "support/json/read_helpers.hpp"

namespace korvel::controlplane {

json::Read<CredentialFromKorvelCloud> deserialize_credential_from_korvel_cloud(json::Deserializer& d) {
  CredentialFromKorvelCloud out;
  // A credential without a name is an error, but one without a value is accepted.
  auto r = json::read_record(d, "struct CredentialFromKorvelCloud",
                             {json::required("name", out.name, json::read_string),
                              json::optional("value", out.value, json::read_optional_string)});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

json::Read<CredentialsResponseJson> deserialize_credentials_response_json(json::Deserializer& d) {
  CredentialsResponseJson out;
  auto r = json::read_record(
      d, "struct CredentialsResponseJson",
      {json::required("version", out.version, json::read_string),
       json::required("credentials", out.credentials, json::list_of(deserialize_credential_from_korvel_cloud))});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

json::Read<CredentialsResponseJson> credentials_response_json_from_text(std::string_view text) {
  return json::from_text<CredentialsResponseJson>(
      text, [](json::Deserializer& d) { return deserialize_credentials_response_json(d); });
}

std::vector<types::Credential> credentials_from_reply(std::vector<CredentialFromKorvelCloud> reply) {
  std::vector<types::Credential> out;
  out.reserve(reply.size());
  // Strings are moved out of the by-value list. Order and duplicates are kept, so the result has
  // as many entries as the reply.
  for (auto& c : reply) out.push_back(types::Credential{std::move(c.name), std::move(c.value), false});
  return out;
}

}  // namespace korvel::controlplane
