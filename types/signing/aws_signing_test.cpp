/*
 * Tests the signing settings and the signed request from end to end, with a fixed time and fixed
 * credentials so that V4 signatures can be compared literally. Parameterised cases cover the
 * service name, which changes both the settings and the signature. V4a signatures differ from run
 * to run, so they are verified with the derived public key instead. Log captures check the level
 * of the S3 message and that neither the secret nor the session token is written out.
 */
#include "types/signing/aws_signing.hpp"

#include <gtest/gtest.h>

#include "support/log/log.hpp"
#include "support/text/hex.hpp"
#include "types/signing/crypto.hpp"

namespace korvel::types::signing {
namespace {

using std::chrono::system_clock;

constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr const char* kToken = "session-token-value";
constexpr const char* kS3Line =
    "Using S3-specific signing settings: disabling URI path normalization and using single percent encoding";

// 2015-08-30 12:36:00 UTC, which appears in the expected headers as "20150830T123600Z" and in the
// credential scope as "20150830".
system_clock::time_point suite_time() { return system_clock::from_time_t(1440938160); }

AwsCredentials identity() { return {"AKIDEXAMPLE", kSecret, std::string(kToken), "korvel-provider"}; }

// The result is null when the header is absent, so tests assert on the pointer before reading its
// value.
const http::Header* header(const http::Request& r, std::string_view name) { return http::find_header(r.headers, name); }

struct ServiceCase {
  const char* service;
  bool s3_settings;
};

class SigningParamsService : public ::testing::TestWithParam<ServiceCase> {};

// The near misses "S3" and "s3 " show that the service name is neither case-folded nor trimmed
// before it is compared.
TEST_P(SigningParamsService, OnlyExactlyS3GetsItsSettings) {
  // The capture has to exist before the parameters are built, because the message is logged during
  // that call.
  log::ScopedCapture capture(log::LevelFilter::Debug);
  auto p = aws_signing_params(SigningAlgorithm::V4, GetParam().service, "eu-west-1", identity(), suite_time());
  const bool s3 = GetParam().s3_settings;
  EXPECT_EQ(p.settings.percent_encoding_mode, s3 ? PercentEncodingMode::Single : PercentEncodingMode::Double);
  EXPECT_EQ(p.settings.uri_path_normalization_mode,
            s3 ? UriPathNormalizationMode::Disabled : UriPathNormalizationMode::Enabled);
  EXPECT_EQ(p.settings.payload_checksum_kind, PayloadChecksumKind::XAmzSha256);
  EXPECT_EQ(p.settings.session_token_mode, SessionTokenMode::Include);
  EXPECT_EQ(p.settings.excluded_headers,
            (std::vector<std::string>{"authorization", "user-agent", "x-amzn-trace-id", "transfer-encoding"}));
  EXPECT_EQ(p.region, "eu-west-1");
  EXPECT_EQ(p.service_name, GetParam().service);
  auto debug = capture.sink().messages("korvel_types::signing");
  // Comparing whole vectors also proves that the message is logged once for "s3" and not at all
  // for the others.
  EXPECT_EQ(debug, s3 ? std::vector<std::string>{kS3Line} : std::vector<std::string>{});
}

// Cases are named by index because test names may not contain the blank or hyphen found in these
// service names.
INSTANTIATE_TEST_SUITE_P(Names, SigningParamsService,
                         ::testing::Values(ServiceCase{"s3", true}, ServiceCase{"S3", false},
                                           ServiceCase{"s3 ", false}, ServiceCase{"execute-api", false}),
                         [](const auto& info) { return std::to_string(info.index); });

// With the capture at Info level the same call leaves no record, which places the message below
// Info.
TEST(SigningParams, S3LineIsDebugLevel) {
  log::ScopedCapture capture(log::LevelFilter::Info);
  aws_signing_params(SigningAlgorithm::V4, "s3", "eu-west-1", identity(), suite_time());
  EXPECT_TRUE(capture.sink().records().empty());
}

// The clock runs five hours ahead of the time passed in, so the two sources can't be confused: V4
// must give the earlier time and V4a the later one.
TEST(SigningParams, V4TakesTheGivenTimeV4aTheClocks) {
  runtime::FakeClock clock(suite_time() + std::chrono::hours(5));
  auto v4 = aws_signing_params(SigningAlgorithm::V4, "svc", "r", identity(), suite_time(), clock);
  EXPECT_EQ(v4.time, suite_time());
  EXPECT_EQ(v4.algorithm, SigningAlgorithm::V4);
  auto v4a = aws_signing_params(SigningAlgorithm::V4a, "svc", "us-*", identity(), suite_time(), clock);
  EXPECT_EQ(v4a.time, suite_time() + std::chrono::hours(5));
  EXPECT_EQ(v4a.algorithm, SigningAlgorithm::V4a);
  EXPECT_EQ(v4a.region, "us-*");
}

// A deliberately awkward request. It has a port, an escaped blank, a "." segment and a doubled
// slash in the path, an unsorted query with '+', stale signing headers in mixed case and two
// authorization headers.
http::Request edge_request() {
  http::Request r;
  r.method = "GET";
  r.url = "https://api.example.com:8443/v1/a%20b/./c//d?b=2&a=x+y";
  r.headers = {{"AUTHORIZATION", "from-definition"}, {"User-Agent", "korvel/1"}, {"X-Amzn-Trace-Id", "t"},
               {"X-Custom", "  one   two "}, {"Transfer-Encoding", "chunked"}, {"x-amz-date", "19990101T000000Z"},
               {"X-Amz-Security-Token", "old-token"}, {"authorization", "second"}};
  r.body = R"({"a":1})";
  return r;
}

struct ServiceSignature {
  const char* service;
  const char* signature;
};

class SignRequestSigV4 : public ::testing::TestWithParam<ServiceSignature> {};

// Compares the complete header list, order included. Surviving request headers keep their order
// and spelling, then come the signer's headers in the order it adds them, with authorization last.
TEST_P(SignRequestSigV4, DefinitionSigningHeadersAreReplaced) {
  auto p = aws_signing_params(SigningAlgorithm::V4, GetParam().service, "eu-west-1", identity(), suite_time());
  auto signed_req = sign_request_sigv4(p, edge_request());
  ASSERT_TRUE(signed_req) << signed_req.error().message();
  // SHA-256 of the seven body bytes {"a":1}; it is the same for both services because the body
  // doesn't depend on the settings.
  const std::string hash = "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862";
  http::HeaderList want = {
      {"User-Agent", "korvel/1"},
      {"X-Amzn-Trace-Id", "t"},
      {"X-Custom", "  one   two "},
      {"Transfer-Encoding", "chunked"},
      {"x-amz-date", "20150830T123600Z"},
      {"x-amz-content-sha256", hash},
      {"x-amz-security-token", kToken},
      {"authorization", std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/eu-west-1/") +
                            GetParam().service +
                            "/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                            "x-amz-security-token;x-custom, Signature=" + GetParam().signature},
  };
  // "X-Custom" is signed with its blanks collapsed but sent with them intact. The excluded headers
  // are still sent, though they are missing from SignedHeaders, and host is signed from the URL
  // without being added to the request.
  EXPECT_EQ(signed_req->headers, want);
  // Normalising and encoding affect just the text that is signed; the URL must leave exactly as it
  // came in.
  EXPECT_EQ(signed_req->url, edge_request().url);
  EXPECT_EQ(signed_req->body, edge_request().body);
  EXPECT_EQ(signed_req->method, "GET");
}

// The two cases sign different paths. For "execute-api" the path becomes "/v1/a%2520b/c/d"; for
// "s3" it stays "/v1/a%20b/./c//d". The service name in the scope differs as well.
INSTANTIATE_TEST_SUITE_P(
    Services, SignRequestSigV4,
    ::testing::Values(ServiceSignature{"execute-api", "d00a762fdaff54166e466126966eb402734e128f71e98009af6444dc1682a6ee"},
                      ServiceSignature{"s3", "9f0704a1d21173f543422eab02dfeaf5f46bdd2c9bf07485640b3813d79e36ba"}),
    [](const auto& info) { return std::to_string(info.index); });

// An absent body is hashed as zero bytes and stays absent afterwards. These credentials carry no
// session token, so no token header may appear.
TEST(SignRequestSigV4, NoBodySignsTheEmptyPayload) {
  http::Request r;
  r.url = "https://example.amazonaws.com/";
  // Here the host comes from the request's own header rather than from the URL.
  r.headers = {{"Host", "example.amazonaws.com"}};
  AwsCredentials id{"AKIDEXAMPLE", kSecret, std::nullopt, "korvel-provider"};
  auto signed_req = sign_request_sigv4(aws_signing_params(SigningAlgorithm::V4, "service", "us-east-1", id, suite_time()), r);
  ASSERT_TRUE(signed_req);
  ASSERT_TRUE(header(*signed_req, "x-amz-content-sha256"));
  EXPECT_EQ(header(*signed_req, "x-amz-content-sha256")->value,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(header(*signed_req, "x-amz-security-token"));
  EXPECT_FALSE(signed_req->body);
}

// The UTF-8 name value must arrive unchanged yet be missing from SignedHeaders, while the value
// with a tab counts as text and is signed.
TEST(SignRequestSigV4, NonTextHeaderIsSentUnsigned) {
  http::Request r;
  r.url = "https://example.amazonaws.com/";
  r.headers = {{"X-Name", "caf\xC3\xA9"}, {"X-Plain", "tab\there"}};
  auto signed_req =
      sign_request_sigv4(aws_signing_params(SigningAlgorithm::V4, "service", "us-east-1", identity(), suite_time()), r);
  ASSERT_TRUE(signed_req);
  ASSERT_TRUE(header(*signed_req, "X-Name"));
  EXPECT_EQ(header(*signed_req, "X-Name")->value, "caf\xC3\xA9");
  EXPECT_NE(header(*signed_req, "authorization")->value.find(
                "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token;x-plain,"),
            std::string::npos);
}

TEST(SignRequestSigV4, V4aSignsOverTheRegionSet) {
  runtime::FakeClock clock(suite_time());
  http::Request r;
  r.method = "POST";
  r.url = "https://example.amazonaws.com/x";
  r.body = "payload";
  // The time argument is left at the epoch on purpose: the expected x-amz-date can then come from
  // nowhere but the clock.
  auto p = aws_signing_params(SigningAlgorithm::V4a, "service", "us-east-1", identity(), {}, clock);
  auto signed_req = sign_request_sigv4(p, r);
  ASSERT_TRUE(signed_req) << signed_req.error().message();
  ASSERT_TRUE(header(*signed_req, "x-amz-region-set"));
  EXPECT_EQ(header(*signed_req, "x-amz-region-set")->value, "us-east-1");
  EXPECT_EQ(header(*signed_req, "x-amz-date")->value, "20150830T123600Z");
  const std::string& auth = header(*signed_req, "authorization")->value;
  // The V4a scope goes from the date straight to the service. The region is carried by the signed
  // x-amz-region-set header instead.
  const std::string prefix =
      "AWS4-ECDSA-P256-SHA256 Credential=AKIDEXAMPLE/20150830/service/aws4_request, "
      "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-region-set;x-amz-security-token, Signature=";
  ASSERT_TRUE(auth.starts_with(prefix)) << auth;
  // Verify against the string to sign made by the signer for the same inputs.
  auto again = sign_request({"POST", r.url, {}, "payload", std::nullopt}, p);
  ASSERT_TRUE(again);
  auto key = signing_key_v4a("AKIDEXAMPLE", kSecret);
  ASSERT_TRUE(key);
  // What follows the prefix is the hex form of the DER signature, so it is decoded before
  // verification.
  EXPECT_TRUE(ecdsa_p256_sha256_verify(key->public_x, key->public_y, again->string_to_sign,
                                       *text::hex_decode(auth.substr(prefix.size()))));
}

// "not a url" neither starts with '/' nor contains "://", so the signer stops at splitting the
// URI.
TEST(SignRequestSigV4, SignerErrorComesBackUnchanged) {
  http::Request r;
  r.url = "not a url";
  auto signed_req =
      sign_request_sigv4(aws_signing_params(SigningAlgorithm::V4, "service", "us-east-1", identity(), suite_time()), r);
  ASSERT_FALSE(signed_req);
  EXPECT_EQ(signed_req.error().chain_text(), "Invalid request URI: neither absolute nor a path");
}

TEST(SignRequestSigV4, SecretsNeverReachTheLog) {
  // Trace level lets the most detailed messages through. The "s3" service is used below so that at
  // least its debug line is among the captured output.
  log::ScopedCapture capture(log::LevelFilter::Trace);
  for (auto v : {SigningAlgorithm::V4, SigningAlgorithm::V4a}) {
    auto signed_req = sign_request_sigv4(aws_signing_params(v, "s3", "us-east-1", identity(), suite_time()), edge_request());
    ASSERT_TRUE(signed_req);
  }
  for (const auto& line : capture.sink().lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
}

// Covers mixed case and a repeated name. The payload hash header is not one of the three and
// stays; signing overwrites its value later.
TEST(RemoveSigningHeaders, AllValuesOfTheThreeNamesGo) {
  http::HeaderList h = {{"X-Amz-Date", "1"}, {"a", "1"}, {"AUTHORIZATION", "x"}, {"x-amz-security-token", "t"},
                        {"x-amz-date", "2"}, {"X-Amz-Content-Sha256", "h"}};
  remove_signing_headers(h);
  EXPECT_EQ(h, (http::HeaderList{{"a", "1"}, {"X-Amz-Content-Sha256", "h"}}));
}

}  // namespace
}  // namespace korvel::types::signing
