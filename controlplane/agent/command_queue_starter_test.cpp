/*
 * Runs the command queue's loop against scripted services on a fake clock and checks when it
 * connects, how long it pauses, what it logs and which status it publishes. One Script is shared
 * by FakeServices and FakeCommands: a connect or a stream takes the next scripted result and
 * records the fake time, and a call that finds its list empty requests stop, which ends the loop.
 * The loop runs on the test's own thread, except in the last test, which checks the spawned thread
 * with BlockingServices.
 */
#include "controlplane/agent/command_queue_starter.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controlplane/connection_status.hpp"
#include "support/log/log.hpp"

namespace korvel::controlplane {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStarter = "korvel_controlplane::command_queue_starter";
constexpr std::string_view kCommands = "korvel_controlplane::commands";

// One GetCommands stream: how long it lasts on the fake clock and how it ends.
struct Stream {
  std::chrono::milliseconds lasts{0};
  ControlPlaneResult<void> outcome = tl::unexpected(ControlPlaneClientError::broken_channel());
};

// Holds both the plan and the record of a run. The script must run out of connects or streams, or
// have failing roots, for the loop to end.
struct Script {
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  std::stop_source stop;
  std::deque<Result<void>> connects;  // each attempt takes the next; stop when none is left
  std::deque<Stream> streams;         // each pass takes the next; stop when none is left
  Result<void> roots;
  // What happened, with the fake clock's time since the start.
  std::vector<std::chrono::milliseconds> connect_times;
  std::vector<std::chrono::milliseconds> stream_times;
  std::vector<ConnectionStatus> status_at_connect;
  std::vector<ConnectionStatus> status_at_stream;
  std::vector<std::string> requests;
  std::vector<std::string> urls;
  int stored = 0;
  int gathered = 0;
  // Declared after `clock`, because members are initialized in declaration order and this one
  // reads it.
  runtime::Clock::MonoTime start = clock->mono_now();

  std::chrono::milliseconds now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->mono_now() - start);
  }
};

class FakeServices final : public CommandQueueServices {
 public:
  explicit FakeServices(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<std::shared_ptr<const TrustAnchorStore>> build_root_store() override {
    if (!s_->roots) return fail(s_->roots.error());
    return std::shared_ptr<const TrustAnchorStore>();
  }
  Result<BearerAuthService> connect_to_cloud(const std::string& url, TokenManager, std::shared_ptr<const TrustAnchorStore>,
                                             const std::optional<std::string>&) override {
    // The attempt is recorded before the script is checked, so the one that finds it empty counts
    // too: four scripted connects can give five connect times.
    s_->urls.push_back(url);
    s_->connect_times.push_back(s_->now());
    s_->status_at_connect.push_back(subscribe_connection_status().borrow());
    if (s_->connects.empty()) {
      s_->stop.request_stop();
      return fail("stopped");
    }
    auto next = std::move(s_->connects.front());
    s_->connects.pop_front();
    if (!next) return fail(std::move(next).error());
    // Built on a null channel: the service is only handed to store_control_plane_client, which
    // counts it and makes no call on it.
    return BearerAuthService(GrpcChannel(nullptr), nullptr);
  }
  void store_control_plane_client(BearerAuthService) override { ++s_->stored; }
  std::string agent_assessment_json(const assessment::helper::AssessmentGatheringParameters&) override {
    ++s_->gathered;
    // The counter makes each assessment distinct, and the quote inside it tests the escaping. The
    // first is {"n":1,"q":"a\"b"}.
    return "{\"n\":" + std::to_string(s_->gathered) + ",\"q\":\"a\\\"b\"}";
  }
  runtime::Clock& clock() override { return *s_->clock; }

 private:
  std::shared_ptr<Script> s_;
};

class FakeCommands final : public ControlPlaneClient {
 public:
  explicit FakeCommands(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  ControlPlaneResult<void> get_commands(std::string request, std::uint64_t wait_secs) override {
    EXPECT_EQ(wait_secs, 65u);
    s_->requests.push_back(std::move(request));
    s_->stream_times.push_back(s_->now());
    s_->status_at_stream.push_back(subscribe_connection_status().borrow());
    if (s_->streams.empty()) {
      s_->stop.request_stop();
      return tl::unexpected(ControlPlaneClientError::broken_channel());
    }
    auto next = std::move(s_->streams.front());
    s_->streams.pop_front();
    // The stream's life passes on the fake clock before the call returns, so the loop measures
    // exactly `lasts` when it decides whether the stream was long-lived.
    s_->clock->advance(next.lasts);
    return next.outcome;
  }

 protected:
  ControlPlaneResult<std::unique_ptr<EdgeCommanding>> connected_edge_commander() override {
    return tl::unexpected(ControlPlaneClientError::no_control_plane_client());
  }

 private:
  std::shared_ptr<Script> s_;
};

CommandQueueArgs args_for(const std::shared_ptr<Script>& s) {
  return CommandQueueArgs{"https://acme.ec.korvel.test", std::make_shared<FakeCommands>(s),
                          TokenManager(nullptr, nullptr), {}, std::nullopt};
}

// Returns when the loop does: after the script ran out and requested stop, or when the roots fail
// to load. `services` can live on the stack because the loop runs on this thread.
void run(const std::shared_ptr<Script>& s) {
  FakeServices services(s);
  run_command_queue(args_for(s), services, s->stop.get_token());
}

ControlPlaneResult<void> grpc_failure() {
  return tl::unexpected(ControlPlaneClientError::grpc_response_error("status: Unavailable"));
}

TEST(CommandQueue, RequestWrapsTheAssessmentAsOneJsonString) {
  // The text is escaped once more as a JSON string: its \" becomes \\\" and the trailing line
  // break becomes \n.
  EXPECT_EQ(command_request_json("{\"a\":\"x\\\"y\"}\n"),
            "{\"agent_assessment\":\"{\\\"a\\\":\\\"x\\\\\\\"y\\\"}\\n\"}");
}

TEST(CommandQueue, QuickFailuresPauseWithDoublingDelayCappedAtTenSeconds) {
  auto s = std::make_shared<Script>();
  for (int i = 0; i < 17; ++i) {
    s->connects.push_back({});
    s->streams.push_back(Stream{3ms, grpc_failure()});
  }
  s->connects.push_back({});
  run(s);
  ASSERT_EQ(s->connect_times.size(), 18u);
  std::vector<std::chrono::milliseconds> pauses;
  for (std::size_t i = 1; i < s->connect_times.size(); ++i) {
    // stream_times holds the start of a stream, so its 3 ms are taken off to leave the pause
    // alone.
    pauses.push_back(s->connect_times[i] - s->stream_times[i - 1] - 3ms);
  }
  // Doubling from 1 ms reaches 8192 ms at the 14th failure; the next would be 16384 ms and is held
  // at 10000 ms.
  const std::vector<std::chrono::milliseconds> expected = {1ms,    2ms,    4ms,    8ms,    16ms,   32ms,
                                                           64ms,   128ms,  256ms,  512ms,  1024ms, 2048ms,
                                                           4096ms, 8192ms, 10000ms, 10000ms, 10000ms};
  EXPECT_EQ(pauses, expected);
  EXPECT_EQ(s->stored, 18);
}

TEST(CommandQueue, LongStreamReconnectsAtOnceAndResetsTheDelay) {
  auto s = std::make_shared<Script>();
  // The 10000 ms stream sits exactly on kLongLivedStream, so the limit itself counts as
  // long-lived. Without the reset the last gap would be 1 + 8 = 9 ms instead of 2 ms.
  for (auto lasts : {1ms, 1ms, 1ms, 10000ms, 1ms}) {
    s->connects.push_back({});
    s->streams.push_back(Stream{lasts, grpc_failure()});
  }
  s->connects.push_back({});
  run(s);
  ASSERT_EQ(s->connect_times.size(), 6u);
  std::vector<std::chrono::milliseconds> gaps;
  for (std::size_t i = 1; i < s->connect_times.size(); ++i) gaps.push_back(s->connect_times[i] - s->connect_times[i - 1]);
  // 1 ms stream + pause 1, 2, 4; then the 10 s stream with no pause; then pause 1 again.
  const std::vector<std::chrono::milliseconds> expected = {2ms, 3ms, 5ms, 10000ms, 2ms};
  EXPECT_EQ(gaps, expected);
}

TEST(CommandQueue, CleanEndReconnectsAtOnceWithoutWarning) {
  log::ScopedCapture capture;
  auto s = std::make_shared<Script>();
  s->connects = {{}, {}, {}};
  // The empty outcome is success, a clean end. The third pass has no entry and ends with the
  // broken channel that also stops the loop.
  s->streams = {Stream{0ms, grpc_failure()}, Stream{0ms, {}}};
  run(s);
  ASSERT_EQ(s->connect_times.size(), 3u);
  EXPECT_EQ(s->connect_times[1], 1ms);  // after the failure's 1 ms pause
  EXPECT_EQ(s->connect_times[2], 1ms);  // no pause after the clean end
  const auto warns = capture.sink().messages(kStarter);
  // Three passes but two exit lines: the clean end of the second logs none. The third is logged
  // although stop was already requested.
  const std::vector<std::string> expected = {
      "Connecting to Korvel Cloud at https://acme.ec.korvel.test",
      "Starting command queue...",
      "Command queue exited: Korvel: Internal error occurred. gRPC status status: Unavailable.",
      "Connecting to Korvel Cloud at https://acme.ec.korvel.test",
      "Starting command queue...",
      "Connecting to Korvel Cloud at https://acme.ec.korvel.test",
      "Starting command queue...",
      "Command queue exited: No GetCommands prompt received from server. Assuming channel is broken.",
  };
  EXPECT_EQ(warns, expected);
}

TEST(CommandQueue, FailedConnectsRetryEverySecondWithoutTouchingTheBackoff) {
  log::ScopedCapture capture;
  auto s = std::make_shared<Script>();
  // Of the three-level error the log shows the message and its direct cause, "connect failed:
  // refused"; "deeper" does not appear.
  s->connects = {fail_with("connect failed", Error("refused", Error("deeper"))), {}, fail("no route"), {}};
  s->streams = {Stream{0ms, grpc_failure()}, Stream{0ms, grpc_failure()}};
  run(s);
  // The first stream's failure paused 1 ms; the failed connect after it left the back-off as it
  // was, so the second stream's failure paused 2 ms.
  const std::vector<std::chrono::milliseconds> times = {0ms, 1000ms, 1001ms, 2001ms, 2003ms};
  // From 0 ms the refused connect waits 1 s; at 1001 ms the next one fails and waits until 2001
  // ms; the fifth, at 2003 ms, finds the script empty.
  EXPECT_EQ(s->connect_times, times);
  for (auto status : s->status_at_connect) EXPECT_EQ(status, ConnectionStatus::Connecting);
  for (auto status : s->status_at_stream) EXPECT_EQ(status, ConnectionStatus::Connected);
  EXPECT_EQ(subscribe_connection_status().borrow(), ConnectionStatus::Disconnected);
  const std::vector<std::string> expected = {
      "Attempt connecting to Korvel Cloud.", "connect failed: refused", "Attempt connecting to Korvel Cloud.",
      "Connected to Korvel Cloud.",          "Attempt connecting to Korvel Cloud.", "no route",
      "Attempt connecting to Korvel Cloud.", "Connected to Korvel Cloud.",
      "Attempt connecting to Korvel Cloud.", "stopped",
  };
  EXPECT_EQ(capture.sink().messages(kCommands), expected);
}

TEST(CommandQueue, EveryPassCarriesAFreshAssessment) {
  auto s = std::make_shared<Script>();
  s->connects = {{}, {}, {}};
  s->streams = {Stream{0ms, grpc_failure()}, Stream{0ms, grpc_failure()}};
  run(s);
  ASSERT_EQ(s->requests.size(), 3u);
  for (std::size_t i = 0; i < s->requests.size(); ++i) {
    const auto request = nlohmann::json::parse(s->requests[i]);
    ASSERT_EQ(request.size(), 1u);
    // Parsing takes off the outer escaping, so the value equals the text the fake gathered; i + 1
    // shows one gathering for each pass.
    EXPECT_EQ(request["agent_assessment"], "{\"n\":" + std::to_string(i + 1) + ",\"q\":\"a\\\"b\"}");
  }
  EXPECT_EQ(s->urls, std::vector<std::string>(3, "https://acme.ec.korvel.test"));
}

TEST(CommandQueue, UnloadableTrustAnchorsEndTheQueue) {
  log::ScopedCapture capture;
  auto s = std::make_shared<Script>();
  s->roots = fail("failed to load native certificates: no file");
  run(s);
  EXPECT_TRUE(s->connect_times.empty());
  // The loop returned by itself on the load error; the script did not stop it.
  EXPECT_FALSE(s->stop.stop_requested());
  const auto messages = capture.sink().messages(kStarter);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "unable to build root store: failed to load native certificates: no file");
}

// Blocks the first connect until released, so the test can see that starting does not wait.
class BlockingServices final : public CommandQueueServices {
 public:
  std::promise<void> entered;
  std::shared_future<void> release;
  std::atomic<int> attempts{0};
  runtime::FakeClock fake;

  Result<std::shared_ptr<const TrustAnchorStore>> build_root_store() override {
    return std::shared_ptr<const TrustAnchorStore>();
  }
  Result<BearerAuthService> connect_to_cloud(const std::string&, TokenManager, std::shared_ptr<const TrustAnchorStore>,
                                             const std::optional<std::string>&) override {
    // First attempt alone: a second set_value on the same promise would throw.
    if (attempts++ == 0) {
      entered.set_value();
      release.wait();
    }
    return fail("unreachable");
  }
  void store_control_plane_client(BearerAuthService) override {}
  std::string agent_assessment_json(const assessment::helper::AssessmentGatheringParameters&) override { return "{}"; }
  runtime::Clock& clock() override { return fake; }
};

TEST(CommandQueue, SpawnReturnsBeforeConnectingAndStopsWhenDropped) {
  auto s = std::make_shared<Script>();
  auto services = std::make_shared<BlockingServices>();
  std::promise<void> gate;
  services->release = gate.get_future().share();
  auto entered = services->entered.get_future();
  {
    auto thread = spawn_command_queue(args_for(s), services);
    // Starting returned while the first attempt is still held.
    entered.wait();
    EXPECT_EQ(services->attempts.load(), 1);
    // Must come before the scope ends, or the join would wait for ever on the held attempt.
    gate.set_value();
  }  // stop requested and joined here
  // The loop may have retried between the release and the stop, so the count has only a lower
  // bound.
  EXPECT_GE(services->attempts.load(), 1);
}

}  // namespace
}  // namespace korvel::controlplane
