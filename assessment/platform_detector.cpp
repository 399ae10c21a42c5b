/*
 * Finds the cloud platform and remembers it. A detection either takes AWS as given or runs both
 * probes in one poll loop until one succeeds; a platform found is stored first, then the time at
 * which the detection ended, which holds off the next one. The platform questions read the stored
 * value and detect only when there is none. Platform and time have a mutex each, the two are never
 * held together, and neither is held during the race, so threads that arrive together may each run
 * a detection.
 */
#include "assessment/platform_detector.hpp"

#include <exception>

#include "support/log/log.hpp"

namespace korvel::assessment {

namespace {
constexpr const char* kTarget = "korvel_assessment::gather";

// A probe as the race runs it: an exception from its start or a step ends it abnormally, as a task
// that panicked, and closes it.
class RaceEntry final : public net::Polled {
 public:
  // Keeps the rule the other methods rest on: probe_ is null only when abnormal_ is set, so a
  // start that returns no probe is recorded as abnormal too.
  RaceEntry(const PlatformProbeStart& start, const std::string& host, std::stop_token stop) {
    try {
      probe_ = start(host, std::move(stop));
      if (!probe_) abnormal_ = "task panicked: no probe";
    } catch (...) {
      panicked();
    }
  }

  bool finished() const override { return abnormal_ || probe_->finished(); }
  // Not to be asked of an abnormal entry, whose probe_ is null; finished() tests abnormal_ first
  // for that reason.
  net::Deadline wants(std::vector<pollfd>& fds) const override { return probe_->wants(fds); }
  void advance(std::span<const pollfd> ready) override {
    try {
      probe_->advance(ready);
    } catch (...) {
      panicked();
    }
  }
  void wait_failed(const Error& cause) override {
    try {
      probe_->wait_failed(cause);
    } catch (...) {
      panicked();
    }
  }

  const std::optional<std::string>& abnormal() const { return abnormal_; }
  bool succeeded() const { return !abnormal_ && probe_->succeeded(); }

 private:
  // Call only from a catch block: the bare throw raises the current exception again to get at its
  // text, so std::runtime_error("boom") becomes "task panicked: boom".
  void panicked() {
    probe_.reset();
    try {
      throw;
    } catch (const std::exception& e) {
      abnormal_ = std::string("task panicked: ") + e.what();
    } catch (...) {
      abnormal_ = "task panicked";
    }
  }

  std::unique_ptr<PlatformProbe> probe_;
  std::optional<std::string> abnormal_;
};

}  // namespace

const char* platform_name(Platform platform) { return platform == Platform::AWS ? "AWS" : "Azure"; }

PlatformDetector::PlatformDetector(std::string aws_imds_host, std::string azure_imds_host,
                                   std::chrono::nanoseconds detection_interval, bool aws_without_probing,
                                   std::shared_ptr<runtime::Clock> clock, PlatformProbes probes)
    : aws_imds_host_(std::move(aws_imds_host)),
      azure_imds_host_(std::move(azure_imds_host)),
      detection_interval_(detection_interval),
      aws_without_probing_(aws_without_probing),
      clock_(clock ? std::move(clock) : runtime::system_clock()),
      probes_(std::move(probes)) {}

std::optional<Platform> PlatformDetector::race(const std::stop_token& stop) {
  RaceEntry aws(probes_.aws, aws_imds_host_, stop);
  RaceEntry azure(probes_.azure, azure_imds_host_, stop);
  net::Polled* const entries[] = {&aws, &azure};
  std::optional<Platform> found;
  // The index follows the order of entries, 0 for AWS. Returning true lets the other probe carry
  // on after a failure; false ends the race with found set.
  net::drive(entries, [&](std::size_t index) {
    const RaceEntry& done = index == 0 ? aws : azure;
    if (done.abnormal()) {
      log::error(kTarget, "Error joining platform determination task: {}", *done.abnormal());
      return true;
    }
    if (!done.succeeded()) return true;
    found = index == 0 ? Platform::AWS : Platform::Azure;
    return false;
  });
  return found;  // the loser's connection closes here
}

void PlatformDetector::determine_platform(std::stop_token stop) {
  {
    std::shared_lock lock(last_detection_mu_);
    if (last_detection_) {
      auto elapsed = clock_->mono_now() - *last_detection_;
      if (elapsed < elapsed.zero()) elapsed = elapsed.zero();
      // The bound is inclusive: with an interval of 60 s, a call exactly 60 s after the last
      // detection still returns.
      if (elapsed <= detection_interval_) return;
    }
  }

  std::optional<Platform> found;
  if (aws_without_probing_) {
    found = Platform::AWS;
  } else {
    try {
      found = race(stop);
    } catch (const std::exception& e) {
      // The race itself could not run (no memory for its wait): nothing is found this time.
      log::error(kTarget, "Error joining platform determination task: {}", e.what());
    }
    // A stopped caller is gone: it neither learns nor records anything.
    if (!found && stop.stop_requested()) return;
  }

  if (found) {
    log::info(kTarget, "Detected {} platform.", platform_name(*found));
    std::unique_lock lock(platform_mu_);
    // Written before the time below, so a caller turned away by the interval check can already
    // read it.
    platform_ = found;
  }
  // Read after the race and stored even when nothing was found, so a failed detection also waits
  // out the interval.
  const auto now = clock_->mono_now();
  std::unique_lock lock(last_detection_mu_);
  last_detection_ = now;
}

std::optional<Platform> PlatformDetector::platform() const {
  std::shared_lock lock(platform_mu_);
  return platform_;
}

bool PlatformDetector::is_platform(Platform wanted) {
  if (auto known = platform()) return *known == wanted;
  determine_platform();
  // Read again because the detection may have been skipped or found nothing, and then both
  // questions answer false.
  auto known = platform();
  return known && *known == wanted;
}

std::shared_ptr<PlatformDetector> platform_detector_new(std::string aws_imds_host, std::string azure_imds_host,
                                                        std::chrono::nanoseconds detection_interval,
                                                        std::optional<types::AgentProxyDeploymentModel> deployment_model,
                                                        std::shared_ptr<runtime::Clock> clock, PlatformProbes probes) {
  // An unset model equals neither value and so leads to probing.
  const bool aws_without_probing = deployment_model == types::AgentProxyDeploymentModel::EcsFargate ||
                                   deployment_model == types::AgentProxyDeploymentModel::LambdaContainer;
  return std::make_shared<PlatformDetector>(std::move(aws_imds_host), std::move(azure_imds_host), detection_interval,
                                            aws_without_probing, std::move(clock), std::move(probes));
}

bool PlatformDetector::is_aws_platform() { return is_platform(Platform::AWS); }
bool PlatformDetector::is_azure_platform() { return is_platform(Platform::Azure); }

}  // namespace korvel::assessment
