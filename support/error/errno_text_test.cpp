/*
 * Pins the wording for three known errno values and one unknown; numbers and texts are those of
 * Linux with glibc.
 */
#include "support/error/errno_text.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(ErrnoText, MessageThenNumber) {
  const std::pair<int, std::string> cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {ECONNREFUSED, "Connection refused (os error 111)"},
      {EPIPE, "Broken pipe (os error 32)"},
      {9999, "Unknown error 9999 (os error 9999)"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(errno_text(value), want);
}

}  // namespace
}  // namespace korvel
