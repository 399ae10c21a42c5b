/*
 * Checks the joined text of chains one to three errors deep, including empty messages and messages
 * with outer spaces, which must come through untrimmed.
 */
#include "types/error_chain.hpp"

#include <gtest/gtest.h>

namespace korvel::types {
namespace {

TEST(FormatErrorChain, JoinsCausesWithSemicolons) {
  const std::pair<Error, std::string> cases[] = {
      {Error("alone"), "alone"},
      {Error("outer", Error("middle", Error("inner"))), "outer; middle; inner"},
      {Error("", Error("cause")), "; cause"},
      {Error("a ", Error(" b")), "a ;  b"},
      {Error("x", Error("")), "x; "},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(format_error_chain(error), want);
}

}  // namespace
}  // namespace korvel::types
