#include "assessment/platform_detector.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log/log.hpp"

namespace korvel::assessment {

namespace {
constexpr const char* kTarget = "korvel_assessment::gather";

enum class ProbeEnd { kFalse, kTrue, kAbnormal };

struct RaceState {
  std::mutex mu;
  std::condition_variable cv;
  struct Finished {
    int index;
    ProbeEnd end;
    std::string why;
  };
  std::vector<Finished> finished;  // in the order the probes ended
};

void run_probe(const std::shared_ptr<RaceState>& state, int index, const PlatformProbe& probe, const std::string& host,
               std::stop_token stop) {
  ProbeEnd end = ProbeEnd::kFalse;
  std::string why;
  try {
    end = probe(host, stop) ? ProbeEnd::kTrue : ProbeEnd::kFalse;
  } catch (const std::exception& e) {
    end = ProbeEnd::kAbnormal;
    why = std::string("task panicked: ") + e.what();
  } catch (...) {
    end = ProbeEnd::kAbnormal;
    why = "task panicked";
  }
  if (stop.stop_requested() && end != ProbeEnd::kTrue) {
    end = ProbeEnd::kAbnormal;
    why = "task was cancelled";
  }
  {
    std::lock_guard lock(state->mu);
    state->finished.push_back({index, end, std::move(why)});
  }
  state->cv.notify_all();
}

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

std::optional<Platform> PlatformDetector::race() {
  auto state = std::make_shared<RaceState>();
  const PlatformProbe* probes[2] = {&probes_.aws, &probes_.azure};
  const std::string* hosts[2] = {&aws_imds_host_, &azure_imds_host_};
  std::vector<std::jthread> tasks;
  tasks.reserve(2);
  for (int i = 0; i < 2; ++i) {
    tasks.emplace_back([state, i, probe = *probes[i], host = *hosts[i]](std::stop_token stop) {
      run_probe(state, i, probe, host, std::move(stop));
    });
  }

  std::optional<Platform> found;
  {
    std::unique_lock lock(state->mu);
    size_t seen = 0;
    while (!found && seen < tasks.size()) {
      state->cv.wait(lock, [&] { return state->finished.size() > seen; });
      const auto done = state->finished[seen++];
      if (done.end == ProbeEnd::kAbnormal) {
        lock.unlock();
        log::error(kTarget, "Error joining platform determination task: {}", done.why);
        lock.lock();
      } else if (done.end == ProbeEnd::kTrue) {
        found = done.index == 0 ? Platform::AWS : Platform::Azure;
      }
    }
  }
  // The loser is cancelled; joining waits only for its transfer to notice.
  for (auto& t : tasks) t.request_stop();
  tasks.clear();
  return found;
}

void PlatformDetector::determine_platform() {
  {
    std::shared_lock lock(last_detection_mu_);
    if (last_detection_) {
      auto elapsed = clock_->mono_now() - *last_detection_;
      if (elapsed < elapsed.zero()) elapsed = elapsed.zero();
      if (elapsed <= detection_interval_) return;
    }
  }

  std::optional<Platform> found;
  if (aws_without_probing_) {
    found = Platform::AWS;
  } else {
    try {
      found = race();
    } catch (const std::exception& e) {
      // No thread for a probe: nothing is found this time.
      log::error(kTarget, "Error joining platform determination task: {}", e.what());
    }
  }

  if (found) {
    log::info(kTarget, "Detected {} platform.", platform_name(*found));
    std::unique_lock lock(platform_mu_);
    platform_ = found;
  }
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
  auto known = platform();
  return known && *known == wanted;
}

std::shared_ptr<PlatformDetector> platform_detector_new(std::string aws_imds_host, std::string azure_imds_host,
                                                        std::chrono::nanoseconds detection_interval,
                                                        std::optional<types::AgentProxyDeploymentModel> deployment_model,
                                                        std::shared_ptr<runtime::Clock> clock, PlatformProbes probes) {
  const bool aws_without_probing = deployment_model == types::AgentProxyDeploymentModel::EcsFargate ||
                                   deployment_model == types::AgentProxyDeploymentModel::LambdaContainer;
  return std::make_shared<PlatformDetector>(std::move(aws_imds_host), std::move(azure_imds_host), detection_interval,
                                            aws_without_probing, std::move(clock), std::move(probes));
}

bool PlatformDetector::is_aws_platform() { return is_platform(Platform::AWS); }
bool PlatformDetector::is_azure_platform() { return is_platform(Platform::Azure); }

}  // namespace korvel::assessment
