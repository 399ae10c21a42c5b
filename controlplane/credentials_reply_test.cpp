/*
 * Pins how the JSON text of a credentials reply is read and then turned into the credentials
 * handed to callers. The first two tests parse a good text and compare the resulting structs, once
 * in object form and once in array form. The last one runs failing texts through read_error and
 * compares whole messages, positions included. The tests share no state.
 */
#include "controlplane/credentials_reply.hpp"

#include <gtest/gtest.h>

namespace korvel::controlplane {
namespace {

// Gives "ok" for a text that reads, so a row that expected an error shows a plain mismatch instead
// of asking a successful result for its error.
std::string read_error(std::string_view text) {
  auto r = credentials_response_json_from_text(text);
  return r ? std::string("ok") : r.error().text();
}

TEST(CredentialsReply, ObjectFormExtraKeysSkippedNullAndMissingValues) {
  // Unknown keys sit at both levels, and "x" holds a nested array and object, so skipping must
  // consume the whole value before "name" can be read.
  auto r = credentials_response_json_from_text(
      "{\"version\":\"2\",\"credentials\":[{\"name\":\"A\",\"value\":\"v\"},{\"name\":\"B\",\"value\":null},"
      "{\"x\":[1,{\"y\":2}],\"name\":\"C\"}],\"extra\":1}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->version, "2");
  const std::vector<CredentialFromKorvelCloud> expected = {{"A", "v"}, {"B", std::nullopt}, {"C", std::nullopt}};
  EXPECT_EQ(r->credentials, expected);
  const auto creds = credentials_from_reply(r->credentials);
  ASSERT_EQ(creds.size(), 3u);
  EXPECT_EQ(creds[0], (types::Credential{"A", "v", false}));
  EXPECT_EQ(creds[1], (types::Credential{"B", std::nullopt, false}));
}

TEST(CredentialsReply, ArrayFormsAndBlanks) {
  // In array form the place decides the field: version then credentials, and name then value
  // inside each credential.
  auto r = credentials_response_json_from_text(" \t\r\n[\"1.0.0\", [[\"A\", \"v\"], [\"B\", null]]] \n");
  ASSERT_TRUE(r) << r.error().text();
  const std::vector<CredentialFromKorvelCloud> expected = {{"A", "v"}, {"B", std::nullopt}};
  EXPECT_EQ(r->credentials, expected);
}

TEST(CredentialsReply, ErrorTexts) {
  // Columns count characters read so far. {"version":"1"} is 15 long, so the missing field is
  // reported at its closing brace, column 15; a repeated key is reported at the end of its second
  // name, column 24. With both fields missing, version is the one named.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"version\":\"1\"}", "missing field `credentials` at line 1 column 15"},
      {"{\"credentials\":[]}", "missing field `version` at line 1 column 18"},
      {"{}", "missing field `version` at line 1 column 2"},
      {"{\"version\":\"1\",\"version\":\"2\",\"credentials\":[]}", "duplicate field `version` at line 1 column 24"},
      {"[]", "invalid length 0, expected struct CredentialsResponseJson with 2 elements at line 1 column 2"},
      {" []", "invalid length 0, expected struct CredentialsResponseJson with 2 elements at line 1 column 3"},
      {"[\"1\"]", "invalid length 1, expected struct CredentialsResponseJson with 2 elements at line 1 column 5"},
      {"\"x\"", "invalid type: string \"x\", expected struct CredentialsResponseJson at line 1 column 3"},
      {"{\"version\":1,\"credentials\":[]}", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {"{\"version\":\"1\",\"credentials\":{}}", "invalid type: map, expected a sequence at line 1 column 29"},
      {"{\"version\":\"1\",\"credentials\":[7]}",
       "invalid type: integer `7`, expected struct CredentialFromKorvelCloud at line 1 column 31"},
      {"{\"version\":\"1\",\"credentials\":[{\"value\":\"v\"}]}", "missing field `name` at line 1 column 43"},
      {"{\"version\":\"1\",\"credentials\":[{\"name\":\"A\",\"value\":3}]}",
       "invalid type: integer `3`, expected a string at line 1 column 51"},
      {"{\"version\":\"1\",\"credentials\":[[\"A\"]]}",
       "invalid length 1, expected struct CredentialFromKorvelCloud with 2 elements at line 1 column 35"},
      {"{\"version\":\"1\",\"credentials\":[]} x", "trailing characters at line 1 column 34"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

}  // namespace
}  // namespace korvel::controlplane
