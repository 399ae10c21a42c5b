#pragma once
// The Azure evidence gatherer: the attested document of the instance-metadata service, fetched with a
// fresh nonce.

#include <string>

#include "assessment/azure/azure.hpp"
#include "support/error/error.hpp"

namespace korvel::assessment::azure {

// Ten decimal digits, uniform over [1000000000, 9999999999], from a cryptographically secure source.
std::string generate_azure_nonce();

// "http://" + host + "/metadata/attested/document?nonce=<nonce>&api-version=2021-02-01"
std::string azure_attested_document_url(const std::string& host, const std::string& nonce);

// The reply {"encoding":…,"signature":…}; other members are ignored.
Result<AzureAttestedMetadataResponse> parse_azure_attested_metadata_response(const std::string& body);

class AzureAssessmentGathering {
 public:
  virtual ~AzureAssessmentGathering() = default;
  virtual Result<AzureAttestationMetadata> fetch_azure_metadata() const = 0;
};

class AzureAssessmentGatherer : public AzureAssessmentGathering {
 public:
  explicit AzureAssessmentGatherer(std::string imds_host = "169.254.169.254") : imds_host_(std::move(imds_host)) {}
  const std::string& imds_host() const { return imds_host_; }

  // One request with a new nonce and "Metadata: true", 50 ms; errors carry the failing part's text.
  Result<AzureAttestationMetadata> fetch_azure_metadata() const override;

 private:
  std::string imds_host_;
};

}  // namespace korvel::assessment::azure
