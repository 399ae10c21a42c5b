/*
 * Tests the choice between AWS and Azure on two levels: first PlatformDetector with scripted
 * probes and a fake clock, then the real metadata probes against loopback peers. A test sets the
 * scripts, builds a detector, asks it for the platform and checks call counts, captured log
 * records and elapsed time. The fake clock governs the interval between detections, while probe
 * delays and elapsed-time bounds run on real time. A scripted probe copies its end and delay from
 * the script when it starts, so a changed script takes effect at the next detection.
 */
#include "assessment/platform_detector.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "assessment/testing/fake_probe.hpp"
#include "support/log/log.hpp"
#include "support/net/poll_loop.hpp"
#include "support/net/testing/loopback.hpp"
#include "support/testing/resource_watch.hpp"
#include "support/testing/scripted_http_peer.hpp"

namespace korvel::assessment {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using End = testing::ProbeScript::End;

// The starters handed to the detector keep pointers to aws and azure, so a Fixture must stay in
// place and outlive its detector; the tests declare it first for that reason. A script left alone
// ends in failure.
struct Fixture {
  testing::ProbeScript aws, azure;
  // Shared with the detector, so a test can still move the time after make().
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  PlatformDetector make(bool aws_without_probing = false) {
    return PlatformDetector("aws-host", "azure-host", seconds(60), aws_without_probing, clock,
                            PlatformProbes{aws.start(), azure.start()});
  }
};

TEST(PlatformDetection, AwsOnly) {
  log::ScopedCapture capture;
  Fixture f;
  f.aws.end = End::kSuccess;
  auto d = f.make();
  // The first query runs the detection; the one after it must be answered from the stored result.
  EXPECT_TRUE(d.is_aws_platform());
  EXPECT_FALSE(d.is_azure_platform());
  EXPECT_EQ(f.aws.host_seen(), "aws-host");
  EXPECT_EQ(f.azure.host_seen(), "azure-host");
  // Read after both queries, so a count of one also shows that the second query logged nothing.
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "korvel_assessment::gather");
  EXPECT_EQ(records[0].message, "Detected AWS platform.");
}

TEST(PlatformDetection, AzureOnly) {
  log::ScopedCapture capture;
  Fixture f;
  f.azure.end = End::kSuccess;
  auto d = f.make();
  EXPECT_TRUE(d.is_azure_platform());
  EXPECT_FALSE(d.is_aws_platform());
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_EQ(capture.sink().records()[0].message, "Detected Azure platform.");
  // Known now: no further probes.
  d.determine_platform();
  // The explicit call above comes while the clock stands still, inside the interval; the query
  // below comes an hour later, with the platform known. Neither may start a probe, so the total
  // stays at the two starts of the first detection. With the clock advanced first, the explicit
  // call would probe again, as in FoundPlatformIsNeverReset.
  f.clock->advance(seconds(3600));
  EXPECT_TRUE(d.is_azure_platform());
  EXPECT_EQ(f.aws.calls + f.azure.calls, 2);
}

TEST(PlatformDetection, NeitherThenNoProbeWithinTheInterval) {
  log::ScopedCapture capture;
  Fixture f;
  auto d = f.make();
  // Both scripts fail by default, so this detection finds nothing and starts the 60 s interval.
  EXPECT_FALSE(d.is_aws_platform());
  EXPECT_EQ(f.aws.calls, 1);
  EXPECT_EQ(f.azure.calls, 1);
  f.clock->advance(seconds(60));  // exactly 60 s: not yet due
  EXPECT_FALSE(d.is_azure_platform());
  EXPECT_FALSE(d.is_aws_platform());
  EXPECT_EQ(f.aws.calls, 1);
  // Now 60.001 s have passed, which is more than the interval, so the next query probes again. The
  // Azure script is switched before that query because the new probe reads it at its start.
  f.clock->advance(std::chrono::milliseconds(1));
  f.azure.end = End::kSuccess;
  EXPECT_TRUE(d.is_azure_platform());
  EXPECT_EQ(f.aws.calls, 2);
  EXPECT_EQ(f.azure.calls, 2);
  // The first detection found nothing and logged nothing; the one record belongs to the second.
  ASSERT_EQ(capture.sink().records().size(), 1u);
}

TEST(PlatformDetection, DeploymentModelsThatSkipProbing) {
  log::ScopedCapture capture;
  Fixture f;
  // With this flag AWS is taken as given: no probe starts, yet the platform is logged in the same
  // words as a detected one.
  auto d = f.make(/*aws_without_probing=*/true);
  EXPECT_TRUE(d.is_aws_platform());
  EXPECT_EQ(f.aws.calls + f.azure.calls, 0);
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_EQ(capture.sink().records()[0].message, "Detected AWS platform.");
}

TEST(PlatformDetection, ProbingByDeploymentModel) {
  using M = types::AgentProxyDeploymentModel;
  // The bool tells whether the model leaves probing on; having no model at all counts as probing.
  const std::pair<std::optional<M>, bool> cases[] = {{std::nullopt, true},  {M::Vm, true},
                                                     {M::Kubernetes, true}, {M::VirtualAppliance, true},
                                                     {M::EcsFargate, false}, {M::LambdaContainer, false}};
  for (const auto& [model, probes] : cases) {
    // A new Fixture per case, so the counts start at zero.
    Fixture f;
    auto d = platform_detector_new("a", "b", seconds(60), model, f.clock, PlatformProbes{f.aws.start(), f.azure.start()});
    // The scripted probes fail, so a model that probes ends without AWS, while one that skips
    // probing is AWS from the start. Hence the negation, and 2 or 0 probe starts below.
    EXPECT_EQ(d->is_aws_platform(), !probes);
    EXPECT_EQ(f.aws.calls + f.azure.calls, probes ? 2 : 0);
  }
}

TEST(PlatformDetection, WinnerClosesTheLoser) {
  Fixture f;
  // This probe sets no deadline of its own, so the detection can return only because Azure's
  // success ends the race.
  f.aws.end = End::kNever;
  f.azure.end = End::kSuccess;
  auto d = f.make();
  d.determine_platform();  // returns although the AWS probe would never end by itself
  EXPECT_EQ(d.platform(), Platform::Azure);
  // A fake probe sets this flag in its destructor if it had not finished, so it shows that the
  // loser was destroyed while still running.
  EXPECT_TRUE(f.aws.closed_early);
  EXPECT_FALSE(f.azure.closed_early);
}

// Both would succeed: the one that ends first decides, and the other is closed before it ends.
TEST(PlatformDetection, FirstFinisherWins) {
  for (const bool aws_first : {true, false}) {
    // Whichever script is to lose gets a delay of 300 ms, counted in real time from the start of
    // its probe.
    Fixture f;
    f.aws.end = End::kSuccess;
    f.azure.end = End::kSuccess;
    (aws_first ? f.azure : f.aws).delay = 300ms;
    auto d = f.make();
    // Started after the setup, so that it measures the race alone.
    korvel::testing::ResourceWatch watch;
    d.determine_platform();
    EXPECT_EQ(d.platform(), aws_first ? Platform::AWS : Platform::Azure) << aws_first;
    EXPECT_TRUE((aws_first ? f.azure : f.aws).closed_early) << aws_first;
    // The bound equals the loser's delay: a detector that waited for both probes would fail here.
    EXPECT_LT(watch.elapsed(), 300ms) << aws_first;
  }
}

TEST(PlatformDetection, PanickingProbeIsLoggedAndTheOtherStillCounts) {
  log::ScopedCapture capture;
  Fixture f;
  f.aws.end = End::kThrow;
  // Azure answers after the AWS probe failed, so the order is fixed.
  f.azure.end = End::kSuccess;
  // Real time, not the fake clock. The AWS probe has no delay and throws at its first step, well
  // before these 20 ms are over.
  f.azure.delay = 20ms;
  auto d = f.make();
  // The exception ends the AWS probe alone; it must not reach the caller or stop the race.
  EXPECT_TRUE(d.is_azure_platform());
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  // The end of the message is the text of the exception thrown by FakeProbe::advance.
  EXPECT_EQ(records[0].message, "Error joining platform determination task: task panicked: probe blew up");
  EXPECT_EQ(records[1].message, "Detected Azure platform.");
}

TEST(PlatformDetection, AProbeThatCannotStartIsLoggedAndTheOtherStillCounts) {
  log::ScopedCapture capture;
  Fixture f;
  f.azure.end = End::kSuccess;
  // This starter throws before a probe exists, so the failure comes from the start and not from a
  // step of the race. It must be logged in the same form and leave Azure's probe running.
  PlatformProbeStart broken = [](const std::string&, std::stop_token) -> std::unique_ptr<PlatformProbe> {
    throw std::runtime_error("no socket");
  };
  // Built without make(), which would install the scripted AWS starter.
  PlatformDetector d("aws-host", "azure-host", seconds(60), false, f.clock, PlatformProbes{broken, f.azure.start()});
  EXPECT_TRUE(d.is_azure_platform());
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Error joining platform determination task: task panicked: no socket");
  EXPECT_EQ(records[1].message, "Detected Azure platform.");
}

TEST(PlatformDetection, FoundPlatformIsNeverReset) {
  Fixture f;
  f.aws.end = End::kSuccess;
  auto d = f.make();
  d.determine_platform();
  f.aws.end = End::kFailure;
  // One second past the interval, so that the explicit call below is due to probe.
  f.clock->advance(seconds(61));
  d.determine_platform();  // runs again (explicit call), finds nothing, keeps AWS
  // Two starts prove that the second detection really ran and failed; AWS is kept in spite of it,
  // not for lack of a new probe.
  EXPECT_EQ(f.aws.calls, 2);
  EXPECT_TRUE(d.is_aws_platform());
}

// A stopped caller gets both probes ended at once, and its detection leaves no trace: the next one
// probes again without waiting out the interval.
TEST(PlatformDetection, AStopEndsTheDetectionAtOnce) {
  log::ScopedCapture capture;
  Fixture f;
  // Neither probe would end by itself, so the stop is the one thing that can let the call return.
  f.aws.end = End::kNever;
  f.azure.end = End::kNever;
  auto d = f.make();
  std::stop_source stop;
  korvel::testing::ResourceWatch watch;
  // The thread holds a reference to stop and is declared after it, so it is joined before stop is
  // destroyed. The watch is already running when the sleep begins, which makes the lower bound
  // below reliable.
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  d.determine_platform(stop.get_token());
  // The lower bound shows that the detection was waiting until the stop came; the upper one allows
  // a second for a busy machine.
  EXPECT_GE(watch.elapsed(), 100ms);
  EXPECT_LT(watch.elapsed(), 1100ms);
  EXPECT_FALSE(d.platform());
  EXPECT_TRUE(capture.sink().records().empty());
  // The clock has not moved, so a stopped detection that counted for the interval would block this
  // query. AWS still never ends, and Azure's second start decides.
  f.azure.end = End::kSuccess;
  EXPECT_TRUE(d.is_azure_platform());
  EXPECT_EQ(f.azure.calls, 2);
}

}  // namespace
}  // namespace korvel::assessment

namespace korvel::assessment {
namespace {

using nlohmann::json;
using korvel::testing::ResourceWatch;
using korvel::testing::ScriptedHttpPeer;
using korvel::testing::ThreadWatch;

// Loopback peers on a loaded machine may need longer than the real 200 and 50 ms.
constexpr std::uint64_t kSlackMs = 2000;

// A probe starter takes just a host and a stop token, so the longer time-out has to be bound here.
PlatformProbes slack_probes() {
  return PlatformProbes{[](const std::string& h, std::stop_token s) { return probe_aws_imds(h, std::move(s), kSlackMs); },
                        [](const std::string& h, std::stop_token s) { return probe_azure_imds(h, std::move(s), kSlackMs); }};
}

// Runs one probe to its end.
bool ran(const std::unique_ptr<PlatformProbe>& probe) {
  net::drive(*probe);
  return probe->succeeded();
}

TEST(PlatformProbes, DefaultTimeouts) {
  // The replies would be accepted if they came in time; the delay holds them back beyond the
  // default limits, which apply because no time-out is passed.
  ScriptedHttpPeer slow(json{{"PUT /latest/api/token", {{"body", "t"}, {"delay", 2}}},
                             {"GET /metadata/instance", {{"body", "{}"}, {"delay", 2}}}});
  EXPECT_FALSE(ran(probe_aws_imds(slow.host())));
  EXPECT_FALSE(ran(probe_azure_imds(slow.host())));
}

TEST(PlatformProbes, AgainstLoopbackServices) {
  ScriptedHttpPeer aws(json{{"PUT /latest/api/token", {{"body", "t"}}}});
  ScriptedHttpPeer azure(json{{"GET /metadata/instance", {{"body", "{}"}}}});
  // Without routes this peer answers 404, which neither probe may take for its platform.
  ScriptedHttpPeer nothing;
  EXPECT_TRUE(ran(probe_aws_imds(aws.host(), {}, kSlackMs)));
  EXPECT_FALSE(ran(probe_aws_imds(nothing.host(), {}, kSlackMs)));
  EXPECT_TRUE(ran(probe_azure_imds(azure.host(), {}, kSlackMs)));
  EXPECT_FALSE(ran(probe_azure_imds(nothing.host(), {}, kSlackMs)));
  // Expects nothing to listen on this port, so the probe fails at connecting rather than on a
  // reply.
  EXPECT_FALSE(ran(probe_azure_imds("127.0.0.1:9")));
  ASSERT_EQ(azure.requests().size(), 1u);
  EXPECT_EQ(azure.requests()[0]["method"], "GET");
  // The route above is keyed by path alone, so the query string is checked here.
  EXPECT_EQ(azure.requests()[0]["target"], "/metadata/instance?api-version=2021-02-01");
  // own_headers leaves out what the HTTP client adds by itself, so this is what the probe sets.
  EXPECT_EQ(korvel::testing::own_headers(azure.requests()[0]),
            (std::vector<std::pair<std::string, std::string>>{{"Metadata", "true"}}));
  EXPECT_EQ(aws.requests()[0]["method"], "PUT");
  EXPECT_EQ(aws.requests()[0]["target"], "/latest/api/token");
  EXPECT_EQ(korvel::testing::own_headers(aws.requests()[0]),
            (std::vector<std::pair<std::string, std::string>>{{"X-aws-ec2-metadata-token-ttl-seconds", "120"}}));
}

TEST(PlatformProbes, StopTokenCancelsTheRequest) {
  ScriptedHttpPeer aws(json{{"PUT /latest/api/token", {{"body", "t"}, {"delay", 1}}}});
  std::stop_source stop;
  // Requested before the probe is built, so the probe begins with a token that is already stopped.
  stop.request_stop();
  EXPECT_FALSE(ran(probe_aws_imds(aws.host(), stop.get_token())));
}

TEST(PlatformDetection, RealProbesAwsAndAzureInstances) {
  // One peer stands for a whole instance: both probes go to the same host, as on real machines,
  // where the two clouds share one metadata address.
  ScriptedHttpPeer aws_instance(json{{"PUT /latest/api/token", {{"body", "t"}}}});
  // Refusing the AWS token request with 405 leaves the Azure route as the one that can succeed.
  ScriptedHttpPeer azure_instance(json{{"PUT /latest/api/token", {{"status", 405}}},
                                       {"GET /metadata/instance", {{"body", "{}"}}}});
  auto clock = std::make_shared<runtime::FakeClock>();
  PlatformDetector on_aws(aws_instance.host(), aws_instance.host(), seconds(60), false, clock, slack_probes());
  EXPECT_TRUE(on_aws.is_aws_platform());
  PlatformDetector on_azure(azure_instance.host(), azure_instance.host(), seconds(60), false, clock, slack_probes());
  EXPECT_TRUE(on_azure.is_azure_platform());
  // No probes are passed, so the default ones run, with their own time-outs.
  PlatformDetector nowhere("127.0.0.1:9", "127.0.0.1:9", seconds(60), false, clock);
  EXPECT_FALSE(nowhere.is_aws_platform());
  EXPECT_FALSE(nowhere.platform());
}

// The race over real exchanges, one service per peer: the outcome and how long it took.
TEST(PlatformDetection, RacesTheRealProbesOnLoopback) {
  const json token = {{"PUT /latest/api/token", {{"body", "t"}}}};
  const json instance = {{"GET /metadata/instance", {{"body", "{}"}}}};
  const json nothing = json::object();  // 404 to everything
  struct Case {
    std::string name;
    json aws, azure;
    // Empty when no platform should be found; then no log record is expected either.
    std::optional<Platform> want;
  } cases[] = {
      {"AWS answers", token, nothing, Platform::AWS},
      {"Azure answers", json{{"PUT /latest/api/token", {{"status", 405}}}}, instance, Platform::Azure},
      {"both 404", nothing, nothing, std::nullopt},
  };
  for (const Case& c : cases) {
    // New peers for each case, so the request counts below start at zero.
    ScriptedHttpPeer aws(c.aws), azure(c.azure);
    log::ScopedCapture capture;
    PlatformDetector d(aws.host(), azure.host(), seconds(60), false, std::make_shared<runtime::FakeClock>(),
                       slack_probes());
    ResourceWatch watch;
    d.determine_platform();
    EXPECT_EQ(d.platform(), c.want) << c.name;
    // Staying below the time-out shows that the replies decided the case, not an expired limit.
    EXPECT_LT(watch.elapsed(), std::chrono::milliseconds(kSlackMs)) << c.name;
    EXPECT_LT(watch.peak_growth_mib(), 64) << c.name;
    ASSERT_EQ(capture.sink().records().size(), c.want ? 1u : 0u) << c.name;
    if (c.want) {
      EXPECT_EQ(capture.sink().records()[0].message, fmt::format("Detected {} platform.", platform_name(*c.want)));
    }
    // Each probe sends one request; the loser's may be closed before its peer read it.
    const size_t aws_got = aws.requests().size(), azure_got = azure.requests().size();
    EXPECT_LE(aws_got, 1u) << c.name;
    EXPECT_LE(azure_got, 1u) << c.name;
    // Unless Azure won, the AWS probe ran to its end, so its peer must have logged the request.
    // Example: with both 404 the two counts are 1, but when Azure wins the AWS count may be 0 or
    // 1. The next check is the mirror image.
    if (c.want != Platform::Azure) {
      EXPECT_EQ(aws_got, 1u) << c.name;
    }
    if (c.want != Platform::AWS) {
      EXPECT_EQ(azure_got, 1u) << c.name;
    }
  }
}

// With the real time-outs and peers that never answer, detection takes the longer one, 200 ms, and
// not more; no thread is started for it.
TEST(PlatformDetection, SilentServicesEndAtTheLongerTimeOut) {
  // The kernel completes the handshake for a listening socket without an accept, so the probes
  // connect and then wait for a reply until they time out.
  net::testing::Listener aws(AF_INET), azure(AF_INET);  // connects complete; nobody ever reads
  auto host = [](const net::testing::Listener& l) { return "127.0.0.1:" + std::to_string(l.port()); };
  PlatformDetector d(host(aws), host(azure), seconds(60), false, std::make_shared<runtime::FakeClock>());
  ResourceWatch watch;
  ThreadWatch threads;
  d.determine_platform();
  // Both probes are driven on the calling thread, so the thread count may not rise even for a
  // moment.
  EXPECT_EQ(threads.peak_growth(), 0);
  EXPECT_FALSE(d.platform());
  // Azure's shorter time-out, 50 ms, must not end the detection while AWS is still waiting.
  EXPECT_GE(watch.elapsed(), 200ms);
  EXPECT_LT(watch.elapsed(), 1200ms);
  EXPECT_LT(watch.peak_growth_mib(), 64);
}

// Azure answers at once while AWS stays silent: detection ends with Azure without waiting for AWS's
// time-out, and the AWS peer sees its connection closed right then.
TEST(PlatformDetection, AnAnswerEndsTheRaceAndClosesTheSilentProbe) {
  net::testing::SilentPeer aws;
  ScriptedHttpPeer azure(json{{"GET /metadata/instance", {{"body", "{}"}}}});
  // AWS gets 5 s so that a connection closed early cannot be mistaken for its time-out.
  PlatformDetector d("127.0.0.1:" + std::to_string(aws.port()), azure.host(), seconds(60), false, std::make_shared<runtime::FakeClock>(),
                     PlatformProbes{[](const std::string& h, std::stop_token s) { return probe_aws_imds(h, s, 5000); },
                                    [](const std::string& h, std::stop_token s) { return probe_azure_imds(h, s, 2000); }});
  ResourceWatch watch;
  d.determine_platform();
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(d.platform(), Platform::Azure);
  EXPECT_LT(watch.elapsed(), 2000ms);  // far from AWS's 5 s
  EXPECT_LT(watch.peak_growth_mib(), 64);
  const auto closed = aws.closed_within(1000ms);
  ASSERT_TRUE(closed) << "the AWS peer never saw its connection closed";
  // Both times come from the steady clock. The connection may close shortly before the call
  // returns, which makes the difference negative, so only the upper side is checked.
  EXPECT_LT(*closed - ended, 500ms);
}

// A peer that floods one probe holds no memory and no time beyond that probe's limits.
TEST(PlatformDetection, AFloodingServiceIsBounded) {
  for (const char* mode : {"chunked-endless", "length-200mb", "headers-endless", "continue-endless"}) {
    ScriptedHttpPeer aws(json{{"PUT /latest/api/token", {{"hostile", mode}}}});
    ScriptedHttpPeer azure(json{{"GET /metadata/instance", {{"hostile", mode}}}});
    net::testing::Listener silent(AF_INET);
    const std::string silent_host = "127.0.0.1:" + std::to_string(silent.port());
    // One probe is flooded while the other meets a silent listener, so each probe's limits are
    // tested without a second flood.
    for (const bool flood_aws : {true, false}) {
      PlatformDetector d(flood_aws ? aws.host() : silent_host, flood_aws ? silent_host : azure.host(), seconds(60),
                         false, std::make_shared<runtime::FakeClock>());
      ResourceWatch watch;
      d.determine_platform();
      EXPECT_FALSE(d.platform()) << mode << " / " << flood_aws;
      // The longer default time-out, 200 ms, plus a second of slack.
      EXPECT_LT(watch.elapsed(), 1200ms) << mode << " / " << flood_aws;
      EXPECT_LT(watch.peak_growth_mib(), 64) << mode << " / " << flood_aws;
    }
  }
}

}  // namespace
}  // namespace korvel::assessment
