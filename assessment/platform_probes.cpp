// The two metadata probes, apart from the detector so that the race can be tested with fakes alone.
#include "assessment/aws/imds.hpp"
#include "assessment/metadata.hpp"
#include "assessment/platform_detector.hpp"

namespace korvel::assessment {

bool probe_aws_imds(const std::string& host, std::stop_token stop, std::uint64_t timeout_ms) {
  return aws::fetch_imds_token(host, std::move(stop), timeout_ms).has_value();
}

bool probe_azure_imds(const std::string& host, std::stop_token stop, std::uint64_t timeout_ms) {
  MetadataRequest request;
  request.url = "http://" + host + "/metadata/instance?api-version=2021-02-01";
  request.headers.push_back({"Metadata", "true"});
  return fetch_metadata_url(request, timeout_ms, std::move(stop)).has_value();
}

}  // namespace korvel::assessment
