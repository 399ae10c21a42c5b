#include "assessment/azure/azure.hpp"

#include "assessment/detail/debug_text.hpp"

namespace korvel::assessment::azure {

using nlohmann::ordered_json;

ordered_json to_json(const AzureAttestationMetadata& value) {
  ordered_json j = ordered_json::object();
  j["encoding"] = value.attested_metadata.encoding;
  j["signature"] = value.attested_metadata.signature;
  j["nonce"] = value.nonce;
  return j;
}

ordered_json to_json(const AzureAttestedDocument& value) {
  ordered_json j = ordered_json::object();
  j["attested_document"] = to_json(value.attested_document);
  return j;
}

using detail::debug_quote;

std::string debug_string(const AzureAttestedMetadataResponse& value) {
  return detail::record_debug("AzureAttestedMetadataResponse",
                              {{"encoding", debug_quote(value.encoding)}, {"signature", debug_quote(value.signature)}});
}

std::string debug_string(const AzureAttestationMetadata& value) {
  return detail::record_debug("AzureAttestationMetadata", {{"attested_metadata", debug_string(value.attested_metadata)},
                                                           {"nonce", debug_quote(value.nonce)}});
}

std::string debug_string(const AzureAttestedDocument& value) {
  return detail::record_debug("AzureAttestedDocument", {{"attested_document", debug_string(value.attested_document)}});
}

}  // namespace korvel::assessment::azure
