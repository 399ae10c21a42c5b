/*
 * Checks how texts are classified, how references are filled from a credential list and which
 * credentials are picked by origin. Values are mostly built with resolvable_from_string, so the
 * classification rule underlies the later tests too. The resolving test follows the list as well
 * as the value, since a successful call removes an entry and a failed one must not.
 */
#include "types/credentials.hpp"

#include <gtest/gtest.h>

#include "support/json/read_helpers.hpp"

namespace korvel::types {
namespace {

TEST(ResolvableValue, ClassifiesWholeTextReferences) {
  // One non-word character anywhere after the dollar sign turns the whole text into a literal,
  // including a second "$" or a final newline. Digits and non-ASCII letters count as word
  // characters: the third case is a two-byte UTF-8 letter.
  const std::pair<const char*, bool> cases[] = {
      {"$AWS_ACCESS_KEY", true}, {"$1", true},    {"$\xC3\xA9", true}, {"$a\xCC\x81", true},  // combining mark
      {"$A-B", false},           {"$A.B", false}, {" $A", false},      {"$A ", false},
      {"$A$B", false},           {"$", false},    {"$$A", false},      {"$A\n", false},
      {"literal", false},        {"", false},
  };
  for (const auto& [text, reference] : cases) {
    auto v = resolvable_from_string(text);
    EXPECT_EQ(v.kind == ResolvableValue::Kind::Unresolved, reference) << text;
    EXPECT_EQ(v.text, text);
  }
  EXPECT_EQ(resolvable_variable_name(resolvable_from_string("$AWS_ACCESS_KEY")), "AWS_ACCESS_KEY");
  EXPECT_EQ(resolvable_variable_name(resolvable_from_string("x")), std::nullopt);
}

TEST(ResolvableValue, DebugFormHidesLiterals) {
  EXPECT_EQ(resolvable_value_debug(resolvable_from_string("hunter2")), "Resolved(**REDACTED**)");
  EXPECT_EQ(resolvable_value_debug(resolvable_from_string("$KEY")), "Unresolved($KEY)");
}

TEST(ResolvableValue, SignatureVariables) {
  auto a = resolvable_from_string("$A"), b = resolvable_from_string("$B"), c = resolvable_from_string("$C");
  EXPECT_EQ(signature_variables_to_resolve(a, b, c).value(), (std::vector<std::string>{"A", "B", "C"}));
  // A single literal among the three fails the whole call, and no partial list is returned.
  auto r = signature_variables_to_resolve(a, b, resolvable_from_string("token"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Variables to resolve was called, but this type already has resolved variables");
}

TEST(ResolvableValue, ResolveTakesTheFirstMatchAndMovesTheLastIntoItsPlace) {
  std::vector<Credential> list{{"A", "1", false}, {"B", "2", false}, {"C", "3", false}};
  auto v = resolvable_from_string("$A");
  ASSERT_TRUE(resolve_variable(v, list));
  EXPECT_EQ(v, (ResolvableValue{ResolvableValue::Kind::Resolved, "1"}));
  ASSERT_EQ(list.size(), 2u);
  // C, the former last element, now sits where A was, so the list does not keep its order.
  EXPECT_EQ(list[0].name, "C");
  EXPECT_EQ(list[1].name, "B");

  std::vector<Credential> twice{{"K", "first", false}, {"K", "second", false}};
  auto k = resolvable_from_string("$K");
  ASSERT_TRUE(resolve_variable(k, twice));
  EXPECT_EQ(k.text, "first");

  std::vector<Credential> empty;
  auto m = resolvable_from_string("$M");
  EXPECT_EQ(resolve_variable(m, empty).error().message(), "Missing credential when trying to resolve variable");
  // `k` was resolved above, and that is reported before the list is searched: an empty list would
  // otherwise give the missing-credential message.
  EXPECT_EQ(resolve_variable(k, empty).error().message(), "Tried to resolve an already resolved variable");

  std::vector<Credential> case_list{{"KEY", "v", false}};
  auto lower = resolvable_from_string("$key");
  // Names are compared with case, so $key does not find KEY.
  EXPECT_EQ(resolve_variable(lower, case_list).error().message(), "Missing credential when trying to resolve variable");

  std::vector<Credential> no_value{{"N", std::nullopt, false}};
  auto n = resolvable_from_string("$N");
  EXPECT_EQ(resolve_variable(n, no_value).error().message(), "Credential to replace variable with is unresolved");
  // A credential without a value stops the call before anything is taken, so the entry stays in
  // the list and the reference stays unresolved.
  EXPECT_EQ(no_value.size(), 1u);
  EXPECT_EQ(n.kind, ResolvableValue::Kind::Unresolved);
}

TEST(Credential, EdgeFunctionCredentialsKeepOrder) {
  // C has no value but is still selected, because only the origin flag counts.
  std::vector<Credential> all{{"A", "1", true}, {"B", "2", false}, {"C", std::nullopt, true}};
  auto got = edge_function_credentials(all);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "A");
  EXPECT_EQ(got[1].name, "C");
  EXPECT_TRUE(edge_function_credentials(std::vector<Credential>{{"B", "2", false}}).empty());
}

TEST(ResolvableValue, JsonForm) {
  // Folds success and failure into one string, so each case below is a single comparison.
  auto read = [](std::string_view text) {
    auto r = json::from_text<ResolvableValue>(text, deserialize_resolvable_value);
    return r ? resolvable_value_debug(*r) : r.error().text();
  };
  EXPECT_EQ(read(R"("$CRED")"), "Unresolved($CRED)");
  // The space ends the word run, so a text that merely begins with a reference is hidden like any
  // other literal.
  EXPECT_EQ(read(R"("$CRED suffix")"), "Resolved(**REDACTED**)");
  EXPECT_EQ(read("null"), "invalid type: null, expected a string at line 1 column 4");
}

}  // namespace
}  // namespace korvel::types
