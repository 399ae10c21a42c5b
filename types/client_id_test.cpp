/*
 * Covers the client ID parser, its display and debug forms, and the two ways of building an ID.
 * Tables of accepted and refused inputs drive the parser; accepted ones are also printed again,
 * and refused ones must give the exact message of the first check that fails. The remaining tests
 * compare the type lookup with its names and check how quotes, backslashes and newlines are
 * escaped.
 */
#include "types/client_id.hpp"

#include <gtest/gtest.h>

namespace korvel::types {
namespace {

using Kind = ClientIdentity::Kind;

// A separate copy of the parser's text, so a change to the wording there fails here.
const std::string kFormat =
    "This should be in the following format:\n"
    "korvel:<stack>:<tenant>:identity:<id type>:<uuid>\n"
    "Make sure to use the Edge SDK Client ID from the Trust Provider in your Korvel Tenant and not a Client "
    "Workload ID.";

TEST(ClientId, FormatMessageIsThreeLinesOf205Bytes) {
  auto r = client_id_from_str("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kFormat);
  EXPECT_EQ(r.error().message().size(), 205u);
  // The error stands alone, with no underlying error attached.
  EXPECT_EQ(r.error().cause(), nullptr);
}

// `display` is kept apart from `input` because the two can differ: the fourth piece is not stored
// and is printed as "identity".
struct Good {
  std::string input;
  ClientId want;
  std::string display;
};

TEST(ClientId, ParsesValidIds) {
  // The second case has "whatever" as its fourth piece and still parses. The third shows that
  // stack, tenant and id may be empty, and the last that spaces are kept as they are, neither
  // trimmed nor refused.
  const Good cases[] = {
      {"korvel:s:t:identity:gcp_idtoken:u", {"s", "t", "gcp_idtoken", "u", {Kind::Gcp, "u"}},
       "korvel:s:t:identity:gcp_idtoken:u"},
      {"korvel:s:t:whatever:github_idtoken:u", {"s", "t", "github_idtoken", "u", {Kind::Github, "u"}},
       "korvel:s:t:identity:github_idtoken:u"},
      {"korvel::::gitlab_idtoken:", {"", "", "gitlab_idtoken", "", {Kind::Gitlab, ""}},
       "korvel:::identity:gitlab_idtoken:"},
      {"korvel:prod:acme:identity:terraform_idtoken:not-a-uuid",
       {"prod", "acme", "terraform_idtoken", "not-a-uuid", {Kind::Terraform, "not-a-uuid"}},
       "korvel:prod:acme:identity:terraform_idtoken:not-a-uuid"},
      {"korvel:s:t:identity:oidc_id_token:0b1e-uuid", {"s", "t", "oidc_id_token", "0b1e-uuid", {Kind::Oidc, "0b1e-uuid"}},
       "korvel:s:t:identity:oidc_id_token:0b1e-uuid"},
      {"korvel: s :t t::gcp_idtoken: u ", {" s ", "t t", "gcp_idtoken", " u ", {Kind::Gcp, " u "}},
       "korvel: s :t t:identity:gcp_idtoken: u "},
  };
  for (const auto& c : cases) {
    auto r = client_id_from_str(c.input);
    ASSERT_TRUE(r) << c.input << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.input;
    EXPECT_EQ(client_id_display(*r), c.display);
  }
}

struct Bad {
  std::string input;
  std::string message;
};

TEST(ClientId, RefusesWithTheFirstFailingCheck) {
  // The checks run in the order piece count, prefix, type. "other:s:t:bad:u" has five pieces, so
  // it gets the format message despite its wrong prefix, while "other:s:t:identity:bad:u" has six
  // and is stopped at the prefix before its bad type is looked at.
  const Bad cases[] = {
      {"korvel:s:t:identity:gcp_idtoken:u:", kFormat},  // trailing colon: 7 pieces
      {"korvel:s:t:identity:gcp_idtoken", kFormat},
      {"", kFormat},
      {":::::::", kFormat},
      {"Korvel:s:t:identity:gcp_idtoken:u", "Expected 'korvel' client ID prefix. Observed 'Korvel'."},
      {" korvel:s:t:identity:gcp_idtoken:u", "Expected 'korvel' client ID prefix. Observed ' korvel'."},
      {":s:t:identity:gcp_idtoken:u", "Expected 'korvel' client ID prefix. Observed ''."},
      {"korvel:s:t:identity:GCP_IDTOKEN:u", "Unrecognized client identity type: GCP_IDTOKEN"},
      {"korvel:s:t:identity:oidc_idtoken:u", "Unrecognized client identity type: oidc_idtoken"},
      {"korvel:s:t:identity::u", "Unrecognized client identity type: "},
      {"other:s:t:identity:bad:u", "Expected 'korvel' client ID prefix. Observed 'other'."},
      {"other:s:t:bad:u", kFormat},
  };
  for (const auto& c : cases) {
    auto r = client_id_from_str(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message(), c.message) << c.input;
  }
}

TEST(ClientId, IdentityFromTypeAndShortNames) {
  // The OIDC type text is spelled "oidc_id_token", unlike the "_idtoken" ending of the other four;
  // "oidc_idtoken" is refused in the table above.
  const std::tuple<std::string, Kind, std::string, std::string> cases[] = {
      {"gcp_idtoken", Kind::Gcp, "gcp", "Gcp"},
      {"gitlab_idtoken", Kind::Gitlab, "gitlab", "Gitlab"},
      {"github_idtoken", Kind::Github, "github", "Github"},
      {"terraform_idtoken", Kind::Terraform, "terraform", "Terraform"},
      {"oidc_id_token", Kind::Oidc, "oidc", "Oidc"},
  };
  for (const auto& [type, kind, short_name, debug_name] : cases) {
    auto r = client_identity_from_type(type, "id-1");
    ASSERT_TRUE(r) << type;
    EXPECT_EQ(*r, (ClientIdentity{kind, "id-1"}));
    EXPECT_EQ(client_identity_short_name(*r), short_name);
    EXPECT_EQ(client_identity_debug(*r), debug_name + "(\"id-1\")");
  }
  // The type is compared byte for byte, so a trailing space makes it unknown.
  EXPECT_EQ(client_identity_from_type("gcp_idtoken ", "x").error().message(),
            "Unrecognized client identity type: gcp_idtoken ");
}

TEST(ClientId, NewChecksOnlyTheIdentityType) {
  auto made = client_id_new("s", "t", "terraform_idtoken", "u");
  ASSERT_TRUE(made);
  // Both ways of building must fill each field alike, the nested identity included.
  EXPECT_EQ(*made, *client_id_from_str("korvel:s:t:identity:terraform_idtoken:u"));
  auto bad = client_id_new("s", "t", "bad", "u");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Unrecognized client identity type: bad");
  // A colon in the stack name and empty fields are accepted here, although the same stack name
  // could not come out of the parser.
  EXPECT_TRUE(client_id_new("a:b", "", "oidc_id_token", ""));
}

TEST(ClientId, DebugForms) {
  // After C++ unescaping the tenant is t"q and the id is u\1. The debug forms escape the quote and
  // the backslash again, and the id shows up twice because the identity holds its own copy.
  auto id = *client_id_from_str("korvel:s:t\"q:identity:github_idtoken:u\\1");
  EXPECT_EQ(client_id_debug(id),
            R"(ClientId { stack_name: "s", tenant_id: "t\"q", identity_type: "github_idtoken", identity_id: "u\\1", identity: Github("u\\1") })");
  EXPECT_EQ(client_id_debug(id, true),
            "ClientId {\n"
            "    stack_name: \"s\",\n"
            "    tenant_id: \"t\\\"q\",\n"
            "    identity_type: \"github_idtoken\",\n"
            "    identity_id: \"u\\\\1\",\n"
            "    identity: Github(\n"
            "        \"u\\\\1\",\n"
            "    ),\n"
            "}");
  // The newline inside the id is printed as backslash and n, so it does not break the indented
  // layout.
  EXPECT_EQ(client_identity_debug({Kind::Oidc, "a\nb"}, true), "Oidc(\n    \"a\\nb\",\n)");
}

}  // namespace
}  // namespace korvel::types
