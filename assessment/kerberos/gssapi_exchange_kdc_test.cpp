// The exchange with real Kerberos: a throwaway realm with its own KDC on 127.0.0.1, a controller
// that accepts the client's token with GSSAPI, and the program's own domain and context layers.

#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assessment/kerberos/gssapi_exchange.hpp"
#include "assessment/testing/controller_peer.hpp"
#include "support/text/base64.hpp"

namespace korvel::assessment::kerberos {
namespace {

using ::testing::StartsWith;

constexpr const char* kPath = "/api/v1/attested-document/kerberos";
// The first test expects 4102444800 as this document's expiry. The signature is only compared as
// text, so it need not be valid Base64.
constexpr const char* kBody = R"({"document":"eyJleHBpcmVzQXQiOjQxMDI0NDQ4MDB9","signature":"sig"})";

nlohmann::json www_authenticate(const std::string& value) {
  return nlohmann::json::array({nlohmann::json::array({"WWW-Authenticate", value})});
}

// The port stays zero in the bind, which lets the kernel choose a free one; getsockname then tells
// which. The socket is closed before returning so that the KDC can bind the port itself.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The realm's files and KDC, and the environment that points the Kerberos library at them.
class Realm {
 public:
  Realm() {
    dir_ = korvel::testing::make_temp_dir("realm");
    const std::string command = "sh " + korvel::testing::source_dir() + "/assessment/kerberos/testdata/make_realm.sh " +
                                dir_ + " " + std::to_string(free_loopback_port()) + " HTTP/127.0.0.1";
    FILE* out = ::popen(command.c_str(), "r");
    // Zero-filled, and atoi gives 0 for text that is no number, so a script that prints something
    // else leaves up() false.
    char line[32] = {};
    // The script's first output line is taken as the KDC's process ID.
    if (out != nullptr && ::fgets(line, sizeof line, out) != nullptr) kdc_pid_ = std::atoi(line);
    if (out != nullptr) ::pclose(out);
    ::setenv("KRB5_CONFIG", (dir_ + "/krb5.conf").c_str(), 1);
    ::setenv("KRB5CCNAME", ("FILE:" + dir_ + "/ccache").c_str(), 1);
    ::setenv("KRB5_KTNAME", ("FILE:" + dir_ + "/service.keytab").c_str(), 1);
  }
  ~Realm() {
    // The check matters beyond a failed start: kill with process ID 0 would signal the test's
    // whole process group.
    if (kdc_pid_ > 0) ::kill(kdc_pid_, SIGTERM);
    ::unsetenv("KRB5_CONFIG");
    ::unsetenv("KRB5CCNAME");
    ::unsetenv("KRB5_KTNAME");
  }
  bool up() const { return kdc_pid_ > 0; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  int kdc_pid_ = 0;
};

class GssapiExchangeTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a KDC.
  void SetUp() override { ASSERT_TRUE(realm.up()) << "the test realm did not start"; }
  Result<KerberosAssessment> exchange() {
    // Ten seconds replace the default of 200 ms, so a slow machine does not fail the test.
    return gssapi_kerberos_assessment_gathering(*url::Url::parse(peer.base() + "/"), std::chrono::seconds(10))->get();
  }

  // Members are destroyed in reverse order, so the peer is gone before the KDC is stopped and the
  // environment cleared.
  Realm realm;  // before the peer, which takes its keytab from the environment
  testing::ControllerPeer peer;
};

TEST_F(GssapiExchangeTest, MutualAuthenticationCompletesInOneStep) {
  // The route names no WWW-Authenticate header: with gss set, the peer has to supply the token
  // that completes the client's context.
  peer.set_routes({{kPath, {{"status", 200}, {"gss", true}, {"body", kBody}}}});
  auto doc = exchange();
  ASSERT_TRUE(doc.has_value()) << doc.error().chain_text();
  EXPECT_EQ(doc->signature, "sig");
  EXPECT_EQ(kerberos_document_expires_at(*doc), 4102444800);
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string authorization;
  for (const auto& h : requests[0]["headers"]) {
    if (h[0] == "Authorization") authorization = h[1];
  }
  // A krb5 mechanism token (RFC 1964 framing: 0x60 ...), in padded standard Base64.
  EXPECT_THAT(authorization, StartsWith("Negotiate YI"));
  // "Negotiate " is 10 characters long, so the rest is the bare token. Its leading YI stands for
  // the bits 011000 001000, that is byte 0x60 and a next byte starting with 1000.
  EXPECT_TRUE(text::base64_decode(authorization.substr(10)).has_value());
}

// The header is well formed and its Base64 is valid, so the failure comes from the real security
// context and not from the header checks.
TEST_F(GssapiExchangeTest, AnAnswerThatIsNoKerberosReplyDoesNotComplete) {
  peer.set_routes({{kPath,
                    {{"status", 200},
                     {"headers", www_authenticate("Negotiate " + text::base64_encode("not a reply"))},
                     {"body", kBody}}}});
  auto doc = exchange();
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().chain_text(),
            "Unable to complete the Kerberos security context: unable to complete security context");
}

// The cache is pointed at a missing file after the fixture has set a good one, so the client has
// no ticket and stops before the request. The realm's destructor clears the variable again.
TEST_F(GssapiExchangeTest, WithoutCredentialsNothingIsSent) {
  ::setenv("KRB5CCNAME", ("FILE:" + realm.dir() + "/no-such-ccache").c_str(), 1);
  auto doc = exchange();
  ASSERT_FALSE(doc.has_value());
  EXPECT_THAT(doc.error().chain_text(), StartsWith("Unable to initialize Kerberos authentication: "));
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace korvel::assessment::kerberos
