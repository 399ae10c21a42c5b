/*
 * Checks the resolution of injection settings from end to end against a fake control plane and a
 * real credentials cache driven by a fake clock. The fixture replaces gathering with a callable
 * that records what it was given, so tests can tell what reached the gatherer, what was asked of
 * the control plane and what came back. A last test covers the listing of variables, which needs
 * none of that setup.
 */
#include "credential_resolver/credentials/inject.hpp"

#include <gtest/gtest.h>

#include "credential_resolver/testing/fake_control_plane.hpp"

namespace korvel::credential_resolver {
namespace {

using directive::AgentProxyDirectiveFiltersInject;
using Protocol = directive::AgentProxyDirectiveFiltersInject::Protocol;
using testing::FakeControlPlane;
using types::Credential;

// Each test gets a fresh fixture, so the call counter, the cache and the recorded control plane
// calls start out empty.
struct InjectTest : ::testing::Test {
  InjectTest() {
    directive.id = "dir-9";
    request = directive::directive_request_new({directive::IpAddress::v4(127, 0, 0, 1), 16383}, "db.internal", 5432,
                                               "TCP", 8000);
    // A recognisable entry, so that comparing the sent assessment with this one shows that the
    // gathered data was used.
    gathered.agent_assessment.os.environment = {{"GATHERED", "yes"}};
    // Captures the fixture itself and returns a copy of its assessments at call time, so a test
    // may change them before resolving.
    gather = [this](const directive::AgentProxyDirective& d, const std::optional<assessment::host::TimestampedPid>& p) {
      ++gather_calls;
      seen_directive_id = d.id;
      seen_process = p;
      return gathered;
    };
  }

  // Defaults to no collected data and no client process; the cache and control plane handles are
  // shared, so a test can inspect both afterwards.
  Result<AgentProxyDirectiveFiltersInject> resolve(AgentProxyDirectiveFiltersInject inject,
                                                   caching::CollectedData collected = nullptr,
                                                   std::optional<assessment::host::TimestampedPid> process = std::nullopt) {
    return resolve_inject_filters(directive, request, process, control_plane, cache, std::move(collected),
                                  std::move(inject), gather);
  }

  directive::AgentProxyDirective directive;
  directive::DirectiveRequest request;
  assessment::Assessments gathered;
  InjectionGathering gather;
  int gather_calls = 0;
  std::string seen_directive_id;
  std::optional<assessment::host::TimestampedPid> seen_process;
  // Must stay declared before the cache, whose initializer uses it: members are initialized in
  // declaration order.
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  caching::CredentialsCache cache = caching::new_credentials_cache(clock);
  std::shared_ptr<FakeControlPlane> control_plane = std::make_shared<FakeControlPlane>();
};

AgentProxyDirectiveFiltersInject username_password(Protocol p, std::optional<std::string> user, std::string pass) {
  AgentProxyDirectiveFiltersInject inject;
  inject.protocol = p;
  inject.settings = directive::AgentProxyDirectiveFiltersInjectUsernamePassword{std::move(user), std::move(pass)};
  return inject;
}

AgentProxyDirectiveFiltersInject http(Protocol p, types::AgentProxyDirectiveFiltersInjectHTTP settings) {
  AgentProxyDirectiveFiltersInject inject;
  inject.protocol = p;
  inject.settings = std::move(settings);
  return inject;
}

TEST_F(InjectTest, UsernamePasswordResolvedWithGatheredAssessmentsAndNoCollectedData) {
  // Makes the fake answer each name it is asked for with that name followed by -value, as the
  // expected fields below show.
  control_plane->echo_next(60);
  // Empty but not null, so the null check on the recorded call proves that the data was withheld
  // rather than merely absent.
  auto collected = std::make_shared<const std::vector<types::CollectedHttpData>>();
  auto r = resolve(username_password(Protocol::Postgres, "$USER", "$PASS"), collected, assessment::host::TimestampedPid{42, 7});
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_EQ(r->protocol, Protocol::Postgres);
  const auto& up = std::get<directive::AgentProxyDirectiveFiltersInjectUsernamePassword>(r->settings);
  EXPECT_EQ(up.username, "USER-value");
  EXPECT_EQ(up.password, "PASS-value");
  ASSERT_EQ(control_plane->calls.size(), 1u);
  const auto& call = control_plane->calls[0];
  // Both names travel in one request, user name first.
  EXPECT_EQ(call.names, (std::vector<std::string>{"USER", "PASS"}));
  EXPECT_EQ(call.directive_id, "dir-9");
  // The request text is compared literally, so a change in key order or spacing fails here.
  EXPECT_EQ(call.client_request,
            R"({"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":16383,"targetHost":"db.internal","targetPort":5432,"transportProtocol":"TCP"},"version":"1.0.0"})");
  EXPECT_EQ(call.agent_assessment, assessment::agent_assessment_to_json(gathered));
  EXPECT_TRUE(call.collected_data == nullptr);
  EXPECT_EQ(gather_calls, 1);
  EXPECT_EQ(seen_directive_id, "dir-9");
  // The client process is handed to the gathering exactly as the caller gave it.
  EXPECT_EQ(seen_process, (assessment::host::TimestampedPid{42, 7}));
}

// Snowflake carries HTTP settings here, which shows that the settings type alone picks the path.
TEST_F(InjectTest, SnowflakeBehavesAsHttpWithCollectedData) {
  types::AgentProxyDirectiveFiltersInjectHTTP settings;
  // Text around the reference has to survive: the value becomes Bearer TOKEN-value, unlike a
  // password, which is replaced whole.
  settings.headers = {{"Authorization", "Bearer $TOKEN", types::InjectAction::Replace}};
  control_plane->echo_next(60);
  auto collected = std::make_shared<const std::vector<types::CollectedHttpData>>();
  auto r = resolve(http(Protocol::Snowflake, settings), collected);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->protocol, Protocol::Snowflake);
  EXPECT_EQ(std::get<types::AgentProxyDirectiveFiltersInjectHTTP>(r->settings).headers[0].value, "Bearer TOKEN-value");
  // Compares the pointers, so the very same collected data object must have been passed on.
  EXPECT_TRUE(control_plane->calls[0].collected_data == collected);
}

// Gathering runs before the settings are looked at, so it is counted once even though no
// credential is needed.
TEST_F(InjectTest, HttpWithoutVariablesStillGathersButAsksNothing) {
  types::AgentProxyDirectiveFiltersInjectHTTP settings;
  settings.headers = {{"X", "plain", types::InjectAction::Replace}};
  auto r = resolve(http(Protocol::Http, settings));
  ASSERT_TRUE(r);
  // Plain settings must come back equal to what went in.
  EXPECT_EQ(std::get<types::AgentProxyDirectiveFiltersInjectHTTP>(r->settings), settings);
  EXPECT_EQ(gather_calls, 1);
  EXPECT_TRUE(control_plane->calls.empty());
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(InjectTest, ErrorsPassUnchanged) {
  // PROXY_PASS is rejected as an edge function variable, so no reply is queued on the fake. The
  // exact text shows that this layer adds no prefix of its own.
  auto r = resolve(username_password(Protocol::Mysql, std::nullopt, "$PROXY_PASS"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "Found unresolved edge function variables in filter: PROXY_PASS");
}

TEST(InjectVariablesToResolve, ListOrder) {
  types::AgentProxyDirectiveFiltersInjectHTTP settings;
  // One variable per group, each named after its group, makes the order of the result readable.
  settings.headers = {{"H", "$H1", types::InjectAction::Replace}};
  settings.query_parameters = {{"q", "$Q1", types::InjectAction::Replace}};
  settings.body = {{std::string("$B1"), std::string("p"), types::InjectAction::Replace}};
  settings.signature = types::SignatureKind{};
  // SIG is set as a variable on purpose: its absence from the expected lists shows that signature
  // values are left out.
  settings.signature->aws.access_key_id = types::resolvable_from_string("$SIG");
  directive::AgentProxyDirectiveFilters filters{http(Protocol::Http, settings)};
  EXPECT_EQ(inject_variables_to_resolve(filters), (std::vector<std::string>{"B1", "Q1", "H1"}));
  // The same settings under another protocol must give the same list.
  filters.inject = http(Protocol::Snowflake, settings);
  EXPECT_EQ(inject_variables_to_resolve(filters), (std::vector<std::string>{"B1", "Q1", "H1"}));
  filters.inject = username_password(Protocol::Redis, "$U", "$P");
  EXPECT_EQ(inject_variables_to_resolve(filters), (std::vector<std::string>{"U", "P"}));
  // Missing filters give an empty list, not an error.
  EXPECT_TRUE(inject_variables_to_resolve(std::nullopt).empty());
}

}  // namespace
}  // namespace korvel::credential_resolver
