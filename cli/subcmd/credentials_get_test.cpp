/*
 * Tests the logging of ID token parts and the whole `credentials get` run, with no network and no
 * real clock. The logging tests feed tokens to log_id_token_parts and compare the captured lines.
 * The run tests give run_credentials_get_to the fakes from steps(), which note their names in
 * `calls`, check their inputs and return values that later fakes look for. A test sets the
 * fixture's fields first and then calls run(), because the fakes read those fields through `this`.
 * Afterwards `calls`, the error text and `out` show how far the run got.
 */
#include "cli/subcmd/credentials_get.hpp"

#include <gtest/gtest.h>

#include <map>

#include "assessment/trusted_oidc_tokens/fetch.hpp"
#include "support/log/log.hpp"
#include "support/text/base64.hpp"

namespace korvel::cli {
namespace {

// The capture has to exist before the call, or the lines would be gone before anything collects
// them. Asking for one target keeps lines logged by other code out of the comparison.
std::vector<std::string> logged(const std::string& token, log::LevelFilter level = log::LevelFilter::Debug) {
  log::ScopedCapture capture(level);
  log_id_token_parts(token);
  return capture.sink().messages(kCredentialsGetTarget);
}

// Token parts are base64url without padding, so the cases can state the plain text and encode it
// here.
std::string u(std::string_view s) { return text::base64url_encode_nopad(s); }

// The first two dot-separated parts are decoded independently: one that can't be decoded is left
// out and the other is still logged. Without a dot there is no payload line, while a dot with
// nothing after it gives an empty one. Parts from the third on are ignored, so "!!!" changes
// nothing. A byte that is not valid UTF-8 is logged as U+FFFD, as in "a\xff".
TEST(LogIdTokenParts, Cases) {
  struct Case {
    std::string token;
    std::vector<std::string> lines;
  } cases[] = {
      {u("{\"alg\":\"RS256\"}") + "." + u("{\"sub\":\"x\"}") + ".sig",
       {"ID token header: {\"alg\":\"RS256\"}", "ID token payload: {\"sub\":\"x\"}"}},
      {u("h") + "." + u("p") + "." + "!!!" + "." + "more", {"ID token header: h", "ID token payload: p"}},
      {u("only"), {"ID token header: only"}},
      {"", {"ID token header: "}},
      {u("h") + "=." + u("p"), {"ID token payload: p"}},  // padding is refused
      {"*." + u("p"), {"ID token payload: p"}},
      {u("h") + ".", {"ID token header: h", "ID token payload: "}},
      {u("a\xff") + ".x", {"ID token header: a\xEF\xBF\xBD"}},  // "x" leaves bits over
  };
  for (const auto& c : cases) EXPECT_EQ(logged(c.token), c.lines) << c.token;
}

// Both parts are decodable, so the empty result comes from the level and not from the token.
TEST(LogIdTokenParts, NothingBelowDebug) { EXPECT_TRUE(logged(u("h") + "." + u("p"), log::LevelFilter::Info).empty()); }

// Keeps the printed text in memory. Its write reports no error, so a failed run in these tests
// comes from somewhere else.
class CaptureOutput : public OutputStream {
 public:
  Result<void> write(std::string_view text) override {
    text_ += text;
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A run with every outside step faked: each step notes its name, checks what it was given, and
// fails with "<name> failed" when the test says so.
struct CredentialsGetRun : ::testing::Test {
  static constexpr std::int64_t kNow = 1000000000;  // 2001: a token valid then has long expired by the real clock

  // The run must judge the token by this clock: at 1000000000 the token below has 3600 seconds
  // left.
  std::shared_ptr<runtime::FakeClock> clock =
      std::make_shared<runtime::FakeClock>(runtime::Clock::WallTime{} + std::chrono::seconds(kNow));
  // Expires at 1000003600 and names the tenant's identity URL as issuer. It has to stay above
  // idp_access_token, which copies it, because members are initialised in the order they are
  // declared.
  const std::string access_token = u(R"({"alg":"ES256"})") + "." +
                                   u(R"({"iss":"https://acme.id.korvel.test","exp":)" + std::to_string(kNow + 3600) +
                                     "}") +
                                   ".c2ln";
  AgentCliArgs args;
  CredentialsGetArgs get;
  // A recognisable entry, so the fakes can tell that the run handed on this environment and not
  // another.
  cmdline::Env env{{"KORVEL_TEST_ENV", "1"}};
  CaptureOutput out;
  // Names in the order the steps were entered, a failing one included.
  std::vector<std::string> calls;
  // Compared exactly with the name given to step(). Naming gather_assessments, system_proxy or
  // store_client has no effect, since those fakes have no error to return and ignore the answer.
  std::string failing;  // the step that fails
  std::string idp_access_token = access_token;
  // Shows that the token answered by request_idp_token ended up in the manager given to connect.
  std::string token_seen_by_connect;
  ControlPlaneHandle handle_seen;

  // The tenant "acme" and the stack domain together make the hosts the fakes expect,
  // acme.id.korvel.test and acme.ec.korvel.test. The names are not in alphabetical order, so
  // sorting them on the way would be noticed. Because an ID token is given, the fetch step is
  // skipped by default.
  CredentialsGetRun() {
    args.stack_domain = "korvel.test";
    get.client_id = "korvel:stack:acme:identity:github_idtoken:u-1";
    get.id_token = "given-token";
    get.resource_set_id = "rs-1";
    get.server_workload_host = "db.internal";
    get.server_workload_port = 5432;
    get.credential_names = {"B", "A"};
    get.output_format = OutputFormat::ShExport;
  }

  // Notes the step; true when it is the one to fail.
  bool step(const std::string& name) {
    // Noted before the comparison, so a failing step is the last entry in `calls`.
    calls.push_back(name);
    return name == failing;
  }
  Error failure(const std::string& name) const { return Error(name + " failed"); }

  // The lambdas hold `this`, so the returned steps must not outlive the fixture. They compare
  // against the fields as they are when called, not as they were when steps() ran.
  CredentialsGetSteps steps() {
    CredentialsGetSteps s;
    s.clock = clock;
    s.fetch_id_token = [this](const types::ClientId& id, std::string_view audience,
                              const cmdline::Env& e) -> Result<assessment::trusted_oidc_tokens::TrustedOidcToken> {
      EXPECT_EQ(id.tenant_id, "acme");
      EXPECT_EQ(audience, "https://acme.id.korvel.test");
      EXPECT_EQ(e, env);
      if (step("fetch_id_token")) return tl::unexpected(failure("fetch_id_token"));
      return assessment::trusted_oidc_tokens::trusted_oidc_token_from_identity(id.identity, "fetched-token");
    };
    s.request_idp_token = [this](const std::string& url, const types::ClientId& id,
                                 const assessment::trusted_oidc_tokens::TrustedOidcToken&,
                                 const std::optional<std::string>& resource_set_id)
        -> Result<controlplane::OAuthTokenResponse> {
      EXPECT_EQ(url, "https://acme.id.korvel.test");
      EXPECT_EQ(id.tenant_id, "acme");
      EXPECT_EQ(resource_set_id, get.resource_set_id);
      if (step("request_idp_token")) return tl::unexpected(failure("request_idp_token"));
      // Returns idp_access_token and not access_token, so a test can swap in a broken one while
      // the expected value stays.
      return controlplane::OAuthTokenResponse{idp_access_token, 3600, "Bearer", "s"};
    };
    s.gather_assessments = [this](const cmdline::Env& e, const assessment::helper::AssessmentGatheringParameters&,
                                  const std::optional<types::AgentProxyDeploymentModel>& model) {
      EXPECT_EQ(e, env);
      EXPECT_EQ(model, get.deployment_model);
      step("gather_assessments");
      assessment::Assessments a;
      // A marker that the obtain_credentials fake looks for, to prove that these assessments were
      // handed on.
      a.agent_assessment.agent_proxy_version = "gathered";
      return a;
    };
    s.system_proxy = [this] {
      step("system_proxy");
      // Built from an empty environment, so the proxy variables of the machine running the tests
      // play no part.
      return controlplane::SystemProxyResolver::from_environment({}, std::nullopt);
    };
    s.build_root_store = [this]() -> Result<std::shared_ptr<const controlplane::TrustAnchorStore>> {
      if (step("build_root_store")) return tl::unexpected(failure("build_root_store"));
      return controlplane::TrustAnchorStore::from_pem_text("");
    };
    s.connect = [this](controlplane::SystemProxyResolver, const std::string& url, controlplane::TokenManager manager,
                       std::shared_ptr<const controlplane::TrustAnchorStore> roots)
        -> Result<controlplane::BearerAuthService> {
      EXPECT_EQ(url, "https://acme.ec.korvel.test");
      EXPECT_NE(roots, nullptr);
      // Has to happen before the manager is moved into the returned service. It succeeds only if
      // the manager uses the fake clock.
      auto token = manager.valid_token();
      EXPECT_TRUE(token) << token.error().message();
      if (token) token_seen_by_connect = token->access_token();
      if (step("connect")) return tl::unexpected(failure("connect"));
      // The channel is null because no fake sends a call through it.
      return controlplane::with_bearer_auth(controlplane::GrpcChannel(nullptr), std::move(manager));
    };
    s.store_client = [this](controlplane::BearerAuthService) { step("store_client"); };
    s.obtain_credentials = [this](std::string host, std::uint16_t port, std::vector<std::string> names,
                                  ControlPlaneHandle control_plane, const assessment::Assessments& assessments,
                                  const assessment::helper::AssessmentGatheringParameters&)
        -> Result<std::vector<types::Credential>> {
      EXPECT_EQ(host, "db.internal");
      EXPECT_EQ(port, 5432);
      EXPECT_EQ(names, get.credential_names);
      EXPECT_EQ(assessments.agent_assessment.agent_proxy_version, "gathered");
      handle_seen = std::move(control_plane);
      if (step("obtain_credentials")) return tl::unexpected(failure("obtain_credentials"));
      // B comes before A, as in the requested names; the print step checks that the order is kept.
      return std::vector<types::Credential>{{"B", "2", false}, {"A", "1", false}};
    };
    s.print_credentials = [this](const std::vector<types::Credential>& credentials, OutputFormat format,
                                 OutputStream& o) -> Result<void> {
      EXPECT_EQ(credentials, (std::vector<types::Credential>{{"B", "2", false}, {"A", "1", false}}));
      EXPECT_EQ(format, OutputFormat::ShExport);
      if (step("print_credentials")) return tl::unexpected(failure("print_credentials"));
      // The one write a fake makes to `out`, so empty output means that printing failed or was not
      // reached.
      return o.write("printed\n");
    };
    return s;
  }

  // Builds new steps for each call, so one test can run several times with changed fields.
  Result<void> run() { return run_credentials_get_to(args, get, env, out, steps()); }
};

// The order when an ID token is given.
const std::vector<std::string> kAllSteps = {"request_idp_token", "gather_assessments", "system_proxy",
                                            "build_root_store",  "connect",            "store_client",
                                            "obtain_credentials", "print_credentials"};

TEST_F(CredentialsGetRun, StepsRunInOrderAndHandOnTheirResults) {
  auto r = run();
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_EQ(calls, kAllSteps);
  EXPECT_EQ(token_seen_by_connect, access_token);
  // No step supplies this handle, so the run has to make it before obtain_credentials is called.
  EXPECT_NE(handle_seen, nullptr);
  EXPECT_EQ(out.text(), "printed\n");
}

TEST_F(CredentialsGetRun, WithoutAnIdTokenItIsFetchedFirst) {
  get.id_token.reset();
  auto r = run();
  ASSERT_TRUE(r) << r.error().chain_text();
  std::vector<std::string> want = {"fetch_id_token"};
  want.insert(want.end(), kAllSteps.begin(), kAllSteps.end());
  EXPECT_EQ(calls, want);
}

// Each failure ends the run with its own text; only the fetch and the client ID get a context.
TEST_F(CredentialsGetRun, AFailedStepEndsTheRunWithItsText) {
  struct Case {
    std::string step;
    std::string text;
    bool has_cause;
  };
  // Steps that can't return an error are not listed. chain_text joins a message and its cause with
  // ": ", so the fetch case reads as context followed by the step's own text.
  const Case cases[] = {
      {"fetch_id_token", "Could not automatically obtain OIDC token: fetch_id_token failed", true},
      {"request_idp_token", "request_idp_token failed", false},
      {"build_root_store", "build_root_store failed", false},
      {"connect", "connect failed", false},
      {"obtain_credentials", "obtain_credentials failed", false},
      {"print_credentials", "print_credentials failed", false},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so the names noted by the case before have to go.
    calls.clear();
    failing = c.step;
    // Without a given token each case passes through the fetch, which the first case needs in
    // order to fail there.
    get.id_token.reset();
    auto r = run();
    ASSERT_FALSE(r) << c.step;
    EXPECT_EQ(r.error().chain_text(), c.text) << c.step;
    EXPECT_EQ(r.error().cause() != nullptr, c.has_cause) << c.step;
    // An assertion and not an expectation, because back() on an empty vector is undefined.
    ASSERT_FALSE(calls.empty()) << c.step;
    EXPECT_EQ(calls.back(), c.step) << "a step ran after the failed one";
    EXPECT_TRUE(out.text().empty()) << c.step;
  }
}

// The identity step itself succeeds, but its token can't be read, so the run ends while preparing
// the token manager. A later check would leave gather_assessments in `calls`.
TEST_F(CredentialsGetRun, AnUnusableAccessTokenEndsTheRunBeforeTheAssessments) {
  idp_access_token = "not-a-token";
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "InvalidToken");
  EXPECT_EQ(calls, std::vector<std::string>{"request_idp_token"});
}

TEST_F(CredentialsGetRun, ClientIdAndNamesAreCheckedBeforeAnyStep) {
  struct Case {
    std::string client_id;
    std::vector<std::string> names;
    std::string text;
  };
  const std::string bad_client_id =
      "Failed to parse client ID: This should be in the following format:\n"
      "korvel:<stack>:<tenant>:identity:<id type>:<uuid>\n"
      "Make sure to use the Edge SDK Client ID from the Trust Provider in your Korvel Tenant and not a Client "
      "Workload ID.";
  // The second case has a bad client ID and a bad name but reports the client ID alone, so that
  // check comes first. The third shows that unusable names are listed together, quoted and in the
  // given order, while "A" is left out.
  const Case cases[] = {
      {"korvel:stack:acme", {"A"}, bad_client_id},
      {"korvel:stack:acme", {"bad name"}, bad_client_id},
      {"korvel:stack:acme:identity:github_idtoken:u-1", {"A", "bad name", "$X"},
       "Credential name(s) not usable as environment variable names: \"bad name\", \"$X\""},
  };
  for (const auto& c : cases) {
    calls.clear();
    get.client_id = c.client_id;
    get.credential_names = c.names;
    // With no token given the fetch would be the first step, so empty `calls` proves that the
    // checks come even before it.
    get.id_token.reset();
    auto r = run();
    ASSERT_FALSE(r) << c.client_id;
    EXPECT_EQ(r.error().chain_text(), c.text);
    EXPECT_TRUE(calls.empty()) << c.client_id;
  }
}

}  // namespace
}  // namespace korvel::cli
