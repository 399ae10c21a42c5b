#pragma once
// The Azure evidence gatherer: the attested document of the instance-metadata service, fetched with a
// fresh nonce.

#include <cstdint>
#include <string>

#include "assessment/azure/azure.hpp"
#include "support/error/error.hpp"

namespace korvel::assessment::azure {

// Ten decimal digits, uniform over [1000000000, 9999999999], from a cryptographically secure source.
std::string generate_azure_nonce();

// "http://" + host + "/metadata/attested/document?nonce=<nonce>&api-version=2021-02-01"
std::string azure_attested_document_url(const std::string& host, const std::string& nonce);

// The reply {"encoding":…,"signature":…}; other members are ignored.
[[nodiscard]] Result<AzureAttestedMetadataResponse> parse_azure_attested_metadata_response(const std::string& body);

class AzureAssessmentGathering {
 public:
  virtual ~AzureAssessmentGathering() = default;
  [[nodiscard]] virtual Result<AzureAttestationMetadata> fetch_azure_metadata() const = 0;
};

class AzureAssessmentGatherer : public AzureAssessmentGathering {
 public:
  static constexpr std::uint64_t kTimeoutMs = 50;
  // A longer time-out only for tests on a loaded machine.
  explicit AzureAssessmentGatherer(std::string imds_host = "169.254.169.254", std::uint64_t timeout_ms = kTimeoutMs)
      : imds_host_(std::move(imds_host)), timeout_ms_(timeout_ms) {}
  const std::string& imds_host() const { return imds_host_; }
  std::uint64_t timeout_ms() const { return timeout_ms_; }

  // One request with a new nonce and "Metadata: true", 50 ms; errors carry the failing part's text.
  [[nodiscard]] Result<AzureAttestationMetadata> fetch_azure_metadata() const override;

 private:
  std::string imds_host_;
  std::uint64_t timeout_ms_;
};

}  // namespace korvel::assessment::azure
