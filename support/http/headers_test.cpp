/*
 * Checks header lookup through Response and HeaderList, the rules for names and values, and the
 * text made for status codes. The rule tests are tables run through check_header, where only
 * success or failure counts; a separate test pins the wording of the value error.
 */
#include "support/http/headers.hpp"

#include <gtest/gtest.h>

#include "support/http/response.hpp"

namespace korvel::http {
namespace {

TEST(Headers, LookupIgnoresCaseAndKeepsDuplicatesInOrder) {
  Response r;
  r.headers = {{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"set-cookie", "b=2"}};
  ASSERT_NE(r.header("content-TYPE"), nullptr);
  EXPECT_EQ(r.header("content-TYPE")->value, "text/plain");
  EXPECT_EQ(r.header("x-missing"), nullptr);
  std::vector<std::string_view> cookies = r.header_values("SET-COOKIE");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "a=1");
  EXPECT_EQ(cookies[1], "b=2");
}

TEST(Headers, TextOnlyForVisibleAsciiAndTab) {
  // "b" holds 0xC3 0xA9, which is_valid_header_value would accept but header_text refuses; "d" is
  // absent and gives the same nullopt.
  HeaderList h = {{"a", "x\ty ~"}, {"b", "caf\xC3\xA9"}, {"c", "x\x7F"}};
  EXPECT_EQ(header_text(h, "A"), "x\ty ~");
  EXPECT_EQ(header_text(h, "b"), std::nullopt);
  EXPECT_EQ(header_text(h, "c"), std::nullopt);
  EXPECT_EQ(header_text(h, "d"), std::nullopt);
}

TEST(Headers, NameAndValueRules) {
  struct Case {
    std::string name;
    std::string value;
    bool ok;
  };
  // The second row holds all the punctuation is_tchar accepts, with an empty value. The NUL row
  // needs its explicit length of 4: built from the bare literal, the string would end at "nul" and
  // be valid.
  const Case cases[] = {
      {"X-Token", "abc", true},
      {"x!#$%&'*+-.^_`|~9", "", true},
      {"", "v", false},
      {"Bad Name", "v", false},
      {"Bad:Name", "v", false},
      {"X", "tab\there", true},
      {"X", "high \x80\xFF", true},
      {"X", "cr\rhere", false},
      {"X", "lf\nhere", false},
      {"X", std::string("nul\0", 4), false},
      {"X", "del\x7F", false},
      {"X", "bell\x07", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_header(c.name, c.value).has_value(), c.ok) << c.name << " / " << c.value;
  }
}

TEST(Headers, ErrorNeverShowsTheValue) {
  Result<void> r = check_header("Authorization", "Bearer secret\r\nX: y");
  // The CR in the value is what fails; the name is a valid token and so may be quoted.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid HTTP header value of header Authorization");
}

TEST(StatusText, PhraseOrUnknown) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(407), "407 Proxy Authentication Required");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace korvel::http
