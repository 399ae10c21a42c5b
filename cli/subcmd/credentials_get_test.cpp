#include "cli/subcmd/credentials_get.hpp"

#include <gtest/gtest.h>

#include "support/log/log.hpp"
#include "support/text/base64.hpp"

namespace korvel::cli {
namespace {

std::vector<std::string> logged(const std::string& token, log::LevelFilter level = log::LevelFilter::Debug) {
  log::ScopedCapture capture(level);
  log_id_token_parts(token);
  return capture.sink().messages(kCredentialsGetTarget);
}

std::string u(std::string_view s) { return text::base64url_encode_nopad(s); }

TEST(LogIdTokenParts, Cases) {
  struct Case {
    std::string token;
    std::vector<std::string> lines;
  } cases[] = {
      {u("{\"alg\":\"RS256\"}") + "." + u("{\"sub\":\"x\"}") + ".sig",
       {"ID token header: {\"alg\":\"RS256\"}", "ID token payload: {\"sub\":\"x\"}"}},
      {u("h") + "." + u("p") + "." + "!!!" + "." + "more", {"ID token header: h", "ID token payload: p"}},
      {u("only"), {"ID token header: only"}},
      {"", {"ID token header: "}},
      {u("h") + "=." + u("p"), {"ID token payload: p"}},  // padding is refused
      {"*." + u("p"), {"ID token payload: p"}},
      {u("h") + ".", {"ID token header: h", "ID token payload: "}},
      {u("a\xff") + ".x", {"ID token header: a\xEF\xBF\xBD"}},  // "x" leaves bits over
  };
  for (const auto& c : cases) EXPECT_EQ(logged(c.token), c.lines) << c.token;
}

TEST(LogIdTokenParts, NothingBelowDebug) { EXPECT_TRUE(logged(u("h") + "." + u("p"), log::LevelFilter::Info).empty()); }

}  // namespace
}  // namespace korvel::cli
