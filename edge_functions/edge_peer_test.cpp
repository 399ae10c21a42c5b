// The loopback peer's own SigV4 check must accept what the signer makes and refuse a tampered request,
// or the runner's signing tests would prove nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "edge_functions/testing/edge_peer.hpp"
#include "support/http/client.hpp"
#include "types/signing/aws_signing.hpp"

namespace korvel::edge_functions {
namespace {

using types::signing::AwsCredentials;
using types::signing::SigningAlgorithm;

// The query is deliberately out of order and holds an escaped space, so signer and peer must
// arrive at the same canonical form on their own.
http::Request signed_request(const testing::EdgePeer& peer, const std::string& service, const std::string& path) {
  http::Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(peer.port()) + path + "?b=2&a=x%20y";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"k":"v"})";
  // Without a proxy the request goes straight to the loopback peer, whatever the environment sets.
  r.proxy = http::ProxySetting::none();
  auto params = types::signing::aws_signing_params(SigningAlgorithm::V4, service, "eu-west-1",
                                                   AwsCredentials{"AKIDTEST", "secret-key", "session-tok", "korvel-provider"},
                                                   std::chrono::system_clock::now());
  auto s = types::signing::sign_request_sigv4(params, std::move(r));
  EXPECT_TRUE(s) << (s ? "" : s.error().chain_text());
  return *s;
}

std::string sigv4_verdict(const http::Request& r) {
  auto reply = http::fetch(r);
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().chain_text());
  return nlohmann::json::parse(reply->body)["sigv4"].get<std::string>();
}

TEST(EdgePeer, VerifiesSignaturesIndependently) {
  testing::EdgePeer peer({"AKIDTEST=secret-key"});
  for (const char* service : {"execute-api", "s3"}) {
    auto r = signed_request(peer, service, "/a/b");
    EXPECT_EQ(sigv4_verdict(r).rfind(std::string("valid AKIDTEST/eu-west-1/") + service, 0), 0u) << service;
    // Each tampering starts from a fresh copy of the signed request, so a verdict answers one
    // change. The new body has the same length as the old one, so only its hash differs.
    auto tampered = r;
    tampered.body = R"({"k":"w"})";
    EXPECT_EQ(sigv4_verdict(tampered), "invalid: payload hash");
    tampered = r;
    // The body still matches its hash here; the extra parameter changes what the signature was
    // computed over.
    tampered.url += "&c=3";
    EXPECT_EQ(sigv4_verdict(tampered), "invalid: signature");
  }
  // An unsigned request gets a verdict of its own, so a missing signature cannot pass for a wrong
  // one.
  http::Request plain;
  plain.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
  plain.proxy = http::ProxySetting::none();
  EXPECT_EQ(sigv4_verdict(plain), "absent");
}

}  // namespace
}  // namespace korvel::edge_functions
