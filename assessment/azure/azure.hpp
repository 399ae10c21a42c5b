#pragma once
// The Azure attested document as the assessments carry it.

#include <string>

#include <nlohmann/json.hpp>

#include "support/error/error.hpp"

namespace korvel::assessment::azure {

struct AzureAttestedMetadataResponse {
  std::string encoding;
  std::string signature;
  friend bool operator==(const AzureAttestedMetadataResponse&, const AzureAttestedMetadataResponse&) = default;
};

struct AzureAttestationMetadata {
  AzureAttestedMetadataResponse attested_metadata;
  std::string nonce;  // the nonce sent with the request
  friend bool operator==(const AzureAttestationMetadata&, const AzureAttestationMetadata&) = default;
};

struct AzureAttestedDocument {
  AzureAttestationMetadata attested_document;
  friend bool operator==(const AzureAttestedDocument&, const AzureAttestedDocument&) = default;
};

// {"encoding":…,"signature":…,"nonce":…}
nlohmann::ordered_json to_json(const AzureAttestationMetadata& value);
// {"attested_document":{…}}
nlohmann::ordered_json to_json(const AzureAttestedDocument& value);

// Readers of the written forms ("struct AzureAttestationMetadata", "struct AzureAttestedDocument" in their
// messages); nothing here reads them.
[[nodiscard]] Result<AzureAttestationMetadata> azure_attestation_metadata_from_json(std::string_view text);
[[nodiscard]] Result<AzureAttestedDocument> azure_attested_document_from_json(std::string_view text);

std::string debug_string(const AzureAttestedMetadataResponse& value);
std::string debug_string(const AzureAttestationMetadata& value);
std::string debug_string(const AzureAttestedDocument& value);

}  // namespace korvel::assessment::azure
