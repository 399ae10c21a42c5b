/*
 * Runs the EC2 evidence gatherer and the metadata requests beneath it against a scripted peer that
 * takes the place of the metadata service. Each route is keyed by method and path, and the peer
 * keeps what it received, so the tests can check the results as well as the order, headers and
 * number of requests. Captured log records are compared too, because a failure has to be both
 * returned and logged with the same text. Most calls pass a longer time-out than the default,
 * which has a test of its own.
 */
#include "assessment/aws/gatherer.hpp"

#include <gtest/gtest.h>

#include "assessment/aws/imds.hpp"
#include "support/log/log.hpp"
#include "support/testing/scripted_http_peer.hpp"
#include "support/text/base64.hpp"
#include "support/url/url.hpp"

namespace korvel::assessment::aws {
namespace {

using nlohmann::json;
using korvel::testing::ScriptedHttpPeer;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Loopback peers on a loaded machine may need longer than the real 200 ms.
constexpr std::uint64_t kSlackMs = 5000;

// The line breaks and the spaces before the colons matter: a gatherer that parsed the JSON and
// wrote it out again would change these bytes and fail the comparison.
const char* kDocument = "{\n  \"accountId\" : \"123456789012\",\n  \"region\" : \"eu-west-1\"\n}";

// The routes of a complete, successful run. Tests copy the object and replace single entries to
// make one step fail. The signature ends in a line feed to show that bodies are not trimmed.
json imds_routes(const std::string& token = "AQAEAtoken==") {
  return {{"PUT /latest/api/token", {{"body", token}}},
          {"GET /latest/dynamic/instance-identity/document", {{"body", kDocument}}},
          {"GET /latest/dynamic/instance-identity/signature", {{"body", "c2lnbmF0dXJl\n"}}}};
}

TEST(AwsEc2Evidence, DocumentAndSignature) {
  log::ScopedCapture capture;
  ScriptedHttpPeer peer(imds_routes());
  AwsAssessmentGatherer gatherer(peer.host(), kSlackMs);
  auto ec2 = gatherer.fetch_aws_ec2_metadata();
  ASSERT_TRUE(ec2) << ec2.error().message();
  EXPECT_EQ(text::base64_decode(ec2->instance_identity_document), kDocument);
  EXPECT_EQ(ec2->instance_identity_document, text::base64_encode(kDocument));
  EXPECT_EQ(ec2->instance_identity_document_signature, "c2lnbmF0dXJl\n");

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["method"], "PUT");
  EXPECT_EQ(requests[0]["target"], "/latest/api/token");
  // The token request carries the lifetime header and no token; the two reads below carry the
  // token and no lifetime.
  EXPECT_EQ(korvel::testing::own_headers(requests[0]), (Headers{{"X-aws-ec2-metadata-token-ttl-seconds", "120"}}));
  for (int i : {1, 2}) {
    EXPECT_EQ(requests[i]["method"], "GET");
    EXPECT_EQ(korvel::testing::own_headers(requests[i]), (Headers{{"X-aws-ec2-metadata-token", "AQAEAtoken=="}}));
  }
  EXPECT_EQ(requests[1]["target"], "/latest/dynamic/instance-identity/document");
  EXPECT_EQ(requests[2]["target"], "/latest/dynamic/instance-identity/signature");
  const auto records = capture.sink().records();
  // Success adds no log line of its own: the INFO record from the start is the only one.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "korvel_assessment::aws");
  EXPECT_EQ(records[0].message, "Getting AWS EC2 assessment.");
}

// A successful status with an empty body counts as an answer. The Base64 of no bytes is the empty
// string, so both fields come back empty.
TEST(AwsEc2Evidence, EmptyBodiesAreNoError) {
  json routes = imds_routes();
  routes["GET /latest/dynamic/instance-identity/document"]["body"] = "";
  routes["GET /latest/dynamic/instance-identity/signature"]["body"] = "";
  ScriptedHttpPeer peer(routes);
  auto ec2 = AwsAssessmentGatherer(peer.host(), kSlackMs).fetch_aws_ec2_metadata();
  ASSERT_TRUE(ec2);
  EXPECT_EQ(ec2->instance_identity_document, "");
  EXPECT_EQ(ec2->instance_identity_document_signature, "");
}

TEST(AwsEc2Evidence, Failures) {
  struct Case {
    const char* name;
    json routes;
    std::string expected;  // after "Failed to get AWS EC2 assessment: "; "{url}" stands for the peer's base
    // How many requests the peer must have seen, which shows where the sequence stopped: 1 after
    // the token, 2 after the document, 3 after the signature.
    size_t requests;
  };
  // Each variant breaks one step and leaves the others working, so the error can only come from
  // that step.
  json refused = imds_routes();
  refused["PUT /latest/api/token"] = {{"status", 401}};
  json no_signature = imds_routes();
  no_signature["GET /latest/dynamic/instance-identity/signature"] = {{"status", 404}};
  json no_document = imds_routes();
  no_document["GET /latest/dynamic/instance-identity/document"] = {{"status", 401}};
  // In the last case the token request itself succeeds. Its body "tok\nen" cannot be used as a
  // header value, so the document request fails before it is sent and the count stays at 1.
  const Case cases[] = {
      {"token refused", refused, "Non-success status code (401) while accessing metadata URL: {url}/latest/api/token", 1},
      {"document refused", no_document,
       "Non-success status code (401) while accessing metadata URL: {url}/latest/dynamic/instance-identity/document", 2},
      {"signature missing", no_signature,
       "Non-success status code (404) while accessing metadata URL: {url}/latest/dynamic/instance-identity/signature", 3},
      {"token with a line feed", imds_routes("tok\nen"), "failed to parse header value", 1},
  };
  for (const auto& c : cases) {
    // A new capture and a new peer for each case, so that records and requests are counted from
    // zero.
    log::ScopedCapture capture;
    ScriptedHttpPeer peer(c.routes);
    auto ec2 = AwsAssessmentGatherer(peer.host(), kSlackMs).fetch_aws_ec2_metadata();
    ASSERT_FALSE(ec2) << c.name;
    std::string expected = "Failed to get AWS EC2 assessment: " + c.expected;
    // The peer's address is known only once it runs, so the marker is filled in here; 5 is the
    // length of "{url}". The header case has no marker and stays as it is.
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, peer.url(""));
    EXPECT_EQ(ec2.error().message(), expected) << c.name;
    // The cause is part of the message text and is not attached as a separate error.
    EXPECT_EQ(ec2.error().cause(), nullptr) << c.name;
    EXPECT_EQ(peer.requests().size(), c.requests) << c.name;
    const auto records = capture.sink().records();
    // The INFO record of the start, then the WARN record of the failure.
    ASSERT_EQ(records.size(), 2u) << c.name;
    EXPECT_EQ(records[1].level, log::Level::Warn);
    EXPECT_EQ(records[1].target, "korvel_assessment::aws");
    EXPECT_EQ(records[1].message, expected);
  }
}

// Nothing is expected to listen on this port. Only the prefix is compared, which leaves the
// wording of the connection error open.
TEST(AwsEc2Evidence, NoMetadataService) {
  log::ScopedCapture capture;
  auto ec2 = AwsAssessmentGatherer("127.0.0.1:9").fetch_aws_ec2_metadata();
  ASSERT_FALSE(ec2);
  EXPECT_TRUE(ec2.error().message().starts_with("Failed to get AWS EC2 assessment: ")) << ec2.error().message();
}

TEST(AwsImds, DefaultTimeoutIs200Ms) {
  EXPECT_EQ(AwsAssessmentGatherer().timeout_ms(), 200u);
  EXPECT_EQ(AwsAssessmentGatherer().imds_host(), "169.254.169.254");
  // The peer holds back its reply, so the call without a time-out argument has to give up by
  // itself.
  ScriptedHttpPeer peer(json{{"PUT /latest/api/token", {{"body", "t"}, {"delay", 2}}}});
  auto token = fetch_imds_token(peer.host());
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().message().find("timed out"), std::string::npos) << token.error().message();
}

TEST(AwsImds, HeaderValueCheck) {
  ScriptedHttpPeer peer(json{{"GET /p", {{"body", "v"}}}});
  // Line feed, carriage return, another control character and DEL are each refused.
  for (const char* bad : {"a\nb", "a\rb", "a\x01", "\x7f"}) {
    auto r = fetch_ec2_metadata_path(peer.host(), "/p", bad, kSlackMs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to parse header value");
  }
  EXPECT_TRUE(peer.requests().empty());
  // Tab, space and bytes above 0x7F are allowed. This is also the first request to reach the peer.
  EXPECT_EQ(fetch_ec2_metadata_path(peer.host(), "/p", "a\tb \xc3\xa9", kSlackMs).value(), "v");
  // The URL is checked first: a host that does not parse gives the URL parser's error, not the header's.
  auto bad_url = fetch_ec2_metadata_path("bad host", "/p", "a\nb", kSlackMs);
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().message(), url::Url::parse("http://bad host/p").error().message());
}

}  // namespace
}  // namespace korvel::assessment::aws
