/*
 * Runs the gathering driver over canned fetchers, scripted platform probes and a fake clock, then
 * checks what was fetched, what was logged and what reached the assessment. Fakes holds the
 * answers and counts the calls, and the fixture's make() settles the platform and wires both into
 * a gatherer. Cache, detector and gatherer share one clock, so a single advance ages cached values
 * and back-offs together. The fetchers read Fakes through a pointer, so an answer replaced in
 * mid-test counts from the next fetch on. The earlier tests call the agent driver directly, the
 * last ones the entry that adds the workload part.
 */
#include "assessment/gather.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assessment/testing/fake_probe.hpp"
#include "assessment/testing/log_lines.hpp"

#include <algorithm>
#include "support/text/base64.hpp"

namespace korvel::assessment {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::log_lines;
using Model = types::AgentProxyDeploymentModel;

// Flipping the switch stops the build here, before the tests that rely on the container steps
// being skipped get to run.
static_assert(!kContainerEvidenceEnabled, "container evidence stays off in this program");

// Lines of the driver's own targets (the fetches and the detector have theirs).
std::vector<std::string> driver_lines(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const log::Record& r : sink.records()) {
    // The targets are compared whole and not by prefix, so a nested one such as
    // korvel_assessment::kubernetes is dropped.
    if (r.target == "korvel_assessment" || r.target == "korvel_assessment::gather") {
      out.push_back(std::string(log::level_name(r.level)) + " " + r.target + " " + r.message);
    }
  }
  return out;
}

// Gives a default value for whatever name is asked, so variables set on the machine running the
// tests can't change a result through it.
struct EmptyEnvironment : helper::EnvironmentSource {
  helper::EnvironmentValue lookup(std::string_view) const override { return {}; }
};

// The driver reads the expiry out of the decoded document, so a fake document has to be base64
// over JSON too.
std::string kerberos_doc(const std::string& json) { return text::base64_encode(json); }

// The gathering happens in get(), so that is where the call is counted, not where the object is
// made. The counter points into Fakes::calls: adding other keys to a std::map leaves it valid, but
// clearing the map doesn't, so the object mustn't be used after that.
struct FakeKerberos : KerberosAssessmentGathering {
  Result<KerberosAssessment> answer;
  int* calls;
  FakeKerberos(Result<KerberosAssessment> a, int* c) : answer(std::move(a)), calls(c) {}
  Result<KerberosAssessment> get() const override {
    ++*calls;
    return answer;
  }
};

// Fetchers with given answers that count their calls.
struct Fakes {
  Result<aws::AwsEc2Metadata> ec2 = aws::AwsEc2Metadata{"ZG9j", "sig"};
  // The signature carries the marker sts-secret, which EntryDebugLineHidesTokenAndStsValues looks
  // for in the debug line.
  Result<aws::StsGetCallerIdentityRequestParameters> sts =
      aws::StsGetCallerIdentityRequestParameters{{{"Authorization", "AWS4-HMAC-SHA256 Signature=sts-secret"}}, "eu-west-1"};
  Result<azure::AzureAttestationMetadata> azure = azure::AzureAttestationMetadata{{"pkcs7", "c2ln"}, "1234567890"};
  // Kerberos gives its expiry as a number of seconds, 4102444800 being the start of 2100 in UTC,
  // while the network document below gives the same moment as text. Both lie far beyond the clock
  // advances in these tests.
  Result<KerberosAssessment> kerberos = KerberosAssessment{kerberos_doc(R"({"expiresAt":4102444800})"), "ksig"};
  Result<AttestedNetIdentityDocument> network = AttestedNetIdentityDocument{
      text::base64_encode(R"({"expiresAt":"2100-01-01T00:00:00Z"})"), "nsig", "ES256", "01"};
  Result<aws::AwsEcsMetadata> ecs = aws::AwsEcsMetadata{"Yw==", "dA=="};
  Result<aws::AwsLambdaInfo> lambda = aws::AwsLambdaInfo{"arn:aws:lambda:r:1:function:f"};
  std::map<std::string, int> calls;
  std::optional<url::Url> kerberos_url;
  std::optional<url::Url> network_url;
  std::string ecs_uri;

  // The lambdas capture this, so the Fakes object must outlive the gatherer built from them and
  // must not be moved meanwhile.
  EvidenceFetchers fetchers() {
    EvidenceFetchers f;
    // The comma counts the call first and then returns a copy of the answer as it stands at that
    // moment; the other fetchers below use the same form.
    f.ec2 = [this] { return ++calls["ec2"], ec2; };
    f.sts = [this](const helper::EnvironmentSource&, const helper::AssessmentGatheringParameters&) {
      return ++calls["sts"], sts;
    };
    f.azure = [this] { return ++calls["azure"], azure; };
    // Taking the address through operator[] creates the "kerberos" key with 0 as soon as this
    // factory runs, even if get() is never called.
    f.kerberos = [this](const url::Url& u) -> std::shared_ptr<const KerberosAssessmentGathering> {
      kerberos_url = u;
      return std::make_shared<FakeKerberos>(kerberos, &calls["kerberos"]);
    };
    f.network = [this](const url::Url& u) { return network_url = u, ++calls["network"], network; };
    f.ecs = [this](const std::string& uri) { return ecs_uri = uri, ++calls["ecs"], ecs; };
    f.lambda = [this](const helper::EnvironmentSource&) { return ++calls["lambda"], lambda; };
    // Returns plain JSON and not a Result, so this kind has no failing answer to script. It logs
    // its own start line, which the order check in ContainerEvidenceStepsWhenSwitchedOn expects
    // under this target.
    f.kubernetes = [this] {
      ++calls["kubernetes"];
      log::debug("korvel_assessment::kubernetes", "Getting Kubernetes assessment.");
      return nlohmann::ordered_json{{"serviceAccountToken", "k8s-token"}};
    };
    return f;
  }
};

// GoogleTest builds a new fixture for each test, so cache, clock and counts start fresh there; a
// test that loops over cases has to reset them itself.
class GatherTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  Fakes fakes;
  // Initialised from clock, so it must stay declared after it.
  AssessmentCache cache = assessment_cache_new(clock);
  EmptyEnvironment env;
  testing::ProbeScript aws_probe, azure_probe;

  // Scripts the probe of the wanted platform to succeed and the other to fail; with no platform
  // both fail. The flag aws_without_probing makes the detector settle on AWS with neither probe
  // started.
  AssessmentGatherer make(std::optional<Platform> platform, bool aws_without_probing = false) {
    using End = testing::ProbeScript::End;
    aws_probe.end = platform == Platform::AWS ? End::kSuccess : End::kFailure;
    azure_probe.end = platform == Platform::Azure ? End::kSuccess : End::kFailure;
    const PlatformProbes probes{aws_probe.start(), azure_probe.start()};
    auto detector = std::make_shared<PlatformDetector>("127.0.0.1", "127.0.0.1", std::chrono::seconds(60),
                                                       aws_without_probing, clock, probes);
    // Settles the platform before the gatherer exists, so the gathering under test starts from a
    // known one.
    detector->determine_platform();
    return assessment_gatherer_new(fakes.fetchers(), detector, clock);
  }

  static helper::AssessmentGatheringParameters params(std::optional<Model> model) {
    helper::AssessmentGatheringParameters p;
    p.agent_proxy_deployment_model = model;
    return p;
  }
  // Adds everything the Kerberos and network steps ask for; params() alone leaves both of them
  // off.
  static helper::AssessmentGatheringParameters with_attestors(std::optional<Model> model) {
    auto p = params(model);
    p.kerberos_args.kerberos_attestation_enabled = true;
    // Port, path and query are there so that the order test can see the URL reach the fetcher
    // unchanged.
    p.agent_controller_url = url::Url::parse("https://controller.test:8443/x?y").value();
    p.network_attestor_url = url::Url::parse("https://attestor.test/").value();
    return p;
  }
};

TEST_F(GatherTest, OrderAndLinesWithEveryKindOn) {
  auto g = make(Platform::AWS);
  log::ScopedCapture capture;
  AgentAssessment a = gather_agent_assessment(g, env, cache, with_attestors(Model::Vm));
  // ElementsAre fixes the order and also rules out further lines. Only the network step reports
  // that it cached its document; the others store theirs silently.
  EXPECT_THAT(driver_lines(capture.sink()),
              ElementsAre("INFO korvel_assessment::gather Getting Korvel Kerberos assessment.",
                          "DEBUG korvel_assessment::gather Getting network attested document.",
                          "DEBUG korvel_assessment::gather Cached network attested document.",
                          "INFO korvel_assessment::gather Getting AWS EC2 metadata.",
                          "INFO korvel_assessment::gather Getting AWS STS request parameters."));
  EXPECT_EQ(fakes.kerberos_url->href(), "https://controller.test:8443/x?y");
  EXPECT_EQ(fakes.network_url->href(), "https://attestor.test/");
  EXPECT_EQ(a.korvel_edge.kerberos, *fakes.kerberos);
  EXPECT_EQ(a.korvel_edge.net_identity, *fakes.network);
  // The two empty members belong to the container evidence, which stays off here.
  EXPECT_EQ(a.aws, (aws::AwsAssessment{*fakes.ec2, std::nullopt, std::nullopt, *fakes.sts}));
  EXPECT_FALSE(a.azure.has_value());
  EXPECT_TRUE(a.k8s.is_null());
  EXPECT_EQ(a.agent_proxy_version, "1.31.4670");
  EXPECT_EQ(a.version, "1.0.0");
  // Uses count() because operator[] would insert the key it is asked about.
  EXPECT_EQ(fakes.calls.count("azure"), 0u);
}

TEST_F(GatherTest, NeverFailsWithEveryKindFailing) {
  fakes.ec2 = fail("Failed to get AWS EC2 assessment: down");
  fakes.sts = fail("Unable to generate AWS STS GetCallerIdentity request parameters: no credentials");
  fakes.kerberos = fail("Failed to gather the domain of the host: No results returned");
  fakes.network = fail("couldn't get system serial number: No results returned");
  auto g = make(Platform::AWS);
  auto p = with_attestors(Model::Vm);
  p.trusted_oidc_token = trusted_oidc_tokens::TrustedOidcToken{trusted_oidc_tokens::TrustedOidcTokenKind::Github, "gh"};
  log::ScopedCapture capture;
  AgentAssessment a = gather_agent_assessment(g, env, cache, p);
  // A failed kind doesn't stop the next one. Start lines go to the ::gather target and failures to
  // korvel_assessment, and STS is the one kind here that fails with WARN instead of ERROR.
  EXPECT_THAT(driver_lines(capture.sink()),
              ElementsAre("INFO korvel_assessment::gather Getting Korvel Kerberos assessment.",
                          "ERROR korvel_assessment Unable to gather Kerberos attested document: Failed to gather the "
                          "domain of the host: No results returned",
                          "DEBUG korvel_assessment::gather Getting network attested document.",
                          "ERROR korvel_assessment Unable to gather network attested document: couldn't get system "
                          "serial number: No results returned",
                          "INFO korvel_assessment::gather Getting AWS EC2 metadata.",
                          "ERROR korvel_assessment Unable to get AWS EC2 assessment: Failed to get AWS EC2 assessment: down",
                          "INFO korvel_assessment::gather Getting AWS STS request parameters.",
                          "WARN korvel_assessment Unable to generate AWS STS GetCallerIdentity request parameters: no "
                          "credentials"));
  // With both AWS kinds failed the whole member is absent, rather than present with four empty
  // fields.
  EXPECT_FALSE(a.aws.has_value());
  EXPECT_FALSE(a.korvel_edge.kerberos.has_value());
  EXPECT_FALSE(a.korvel_edge.net_identity.has_value());
  // The token is taken from the parameters and not from a fetcher, so the failures around it don't
  // touch it.
  ASSERT_TRUE(a.github.has_value());
  EXPECT_EQ(a.github->identity_token.expose(), "gh");
  EXPECT_FALSE(a.gitlab || a.gcp || a.terraform || a.oidc);
  EXPECT_EQ(a.version, "1.0.0");
}

TEST_F(GatherTest, GuardsByModelAndPlatform) {
  struct Case {
    std::optional<Model> model;
    std::optional<Platform> platform;
    std::vector<std::string> fetched;
  };
  // EC2 follows the AWS platform whatever the model, and STS also needs Vm, EcsFargate or
  // LambdaContainer: Vm on AWS fetches both, Kubernetes on AWS only EC2. Azure needs its platform
  // and some model, so Azure without a model fetches nothing while Azure with Vm fetches its
  // document.
  std::vector<Case> cases = {
      {std::nullopt, Platform::AWS, {"ec2"}},
      {std::nullopt, Platform::Azure, {}},
      {std::nullopt, std::nullopt, {}},
      {Model::Vm, Platform::AWS, {"ec2", "sts"}},
      {Model::Vm, Platform::Azure, {"azure"}},
      {Model::Vm, std::nullopt, {}},
      {Model::Kubernetes, Platform::AWS, {"ec2"}},
      {Model::Kubernetes, Platform::Azure, {"azure"}},
      {Model::VirtualAppliance, Platform::Azure, {"azure"}},
      {Model::VirtualAppliance, Platform::AWS, {"ec2"}},
      {Model::EcsFargate, std::nullopt, {"ec2", "sts"}},
      {Model::LambdaContainer, std::nullopt, {"ec2", "sts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.model ? std::string(types::deployment_model_name(*c.model)) : "none") << " "
                                    << (c.platform ? platform_name(*c.platform) : "none"));
    fakes.calls.clear();
    // The clock stands still across the cases, so evidence cached by an earlier one would still be
    // fresh and its fetch would be missing from the counts.
    cache = assessment_cache_new(clock);
    // These two rows give no platform, so both probes are scripted to fail and AWS can only come
    // from the detector's switch.
    bool fixed_aws = c.model == Model::EcsFargate || c.model == Model::LambdaContainer;
    // Must be cleared before make(), which already runs the detection whose probe calls are
    // checked below.
    aws_probe.calls = azure_probe.calls = 0;
    auto g = make(c.platform, fixed_aws);
    AgentAssessment a = gather_agent_assessment(g, env, cache, params(c.model));
    std::vector<std::string> fetched;
    for (const auto& [k, n] : fakes.calls) {
      EXPECT_EQ(n, 1) << k;
      fetched.push_back(k);
    }
    // Compares the names in alphabetical order, so the expected lists must be written that way.
    // The order of the fetches themselves is checked in OrderAndLinesWithEveryKindOn.
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, c.fetched);
    EXPECT_EQ(a.azure.has_value(), fakes.calls.count("azure") == 1);
    if (fixed_aws) {
      EXPECT_EQ(aws_probe.calls + azure_probe.calls, 0);
    }
  }
}

TEST_F(GatherTest, AzureStepLinesAndFailure) {
  auto g = make(Platform::Azure);
  log::ScopedCapture capture;
  AgentAssessment a = gather_agent_assessment(g, env, cache, params(Model::Vm));
  ASSERT_TRUE(a.azure.has_value());
  EXPECT_EQ(a.azure->attested_document, *fakes.azure);
  fakes.azure = fail("Failed to get Azure attested document: down");
  // Makes the first document stale, so the second call fetches again and meets the failure. The
  // expired document isn't used as a fallback: the member comes out empty.
  clock->advance(3601s);
  AgentAssessment b = gather_agent_assessment(g, env, cache, params(Model::Vm));
  EXPECT_FALSE(b.azure.has_value());
  EXPECT_THAT(driver_lines(capture.sink()),
              ElementsAre("INFO korvel_assessment::gather Getting Azure assessment.",
                          "INFO korvel_assessment::gather Getting Azure assessment.",
                          "ERROR korvel_assessment Unable to get Azure attested document: Failed to get Azure attested "
                          "document: down"));
}

TEST_F(GatherTest, CachedKindsSendNothingUntilTheyExpire) {
  auto g = make(Platform::AWS);
  auto p = with_attestors(Model::Vm);
  // Fills the cache before the capture begins, so its own lines aren't recorded.
  gather_agent_assessment(g, env, cache, p);
  log::ScopedCapture capture;
  clock->advance(840s);  // STS still fresh at exactly its expiry
  AgentAssessment again = gather_agent_assessment(g, env, cache, p);
  // A cache hit skips the start line as well as the fetch, so the second gathering leaves no
  // driver line at all.
  EXPECT_THAT(driver_lines(capture.sink()), IsEmpty());
  EXPECT_EQ(again.aws->sts_get_caller_identity, *fakes.sts);
  EXPECT_EQ(again.korvel_edge.kerberos, *fakes.kerberos);
  // Now 841 s after the first gathering, one second past the STS expiry, while EC2 is still fresh.
  clock->advance(1s);
  gather_agent_assessment(g, env, cache, p);
  EXPECT_EQ(fakes.calls["sts"], 2);
  EXPECT_EQ(fakes.calls["ec2"], 1);
  // Brings the age of the EC2 value to 841 + 3600 = 4441 s, so it is fetched a second time.
  clock->advance(3600s);
  gather_agent_assessment(g, env, cache, p);
  EXPECT_EQ(fakes.calls["ec2"], 2);
  EXPECT_EQ(fakes.calls["kerberos"], 1);  // its document lasts until 2100
  EXPECT_EQ(fakes.calls["network"], 1);
}

TEST_F(GatherTest, FailedKindIsHeldBackByItsBackoff) {
  fakes.ec2 = fail("down");
  auto g = make(Platform::AWS);
  gather_agent_assessment(g, env, cache, params(std::nullopt));
  log::ScopedCapture capture;
  // The delay after one failure is 1 s, so at 999 ms the step is still skipped, and skipped
  // without a line.
  clock->advance(999ms);
  gather_agent_assessment(g, env, cache, params(std::nullopt));
  EXPECT_THAT(driver_lines(capture.sink()), IsEmpty());
  EXPECT_EQ(fakes.calls["ec2"], 1);
  // Reaches exactly 1000 ms; the gate compares with >=, so the attempt is allowed at the delay
  // itself.
  clock->advance(1ms);
  fakes.ec2 = aws::AwsEc2Metadata{"a", "b"};
  AgentAssessment a = gather_agent_assessment(g, env, cache, params(std::nullopt));
  EXPECT_EQ(fakes.calls["ec2"], 2);
  EXPECT_EQ(a.aws->ec2, *fakes.ec2);
  // Still 1 s, since a single failure doesn't grow the delay and the success sets it back to the
  // initial one.
  EXPECT_EQ(g.ec2_backoff->snapshot().current_delay, types::Duration::from_secs(1));
}

// One successful AWS kind is enough for the member to exist, and the failed EC2 step before it
// doesn't keep STS from running.
TEST_F(GatherTest, EcTwoFailsStsSucceeds) {
  fakes.ec2 = fail("down");
  auto g = make(Platform::AWS);
  AgentAssessment a = gather_agent_assessment(g, env, cache, params(Model::Vm));
  EXPECT_EQ(a.aws, (aws::AwsAssessment{std::nullopt, std::nullopt, std::nullopt, *fakes.sts}));
}

TEST_F(GatherTest, UnreadableDocumentExpiriesAreUsedButNotCached) {
  // This document lacks the field altogether, while the network one below has it as a number where
  // text is expected. The two give different messages in the log.
  fakes.kerberos = KerberosAssessment{kerberos_doc(R"({"other":1})"), "ksig"};
  fakes.network = AttestedNetIdentityDocument{text::base64_encode(R"({"expiresAt":5})"), "s", "a", "c"};
  // With no platform the EC2, STS and Azure steps stay out, leaving just the attestor lines in the
  // capture.
  auto g = make(std::nullopt);
  log::ScopedCapture capture;
  AgentAssessment a = gather_agent_assessment(g, env, cache, with_attestors(Model::Vm));
  EXPECT_EQ(a.korvel_edge.kerberos, *fakes.kerberos);
  EXPECT_EQ(a.korvel_edge.net_identity, *fakes.network);
  EXPECT_THAT(driver_lines(capture.sink()),
              ElementsAre("INFO korvel_assessment::gather Getting Korvel Kerberos assessment.",
                          "ERROR korvel_assessment::gather Failed to write Kerberos attestation data to cache: "
                          "Retrieving expiration from Kerberos attestation document failed, skipping "
                          "attestation-document caching: No field 'expiresAt' in decoded JSON",
                          "DEBUG korvel_assessment::gather Getting network attested document.",
                          "ERROR korvel_assessment::gather Failed to write network attested document to cache: "
                          "retrieving expiration from the network attested document failed; skipping "
                          "attestation-document caching: unable to parse field 'expiresAt' in decoded JSON"));
  // The clock hasn't moved since the first call, so a second fetch proves two things: nothing was
  // cached, and the unreadable expiry didn't count as a failed attempt, which would have held the
  // kind back for 1 s.
  gather_agent_assessment(g, env, cache, with_attestors(Model::Vm));
  EXPECT_EQ(fakes.calls["kerberos"], 2);
  EXPECT_EQ(fakes.calls["network"], 2);
}

TEST_F(GatherTest, KerberosNeedsBothSwitchAndUrl) {
  auto g = make(std::nullopt);
  auto p = params(Model::Vm);
  p.kerberos_args.kerberos_attestation_enabled = true;
  gather_agent_assessment(g, env, cache, p);
  p.kerberos_args.kerberos_attestation_enabled = false;
  p.agent_controller_url = url::Url::parse("https://controller.test/").value();
  gather_agent_assessment(g, env, cache, p);
  // The fake creates this key when its factory runs, so a missing key means that not even the
  // gathering object was asked for. The network step stays out as well, having no attestor URL in
  // either call.
  EXPECT_EQ(fakes.calls.count("kerberos"), 0u);
  EXPECT_EQ(fakes.calls.count("network"), 0u);
}

TEST_F(GatherTest, GenericTokenGoesUnderOidc) {
  auto g = make(std::nullopt);
  auto p = params(std::nullopt);
  p.trusted_oidc_token = trusted_oidc_tokens::TrustedOidcToken{trusted_oidc_tokens::TrustedOidcTokenKind::Generic, "t"};
  AgentAssessment a = gather_agent_assessment(g, env, cache, p);
  ASSERT_TRUE(a.oidc.has_value());
  EXPECT_EQ(a.oidc->identity_token.expose(), "t");
  EXPECT_FALSE(a.github || a.gitlab || a.gcp || a.terraform);
  // Reuses gatherer and cache without a token, which shows that the token of the previous call
  // isn't remembered in either.
  p.trusted_oidc_token.reset();
  AgentAssessment none = gather_agent_assessment(g, env, cache, p);
  EXPECT_FALSE(none.github || none.gitlab || none.gcp || none.terraform || none.oidc);
}

// Uses the Fargate model so that a step chosen by the model instead of the switch would show up
// here.
TEST_F(GatherTest, ContainerEvidenceOffLeavesItsStateUntouched) {
  auto g = make(Platform::AWS);
  AgentAssessment a = gather_agent_assessment(g, env, cache, params(Model::EcsFargate));
  EXPECT_TRUE(a.k8s.is_null());
  EXPECT_FALSE(a.aws->ecs.has_value());
  EXPECT_FALSE(a.aws->lambda.has_value());
  EXPECT_EQ(fakes.calls.count("ecs") + fakes.calls.count("lambda") + fakes.calls.count("kubernetes"), 0u);
  EXPECT_FALSE(cache.ecs->content().has_value());
  EXPECT_FALSE(cache.lambda->content().has_value());
  // A skipped step must not be recorded as an attempt, so the back-off has no time stamp, just as
  // the cache cells above have no content.
  EXPECT_FALSE(g.ecs_backoff->snapshot().last_attempt.has_value());
  EXPECT_FALSE(g.lambda_backoff->snapshot().last_attempt.has_value());
}

TEST_F(GatherTest, ContainerEvidenceStepsWhenSwitchedOn) {
  auto g = make(Platform::AWS);
  auto p = with_attestors(Model::Vm);
  // Passed on to the ECS fetcher as it stands, which the ecs_uri check below confirms.
  p.aws_environment_vars.ecs_container_metadata_uri = "http://127.0.0.1:1/v4/abc";
  log::ScopedCapture capture;
  AgentAssessment a = gather_agent_assessment_switched(true, g, env, cache, p);
  // Takes the lines of all targets, unlike driver_lines, because the Kubernetes line comes from
  // the fetcher under its own target.
  auto lines = log_lines(capture.sink());
  std::vector<std::string> relevant;
  for (const auto& l : lines) {
    // Keeps the start lines alone, so the note about the cached network document doesn't disturb
    // the order check.
    if (l.find("Getting") != std::string::npos) relevant.push_back(l);
  }
  EXPECT_THAT(relevant, ElementsAre("DEBUG korvel_assessment::kubernetes Getting Kubernetes assessment.",
                                    "INFO korvel_assessment::gather Getting Korvel Kerberos assessment.",
                                    "DEBUG korvel_assessment::gather Getting network attested document.",
                                    "INFO korvel_assessment::gather Getting AWS EC2 metadata.",
                                    "INFO korvel_assessment::gather Getting AWS STS request parameters.",
                                    "INFO korvel_assessment::gather Getting AWS ECS metadata.",
                                    "INFO korvel_assessment::gather Getting AWS Lambda info."));
  EXPECT_EQ(a.k8s.dump(), R"({"serviceAccountToken":"k8s-token"})");
  EXPECT_EQ(a.aws->ecs, *fakes.ecs);
  EXPECT_EQ(a.aws->lambda, *fakes.lambda);
  EXPECT_EQ(fakes.ecs_uri, "http://127.0.0.1:1/v4/abc");
  // Cached for an hour; failures get their lines.
  fakes.ecs = fail("Non-success status code (500) while accessing metadata URL: x");
  fakes.lambda = fail("environment variable not found");
  clock->advance(3601s);
  log::ScopedCapture second;
  // No model and no metadata URI this time, yet both container steps still run: with the switch
  // on, neither waits for those parameters.
  gather_agent_assessment_switched(true, g, env, cache, params(std::nullopt));
  // Other kinds went stale too and add their own start lines, so only the presence of these two
  // failures is asked for.
  EXPECT_THAT(driver_lines(second.sink()),
              ::testing::IsSupersetOf({"ERROR korvel_assessment Unable to get AWS ECS assessment: Non-success status "
                                       "code (500) while accessing metadata URL: x",
                                       "ERROR korvel_assessment Unable to get AWS Lambda function assessment: "
                                       "environment variable not found"}));
}

// Host facts from fixed answers; counts the gatherings.
struct CountingHost : host::HostAssessmentGathering {
  // One host gathering reads the hostname once, so this number stands for gatherings. It is
  // mutable because the interface's methods are const.
  mutable int hostname_reads = 0;
  Result<std::string> get_hostname() const override { return ++hostname_reads, std::string("h"); }
  Result<std::string> get_machine_id() const override { return std::string("m"); }
  // Left failing on purpose of the Vm test below: host facts must still come out when one of them
  // can't be read.
  Result<std::string> get_system_serial_number() const override { return fail("No results returned"); }
  std::optional<host::SensorAssessments> get_sensor_assessments() const override { return std::nullopt; }
  Result<std::vector<host::NetworkInterface>> get_network_interfaces() const override {
    return std::vector<host::NetworkInterface>{};
  }
  std::optional<host::ProcessAssessment> get_process_assessments(const host::TimestampedPid&, bool) const override {
    return std::nullopt;
  }
};

TEST_F(GatherTest, EntryVmHostCachedForAnHour) {
  auto g = make(Platform::AWS);
  CountingHost host;
  Assessments first = gather_assessments_with(g, env, params(Model::Vm), std::nullopt, std::nullopt, cache, host);
  ASSERT_TRUE(first.workload_assessment.has_value());
  ASSERT_TRUE(first.workload_assessment->host.has_value());
  EXPECT_EQ(first.workload_assessment->host->hostname, "h");
  // The workload part carries the same platform evidence as the agent part, so the two must
  // compare equal.
  EXPECT_EQ(first.workload_assessment->aws, first.agent_assessment.aws);
  EXPECT_EQ(first.workload_assessment->azure, first.agent_assessment.azure);
  EXPECT_TRUE(first.workload_assessment->k8s.is_null());
  // At exactly 3600 s the stored host facts still count as fresh; the further second below makes
  // it 3601 s and forces a new gathering.
  clock->advance(3600s);
  Assessments second = gather_assessments_with(g, env, params(Model::Vm), std::nullopt, std::nullopt, cache, host);
  EXPECT_EQ(host.hostname_reads, 1);
  EXPECT_EQ(second.workload_assessment->host, first.workload_assessment->host);
  clock->advance(1s);
  gather_assessments_with(g, env, params(Model::Vm), std::nullopt, std::nullopt, cache, host);
  EXPECT_EQ(host.hostname_reads, 2);
}

// Host facts belong to the Vm model alone. The loop goes through the missing model and the four
// others, and expects the host gatherer not to be touched for them.
TEST_F(GatherTest, EntryWithoutVmHasNoHost) {
  for (std::optional<Model> model : {std::optional<Model>(), std::optional<Model>(Model::Kubernetes),
                                     std::optional<Model>(Model::EcsFargate), std::optional<Model>(Model::LambdaContainer),
                                     std::optional<Model>(Model::VirtualAppliance)}) {
    auto g = make(std::nullopt);
    CountingHost host;
    Assessments a = gather_assessments_with(g, env, params(model), std::nullopt, std::nullopt, cache, host);
    ASSERT_TRUE(a.workload_assessment.has_value());
    EXPECT_FALSE(a.workload_assessment->host.has_value());
    EXPECT_EQ(host.hostname_reads, 0);
    // The member is written as null and not left out, so a reader of the JSON finds the key for
    // these models too.
    EXPECT_NE(workload_assessment_to_json(a).find(R"("host":null)"), std::string::npos);
  }
}

TEST_F(GatherTest, EntryDebugLineHidesTokenAndStsValues) {
  auto g = make(Platform::AWS);
  CountingHost host;
  auto p = params(Model::Vm);
  p.trusted_oidc_token =
      trusted_oidc_tokens::TrustedOidcToken{trusted_oidc_tokens::TrustedOidcTokenKind::Gitlab, "id-token-secret"};
  log::ScopedCapture capture;
  // Asks for a hash while giving no process, which the last checks of this test rely on.
  Assessments a = gather_assessments_with(g, env, p, std::nullopt,
                                          std::vector<directive::CollectRequest>{{directive::HashCollectRequest{}}}, cache,
                                          host);
  std::vector<std::string> debug;
  for (const log::Record& r : capture.sink().records()) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (r.target == "korvel_assessment" && r.message.rfind("assessment: ", 0) == 0) debug.push_back(r.message);
  }
  ASSERT_EQ(debug.size(), 1u);
  // The line is exactly debug_string of the returned value, so what that function masks is what
  // stays out of the log.
  EXPECT_EQ(debug[0], "assessment: " + debug_string(a));
  EXPECT_EQ(debug[0].find("id-token-secret"), std::string::npos);
  EXPECT_EQ(debug[0].find("sts-secret"), std::string::npos);
  // The masking is for the debug text only: the JSON has to carry the real token, so it must not
  // be logged in its place.
  EXPECT_NE(agent_assessment_to_json(a).find("id-token-secret"), std::string::npos);
  // The hash was asked for without a process: one warning, no process member.
  EXPECT_FALSE(a.workload_assessment->host->process.has_value());
  int warnings = 0;
  for (const auto& l : log_lines(capture.sink())) {
    if (l.find("Process assessment gathering is disabled") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace korvel::assessment
