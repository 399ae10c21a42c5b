#pragma once
// Which cloud the machine runs on: the AWS and Azure metadata probes race in one poll loop on the
// detecting thread and the first success decides; the other probe's connection is closed at once. A
// platform once found stays; while none is known, detection runs again at most once per interval.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "support/net/poll_loop.hpp"
#include "support/runtime/clock.hpp"
#include "types/option_types.hpp"

namespace korvel::assessment {

enum class Platform { AWS, Azure };

// "AWS" or "Azure".
const char* platform_name(Platform platform);

// One probe of the race, polled beside the other (support/net/poll_loop.hpp).
class PlatformProbe : public net::Polled {
 public:
  // Once finished: whether the service answered with a 2xx reply, read whole.
  virtual bool succeeded() const = 0;
};

// Starts a probe of `host` under the detection's stop token. A probe whose start or step throws
// ends abnormally.
using PlatformProbeStart =
    std::function<std::unique_ptr<PlatformProbe>(const std::string& host, std::stop_token stop)>;

// PUT http://<host>/latest/api/token with "X-aws-ec2-metadata-token-ttl-seconds: 120" (200 ms).
std::unique_ptr<PlatformProbe> probe_aws_imds(const std::string& host, std::stop_token stop = {},
                                              std::uint64_t timeout_ms = 200);
// GET http://<host>/metadata/instance?api-version=2021-02-01 with "Metadata: true" (50 ms).
std::unique_ptr<PlatformProbe> probe_azure_imds(const std::string& host, std::stop_token stop = {},
                                                std::uint64_t timeout_ms = 50);

struct PlatformProbes {
  PlatformProbeStart aws = [](const std::string& host, std::stop_token stop) {
    return probe_aws_imds(host, std::move(stop));
  };
  PlatformProbeStart azure = [](const std::string& host, std::stop_token stop) {
    return probe_azure_imds(host, std::move(stop));
  };
};

class PlatformDetector {
 public:
  // `aws_without_probing`: the deployment model (ecs_fargate, lambda_container) fixes the platform to AWS.
  PlatformDetector(std::string aws_imds_host, std::string azure_imds_host, std::chrono::nanoseconds detection_interval,
                   bool aws_without_probing, std::shared_ptr<runtime::Clock> clock = runtime::system_clock(),
                   PlatformProbes probes = {});

  // Runs one detection unless the last one ended at most `detection_interval` ago. Never fails. A
  // stop ends both probes at once; a detection stopped before it found a platform leaves no trace.
  void determine_platform(std::stop_token stop = {});
  // Detects first when no platform is known yet.
  bool is_aws_platform();
  bool is_azure_platform();

  std::optional<Platform> platform() const;

 private:
  bool is_platform(Platform wanted);
  std::optional<Platform> race(const std::stop_token& stop);

  const std::string aws_imds_host_;
  const std::string azure_imds_host_;
  const std::chrono::nanoseconds detection_interval_;
  const bool aws_without_probing_;
  const std::shared_ptr<runtime::Clock> clock_;
  const PlatformProbes probes_;

  mutable std::shared_mutex platform_mu_;
  std::optional<Platform> platform_;
  mutable std::shared_mutex last_detection_mu_;
  std::optional<runtime::Clock::MonoTime> last_detection_;
};

// The gatherer's detector: ecs_fargate and lambda_container mean AWS without probing.
std::shared_ptr<PlatformDetector> platform_detector_new(
    std::string aws_imds_host, std::string azure_imds_host, std::chrono::nanoseconds detection_interval,
    std::optional<types::AgentProxyDeploymentModel> deployment_model,
    std::shared_ptr<runtime::Clock> clock = runtime::system_clock(), PlatformProbes probes = {});

}  // namespace korvel::assessment
