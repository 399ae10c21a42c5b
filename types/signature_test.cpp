/*
 * Pins down how signature settings are read from JSON, comparing either a one-line rendering of
 * the result or the exact error text. The same deserializer is driven over two sources: JSON text
 * directly, and content that was first parsed into a buffer. Both routes accept the fields as an
 * object or as a sequence, but their error wording differs in places, so the second test keeps the
 * buffered expectations apart. Credentials show up as unresolved references or redacted values, so
 * a failing comparison doesn't print a literal credential.
 */
#include "types/signature.hpp"

#include <gtest/gtest.h>

namespace korvel::types {
namespace {

// Joins the six fields with single blanks. An empty service name and region therefore leave three
// blanks in a row, as in "V4   Resolved(...)".
std::string show(const SignatureKind& s) {
  const auto& a = s.aws;
  return std::string(aws_signature_version_display(a.version)) + " " + a.service_name.name + " " + a.region + " " +
         resolvable_value_debug(a.access_key_id) + " " + resolvable_value_debug(a.secret_access_key) + " " +
         resolvable_value_debug(a.session_token);
}

// Uses message(), which leaves out the position; the position test below calls text() to get it.
std::string read(std::string_view text) {
  auto r = json::from_text<SignatureKind>(text, deserialize_signature_kind);
  return r ? show(*r) : r.error().message();
}

// A failure to parse the text returns early, so the deserializer's own errors come from the second
// step.
std::string read_buffered(std::string_view text) {
  auto c = json::parse_content(text);
  if (!c) return c.error().text();
  json::ContentDeserializer d(*c, json::Deserializer::Mode::Owned);
  auto r = deserialize_signature_kind(d);
  return r ? show(*r) : r.error().text();
}

const char* kFull =
    R"({"aws": {"version": "4a", "serviceName": "s3", "region": "eu-west-1", "accessKeyId": "$A", "secretAccessKey": "$B", "sessionToken": "$C"}})";

TEST(SignatureKind, Reading) {
  const std::string ok = "V4a s3 eu-west-1 Unresolved($A) Unresolved($B) Unresolved($C)";
  // The sequence form takes the fields in declaration order, version first and session token last.
  // A version may also be written as a one-key map, {"4": null}. Unknown keys such as "expiration"
  // are skipped, while repeated keys are an error. "$CRED suffix" is not taken as a reference and
  // so comes out redacted.
  const std::pair<std::string, std::string> cases[] = {
      {kFull, ok},
      {R"({"aws": {"sessionToken": "$C", "secretAccessKey": "$B", "accessKeyId": "$A", "region": "eu-west-1", "serviceName": "s3", "version": "4a", "expiration": 5}})",
       ok},
      {R"({"aws": ["4", "sts", "us-east-1", "$A", "$B", "$C"]})",
       "V4 sts us-east-1 Unresolved($A) Unresolved($B) Unresolved($C)"},
      {R"({"aws": [{"4": null}, "", "", "$CRED suffix", "lit", "$C"]})",
       "V4   Resolved(**REDACTED**) Resolved(**REDACTED**) Unresolved($C)"},
      {R"({"aws": ["4"]})", "invalid length 1, expected struct variant SignatureKind::Aws with 6 elements"},
      {R"({"aws": {"version": "4"}})", "missing field `serviceName`"},
      {R"({"aws": {"version": "4", "serviceName": "s", "accessKeyId": "$A", "secretAccessKey": "$B"}})",
       "missing field `region`"},
      {R"({"aws": {"region": "a", "region": "a"}})", "duplicate field `region`"},
      {R"({"aws": {"version": "4A"}})", "unknown variant `4A`, expected `4` or `4a`"},
      {R"({"aws": {"version": 4}})", "expected value"},
      {R"({"AWS": {}})", "unknown variant `AWS`, expected `aws`"},
      {R"("aws")", "invalid type: unit variant, expected struct variant"},
      {R"({"aws": 5})", "invalid type: integer `5`, expected struct variant SignatureKind::Aws"},
      {R"({"aws": null})", "invalid type: null, expected struct variant SignatureKind::Aws"},
      {R"({"aws": {"sessionToken": null}})", "invalid type: null, expected a string"},
      {R"({"aws": {"region": 1}})", "invalid type: integer `1`, expected a string"},
      {R"({"aws": ["4", "s", "r", "$A", "$B", "$C"], "x": 1})", "expected value"},
      {R"({})", "expected value"},
      {"null", "expected value"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
}

TEST(SignatureKind, PositionsAndBufferedDifferences) {
  // Column 24 is the inner closing brace, where the object ends with the service name still
  // absent.
  EXPECT_EQ(json::from_text<SignatureKind>(R"({"aws": {"version": "4"}})", deserialize_signature_kind).error().text(),
            "missing field `serviceName` at line 1 column 24");
  EXPECT_EQ(read_buffered(R"({"aws": 5})"), "invalid type: integer `5`, expected struct variant");
  EXPECT_EQ(read_buffered(R"({"aws": {"version": {"4": {}}, "serviceName": "s", "region": "r", "accessKeyId": "a", "secretAccessKey": "b", "sessionToken": "c"}})"),
            "V4 s r Resolved(**REDACTED**) Resolved(**REDACTED**) Resolved(**REDACTED**)");
  // The buffered sequence reports its full length, 7, instead of stopping at the first surplus
  // element.
  EXPECT_EQ(read_buffered(R"({"aws": ["4", "s", "r", "a", "b", "c", "d"]})"), "invalid length 7, expected 6 elements in sequence");
  EXPECT_EQ(read_buffered(R"({"aws": {}, "x": null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_buffered(R"("aws")"), "invalid type: unit variant, expected struct variant");
}

}  // namespace
}  // namespace korvel::types
