/*
 * Runs whole header values through the extractor and bare credential texts through the credential
 * parser, comparing either the key or the error message. Most headers come from a helper that
 * varies one part of a valid value at a time; the rest are written out where the helper cannot
 * produce the needed shape.
 */
#include "types/aws.hpp"

#include <gtest/gtest.h>

namespace korvel::types {
namespace {

const std::string kSig(64, 'a');

// The comma is written here and `sep.substr(1)` adds only what follows it, so `sep` must start
// with a comma and must not be empty: substr(1) throws on an empty string.
std::string header(const std::string& credential, const std::string& sep = ", ", const std::string& headers = "host;x-amz-date",
                   const std::string& sig = kSig) {
  return "AWS4-HMAC-SHA256 Credential=" + credential + "," + sep.substr(1) + "SignedHeaders=" + headers + "," +
         sep.substr(1) + "Signature=" + sig;
}

TEST(SigV4Authorization, ExtractsTheAccessKeyId) {
  const std::string bad = "Header is not a valid AWS SigV4 format or is incomplete.";
  // The scope may have one or two parts between date and terminator: "us-east-1" and
  // "us-east-1/iam" pass, "a/b/c" does not. The date needs exactly eight digits, so seven and nine
  // both fail.
  const std::pair<std::string, std::string> cases[] = {
      {header("AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request"), "AKIDEXAMPLE"},
      {header("AKID123/20150830/us-east-1/aws4_request"), "AKID123"},
      {header("AKID/20150830/a/b/c/aws4_request"), bad},
      {header("AKID/20150830/us-east-1/iam/aws4_request", ","), "AKID"},
      {header("AKID/20150830/us-east-1/iam/aws4_request", ", \t "), "AKID"},
      {"AWS4-HMAC-SHA256 Credential=AKID/20150830/us-east-1/iam/aws4_request , SignedHeaders=host, Signature=ab", bad},
      {" " + header("AKID/20150830/us-east-1/iam/aws4_request"), bad},
      {header("AKID/20150830/us-east-1/iam/aws4_request") + " ", bad},
      {header("AKID/20150830/us-east-1/iam/aws4_request") + "\n", bad},
      {header("AKID/2015083/us-east-1/iam/aws4_request"), bad},
      {header("AKID/201508300/us-east-1/iam/aws4_request"), bad},
      {"aws4-HMAC-SHA256 Credential=AKID/20150830/us-east-1/iam/aws4_request, SignedHeaders=host, Signature=ab", bad},
      {"AWS4-HMAC-SHA256 credential=AKID/20150830/us-east-1/iam/aws4_request, SignedHeaders=host, Signature=ab", bad},
      {header("AKID/20150830/us-east-1/iam/aws4_request", ", ", "Host"), bad},
      {header("AKID/20150830/us-east-1/iam/aws4_request", ", ", "host", "abg"), bad},
      {header("AKiD/20150830/us-east-1/iam/aws4_request"), bad},
      {"AWS4-HMAC-SHA256\tCredential=AKID/20150830/r/s/aws4_request,SignedHeaders=host,Signature=AB", "AKID"},
      {"", bad},
  };
  for (const auto& [value, expected] : cases) {
    auto r = extract_sigv4_access_key_id(value);
    EXPECT_EQ(r ? *r : r.error().message(), expected) << value;
  }
}

TEST(SigV4Authorization, AccessKeyFromCredential) {
  auto key = [](std::string_view c) {
    auto r = access_key_id_from_credential(c);
    return r ? *r : r.error().message();
  };
  EXPECT_EQ(key("/x"), "Invalid credential format: missing access key");
  EXPECT_EQ(key(""), "Invalid credential format: missing access key");
  EXPECT_EQ(key("AKid/x"), "Invalid credential format: access key contains invalid characters");
  // Without a slash, find returns npos and the whole text is taken as the key.
  EXPECT_EQ(key("AKID09"), "AKID09");
}

}  // namespace
}  // namespace korvel::types
