// GetCredentials and GetPolicy through the control-plane client, on a recorded fake EdgeCommander.
#include <gtest/gtest.h>

#include "controlplane/commands.hpp"
#include "controlplane/control_plane_client.hpp"
#include "controlplane/testing/control_plane_client_fake.hpp"
#include "support/log/log.hpp"

namespace korvel::controlplane {
namespace {

using testing::FakeControlPlane;
using E = ControlPlaneClientError;

// Metadata with this one field, from which the client takes a reply's lifetime.
grpc::Metadata cache_control(std::string value) {
  grpc::Metadata md;
  md.append("cache-control", std::move(value));
  return md;
}

// The default lifetime of 300 seconds lets a test about something else leave it out; a test about
// a missing lifetime passes empty metadata instead.
RpcResult<protocol::CredentialsResponse> reply(std::string text, grpc::Metadata md = cache_control("max-age=300")) {
  return RpcResponse<protocol::CredentialsResponse>{std::move(md), {std::move(text)}};
}

// The unknown key "extra" must not disturb a successful call.
const std::string kOneA = "{\"version\":\"2\",\"credentials\":[{\"name\":\"A\",\"value\":\"v\"}],\"extra\":1}";

// Joins level and text, so one comparison checks both, the order of the records and that there are
// no further ones.
std::vector<std::string> messages(log::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.sink().records()) out.push_back(std::string(log::level_name(r.level)) + " " + r.message);
  return out;
}

TEST(GetCredentials, OneCredentialWithLifetime) {
  FakeControlPlane cp;
  cp.script->credentials = reply(kOneA);
  log::ScopedCapture cap;
  // Three different texts, set by field name, make a mix-up of the two assessments visible: the
  // message sent lists the agent before the workload, the other way round from here.
  auto got =
      cp.get_credentials({.client_request = "client", .workload_assessment = "workload", .agent_assessment = "agent"},
                         "dir-1", {"A"}, nullptr);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->credentials, (std::vector<types::Credential>{{"A", "v", false}}));
  EXPECT_EQ(got->lifetime_secs, 300u);
  ASSERT_EQ(cp.script->calls.size(), 1u);
  EXPECT_EQ(cp.script->calls[0].method, "GetCredentials");
  EXPECT_EQ(cp.script->calls[0].metadata, unary_call_metadata());
  // The credentials request is itself a JSON text inside the message, hence the double escaping.
  // The requested names and the directive id travel in it, not in fields of their own.
  EXPECT_EQ(cp.script->calls[0].message_debug,
            "CredentialsRequest { client_request: \"client\", agent_assessment: \"agent\", workload_assessment: "
            "\"workload\", credentials_request: "
            "\"{\\\"credentials\\\":[\\\"A\\\"],\\\"directiveId\\\":\\\"dir-1\\\",\\\"version\\\":\\\"1.0.0\\\"}\" }");
  EXPECT_EQ(messages(cap), (std::vector<std::string>{"DEBUG GetCredentials start", "DEBUG GetCredentials end",
                                                     "INFO Received credentials for access policy. Context ID: dir-1."}));
}

TEST(GetCredentials, ReplyOrderAndValuesAsTheyCame) {
  FakeControlPlane cp;
  // The reply lists B before A although A was requested first, and the result keeps the reply's
  // order. A null value and a missing one both end as no value.
  cp.script->credentials =
      reply("{\"version\":\"1\",\"credentials\":[{\"name\":\"B\",\"value\":null},{\"name\":\"A\"}]}",
            cache_control("max-age=0"));
  auto got = cp.get_credentials({"c", "w", "a"}, "d", {"A", "B"}, nullptr);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->credentials, (std::vector<types::Credential>{{"B", std::nullopt, false}, {"A", std::nullopt, false}}));
  // max-age=0 is a lifetime of zero seconds, which differs from having no lifetime.
  EXPECT_EQ(got->lifetime_secs, 0u);
}

// Each row fails at one check, and the rows together fix their order: empty name list, a reply of
// exactly [], parsing, count, lifetime.
TEST(GetCredentials, ChecksInTheirOrder) {
  struct Case {
    std::string name;
    RpcResult<protocol::CredentialsResponse> reply;
    std::vector<std::string> names;
    E error;
  };
  // The prefix "Failed to parse JSON: " is 22 characters long. The error itself holds the bare
  // parser message, so substr(22) gives that part, while to_string puts the prefix in front.
  const std::string missing = "Failed to parse JSON: missing field `credentials` at line 1 column 15";
  // The text [] counts as zero credentials received, but with a blank in front it goes to the
  // parser and fails as a struct with no elements. The row "count before lifetime" has both
  // faults, and the count must win.
  const Case cases[] = {
      {"no names", reply(kOneA), {}, E::empty_credentials_list()},
      {"exactly []", reply("[]"), {"A", "B"}, E::unexpected_number_of_credentials(2, 0)},
      {"[] with a blank", reply(" []"), {"A"},
       E::payload_parse_failure(
           "invalid length 0, expected struct CredentialsResponseJson with 2 elements at line 1 column 3")},
      {"no credentials key", reply("{\"version\":\"1\"}"), {"A"}, E::payload_parse_failure(missing.substr(22))},
      {"three for two", reply("{\"version\":\"1\",\"credentials\":[{\"name\":\"A\"},{\"name\":\"B\"},{\"name\":\"C\"}]}"),
       {"A", "B"}, E::unexpected_number_of_credentials(2, 3)},
      {"count before lifetime", reply("{\"version\":\"1\",\"credentials\":[]}", grpc::Metadata()), {"A"},
       E::unexpected_number_of_credentials(1, 0)},
      {"no cache-control", reply(kOneA, grpc::Metadata()), {"A"}, E::grpc_ttl_header_missing()},
      {"no-cache", reply(kOneA, cache_control("no-cache")), {"A"}, E::grpc_ttl_header_missing()},
  };
  for (const auto& c : cases) {
    // A fake for each row keeps the number of recorded calls to that row's own.
    FakeControlPlane cp;
    cp.script->credentials = c.reply;
    auto got = cp.get_credentials({"c", "w", "a"}, "d", c.names, nullptr);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name << ": " << got.error().to_string();
    // An empty name list is refused before anything is sent. In the other rows there is exactly
    // one call, so a rejected reply is not asked for again.
    EXPECT_EQ(cp.script->calls.size(), c.names.empty() ? 0u : 1u) << c.name;
  }
  FakeControlPlane cp;
  cp.script->credentials = reply("{\"version\":\"1\"}");
  EXPECT_EQ(cp.get_credentials({"c", "w", "a"}, "d", {"A"}, nullptr).error().to_string(), missing);
  cp.script->credentials = reply("[]");
  EXPECT_EQ(cp.get_credentials({"c", "w", "a"}, "d", {"A", "B"}, nullptr).error().to_string(),
            "Either no Access Policy was matched or the Access Policy failed to provide the requested credential. "
            "Requested 2 credentials but received 0.");
}

TEST(GetCredentials, EmptyListLogsOnlyTheStart) {
  FakeControlPlane cp;
  log::ScopedCapture cap;
  EXPECT_EQ(cp.get_credentials({"c", "w", "a"}, "d", {}, nullptr).error(), E::empty_credentials_list());
  // The empty list is refused between the two debug records, so there is no end record here,
  // unlike for a call that was made and failed.
  EXPECT_EQ(messages(cap), std::vector<std::string>{"DEBUG GetCredentials start"});
  EXPECT_TRUE(cp.script->calls.empty());
}

TEST(GetCredentials, FailedCallAndMissingClient) {
  FakeControlPlane cp;
  cp.script->credentials = tl::unexpected(RpcStatus(grpc::RpcCode::Unauthenticated, "expired"));
  log::ScopedCapture cap;
  // The same rendering of the status must appear in the returned error and in the log record.
  const std::string text = "status: Unauthenticated, message: \"expired\", details: [], metadata: {}";
  EXPECT_EQ(cp.get_credentials({"c", "w", "a"}, "d", {"A"}, nullptr).error(), E::grpc_response_error(text));
  EXPECT_EQ(messages(cap), (std::vector<std::string>{"DEBUG GetCredentials start", "DEBUG GetCredentials end",
                                                     "ERROR Unable to get the server workload credential: " + text}));
  // The scripted failure is still in place, so a different error text shows that the missing
  // client is noticed first.
  cp.has_client = false;
  EXPECT_EQ(cp.get_credentials({"c", "w", "a"}, "d", {"A"}, nullptr).error().to_string(),
            "No control plane client. Unable to get credentials.");
}

// The directive as the control plane sends it: a JSON text that travels whole in the policy field.
const std::string kDirective =
    "{\"version\":\"1.0.0\",\"id\":\"d-1\",\"issuedAt\":\"x\",\"expirationTime\":\"y\",\"targetWorkload\":{\"id\":"
    "\"sw\",\"name\":\"api\",\"serviceEndpoint\":{\"applicationProtocol\":\"http\",\"transportProtocol\":\"TCP\","
    "\"host\":\"h\",\"port\":443,\"tls\":true},\"action\":\"forward\"}}";

TEST(GetDirective, ReadsThePolicyText) {
  FakeControlPlane cp;
  // The max-age is found behind another cache-control directive, not just at the start of the
  // value.
  cp.script->policy = RpcResponse<protocol::PolicyResponse>{cache_control("public, max-age=300"), {kDirective}};
  auto got = cp.get_directive({"c", "w", "a"});
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->directive.id, "d-1");
  EXPECT_EQ(got->lifetime_secs, 300u);

  // A directive without cache-control is still accepted and has no lifetime, whereas
  // get_credentials fails with grpc_ttl_header_missing in that case.
  cp.script->policy = RpcResponse<protocol::PolicyResponse>{grpc::Metadata(), {kDirective}};
  EXPECT_EQ(cp.get_directive({"c", "w", "a"})->lifetime_secs, std::nullopt);
}

TEST(GetDirective, PolicyThatIsNotJson) {
  FakeControlPlane cp;
  // The first character cannot begin a JSON value, so the error is at column 1.
  cp.script->policy = RpcResponse<protocol::PolicyResponse>{grpc::Metadata(), {"<html>"}};
  auto got = cp.get_directive({"c", "w", "a"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), E::Kind::PayloadParseFailure);
  EXPECT_EQ(got.error().to_string(), "Failed to parse JSON: expected value at line 1 column 1")
      << got.error().to_string();
}

}  // namespace
}  // namespace korvel::controlplane
