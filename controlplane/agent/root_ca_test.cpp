/*
 * Tests the root CA fetch in three layers: one attempt, the retry loop, and the loop on its own
 * thread. Scripted local peers supply good and bad replies, and the tests compare the returned
 * certificate or the exact error text, along with the requests the peer logged. The fixture makes
 * the peers' CA a system root, so a failure in the table comes from the scripted reply and not
 * from the TLS handshake. Retries run on a fake clock, which lets minutes of delay pass without
 * waiting.
 */
#include "controlplane/agent/root_ca.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/grpc/testing/test_peer.hpp"
#include "support/log/log.hpp"
#include "support/testing/scripted_http_peer.hpp"

namespace korvel::controlplane {
namespace {

using korvel::testing::Reply;
using korvel::testing::Routes;
using korvel::testing::ScriptedHttpPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::chrono::seconds kTimeout{15};
constexpr const char* kTarget = "korvel_controlplane::tenancy";

// The reply that passes every check; callers replace the body to test the PEM step alone.
Reply pem_reply(std::string body = grpc::testing::test_ca_pem()) {
  return Reply{200, {{"Content-Type", "application/x-pem-file"}}, std::move(body)};
}

class RootCaTest : public ::testing::Test {
 protected:
  korvel::testing::ScopedEnv roots_{"SSL_CERT_FILE", grpc::testing::test_ca_dir() + "/ca.pem"};
};

TEST_F(RootCaTest, NewHolderIsEmpty) {
  // Constructing the holder starts no fetch, so an address where nothing is served will do.
  TenantRootCa ca("https://127.0.0.1:1/ca");
  EXPECT_EQ(ca.url(), "https://127.0.0.1:1/ca");
  EXPECT_EQ(ca.certificate(), std::nullopt);
}

TEST_F(RootCaTest, OneFetchKeepsTheBodyBytesAndSendsTheExpectedRequest) {
  // The added text lies outside the PEM block: the parser accepts it, and the stored bytes must
  // still include it because the body is kept whole.
  const std::string body = grpc::testing::test_ca_pem() + "\n# trailing bytes are kept\n";
  ScriptedHttpPeer peer({{"/ca", {pem_reply(body)}}}, grpc::testing::test_ca_tls());
  log::ScopedCapture capture;
  Result<RootCertificate> cert = fetch_tenant_root_ca_once(peer.url("/ca"), kTimeout);
  ASSERT_TRUE(cert.has_value()) << cert.error().chain_text();
  EXPECT_EQ(*cert, (RootCertificate{RootCertificate::Encoding::Pem, body}));
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(korvel::testing::request_header(requests[0], "accept"), "application/x-pem-file");
  EXPECT_EQ(korvel::testing::request_header(requests[0], "user-agent"), "Korvel/1.31.4670");
  // The fetch takes no token, so no credential may show up in the request.
  EXPECT_EQ(korvel::testing::request_header(requests[0], "authorization"), "<absent>");
  EXPECT_THAT(capture.sink().messages(kTarget), ElementsAre("Fetching Korvel tenant root CA certificate.",
                                                            "Successfully fetched Korvel tenant root CA certificate."));
}

TEST_F(RootCaTest, HttpsRedirectsAreFollowed) {
  // "/ca" is a relative Location, resolved against the peer's own address, so the second request
  // stays on https.
  ScriptedHttpPeer peer({{"/moved", {Reply{302, {{"Location", "/ca"}}, ""}}}, {"/ca", {pem_reply()}}},
                        grpc::testing::test_ca_tls());
  Result<RootCertificate> cert = fetch_tenant_root_ca_once(peer.url("/moved"), kTimeout);
  ASSERT_TRUE(cert.has_value()) << cert.error().chain_text();
  EXPECT_EQ(cert->bytes, grpc::testing::test_ca_pem());
}

struct FailureCase {
  const char* name;
  Reply reply;
  std::string error;  // "{url}" stands for the address
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RootCaFailure : public RootCaTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RootCaFailure, HasItsText) {
  ScriptedHttpPeer peer({{"/ca", {GetParam().reply}}}, grpc::testing::test_ca_tls());
  Result<RootCertificate> cert = fetch_tenant_root_ca_once(peer.url("/ca"), kTimeout);
  ASSERT_FALSE(cert.has_value());
  std::string expected = GetParam().error;
  // The peer's port is known only at run time, so the table holds a placeholder. 5 is the length
  // of "{url}", and one replacement is enough because no text has it twice.
  if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, peer.url("/ca"));
  EXPECT_EQ(cert.error().chain_text(), expected);
}

// The first two cases have the right content type, so the status alone makes them fail; "Charset"
// and "Case" show that the type is compared byte for byte. "RedirectToHttp" names the address that
// sent the redirect, not the http target. "RedirectLoop" sends /ca back to itself until the
// client's limit of 10 redirects ends it. The lambda turns the case names into test names, which
// GoogleTest allows to hold letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RootCaFailure,
    ::testing::Values(
        FailureCase{"NoContent", Reply{204, {{"Content-Type", "application/x-pem-file"}}, ""},
                    "Unable to fetch the tenant root CA certificate ({url}). Status code: 204 No Content."},
        FailureCase{"Created", Reply{201, {{"Content-Type", "application/x-pem-file"}}, "x"},
                    "Unable to fetch the tenant root CA certificate ({url}). Status code: 201 Created."},
        FailureCase{"UnknownStatus", Reply{599, {}, ""},
                    "Unable to fetch the tenant root CA certificate ({url}). Status code: 599 <unknown status code>."},
        FailureCase{"NoType", Reply{200, {}, "x"}, "Missing content-type for tenant root CA certificate response."},
        FailureCase{"Charset", Reply{200, {{"Content-Type", "application/x-pem-file; charset=utf-8"}}, "x"},
                    "Unexpected content-type for tenant root CA cert call: application/x-pem-file; charset=utf-8"},
        FailureCase{"Case", Reply{200, {{"Content-Type", "Application/X-PEM-File"}}, "x"},
                    "Unexpected content-type for tenant root CA cert call: Application/X-PEM-File"},
        FailureCase{"NonAscii", Reply{200, {{"Content-Type", "application/x-pem-fil\xc3\xa9"}}, "x"},
                    "Unexpected content-type for tenant root CA cert call: <non-ascii header value>"},
        FailureCase{"NotPem", pem_reply("not a certificate"),
                    "Could not decode PEM certificate: no PEM certificate found"},
        FailureCase{"RedirectToHttp", Reply{301, {{"Location", "http://127.0.0.1:1/ca"}}, ""},
                    "error following redirect for url ({url}); https is required"},
        FailureCase{"RedirectLoop", Reply{302, {{"Location", "/ca"}}, ""},
                    "error following redirect for url ({url}); too many redirects"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RootCaTest, PlainHttpIsRefusedBeforeSending) {
  // Started without TLS, and its reply would pass all checks, so the scheme is the one reason left
  // for a failure.
  ScriptedHttpPeer peer(Routes{{"/ca", {pem_reply()}}});
  Result<RootCertificate> cert = fetch_tenant_root_ca_once(peer.url("/ca"), kTimeout);
  ASSERT_FALSE(cert.has_value());
  EXPECT_EQ(cert.error().chain_text(), "error sending request for url (" + peer.url("/ca") + "); https is required");
  // An empty request log shows that the refusal came before anything was sent.
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(RootCaTest, ConnectionFailureIsTheJoinedChain) {
  const std::string url = "https://127.0.0.1:" + std::to_string(grpc::testing::free_port()) + "/ca";
  Result<RootCertificate> cert = fetch_tenant_root_ca_once(url, kTimeout);
  ASSERT_FALSE(cert.has_value());
  // The chain is already joined into the message, so the error must have no cause. A caller that
  // joined the chain again would otherwise repeat the text.
  EXPECT_EQ(cert.error().cause(), nullptr);
  EXPECT_THAT(cert.error().message(), StartsWith("error sending request for url (" + url + "); "));
}

TEST_F(RootCaTest, UntrustedPeerFails) {
  ::setenv("SSL_CERT_FILE", (grpc::testing::test_ca_dir() + "/otherca.pem").c_str(), 1);
  // The peer still presents the certificate of the fixture's CA, which the client no longer
  // trusts. The handshake failure is reported with the same opening text as a refused connection.
  ScriptedHttpPeer peer({{"/ca", {pem_reply()}}}, grpc::testing::test_ca_tls());
  Result<RootCertificate> cert = fetch_tenant_root_ca_once(peer.url("/ca"), kTimeout);
  ASSERT_FALSE(cert.has_value());
  EXPECT_THAT(cert.error().message(), StartsWith("error sending request for url (" + peer.url("/ca") + "); "));
}

TEST_F(RootCaTest, TaskRetriesWithGrowingDelayUntilOneFetchSucceeds) {
  // Nine failures are needed to see the limit hold: seven delays double from 2 to 128 seconds, and
  // the last two are both 180. The tenth reply is the certificate.
  std::vector<Reply> replies(9, Reply{204, {}, ""});
  replies.push_back(pem_reply());
  ScriptedHttpPeer peer({{"/ca", replies}}, grpc::testing::test_ca_tls());
  TenantRootCa ca(peer.url("/ca"));
  runtime::FakeClock clock;
  const auto start = clock.mono_now();
  log::ScopedCapture capture;
  fetch_tenant_root_ca(ca.url(), ca.slot(), clock);
  EXPECT_EQ(ca.certificate(), (RootCertificate{RootCertificate::Encoding::Pem, grpc::testing::test_ca_pem()}));
  EXPECT_EQ(peer.requests().size(), 10u);
  // The fake clock moves by what the loop sleeps, 614 seconds in total. There is no sleep after
  // the successful attempt, so ten requests make nine delays.
  EXPECT_EQ(clock.mono_now() - start, std::chrono::seconds(2 + 4 + 8 + 16 + 32 + 64 + 128 + 180 + 180));
  std::vector<std::string> retries;
  const std::string status = "Unable to fetch the tenant root CA certificate (" + peer.url("/ca") +
                             "). Status code: 204 No Content.";
  int status_lines = 0;
  for (const log::Record& r : capture.sink().records()) {
    // Leaves out the Info lines of each attempt. What remains is two Error lines per failure, the
    // reason and the retry notice, which are sorted apart here.
    if (r.target != kTarget || r.level != log::Level::Error) continue;
    if (r.message == status) {
      ++status_lines;
    } else {
      retries.push_back(r.message);
    }
  }
  EXPECT_EQ(status_lines, 9);
  std::vector<std::string> expected;
  for (int s : {2, 4, 8, 16, 32, 64, 128, 180, 180}) {
    expected.push_back("Tenant root CA certificate could not be fetched. Will try again in " + std::to_string(s) +
                       " seconds.");
  }
  EXPECT_EQ(retries, expected);
}

TEST_F(RootCaTest, SpawnedTaskFillsTheSlotOfEveryCopy) {
  ScriptedHttpPeer peer({{"/ca", {Reply{500, {}, ""}, pem_reply()}}}, grpc::testing::test_ca_tls());
  TenantRootCa ca(peer.url("/ca"));
  // Copied before the fetch starts: both objects hold the same slot pointer, so a certificate
  // stored through one is seen through the other.
  TenantRootCa copy = ca;
  // The first reply is a 500, so the task has to sleep once; on the fake clock that takes no real
  // time.
  auto clock = std::make_shared<runtime::FakeClock>();
  std::shared_future<void> done = spawn_tenant_root_ca_fetch(ca, clock);
  // The task stores the certificate before it fulfils the promise, so once the future is ready the
  // slot can be read without polling. The 60 seconds are real time and keep a stuck task from
  // hanging the test.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(copy.certificate(), (RootCertificate{RootCertificate::Encoding::Pem, grpc::testing::test_ca_pem()}));
  EXPECT_EQ(peer.requests().size(), 2u);
}

}  // namespace
}  // namespace korvel::controlplane
