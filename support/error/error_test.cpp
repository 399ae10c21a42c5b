/*
 * Builds cause chains by hand and through two small Result functions, then checks their order,
 * their joining and that added context leaves the original alone.
 */
#include "support/error/error.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  auto r = parse_positive(v);
  // The failed result's error is moved out and becomes the cause of the new one.
  if (!r) return fail_with("Failed to double", std::move(r).error());
  return *r * 2;
}

TEST(Error, ChainReadsOutermostFirst) {
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  Error e = std::move(r).error().context("run");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"run", "Failed to double", "not positive"}));
  EXPECT_EQ(e.chain_text(), "run: Failed to double: not positive");
  EXPECT_EQ(e.chain_text("; "), "run; Failed to double; not positive");
  EXPECT_EQ(Error("alone").chain_text(), "alone");
}

TEST(Error, ChainTextJoinsEveryCauseAsItIs) {
  // Empty texts still take part: an empty outer text leaves a leading separator, an empty cause a
  // trailing one, and blanks are not trimmed.
  const std::pair<Error, std::string> cases[] = {
      {Error("alone"), "alone"},
      {Error("outer", Error("middle", Error("inner"))), "outer; middle; inner"},
      {Error("", Error("cause")), "; cause"},
      {Error("a ", Error(" b")), "a ;  b"},
      {Error("x", Error("")), "x; "},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(error.chain_text("; "), want);
}

TEST(Error, ContextKeepsTheOriginalUntouched) {
  Error base("base");
  Error outer = base.context("outer");
  EXPECT_EQ(base.chain_text(), "base");
  EXPECT_EQ(outer.chain_text(), "outer: base");
  ASSERT_NE(outer.cause(), nullptr);
  // Equality compares the chains of texts, so a copied cause equals its original.
  EXPECT_EQ(*outer.cause(), base);
  EXPECT_EQ(*doubled(3), 6);
}

}  // namespace
}  // namespace korvel
