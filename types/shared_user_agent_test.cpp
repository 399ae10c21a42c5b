#include "types/shared_user_agent.hpp"

#include <gtest/gtest.h>

namespace korvel::types {
namespace {

// One test owns the process-wide value, so the order of reads and writes is known.
TEST(SharedUserAgent, DefaultThenLastSetWins) {
  EXPECT_EQ(get_shared_user_agent(), (UserAgentValue{"Korvel/1.31.4670", false}));
  set_shared_user_agent("KorvelEdgeCli", kProgramVersion);
  EXPECT_EQ(shared_user_agent_value().value, "KorvelEdgeCli/1.31.4670");
  set_shared_user_agent("Other", "2\t\xC3\xA9");
  EXPECT_EQ(get_shared_user_agent().value, "Other/2\t\xC3\xA9");
  EXPECT_FALSE(get_shared_user_agent().sensitive);
}

TEST(SharedUserAgentDeathTest, ControlBytesAreAnInternalFailure) {
  for (const std::string& bad : std::vector<std::string>{"a\nb", "a\x7F", std::string("a\0", 2), "\r"})
    EXPECT_EXIT(set_shared_user_agent("KorvelEdgeCli", bad), ::testing::ExitedWithCode(101),
                "Failure to interpret as an HTTP header value\\.");
}

}  // namespace
}  // namespace korvel::types
