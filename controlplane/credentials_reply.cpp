#include "controlplane/credentials_reply.hpp"

#include <array>

#include "support/json/read_helpers.hpp"

namespace korvel::controlplane {

json::Read<CredentialFromKorvelCloud> deserialize_credential_from_korvel_cloud(json::Deserializer& d) {
  static constexpr std::array<json::Field, 2> kFields = {
      {{"name", json::Presence::Required}, {"value", json::Presence::Optional}}};
  CredentialFromKorvelCloud out;
  auto r = json::read_record(d, "struct CredentialFromKorvelCloud", kFields,
                             [&](std::size_t i, json::Deserializer& v) -> json::Read<void> {
                               if (i == 0) {
                                 auto name = v.string();
                                 if (!name) return json::read_fail(std::move(name).error());
                                 out.name = std::move(*name);
                                 return {};
                               }
                               auto value = json::read_optional<std::string>(v, [](json::Deserializer& s) { return s.string(); });
                               if (!value) return json::read_fail(std::move(value).error());
                               out.value = std::move(*value);
                               return {};
                             });
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

json::Read<CredentialsResponseJson> deserialize_credentials_response_json(json::Deserializer& d) {
  static constexpr std::array<json::Field, 2> kFields = {
      {{"version", json::Presence::Required}, {"credentials", json::Presence::Required}}};
  CredentialsResponseJson out;
  auto r = json::read_record(d, "struct CredentialsResponseJson", kFields,
                             [&](std::size_t i, json::Deserializer& v) -> json::Read<void> {
                               if (i == 0) {
                                 auto version = v.string();
                                 if (!version) return json::read_fail(std::move(version).error());
                                 out.version = std::move(*version);
                                 return {};
                               }
                               auto list = json::read_vec<CredentialFromKorvelCloud>(
                                   v, [](json::Deserializer& e) { return deserialize_credential_from_korvel_cloud(e); });
                               if (!list) return json::read_fail(std::move(list).error());
                               out.credentials = std::move(*list);
                               return {};
                             });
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
  for (auto& c : reply) out.push_back(types::Credential{std::move(c.name), std::move(c.value), false});
  return out;
}

}  // namespace korvel::controlplane
