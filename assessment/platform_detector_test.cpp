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
