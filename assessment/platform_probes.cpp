// The two metadata probes, apart from the detector so that the race can be tested with fakes alone.
#include "assessment/aws/imds.hpp"
#include "assessment/metadata.hpp"
#include "assessment/platform_detector.hpp"

namespace korvel::assessment {
namespace {

// A metadata request as a probe: any success counts, whatever the body.
class MetadataProbe final : public PlatformProbe {
 public:
  MetadataProbe(const MetadataRequest& request, std::uint64_t timeout_ms, std::stop_token stop)
      : fetch_(request, timeout_ms, std::move(stop)) {}

  bool finished() const override { return fetch_.finished(); }
  net::Deadline wants(std::vector<pollfd>& fds) const override { return fetch_.wants(fds); }
  void advance(std::span<const pollfd> ready) override { fetch_.advance(ready); }
  void wait_failed(const Error& cause) override { fetch_.wait_failed(cause); }
  bool succeeded() const override { return fetch_.result().has_value(); }

 private:
  MetadataFetch fetch_;
};

}  // namespace

std::unique_ptr<PlatformProbe> probe_aws_imds(const std::string& host, std::stop_token stop,
                                              std::uint64_t timeout_ms) {
  return std::make_unique<MetadataProbe>(aws::imds_token_request(host), timeout_ms, std::move(stop));
}

std::unique_ptr<PlatformProbe> probe_azure_imds(const std::string& host, std::stop_token stop,
                                                std::uint64_t timeout_ms) {
  MetadataRequest request;
  request.url = "http://" + host + "/metadata/instance?api-version=2021-02-01";
  request.headers.push_back({"Metadata", "true"});
  return std::make_unique<MetadataProbe>(request, timeout_ms, std::move(stop));
}

}  // namespace korvel::assessment
