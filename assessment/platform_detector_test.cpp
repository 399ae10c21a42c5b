#include "assessment/platform_detector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/log/log.hpp"

namespace korvel::assessment {
namespace {

using std::chrono::seconds;

// Counts calls and answers as told; a "hang" probe waits until it is cancelled.
struct FakeProbe {
  enum class Mode { kTrue, kFalse, kHang, kThrow, kTrueAfterRelease };
  std::atomic<Mode> mode{Mode::kFalse};
  std::atomic<int> calls{0};
  std::atomic<bool> cancelled{false};
  std::string host_seen;
  std::mutex mu;
  std::condition_variable_any cv;
  bool released = false;

  PlatformProbe fn() {
    return [this](const std::string& host, std::stop_token stop) {
      ++calls;
      {
        std::lock_guard lock(mu);
        host_seen = host;
      }
      switch (mode.load()) {
        case Mode::kTrue: return true;
        case Mode::kFalse: return false;
        case Mode::kThrow: throw std::runtime_error("probe blew up");
        case Mode::kTrueAfterRelease: {
          std::unique_lock lock(mu);
          cv.wait(lock, stop, [&] { return released; });
          if (stop.stop_requested()) cancelled = true;
          return !stop.stop_requested();
        }
        case Mode::kHang: {
          std::mutex m;
          std::condition_variable_any cv_any;
          std::unique_lock lock(m);
          cv_any.wait(lock, stop, [] { return false; });
          cancelled = true;
          return false;
        }
      }
      return false;
    };
  }
};

struct Fixture {
  FakeProbe aws, azure;
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  PlatformDetector make(bool aws_without_probing = false) {
    return PlatformDetector("aws-host", "azure-host", seconds(60), aws_without_probing, clock,
                            PlatformProbes{aws.fn(), azure.fn()});
  }
};

TEST(PlatformDetection, AwsOnly) {
  log::ScopedCapture capture;
  Fixture f;
  f.aws.mode = FakeProbe::Mode::kTrue;
  auto d = f.make();
  EXPECT_TRUE(d.is_aws_platform());
  EXPECT_FALSE(d.is_azure_platform());
  EXPECT_EQ(f.aws.host_seen, "aws-host");
  EXPECT_EQ(f.azure.host_seen, "azure-host");
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "korvel_assessment::gather");
  EXPECT_EQ(records[0].message, "Detected AWS platform.");
}

TEST(PlatformDetection, AzureOnly) {
  log::ScopedCapture capture;
  Fixture f;
  f.azure.mode = FakeProbe::Mode::kTrue;
  auto d = f.make();
  EXPECT_TRUE(d.is_azure_platform());
  EXPECT_FALSE(d.is_aws_platform());
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_EQ(capture.sink().records()[0].message, "Detected Azure platform.");
  // Known now: no further probes.
  d.determine_platform();
  f.clock->advance(seconds(3600));
  EXPECT_TRUE(d.is_azure_platform());
  EXPECT_EQ(f.aws.calls + f.azure.calls, 2);
}

TEST(PlatformDetection, NeitherThenNoProbeWithinTheInterval) {
  log::ScopedCapture capture;
  Fixture f;
  auto d = f.make();
  EXPECT_FALSE(d.is_aws_platform());
  EXPECT_EQ(f.aws.calls, 1);
  EXPECT_EQ(f.azure.calls, 1);
  f.clock->advance(seconds(60));  // exactly 60 s: not yet due
  EXPECT_FALSE(d.is_azure_platform());
  EXPECT_FALSE(d.is_aws_platform());
  EXPECT_EQ(f.aws.calls, 1);
  f.clock->advance(std::chrono::milliseconds(1));
  f.azure.mode = FakeProbe::Mode::kTrue;
  EXPECT_TRUE(d.is_azure_platform());
  EXPECT_EQ(f.aws.calls, 2);
  EXPECT_EQ(f.azure.calls, 2);
  ASSERT_EQ(capture.sink().records().size(), 1u);
}

TEST(PlatformDetection, DeploymentModelsThatSkipProbing) {
  log::ScopedCapture capture;
  Fixture f;
  auto d = f.make(/*aws_without_probing=*/true);
  EXPECT_TRUE(d.is_aws_platform());
  EXPECT_EQ(f.aws.calls + f.azure.calls, 0);
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_EQ(capture.sink().records()[0].message, "Detected AWS platform.");
}

TEST(PlatformDetection, ProbingByDeploymentModel) {
  using M = types::AgentProxyDeploymentModel;
  const std::pair<std::optional<M>, bool> cases[] = {{std::nullopt, true},  {M::Vm, true},
                                                     {M::Kubernetes, true}, {M::VirtualAppliance, true},
                                                     {M::EcsFargate, false}, {M::LambdaContainer, false}};
  for (const auto& [model, probes] : cases) {
    Fixture f;
    auto d = platform_detector_new("a", "b", seconds(60), model, f.clock, PlatformProbes{f.aws.fn(), f.azure.fn()});
    EXPECT_EQ(d->is_aws_platform(), !probes);
    EXPECT_EQ(f.aws.calls + f.azure.calls, probes ? 2 : 0);
  }
}

TEST(PlatformDetection, WinnerCancelsTheLoser) {
  Fixture f;
  f.aws.mode = FakeProbe::Mode::kHang;
  f.azure.mode = FakeProbe::Mode::kTrue;
  auto d = f.make();
  d.determine_platform();  // returns although the AWS probe would never end by itself
  EXPECT_EQ(d.platform(), Platform::Azure);
  EXPECT_TRUE(f.aws.cancelled);
}

TEST(PlatformDetection, SecondSuccessDoesNotCount) {
  Fixture f;
  f.aws.mode = FakeProbe::Mode::kTrueAfterRelease;  // would succeed, but only later
  f.azure.mode = FakeProbe::Mode::kTrue;
  auto d = f.make();
  d.determine_platform();
  EXPECT_EQ(d.platform(), Platform::Azure);
  EXPECT_TRUE(f.aws.cancelled);
}

TEST(PlatformDetection, PanickingProbeIsLoggedAndTheOtherStillCounts) {
  log::ScopedCapture capture;
  Fixture f;
  f.aws.mode = FakeProbe::Mode::kThrow;
  // Azure answers only once the failed AWS task was reported, so the order is fixed.
  PlatformProbe azure = [&capture](const std::string&, std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (capture.sink().records().empty() && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return true;
  };
  PlatformDetector d("aws-host", "azure-host", seconds(60), false, f.clock, PlatformProbes{f.aws.fn(), azure});
  EXPECT_TRUE(d.is_azure_platform());
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "Error joining platform determination task: task panicked: probe blew up");
  EXPECT_EQ(records[1].message, "Detected Azure platform.");
}

TEST(PlatformDetection, FoundPlatformIsNeverReset) {
  Fixture f;
  f.aws.mode = FakeProbe::Mode::kTrue;
  auto d = f.make();
  d.determine_platform();
  f.aws.mode = FakeProbe::Mode::kFalse;
  f.clock->advance(seconds(61));
  d.determine_platform();  // runs again (explicit call), finds nothing, keeps AWS
  EXPECT_EQ(f.aws.calls, 2);
  EXPECT_TRUE(d.is_aws_platform());
}

}  // namespace
}  // namespace korvel::assessment

#include "support/testing/scripted_http_peer.hpp"

namespace korvel::assessment {
namespace {

using nlohmann::json;
using korvel::testing::ScriptedHttpPeer;

// Loopback peers on a loaded machine may need longer than the real 200 and 50 ms.
constexpr std::uint64_t kSlackMs = 5000;

PlatformProbes slack_probes() {
  return PlatformProbes{[](const std::string& h, std::stop_token s) { return probe_aws_imds(h, std::move(s), kSlackMs); },
                        [](const std::string& h, std::stop_token s) { return probe_azure_imds(h, std::move(s), kSlackMs); }};
}

TEST(PlatformProbes, DefaultTimeouts) {
  ScriptedHttpPeer slow(json{{"PUT /latest/api/token", {{"body", "t"}, {"delay", 2}}},
                             {"GET /metadata/instance", {{"body", "{}"}, {"delay", 2}}}});
  EXPECT_FALSE(probe_aws_imds(slow.host()));
  EXPECT_FALSE(probe_azure_imds(slow.host()));
}

TEST(PlatformProbes, AgainstLoopbackServices) {
  ScriptedHttpPeer aws(json{{"PUT /latest/api/token", {{"body", "t"}}}});
  ScriptedHttpPeer azure(json{{"GET /metadata/instance", {{"body", "{}"}}}});
  ScriptedHttpPeer nothing;
  EXPECT_TRUE(probe_aws_imds(aws.host(), {}, kSlackMs));
  EXPECT_FALSE(probe_aws_imds(nothing.host(), {}, kSlackMs));
  EXPECT_TRUE(probe_azure_imds(azure.host(), {}, kSlackMs));
  EXPECT_FALSE(probe_azure_imds(nothing.host(), {}, kSlackMs));
  EXPECT_FALSE(probe_azure_imds("127.0.0.1:9"));
  ASSERT_EQ(azure.requests().size(), 1u);
  EXPECT_EQ(azure.requests()[0]["target"], "/metadata/instance?api-version=2021-02-01");
  EXPECT_EQ(korvel::testing::own_headers(azure.requests()[0]),
            (std::vector<std::pair<std::string, std::string>>{{"Metadata", "true"}}));
  EXPECT_EQ(korvel::testing::own_headers(aws.requests()[0]),
            (std::vector<std::pair<std::string, std::string>>{{"X-aws-ec2-metadata-token-ttl-seconds", "120"}}));
}

TEST(PlatformProbes, StopTokenCancelsTheRequest) {
  ScriptedHttpPeer aws(json{{"PUT /latest/api/token", {{"body", "t"}, {"delay", 1}}}});
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(probe_aws_imds(aws.host(), stop.get_token()));
}

TEST(PlatformDetection, RealProbesAwsAndAzureInstances) {
  ScriptedHttpPeer aws_instance(json{{"PUT /latest/api/token", {{"body", "t"}}}});
  ScriptedHttpPeer azure_instance(json{{"PUT /latest/api/token", {{"status", 405}}},
                                       {"GET /metadata/instance", {{"body", "{}"}}}});
  auto clock = std::make_shared<runtime::FakeClock>();
  PlatformDetector on_aws(aws_instance.host(), aws_instance.host(), seconds(60), false, clock, slack_probes());
  EXPECT_TRUE(on_aws.is_aws_platform());
  PlatformDetector on_azure(azure_instance.host(), azure_instance.host(), seconds(60), false, clock, slack_probes());
  EXPECT_TRUE(on_azure.is_azure_platform());
  PlatformDetector nowhere("127.0.0.1:9", "127.0.0.1:9", seconds(60), false, clock);
  EXPECT_FALSE(nowhere.is_aws_platform());
  EXPECT_FALSE(nowhere.platform());
}

}  // namespace
}  // namespace korvel::assessment
