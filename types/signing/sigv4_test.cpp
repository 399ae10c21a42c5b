/*
 * Checks the request signer against fixed answers. The table-driven suites turn a row into a
 * request plus settings, pass it to sign_request and compare the outcome with expected text. V4
 * output is deterministic, so its signature is compared as text; V4a signatures differ from run to
 * run and are checked with a public key instead. Smaller tests call the helpers for keys, dates,
 * paths and percent-encoding directly. Shared credentials and a fixed time tie the tests together,
 * and several expect the signature or key of the same base request, so changing one of these
 * constants invalidates expected values in many places.
 */
#include "types/signing/sigv4.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "support/text/hex.hpp"
#include "types/signing/crypto.hpp"

namespace korvel::types::signing {
namespace {

using std::chrono::system_clock;

// 2015-08-30T12:36:00Z, the time of the published signing test suite.
system_clock::time_point suite_time() { return system_clock::from_time_t(1440938160); }

// Feeds the V4a key derivation as well as the Credential field, so the suite's public key below
// holds for this id together with kSecret and for no other id tried here.
constexpr const char* kAccessKey = "AKIDEXAMPLE";
// Has a '+' between "MDENG" and "bPx", where the secret of the streaming example near the end has
// a '/'. The two are not interchangeable: swapping them changes the derived keys and so the
// signatures.
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// One row of the V4 and V4a tables. Rows are filled by position, so a new or moved field must be
// matched in both tables; two neighbouring bools or strings swapped by mistake would still
// compile.
struct SuiteCase {
  const char* name;
  const char* method;
  const char* uri;
  // Handed to the signer in this order with duplicates kept. The order matters among equal names:
  // My-Header1 given as value2, value2, value1 must become "my-header1:value2,value2,value1",
  // neither sorted nor deduplicated.
  HeaderFields headers;
  const char* payload;
  // False switches path normalisation off, so that "/./" is signed as "/./" instead of "/".
  bool normalize;
  // True adds x-amz-content-sha256 to the sent and signed headers. The payload hash closes the
  // canonical request either way, so false does not mean the body is left out of the signature.
  bool sign_body;
  const char* token;  // "" for none
  // Compared byte for byte, line breaks included. The empty line after the path stands for an
  // empty query, the one before the signed header list ends the header block, and no newline
  // follows the final hash.
  const char* canonical_request;
  // Four lines: algorithm, time, scope and the SHA-256 of the canonical request in hex. The V4
  // scope names the region; the V4a scope leaves it out, because there the region set travels in a
  // signed header.
  const char* string_to_sign;
  // Left "" in the V4a rows, since a randomised ECDSA signature has no fixed text to compare with.
  const char* signature;  // V4 only
};

// Turns a row into signer parameters. Whatever the row does not steer keeps the SigningSettings
// default, such as Double percent-encoding, so changing a default there can change what these
// suites expect.
SigningParams suite_params(const SuiteCase& c, SigningAlgorithm algorithm) {
  SigningParams p;
  p.algorithm = algorithm;
  // Filled by position in the order of AwsCredentials: id, secret, token, provider name. The token
  // starts out absent and is set below for rows that have one.
  p.identity = {kAccessKey, kSecret, std::nullopt, "test"};
  // An empty string leaves the optional without a value, which is what makes the signer omit
  // x-amz-security-token. The pointer is dereferenced, so a row must use "" and not a null
  // pointer.
  if (*c.token) p.identity.session_token = c.token;
  p.region = "us-east-1";
  p.service_name = "service";
  p.time = suite_time();
  if (!c.normalize) p.settings.uri_path_normalization_mode = UriPathNormalizationMode::Disabled;
  if (c.sign_body) p.settings.payload_checksum_kind = PayloadChecksumKind::XAmzSha256;
  return p;
}

// Cases of the published Signature Version 4 test suite (header signing).
const SuiteCase kV4Cases[] = {
    {"get-vanilla", "GET", "/", {{"Host", "example.amazonaws.com"}}, "", true, false, "",
     R"~(GET
/

host:example.amazonaws.com
x-amz-date:20150830T123600Z

host;x-amz-date
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63)~",
     "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
    {"get-vanilla-query-order-encoded", "GET", "/?Param-3=Value3&Param=Value2&%E1%88%B4=Value1", {{"Host", "example.amazonaws.com"}}, "", true, false, "",
     R"~(GET
/
%E1%88%B4=Value1&Param=Value2&Param-3=Value3
host:example.amazonaws.com
x-amz-date:20150830T123600Z

host;x-amz-date
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
868294f5c38bd141c4972a373a76654f1418a8e4fc18b2e7903ae45e8ae0ec71)~",
     "371d3713e185cc334048618a97f809c9ffe339c62934c032af5a0e595648fcac"},
    {"get-utf8", "GET", "/ሴ", {{"Host", "example.amazonaws.com"}}, "", true, false, "",
     R"~(GET
/%E1%88%B4

host:example.amazonaws.com
x-amz-date:20150830T123600Z

host;x-amz-date
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
2a0a97d02205e45ce2e994789806b19270cfbbb0921b278ccf58f5249ac42102)~",
     "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
    {"get-space-normalized", "GET", "/example space/", {{"Host", "example.amazonaws.com"}}, "", true, false, "",
     R"~(GET
/example%20space/

host:example.amazonaws.com
x-amz-date:20150830T123600Z

host;x-amz-date
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
63ee75631ed7234ae61b5f736dfc7754cdccfedbff4b5128a915706ee9390d86)~",
     "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
    {"get-slashes-normalized", "GET", "//example//", {{"Host", "example.amazonaws.com"}}, "", true, false, "",
     R"~(GET
/example/

host:example.amazonaws.com
x-amz-date:20150830T123600Z

host;x-amz-date
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
cb96b4ac96d501f7c5c15bc6d67b3035061cfced4af6585ad927f7e6c985c015)~",
     "9a624bd73a37c9a373b5312afbebe7a714a789de108f0bdfe846570885f57e84"},
    {"get-relative-relative-normalized", "GET", "/example1/example2/../..", {{"Host", "example.amazonaws.com"}}, "", true, false, "",
     R"~(GET
/

host:example.amazonaws.com
x-amz-date:20150830T123600Z

host;x-amz-date
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63)~",
     "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
    {"get-slash-dot-slash-unnormalized", "GET", "/./", {{"Host", "example.amazonaws.com"}}, "", false, false, "",
     R"~(GET
/./

host:example.amazonaws.com
x-amz-date:20150830T123600Z

host;x-amz-date
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
d67825e2268bd77a97c7688b8d72c31a3c1855b309808505ba0a9747d2465aa7)~",
     "68714168e6557f8f2de0ef956fc24dc2593a4bd2961f8df51898d8a134695145"},
    {"get-slash-pointless-dot-normalized", "GET", "/./example", {{"Host", "example.amazonaws.com"}}, "", true, false, "",
     R"~(GET
/example

host:example.amazonaws.com
x-amz-date:20150830T123600Z

host;x-amz-date
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
214d50c111a8edc4819da6a636336472c916b5240f51e9a51b5c3305180cf702)~",
     "ef75d96142cf21edca26f06005da7988e4f8dc83a165a80865db7089db637ec5"},
    {"get-header-key-duplicate", "GET", "/", {{"Host", "example.amazonaws.com"}, {"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}}, "", true, false, "",
     R"~(GET
/

host:example.amazonaws.com
my-header1:value2,value2,value1
x-amz-date:20150830T123600Z

host;my-header1;x-amz-date
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
dc7f04a3abfde8d472b0ab1a418b741b7c67174dad1551b4117b15527fbe966c)~",
     "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
    {"get-header-value-trim", "GET", "/", {{"Host", "example.amazonaws.com"}, {"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}, "", true, false, "",
     R"~(GET
/

host:example.amazonaws.com
my-header1:value1
my-header2:"a b c"
x-amz-date:20150830T123600Z

host;my-header1;my-header2;x-amz-date
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
a726db9b0df21c14f559d0a978e563112acb1b9e05476f0a6a1c7d68f28605c7)~",
     "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
    {"get-vanilla-with-session-token", "GET", "/", {{"Host", "example.amazonaws.com"}}, "", true, false, "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267",
     R"~(GET
/

host:example.amazonaws.com
x-amz-date:20150830T123600Z
x-amz-security-token:6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267

host;x-amz-date;x-amz-security-token
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
067b36aa60031588cea4a4cde1f21215227a047690c72247f1d70b32fbbfad2b)~",
     "07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8"},
    {"post-sts-header-before", "POST", "/", {{"Host", "example.amazonaws.com"}}, "", true, false, "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==",
     R"~(POST
/

host:example.amazonaws.com
x-amz-date:20150830T123600Z
x-amz-security-token:AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==

host;x-amz-date;x-amz-security-token
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
c237e1b440d4c63c32ca95b5b99481081cb7b13c7e40434868e71567c1a882f6)~",
     "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
    {"post-x-www-form-urlencoded", "POST", "/", {{"Content-Type", "application/x-www-form-urlencoded"}, {"Host", "example.amazonaws.com"}, {"Content-Length", "13"}}, "Param1=value1", true, true, "",
     R"~(POST
/

content-length:13
content-type:application/x-www-form-urlencoded
host:example.amazonaws.com
x-amz-content-sha256:9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e
x-amz-date:20150830T123600Z

content-length;content-type;host;x-amz-content-sha256;x-amz-date
9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
b1edd1d03544c25390e32085d55b57acc9a3961bb59415ff86c45c3d89d16cfb)~",
     "d3875051da38690788ef43de4db0d8f280229d82040bfac253562e56c3f20e0b"},
    {"get-vanilla-query-unreserved", "GET", "/?-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz=-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", {{"Host", "example.amazonaws.com"}}, "", true, false, "",
     R"~(GET
/
-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz=-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz
host:example.amazonaws.com
x-amz-date:20150830T123600Z

host;x-amz-date
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
c30d4703d9f799439be92736156d47ccfb2d879ddf56f5befa6d1d6aab979177)~",
     "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
    {"get-vanilla-empty-query-key", "GET", "/?Param1=value1", {{"Host", "example.amazonaws.com"}}, "", true, false, "",
     R"~(GET
/
Param1=value1
host:example.amazonaws.com
x-amz-date:20150830T123600Z

host;x-amz-date
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
1e24db194ed7d0eec2de28d7369675a243488e08526e8c1c73571282f7c517ab)~",
     "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
    {"post-vanilla-query", "POST", "/?Param1=value1", {{"Host", "example.amazonaws.com"}}, "", true, false, "",
     R"~(POST
/
Param1=value1
host:example.amazonaws.com
x-amz-date:20150830T123600Z

host;x-amz-date
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
9d659678c1756bb3113e2ce898845a0a79dbbc57b740555917687f1b3340fbbd)~",
     "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
    {"get-unreserved", "GET", "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", {{"Host", "example.amazonaws.com"}}, "", true, false, "",
     R"~(GET
/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz

host:example.amazonaws.com
x-amz-date:20150830T123600Z

host;x-amz-date
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-HMAC-SHA256
20150830T123600Z
20150830/us-east-1/service/aws4_request
6a968768eefaa713e2a6b16b589a8ea192661f098f37349f4e2c0082757446f9)~",
     "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
};

// Lets GoogleTest show the row's name when it prints a parameter, where it would otherwise dump
// the struct's raw bytes. It is declared ahead of the fixtures so that it is visible where they
// use the type; the body stands further down with the other overloads.
void PrintTo(const SuiteCase& c, std::ostream* os);

// Kept apart from the V4a fixture because the test body differs: here the signature itself can be
// compared as text.
class SigV4Suite : public ::testing::TestWithParam<SuiteCase> {};

// Compares the stages in the order they are built, with EXPECT so that later ones still run. A
// mistake in header trimming shows up in the canonical request and in both values derived from it,
// whereas a mistake in the key chain shows up in the signature alone.
TEST_P(SigV4Suite, CanonicalRequestStringToSignAndSignature) {
  const SuiteCase& c = GetParam();
  // With no payload_hash given, the signer hashes the payload itself: the empty payload gives the
  // e3b0... line and "Param1=value1" gives 9095....
  SignableRequest r{c.method, c.uri, c.headers, c.payload, std::nullopt};
  auto out = sign_request(r, suite_params(c, SigningAlgorithm::V4));
  // Must stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->canonical_request, c.canonical_request);
  EXPECT_EQ(out->string_to_sign, c.string_to_sign);
  EXPECT_EQ(out->signature, c.signature);
  // Guards the back() call, which is undefined on an empty vector.
  ASSERT_FALSE(out->headers.empty());
  // The authorization header comes last in the output; its value contains the signature over the
  // other signed headers.
  EXPECT_EQ(out->headers.back().name, "authorization");
}

// Names the tests after the rows. GoogleTest requires these names to be unique within one
// instantiation, so two rows of a table must not share a name; "get-vanilla" may appear in both
// tables since the fixtures differ.
INSTANTIATE_TEST_SUITE_P(Suite, SigV4Suite, ::testing::ValuesIn(kV4Cases), [](const auto& info) {
  std::string n = info.param.name;
  // GoogleTest accepts letters, digits and underscores in a parameter name, so "get-utf8" becomes
  // "get_utf8".
  for (char& ch : n)
    if (ch == '-') ch = '_';
  return n;
});

// Signature Version 4a cases of the same suite: the canonical request and string to sign are
// deterministic; the signature is random and is verified with the suite's public key.
const SuiteCase kV4aCases[] = {
    {"get-vanilla", "GET", "/", {{"Host", "example.amazonaws.com"}}, "", true, false, "",
     R"~(GET
/

host:example.amazonaws.com
x-amz-date:20150830T123600Z
x-amz-region-set:us-east-1

host;x-amz-date;x-amz-region-set
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-ECDSA-P256-SHA256
20150830T123600Z
20150830/service/aws4_request
cf59db423e841c8b7e3444158185aa261b724a5c27cbe762676f3eed19f4dc02)~",
     ""},
    {"get-vanilla-with-session-token", "GET", "/", {{"Host", "example.amazonaws.com"}}, "", true, false, "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267",
     R"~(GET
/

host:example.amazonaws.com
x-amz-date:20150830T123600Z
x-amz-region-set:us-east-1
x-amz-security-token:6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267

host;x-amz-date;x-amz-region-set;x-amz-security-token
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-ECDSA-P256-SHA256
20150830T123600Z
20150830/service/aws4_request
79893373104239a0547df489af395ec3c1b8873a8601f07f11ffd3f1ac557e7d)~",
     ""},
    {"post-x-www-form-urlencoded", "POST", "/", {{"Content-Type", "application/x-www-form-urlencoded"}, {"Host", "example.amazonaws.com"}, {"Content-Length", "13"}}, "Param1=value1", true, true, "",
     R"~(POST
/

content-length:13
content-type:application/x-www-form-urlencoded
host:example.amazonaws.com
x-amz-content-sha256:9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e
x-amz-date:20150830T123600Z
x-amz-region-set:us-east-1

content-length;content-type;host;x-amz-content-sha256;x-amz-date;x-amz-region-set
9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e)~",
     R"~(AWS4-ECDSA-P256-SHA256
20150830T123600Z
20150830/service/aws4_request
ba7fa291aefad463b308fdc89b33d852aea9fbcfa151d820117bd8189066cb91)~",
     ""},
    {"get-vanilla-query-order-encoded", "GET", "/?Param-3=Value3&Param=Value2&%E1%88%B4=Value1", {{"Host", "example.amazonaws.com"}}, "", true, false, "",
     R"~(GET
/
%E1%88%B4=Value1&Param=Value2&Param-3=Value3
host:example.amazonaws.com
x-amz-date:20150830T123600Z
x-amz-region-set:us-east-1

host;x-amz-date;x-amz-region-set
e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)~",
     R"~(AWS4-ECDSA-P256-SHA256
20150830T123600Z
20150830/service/aws4_request
55568a29040b287c72015a5ab482d9aaceeb1e9881f3bc946378bc3d6079f6a5)~",
     ""},
};

// The suite's public key for AKIDEXAMPLE and its secret.
constexpr const char* kSuitePublicX = "b6618f6a65740a99e650b33b6b4b5bd0d43b176d721a3edfea7e7d2d56d936b1";
// 32 bytes as 64 hex digits, like the X coordinate. The constants stay in hex: the derivation test
// compares them as text, while the verification calls decode them to raw bytes first.
constexpr const char* kSuitePublicY = "865ed22a7eadc9c5cb9d2cbaca1b3699139fedc5043dc6661864218330c8e518";

// Reuses the SuiteCase row but reads its fields up to string_to_sign, leaving the signature field
// aside.
class SigV4aSuite : public ::testing::TestWithParam<SuiteCase> {};

// Compares the two deterministic stages as text, then proves the signature by verifying it over
// the string to sign that the signer returned, which has already been compared with the expected
// one.
TEST_P(SigV4aSuite, CanonicalRequestAndVerifiedSignature) {
  const SuiteCase& c = GetParam();
  SignableRequest r{c.method, c.uri, c.headers, c.payload, std::nullopt};
  auto out = sign_request(r, suite_params(c, SigningAlgorithm::V4a));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->canonical_request, c.canonical_request);
  EXPECT_EQ(out->string_to_sign, c.string_to_sign);
  // The signer returns the DER bytes as hex, and the verifier takes them raw.
  auto der = text::hex_decode(out->signature);
  ASSERT_TRUE(der);
  // Uses the suite's public key instead of the one from signing_key_v4a. A wrong key derivation
  // would still give signatures that verify with its own public half, but not with this one.
  EXPECT_TRUE(ecdsa_p256_sha256_verify(*text::hex_decode(kSuitePublicX), *text::hex_decode(kSuitePublicY),
                                       out->string_to_sign, *der));
  // A signature never verifies for another string.
  EXPECT_FALSE(ecdsa_p256_sha256_verify(*text::hex_decode(kSuitePublicX), *text::hex_decode(kSuitePublicY),
                                        out->string_to_sign + "x", *der));
}

// Same naming rule as for the V4 rows: dashes are not allowed in a GoogleTest parameter name, so
// they become underscores.
INSTANTIATE_TEST_SUITE_P(Suite, SigV4aSuite, ::testing::ValuesIn(kV4aCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (ch == '-') ch = '_';
  return n;
});

// Derives the key pair from the credentials and compares its public half with the known one. The
// public point is computed from the private scalar, so a match of both coordinates also vouches
// for the scalar, which has no expected value here.
TEST(SigV4a, KeyDerivationReproducesTheSuitePublicKey) {
  auto key = signing_key_v4a(kAccessKey, kSecret);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(text::hex_lower(key->public_x), kSuitePublicX);
  EXPECT_EQ(text::hex_lower(key->public_y), kSuitePublicY);
  // The scalar is raw bytes at the fixed width that sign_string_v4a expects; a shorter one is
  // refused there, as the last test shows.
  EXPECT_EQ(key->private_scalar.size(), 32u);
  // Another access key id gives another key.
  auto other = signing_key_v4a("AKIDEXAMPLF", kSecret);
  // The id differs from kAccessKey in its last letter while the secret is the same, so a different
  // key shows that the id takes part in the derivation as well as the secret.
  ASSERT_TRUE(other);
  EXPECT_NE(other->public_x, key->public_x);
}

// Works in the opposite direction to the suite above: a signature made elsewhere is verified with
// the key derived here. That ties derivation and verifier to an outside value without going
// through the signer.
TEST(SigV4a, SuiteSignatureVerifiesWithTheDerivedKey) {
  // The suite's own header signature of get-vanilla.
  const std::string sts =
      "AWS4-ECDSA-P256-SHA256\n20150830T123600Z\n20150830/service/aws4_request\n"
      "cf59db423e841c8b7e3444158185aa261b724a5c27cbe762676f3eed19f4dc02";
  // DER in hex: 30 45 opens a sequence of 69 bytes, 02 20 an integer of 32 bytes and 02 21 one of
  // 33. The second has a leading 00 because its first byte, ef, has the top bit set and would
  // otherwise read as negative. The lengths add up: 2 + 32 + 2 + 33 = 69.
  const std::string sig =
      "3045022018b4e277d0281864beb51d3600e23f88510ea5031d68ddfbb68614b82a5eb7d2022100effb9c5f22ed9ef3ae0ab243d21f06bce"
      "82365bbb79529a07b6888c343ae5f8c";
  auto key = signing_key_v4a(kAccessKey, kSecret);
  ASSERT_TRUE(key);
  EXPECT_TRUE(ecdsa_p256_sha256_verify(key->public_x, key->public_y, sts, *text::hex_decode(sig)));
}

// Uses a region set with a list and a wildcard to show that it is passed on literally in
// x-amz-region-set, and that neither region reaches the credential scope.
TEST(SigV4a, HeadersCarryTheRegionSetAndTheAsymmetricScope) {
  SigningParams p;
  p.algorithm = SigningAlgorithm::V4a;
  p.identity = {kAccessKey, kSecret, std::string("tok"), "test"};
  p.region = "us-east-1,eu-*";
  p.service_name = "service";
  p.time = suite_time();
  // Has no headers at all, so the host that appears in SignedHeaders has to come from the URI.
  auto out = sign_request({"GET", "https://example.amazonaws.com/", {}, "", std::nullopt}, p);
  ASSERT_TRUE(out) << out.error().message();
  // Four, because the default settings send no x-amz-content-sha256. The count is asserted before
  // the fixed indexes below are used.
  ASSERT_EQ(out->headers.size(), 4u);
  EXPECT_EQ(out->headers[0], (HeaderField{"x-amz-date", "20150830T123600Z"}));
  EXPECT_EQ(out->headers[1], (HeaderField{"x-amz-security-token", "tok"}));
  EXPECT_EQ(out->headers[2], (HeaderField{"x-amz-region-set", "us-east-1,eu-*"}));
  // The signed names are sorted, so x-amz-region-set stands before x-amz-security-token although
  // the output headers have them the other way round.
  EXPECT_EQ(out->headers[3].value,
            "AWS4-ECDSA-P256-SHA256 Credential=AKIDEXAMPLE/20150830/service/aws4_request, "
            "SignedHeaders=host;x-amz-date;x-amz-region-set;x-amz-security-token, Signature=" +
                out->signature);
  // The newlines on both sides make this match a whole header line, not a part of a longer value.
  EXPECT_NE(out->canonical_request.find("\nx-amz-region-set:us-east-1,eu-*\n"), std::string::npos);
}

// Covers a URI with no path and no headers: the path is signed as "/" and the host comes from the
// authority. The body's hash still ends the canonical request although no header carries it.
TEST(SigV4, StsStyleRequestTakesTheHostFromTheUrl) {
  // POST of GetCallerIdentity with the signer's default settings: no payload-hash header.
  SigningParams p;
  p.identity = {kAccessKey, kSecret, std::string("session-token-value"), "Static"};
  p.region = "us-east-1";
  p.service_name = "sts";
  p.time = suite_time();
  auto out = sign_request(
      {"POST", "https://sts.us-east-1.amazonaws.com", {}, "Action=GetCallerIdentity&Version=2011-06-15", std::nullopt},
      p);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->canonical_request,
            "POST\n/\n\nhost:sts.us-east-1.amazonaws.com\nx-amz-date:20150830T123600Z\n"
            "x-amz-security-token:session-token-value\n\nhost;x-amz-date;x-amz-security-token\n"
            "ab821ae955788b0e33ebd34c208442ccfc2d406e2edc5e7a39bd6458fbb4f843");
  // Pinned on its own as well as inside the authorization value below, so that a failure tells a
  // wrong signature from a wrongly assembled header.
  EXPECT_EQ(out->signature, "7138ec456af7c223c1a7fdffe1ac4ad9de84777af99b8d7df3985c01bab722d3");
  HeaderFields want = {
      {"x-amz-date", "20150830T123600Z"},
      {"x-amz-security-token", "session-token-value"},
      {"authorization",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/sts/aws4_request, "
       "SignedHeaders=host;x-amz-date;x-amz-security-token, "
       "Signature=7138ec456af7c223c1a7fdffe1ac4ad9de84777af99b8d7df3985c01bab722d3"},
  };
  // Compares the whole list, which also fixes the order and rules out extra headers such as the
  // payload hash.
  EXPECT_EQ(out->headers, want);
}

// Holds what differs between services. The rest of the canonical request is the same for the rows
// and is written out in the test body.
struct EncodingCase {
  const char* service;
  PercentEncodingMode encoding;
  UriPathNormalizationMode normalization;
  const char* canonical_path;
  const char* signature;
};

// Declared early for the same reason as the SuiteCase overload, with its body further down.
void PrintTo(const EncodingCase& c, std::ostream* os);

class SigV4Encoding : public ::testing::TestWithParam<EncodingCase> {};

// Signs one deliberately awkward request under two settings and expects them to differ in the path
// alone; the service name changes the signature but not the canonical request.
TEST_P(SigV4Encoding, PathEncodingAndNormalisationSettings) {
  const EncodingCase& c = GetParam();
  SigningParams p;
  p.identity = {kAccessKey, kSecret, std::string("session-token-value"), "korvel-provider"};
  p.region = "eu-west-1";
  p.service_name = c.service;
  p.time = suite_time();
  p.settings.payload_checksum_kind = PayloadChecksumKind::XAmzSha256;
  p.settings.percent_encoding_mode = c.encoding;
  p.settings.uri_path_normalization_mode = c.normalization;
  // The fragment is dropped and the port stays in the host. The query is sorted, and its '+' is
  // read as a space, so "b=2&a=x+y" becomes "a=x%20y&b=2". Of the headers, four are on the default
  // exclusion list, in other letter case, and must not be signed; X-Custom is trimmed and its
  // inner spaces collapsed to "one two".
  SignableRequest r{"GET",
                    "https://api.example.com:8443/v1/a%20b/./c//d?b=2&a=x+y#frag",
                    {{"User-Agent", "korvel/1"}, {"X-Amzn-Trace-Id", "t"}, {"X-Custom", "  one   two "},
                     {"Transfer-Encoding", "chunked"}, {"Authorization", "old"}},
                    R"({"a":1})",
                    std::nullopt};
  auto out = sign_request(r, p);
  ASSERT_TRUE(out) << out.error().message();
  const std::string hash = "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862";
  EXPECT_EQ(out->canonical_request,
            std::string("GET\n") + c.canonical_path +
                "\na=x%20y&b=2\nhost:api.example.com:8443\nx-amz-content-sha256:" + hash +
                "\nx-amz-date:20150830T123600Z\nx-amz-security-token:session-token-value\nx-custom:one two\n\n"
                "host;x-amz-content-sha256;x-amz-date;x-amz-security-token;x-custom\n" +
                hash);
  EXPECT_EQ(out->signature, c.signature);
  // Date, payload hash, session token and authorization; the hash is second because the output
  // order is fixed, not sorted.
  ASSERT_EQ(out->headers.size(), 4u);
  EXPECT_EQ(out->headers[1], (HeaderField{"x-amz-content-sha256", hash}));
}

// Double with normalisation first reduces "/v1/a%20b/./c//d" to "/v1/a%20b/c/d" and then encodes
// the '%' again, giving "/v1/a%2520b/c/d". Single without normalisation leaves the path untouched,
// since in S3 a "." or an empty segment can be part of an object key.
INSTANTIATE_TEST_SUITE_P(
    Settings, SigV4Encoding,
    ::testing::Values(EncodingCase{"execute-api", PercentEncodingMode::Double, UriPathNormalizationMode::Enabled,
                                   "/v1/a%2520b/c/d",
                                   "d00a762fdaff54166e466126966eb402734e128f71e98009af6444dc1682a6ee"},
                      EncodingCase{"s3", PercentEncodingMode::Single, UriPathNormalizationMode::Disabled,
                                   "/v1/a%20b/./c//d",
                                   "9f0704a1d21173f543422eab02dfeaf5f46bdd2c9bf07485640b3813d79e36ba"}));

// A supplied payload_hash replaces the computed one in both places, the header and the last line
// of the canonical request. The payload text "ignored" is there to show that it has no influence.
TEST(SigV4, GivenPayloadHashIsSignedAsIs) {
  SigningParams p;
  p.identity = {kAccessKey, kSecret, std::nullopt, "test"};
  p.region = "us-east-1";
  p.service_name = "s3";
  p.time = suite_time();
  p.settings.payload_checksum_kind = PayloadChecksumKind::XAmzSha256;
  auto out = sign_request({"PUT", "/bucket/key", {{"Host", "s3.amazonaws.com"}}, "ignored", "UNSIGNED-PAYLOAD"}, p);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->headers[1], (HeaderField{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}));
  // Including the newline in the suffix shows that the given text fills the whole last line.
  EXPECT_TRUE(out->canonical_request.ends_with("\nUNSIGNED-PAYLOAD"));
}

// Signs the suite's get-vanilla request with a token added. Because the mode is Exclude, the token
// must be missing from both the header block and the signed header list, yet still be among the
// headers to send.
TEST(SigV4, ExcludedSessionTokenIsSentButNotSigned) {
  SigningParams p;
  p.identity = {kAccessKey, kSecret, std::string("tok"), "test"};
  p.region = "us-east-1";
  p.service_name = "service";
  p.time = suite_time();
  p.settings.session_token_mode = SessionTokenMode::Exclude;
  auto out = sign_request({"GET", "/", {{"Host", "example.amazonaws.com"}}, "", std::nullopt}, p);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->canonical_request.find("x-amz-security-token"), std::string::npos);
  EXPECT_EQ(out->headers[1], (HeaderField{"x-amz-security-token", "tok"}));
  // The suite's get-vanilla signature: the token changes nothing that is signed.
  EXPECT_EQ(out->signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// The request carries its own date in another letter case. The expected signature is that of
// get-vanilla, so the old value must be discarded before signing; if it were merged as a
// duplicate, both dates would be signed and the signature would differ.
TEST(SigV4, SignerHeadersReplaceTheRequestsOwn) {
  SigningParams p;
  p.identity = {kAccessKey, kSecret, std::nullopt, "test"};
  p.region = "us-east-1";
  p.service_name = "service";
  p.time = suite_time();
  auto out = sign_request(
      {"GET", "/", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "19990101T000000Z"}}, "", std::nullopt}, p);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// A request the signer must refuse, with the complete error text expected. That text also serves
// as the printed name of the case.
struct ErrorCase {
  const char* uri;
  HeaderFields headers;
  const char* error;
};

// GoogleTest finds these overloads through the namespace of their argument, so they must stay in
// the same namespace as the structs. This one needs no earlier declaration because its type is
// first used below.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.error; }
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.service; }
void PrintTo(const SuiteCase& c, std::ostream* os) { *os << c.name; }

class SigV4Errors : public ::testing::TestWithParam<ErrorCase> {};

// Besides refusing the input, the error must not repeat header values or credentials. The token
// and the X-Private value both contain the word "secret" so that a quoted value would be caught by
// the search below.
TEST_P(SigV4Errors, RefusedWithoutQuotingSecrets) {
  const ErrorCase& c = GetParam();
  SigningParams p;
  p.identity = {kAccessKey, kSecret, std::string("secret-token"), "test"};
  p.region = "us-east-1";
  p.service_name = "service";
  p.time = suite_time();
  auto out = sign_request({"GET", c.uri, c.headers, "", std::nullopt}, p);
  ASSERT_FALSE(out);
  // Compares the full chain of messages, so a cause added underneath the top message would show up
  // too.
  EXPECT_EQ(out.error().chain_text(), c.error);
  EXPECT_EQ(out.error().chain_text().find("secret"), std::string::npos);
}

// The last row has no host either but expects the complaint about the empty name, so header names
// are checked before the host is looked up. The X-Private row shows that the message gives the
// name in lower case and leaves the value out.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SigV4Errors,
    ::testing::Values(ErrorCase{"", {}, "Invalid request URI: empty"},
                      ErrorCase{"example.com/x", {}, "Invalid request URI: neither absolute nor a path"},
                      ErrorCase{"https:///x", {}, "Invalid request URI: no host"},
                      ErrorCase{"https://h/a\nb", {}, "Invalid request URI: control character"},
                      ErrorCase{"/x", {}, "Invalid request: no host header and no host in the URI"},
                      ErrorCase{"/x", {{"Host", "h"}, {"X-Private", "secret\r\nvalue"}},
                                "Invalid value of header 'x-private': not text"},
                      ErrorCase{"/x", {{"", "v"}}, "Invalid header name: empty"}));

// A line break in a credential or scope part would otherwise end the header line and start
// another. The token is reported under its own header, while the access key id, region and service
// are reported under authorization, since they become part of its Credential field.
TEST(SigV4, ControlBytesInCredentialsOrScopeAreRefused) {
  // Filled by position; the region and service sit next to each other with the same type, so take
  // care not to swap them.
  struct Case {
    AwsCredentials identity;
    const char* region;
    const char* service;
    const char* error;
  } cases[] = {
      {{kAccessKey, kSecret, std::string("secret-token\r\nX-Injected: 1"), "t"}, "us-east-1", "svc",
       "Invalid value of signing header 'x-amz-security-token': not text"},
      {{"AKID\n", kSecret, std::nullopt, "t"}, "us-east-1", "svc",
       "Invalid value of signing header 'authorization': not text"},
      {{kAccessKey, kSecret, std::nullopt, "t"}, "us-east-1\r", "svc",
       "Invalid value of signing header 'authorization': not text"},
      {{kAccessKey, kSecret, std::nullopt, "t"}, "us-east-1", "s\nvc",
       "Invalid value of signing header 'authorization': not text"},
  };
  for (const auto& c : cases) {
    SigningParams p;
    p.identity = c.identity;
    p.region = c.region;
    p.service_name = c.service;
    p.time = suite_time();
    auto out = sign_request({"GET", "https://h/", {}, "", std::nullopt}, p);
    // Prints the expected error because the loop has no test name per case. A failure here leaves
    // the function, so the remaining cases do not run.
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().chain_text(), c.error);
  }
}

TEST(SigV4, AmzDateFormats) {
  EXPECT_EQ(*format_amz_date_time(suite_time()), "20150830T123600Z");
  EXPECT_EQ(*format_amz_date(suite_time()), "20150830");
  // Before the epoch, a fraction of a second rounds down, not toward zero.
  EXPECT_EQ(*format_amz_date_time(system_clock::from_time_t(0) - std::chrono::milliseconds(1)), "19691231T235959Z");
  // 951782400 is midnight of 29 February 2000: a year divisible by 100 is a leap year when it is
  // also divisible by 400, so the day must not turn into 1 March.
  EXPECT_EQ(*format_amz_date_time(system_clock::from_time_t(951782400)), "20000229T000000Z");
}

struct PathCase {
  const char* in;
  const char* out;
};

// The result starts with '/' even for an empty or relative input, and ".." at the root is dropped
// instead of failing. A final "." or ".." leaves a trailing slash, so "/a/b/.." gives "/a/", and
// dots inside a name such as "a.b" are kept.
TEST(SigV4, NormalizeUriPath) {
  const PathCase cases[] = {
      {"", "/"},          {"a/b", "/a/b"},    {"/a/./b", "/a/b"}, {"/a/../b", "/b"},  {"/../a", "/a"},
      {"//a//b//", "/a/b/"}, {"/a/b/.", "/a/b/"}, {"/a/b/..", "/a/"}, {"/a.b/c", "/a.b/c"}, {"/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_uri_path(c.in), c.out) << c.in;
}

TEST(SigV4, UriEncoding) {
  // The three bytes after the '%' are one UTF-8 character; encoding works on bytes, so they become
  // three separate escapes. A space becomes %20, not '+'.
  EXPECT_EQ(uri_encode("a-._~/ +%\xE1\x88\xB4"), "a-._~%2F%20%2B%25%E1%88%B4");
  // The path form keeps '/' but treats '%' as plain data, so an existing %20 turns into %2520. The
  // Double mode of the signer relies on this effect.
  EXPECT_EQ(uri_encode_path("/a b/%20"), "/a%20b/%2520");
}

// Signs a string that is not built from a canonical request, which shows that sign_string_v4 takes
// its input as it stands, whatever the layout of the lines.
TEST(SigV4, SigningKeyAndBareStringSignature) {
  // The first chunk of the published streaming-upload example (s3, us-east-1, 2013-05-24).
  std::string key = signing_key_v4("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20130524", "us-east-1", "s3");
  // The key is the raw output of the last HMAC-SHA-256 step, 32 bytes and not hex.
  EXPECT_EQ(key.size(), 32u);
  // The line after the scope is the signature that came before this chunk, so chunks are chained
  // in order. Then follow the hash of the empty string and the hash of the chunk itself, 65536
  // letters 'a'.
  std::string sts =
      "AWS4-HMAC-SHA256-PAYLOAD\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
      "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n" +
      sha256_hex(std::string(65536, 'a'));
  EXPECT_EQ(sign_string_v4(key, sts), "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648");
}

// Signs the same text twice with the derived scalar: the two results must differ and yet both
// verify with the matching public key.
TEST(SigV4a, BareStringSignatureVerifies) {
  auto key = signing_key_v4a(kAccessKey, kSecret);
  ASSERT_TRUE(key);
  auto a = sign_string_v4a(key->private_scalar, "to sign");
  auto b = sign_string_v4a(key->private_scalar, "to sign");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // randomised
  EXPECT_TRUE(ecdsa_p256_sha256_verify(key->public_x, key->public_y, "to sign", *text::hex_decode(*a)));
  EXPECT_TRUE(ecdsa_p256_sha256_verify(key->public_x, key->public_y, "to sign", *text::hex_decode(*b)));
  // The scalar must be exactly 32 bytes; a shorter one is refused, not padded.
  EXPECT_FALSE(sign_string_v4a(std::string(31, 'x'), "to sign"));
  // The length is right here, but a P-256 private key must lie between 1 and the group order minus
  // 1, so zero is refused.
  EXPECT_FALSE(sign_string_v4a(std::string(32, '\0'), "to sign"));
}

}  // namespace
}  // namespace korvel::types::signing
