/*
 * Checks obtain_credentials against a scripted control plane, and the two cache readers against a
 * cache on a fake clock. The ObtainCredentials tests put replies in cp->script, call obtain(), and
 * then look at the result, the log and the recorded method names, which tell what stages ran. The
 * CacheRead tests leave the control plane out: they insert entries, move the clock and read.
 * Replies must be scripted before obtain(), and the clock must move after put(), which computes
 * the expiry from the current time.
 */
#include "cli/subcmd/obtain_credentials.hpp"

#include <gtest/gtest.h>

#include "cli/errors.hpp"
#include "controlplane/testing/control_plane_client_fake.hpp"
#include "support/debug/debug.hpp"
#include "support/log/log.hpp"

namespace korvel::cli {
namespace {

using controlplane::RpcResponse;
using controlplane::RpcStatus;
using controlplane::testing::FakeControlPlane;
namespace protocol = controlplane::protocol;
using namespace std::chrono_literals;

// Has to equal the target used by the code under test, or the message comparisons would find
// nothing.
constexpr const char* kTarget = "korvel_agent_cli::subcmd::credentials_get";
// Has no error, no injection filters and no edge functions, so a run with it goes all the way to
// GetCredentials.
constexpr const char* kDirective =
    R"({"version":"1.0.0","id":"dir-1","issuedAt":"x","expirationTime":"y","targetWorkload":{"id":"sw-1","action":"forward"}})";
constexpr const char* kClientRequest =
    R"({"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":16383,"targetHost":"db.internal","targetPort":5432,"transportProtocol":"TCP"},"version":"1.0.0"})";

grpc::Metadata lifetime(std::string value) {
  grpc::Metadata md;
  md.append("cache-control", std::move(value));
  return md;
}

// The text expected while debug logging is off. The wrong-count test captures at Debug and expects
// the advice without the hint.
std::string advice() { return std::string(kInternalErrorAdvice) + "\n" + std::string(kDebugHint); }

struct ObtainCredentials : ::testing::Test {
  std::shared_ptr<FakeControlPlane> cp = std::make_shared<FakeControlPlane>();
  assessment::Assessments assessments;
  assessment::helper::AssessmentGatheringParameters params;
  // Counts calls of `gather`, so a test can show that a run ended before anything was gathered.
  int gathered = 0;
  // Replaces the real gathering and hands back the fixture's own assessments, so nothing is read
  // from the machine.
  credential_resolver::InjectionGathering gather = [this](const directive::AgentProxyDirective&,
                                                          const std::optional<assessment::host::TimestampedPid>&) {
    ++gathered;
    return assessments;
  };

  // Two names by default, which matters where the number of credentials in the reply is checked.
  // No clock is passed, so these runs use the system clock.
  Result<std::vector<types::Credential>> obtain(std::vector<std::string> names = {"A", "B"}) {
    return obtain_credentials("db.internal", 5432, std::move(names), cp, assessments, params, gather);
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : cp->script->calls) out.push_back(c.method);
    return out;
  }
};

TEST_F(ObtainCredentials, NoEdgeFunctionsAsksGetCredentialsForTheNames) {
  cp->script->policy = RpcResponse<protocol::PolicyResponse>{lifetime("max-age=5"), {kDirective}};
  // The reply lists B before A although the names were asked as A, B; the result keeps the reply's
  // order. A null value becomes an empty optional and not an empty string.
  cp->script->credentials = RpcResponse<protocol::CredentialsResponse>{
      lifetime("max-age=60"), {R"({"version":"1.0.0","credentials":[{"name":"B","value":"2"},{"name":"A","value":null}]})"}};
  log::ScopedCapture capture(log::LevelFilter::Info);
  auto r = obtain();
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_EQ(*r, (std::vector<types::Credential>{{"B", "2", false}, {"A", std::nullopt, false}}));
  EXPECT_EQ(methods(), (std::vector<std::string>{"GetPolicy", "GetCredentials"}));
  // Both calls must carry the same request document. It is quoted first because the recorded
  // message shows it as an escaped string.
  for (const auto& call : cp->script->calls) {
    EXPECT_NE(call.message_debug.find("client_request: " + debug::quote(kClientRequest) + ","), std::string::npos)
        << call.message_debug;
  }
  EXPECT_EQ(capture.sink().messages(kTarget), (std::vector<std::string>{"No cached credentials found for Edge function.",
                                                                        "Getting the credentials from the control plane."}));
}

TEST(CredentialsGetDirectiveRequest, TheStandInConnectionToTheServer) {
  EXPECT_EQ(directive::directive_request_display(credentials_get_directive_request("db.internal", 5432)), kClientRequest);
}

// The status text "down" must not reach the user, who gets the general advice instead.
TEST_F(ObtainCredentials, GetPolicyFailureIsTheAdviceAndNothingElseRuns) {
  cp->script->policy = tl::unexpected(RpcStatus(grpc::RpcCode::Unavailable, "down"));
  log::ScopedCapture capture(log::LevelFilter::Warn);
  auto r = obtain();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), advice());
  EXPECT_EQ(methods(), std::vector<std::string>{"GetPolicy"});
  EXPECT_EQ(gathered, 0);
}

// Having no control plane client gives the same text as a failed call, so callers need not tell
// the two apart.
TEST_F(ObtainCredentials, NoClientIsTheAdviceToo) {
  cp->has_client = false;
  auto r = obtain();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), advice());
}

TEST_F(ObtainCredentials, PolicyErrorStopsBeforeTheEdgeFunctions) {
  // The encode function's output is not referenced by any injection filter, so a run that ignored
  // the error would go on to GetCredentials and show up in methods().
  cp->script->policy = RpcResponse<protocol::PolicyResponse>{
      lifetime("max-age=5"),
      {R"({"version":"1.0.0","id":"d","issuedAt":"x","expirationTime":"y","error":{"message":"Denied","severity":"error"},)"
       R"("targetWorkload":{"id":"sw-1","action":"forward"},)"
       R"("edgeFunctions":[{"type":"encode","encodeArgs":{"encoding":"base64","input":"x","fieldTemplate":"$PROXY_X","cacheDuration":9}}]})"}};
  auto r = obtain();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "Error matching access policy. Denied. Matched server workload ID: sw-1.");
  EXPECT_EQ(r.error().cause(), nullptr);
  EXPECT_EQ(methods(), std::vector<std::string>{"GetPolicy"});
}

TEST_F(ObtainCredentials, GetCredentialsWithWrongCountIsTheAdvice) {
  cp->script->policy = RpcResponse<protocol::PolicyResponse>{lifetime("max-age=5"), {kDirective}};
  // One credential for the two default names. The reply is refused as a whole, and the counts
  // appear in the debug log but not in the error returned.
  cp->script->credentials = RpcResponse<protocol::CredentialsResponse>{
      lifetime("max-age=60"), {R"({"version":"1.0.0","credentials":[{"name":"A","value":"1"}]})"}};
  log::ScopedCapture capture(log::LevelFilter::Debug);
  auto r = obtain();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), std::string(kInternalErrorAdvice));
  auto lines = capture.sink().messages("korvel_agent_cli::errors");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Requested 2 credentials but received 1."), std::string::npos);
}

TEST_F(ObtainCredentials, ReferencedEncodeOutputAnswersWithoutGetCredentials) {
  // The header value refers to $PROXY_B64, which is what makes the output count as an answer.
  // Encoding "u:p" gives "dTpw", stored under the name without the dollar sign. The 60 second
  // lifetime keeps it live until it is read back.
  cp->script->policy = RpcResponse<protocol::PolicyResponse>{
      lifetime("max-age=5"),
      {R"({"version":"1.0.0","id":"d","issuedAt":"x","expirationTime":"y",)"
       R"("targetWorkload":{"id":"sw-1","action":"forward","filters":{"inject":{"http":{"headers":[{"action":"replace","Authorization":"Basic $PROXY_B64"}]}}}},)"
       R"("edgeFunctions":[{"type":"encode","encodeArgs":{"encoding":"base64","input":"u:p","fieldTemplate":"$PROXY_B64","cacheDuration":60}}]})"}};
  // A name that no output has, to show that requested names play no part once an edge function has
  // answered.
  auto r = obtain({"IGNORED"});
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_EQ(*r, (std::vector<types::Credential>{{"PROXY_B64", "dTpw", true}}));
  EXPECT_EQ(methods(), std::vector<std::string>{"GetPolicy"});
}

// The cache read on its own: live, flagged and referenced entries only.
struct CacheRead : ::testing::Test {
  // Shared with the cache below, so advancing it makes entries expire without waiting.
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  caching::CredentialsCache cache = caching::new_credentials_cache(clock);
  // Two contexts that differ in their first field, so the same name can be stored under each
  // without one entry replacing the other.
  std::shared_ptr<const caching::CredentialsCacheContext> ctx_a =
      std::make_shared<caching::CredentialsCacheContext>(caching::CredentialsCacheContext{"a", {}, {}, nullptr});
  std::shared_ptr<const caching::CredentialsCacheContext> ctx_b =
      std::make_shared<caching::CredentialsCacheContext>(caching::CredentialsCacheContext{"b", {}, {}, nullptr});

  // The key is context plus name, and the entry expires `ttl` after the clock's present time.
  // `edge` sets the flag that the readers filter on.
  void put(const std::shared_ptr<const caching::CredentialsCacheContext>& ctx, std::string name, std::string value,
           bool edge, std::chrono::seconds ttl) {
    cache->insert({ctx, name}, types::Credential{name, value, edge}, clock->wall_now() + ttl);
  }
  // Pastes the value into the JSON as it is, so it must not contain quotes or backslashes.
  directive::AgentProxyDirective referencing(std::string header_value) {
    auto d = directive::deserialize_agent_proxy_directive(
        R"({"version":"1.0.0","id":"d","issuedAt":"x","expirationTime":"y","targetWorkload":{"action":"forward","filters":{"inject":{"http":{"headers":[{"action":"replace","X":")" +
        header_value + R"("}]}}}}})");
    EXPECT_TRUE(d);
    return *d;
  }
};

// Both readers are involved, yet the message must appear a single time.
TEST_F(CacheRead, EmptyCacheLogsOnce) {
  log::ScopedCapture capture(log::LevelFilter::Info);
  EXPECT_TRUE(cached_edge_function_credentials(referencing("$PROXY_T"), cache).empty());
  EXPECT_EQ(capture.sink().messages(kTarget), std::vector<std::string>{"No cached credentials found for Edge function."});
}

TEST_F(CacheRead, OnlyLiveFlaggedAndReferenced) {
  put(ctx_a, "PROXY_T", "1", true, 10s);
  put(ctx_b, "PROXY_T", "2", true, 10s);   // same name, other context: both count
  put(ctx_a, "PROXY_OLD", "x", true, 1s);  // expires
  put(ctx_a, "PROXY_U", "u", true, 10s);   // not referenced
  put(ctx_a, "DB", "cp", false, 10s);      // from the control plane
  // One second is exactly the lifetime of PROXY_OLD, so this also fixes the boundary: an entry is
  // already expired at its expiry time.
  clock->advance(1s);
  log::ScopedCapture capture(log::LevelFilter::Info);
  auto got = cached_edge_function_credentials(referencing("Bearer $PROXY_T"), cache);
  // The order of entries read from the cache is not part of what is tested, so they are sorted by
  // value. Dereferencing is fine because put() always stores a value.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return *a.value < *b.value; });
  EXPECT_EQ(got, (std::vector<types::Credential>{{"PROXY_T", "1", true}, {"PROXY_T", "2", true}}));
  EXPECT_TRUE(capture.sink().messages(kTarget).empty());
  // DB is live and referenced, but lacks the edge-function flag, so it is still refused.
  EXPECT_TRUE(cached_edge_function_credentials(referencing("$DB"), cache).empty());
}

TEST_F(CacheRead, AllExpiredLogsOnce) {
  put(ctx_a, "PROXY_T", "1", true, 1s);
  // Still live after the clock moves, so the cache is not empty and the message has to come from
  // the check on the filtered list.
  put(ctx_a, "DB", "cp", false, 100s);
  clock->advance(1s);
  log::ScopedCapture capture(log::LevelFilter::Info);
  EXPECT_TRUE(live_edge_function_credentials(cache).empty());
  EXPECT_EQ(capture.sink().messages(kTarget), std::vector<std::string>{"No cached credentials found for Edge function."});
}

}  // namespace
}  // namespace korvel::cli
