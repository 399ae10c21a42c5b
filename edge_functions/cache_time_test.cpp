/*
 * Runs the lifetime parser over one table of texts, checking the value of each accepted text and
 * the exact message of each refused one.
 */
#include "edge_functions/cache_time.hpp"

#include <gtest/gtest.h>

namespace korvel::edge_functions {
namespace {

TEST(ParseCacheSeconds, NumbersAndTexts) {
  struct Case {
    const char* text;
    uint64_t value;
    // Null means the text must parse to `value`; otherwise `value` is not looked at.
    const char* error;
  };
  // 18446744073709551615 passes and one more fails before the multiplication could wrap. With
  // twenty nines and then an "x", the twentieth nine already overflows, so the size message wins;
  // with the "x" first, the digit message does.
  const std::vector<Case> cases = {
      {"300", 300, nullptr},
      {"+300", 300, nullptr},
      {"0", 0, nullptr},
      {"007", 7, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"18446744073709551616", 0, "number too large to fit in target type"},
      {"99999999999999999999999", 0, "number too large to fit in target type"},
      {"99999999999999999999x", 0, "number too large to fit in target type"},
      {"x99999999999999999999", 0, "invalid digit found in string"},
      {"", 0, "cannot parse integer from empty string"},
      {"+", 0, "invalid digit found in string"},
      {" 300", 0, "invalid digit found in string"},
      {"300 ", 0, "invalid digit found in string"},
      {"-5", 0, "invalid digit found in string"},
      {"++5", 0, "invalid digit found in string"},
      {"1e3", 0, "invalid digit found in string"},
      {"3.0", 0, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_cache_seconds(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().chain_text(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace korvel::edge_functions
