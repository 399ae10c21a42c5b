/*
 * Tests the Azure gatherer from its parts to the whole fetch: the nonce's shape, the URL, the
 * request sent, the record returned and the ways a fetch can fail. A scripted loopback peer stands
 * in for the metadata service and records the requests, so the random nonce in the result can be
 * compared with the one that was really sent.
 */
#include "assessment/azure/gatherer.hpp"

#include <gtest/gtest.h>

#include "support/log/log.hpp"
#include "support/testing/scripted_http_peer.hpp"

namespace korvel::assessment::azure {
namespace {

using nlohmann::json;
using korvel::testing::ScriptedHttpPeer;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(AzureNonce, TenDigitsNeverLeadingZero) {
  for (int i = 0; i < 2000; ++i) {
    const std::string nonce = generate_azure_nonce();
    ASSERT_EQ(nonce.size(), 10u) << nonce;
    ASSERT_NE(nonce[0], '0') << nonce;
    for (char c : nonce) ASSERT_TRUE(c >= '0' && c <= '9') << nonce;
  }
  // Two equal draws in a row are possible, but with a chance of 1 in 9000000000.
  EXPECT_NE(generate_azure_nonce(), generate_azure_nonce());
}

TEST(AzureUrl, Template) {
  EXPECT_EQ(azure_attested_document_url("169.254.169.254", "1234567890"),
            "http://169.254.169.254/metadata/attested/document?nonce=1234567890&api-version=2021-02-01");
}

TEST(AzureAttestedDocument, FetchSendsNonceAndHeader) {
  // Capturing has to start before the fetch, or the log record checked at the end would be missed.
  log::ScopedCapture capture;
  // The route is keyed by the path without its query, because the nonce in the query is not known
  // in advance. The extra member in the body must be ignored, and the escaped slash in the
  // signature must come out as a plain one.
  ScriptedHttpPeer peer(json{{"GET /metadata/attested/document",
                              {{"body", R"({"encoding":"pkcs7","signature":"MIIL\/sig","extra":{"a":[1]}})"}}}});
  AzureAssessmentGatherer gatherer(peer.host(), 5000);
  auto doc = gatherer.fetch_azure_metadata();
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->attested_metadata.encoding, "pkcs7");
  EXPECT_EQ(doc->attested_metadata.signature, "MIIL/sig");
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"],
            "/metadata/attested/document?nonce=" + doc->nonce + "&api-version=2021-02-01");
  EXPECT_EQ(korvel::testing::own_headers(requests[0]), (Headers{{"Metadata", "true"}}));
  EXPECT_EQ(to_json(AzureAttestedDocument{*doc}).dump(),
            R"({"attested_document":{"encoding":"pkcs7","signature":"MIIL/sig","nonce":")" + doc->nonce + R"("}})");
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_EQ(capture.sink().records()[0].target, "korvel_assessment::azure");
  EXPECT_EQ(capture.sink().records()[0].message, "Getting Azure assessment.");
}

TEST(AzureAttestedDocument, Failures) {
  ScriptedHttpPeer peer;
  struct Case {
    const char* name;
    json route;
    std::string expected;  // "" : only checked to fail
  };
  // The columns show where reading stopped. The duplicate is found right after the second key, at
  // 43, before its value is read; the wrong type at the 5 itself, at 29; the trailing x at 33, one
  // past the 32 characters of the object.
  const Case cases[] = {
      {"no signature", {{"body", R"({"encoding":"pkcs7"})"}}, "missing field `signature` at line 1 column 20"},
      {"signature twice", {{"body", R"({"encoding":"e","signature":"a","signature":"b"})"}},
       "duplicate field `signature` at line 1 column 43"},
      {"not a string", {{"body", R"({"encoding":"e","signature":5})"}},
       "invalid type: integer `5`, expected a string at line 1 column 29"},
      {"text after", {{"body", R"({"encoding":"e","signature":"s"}x)"}}, "trailing characters at line 1 column 33"},
      {"not found", {{"status", 404}}, "Non-success status code (404) while accessing metadata URL: {url}"},
      {"too slow", {{"delay", 1}, {"body", R"({"encoding":"e","signature":"s"})"}}, ""},
  };
  for (const auto& c : cases) {
    peer.set_routes(json{{"GET /metadata/attested/document", c.route}});
    // The real 50 ms only where the time-out itself is tested.
    const bool slow = std::string(c.name) == "too slow";
    auto doc = AzureAssessmentGatherer(peer.host(), slow ? AzureAssessmentGatherer::kTimeoutMs : 5000).fetch_azure_metadata();
    ASSERT_FALSE(doc) << c.name;
    std::string expected = c.expected;
    // The expected URL ends at the path: the message leaves out the query and with it the nonce,
    // which the test could not predict.
    if (auto at = expected.find("{url}"); at != std::string::npos) {
      expected.replace(at, 5, peer.url("/metadata/attested/document"));
    }
    if (!expected.empty()) {
      EXPECT_EQ(doc.error().message(), expected) << c.name;
    }
  }
}

TEST(AzureAttestedDocument, Defaults) {
  EXPECT_EQ(AzureAssessmentGatherer().imds_host(), "169.254.169.254");
  EXPECT_EQ(AzureAssessmentGatherer().timeout_ms(), 50u);
}

// No peer runs at this address, so the connection itself must fail and come back as an error.
TEST(AzureAttestedDocument, NoService) {
  auto doc = AzureAssessmentGatherer("127.0.0.1:9").fetch_azure_metadata();
  ASSERT_FALSE(doc);
}

}  // namespace
}  // namespace korvel::assessment::azure
