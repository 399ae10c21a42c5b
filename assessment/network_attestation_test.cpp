/*
 * Exercises the record reader on literal JSON and the gatherer against a scripted local HTTP peer.
 * The gatherer helper pairs a URL with a serial source that returns a preset answer, so a test
 * chooses both the reply and the outcome of the serial lookup. For the refused connection only the
 * prefix of the error is compared, as the rest comes from the network stack.
 */
#include "assessment/network_attestation.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/testing/scripted_http_peer.hpp"

namespace korvel::assessment {
namespace {

using korvel::testing::ScriptedHttpPeer;

struct FixedSerial : host::SerialNumberGathering {
  Result<std::string> answer;
  explicit FixedSerial(Result<std::string> a) : answer(std::move(a)) {}
  Result<std::string> get() const override { return answer; }
};

// The reader does not know "extra", and must skip its array value whole.
const std::string kDoc = R"({"document":"ZG9j","signature":"c2ln","signatureAlg":"ES256","certSerial":"01","extra":[1]})";

// The default serial holds a space and a slash, two characters that need escaping in the query.
NetworkAttestationGatherer gatherer(const std::string& url, Result<std::string> serial = std::string("SN 1/2")) {
  return NetworkAttestationGatherer(url::Url::parse(url).value(), std::make_shared<FixedSerial>(std::move(serial)));
}

TEST(ReadNetIdentityDocument, Form) {
  EXPECT_EQ(read_attested_net_identity_document(kDoc + " \n"),
            (AttestedNetIdentityDocument{"ZG9j", "c2ln", "ES256", "01"}));
  // A missing field shows only when the object closes, so column 51 is the closing brace.
  EXPECT_EQ(read_attested_net_identity_document(R"({"document":"a","signature":"b","signatureAlg":"c"})"),
            fail("missing field `certSerial` at line 1 column 51"));
  EXPECT_EQ(read_attested_net_identity_document(R"({"document":"a","signature":"b","signatureAlg":1,"certSerial":"d"})"),
            fail("invalid type: integer `1`, expected a string at line 1 column 48"));
  // Column 26 is the end of the second name: the duplicate is refused before its value is read.
  EXPECT_EQ(read_attested_net_identity_document(R"({"document":"a","document":"b"})"),
            fail("duplicate field `document` at line 1 column 26"));
  EXPECT_FALSE(read_attested_net_identity_document(kDoc + "x").has_value());
}

TEST(NetworkAttestation, RequestGoesToNetidentityWithTheSerial) {
  ScriptedHttpPeer peer;
  peer.route("/netidentity", 200, kDoc);
  // The base carries a path, a query and a fragment, none of which may appear in the request.
  auto doc = gatherer(peer.base() + "/some/path?q=1#frag").fetch_network_attested_document();
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(*doc, (AttestedNetIdentityDocument{"ZG9j", "c2ln", "ES256", "01"}));
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], "/netidentity?system_serial=SN+1%2F2");
  for (const auto& h : requests[0]["headers"]) EXPECT_NE(h[0], "User-Agent");
}

TEST(NetworkAttestation, Failures) {
  ScriptedHttpPeer peer;
  peer.route("/netidentity", 500, "oops");
  auto status = gatherer(peer.base()).fetch_network_attested_document();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "Unable to parse response from network attestor: expected value at line 1 column 1");

  peer.route("/netidentity", 200, R"({"document":"a","signature":"b","signatureAlg":"c"})");
  EXPECT_EQ(gatherer(peer.base()).fetch_network_attested_document().error().message(),
            "Unable to parse response from network attestor: missing field `certSerial` at line 1 column 51");

  EXPECT_EQ(gatherer(peer.base(), fail("No results returned")).fetch_network_attested_document().error().message(),
            "couldn't get system serial number: No results returned");
  // The 500 and the 200 reply account for the two requests.
  EXPECT_EQ(peer.requests().size(), 2u);  // no request without a serial number

  // A port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port; getsockname reads it back, and closing the socket
  // leaves it without a listener.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  auto refused = gatherer("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))).fetch_network_attested_document();
  ASSERT_FALSE(refused.has_value());
  // With position 0, rfind can match only at the start, so a result of 0 means the message begins
  // with the prefix.
  EXPECT_EQ(refused.error().message().rfind("Unable to send request to network attestor: ", 0), 0u);
}

}  // namespace
}  // namespace korvel::assessment
