#include "support/http/charset.hpp"

#include <gtest/gtest.h>

namespace korvel::http {
namespace {

TEST(Charset, LabelsResolveAsTheEncodingStandardSays) {
  EXPECT_EQ(encoding_for_label("ISO-8859-1"), "windows-1252");
  EXPECT_EQ(encoding_for_label(" Latin1 "), "windows-1252");
  EXPECT_EQ(encoding_for_label("us-ascii"), "windows-1252");
  EXPECT_EQ(encoding_for_label("utf8"), "UTF-8");
  EXPECT_EQ(encoding_for_label("utf-16"), "UTF-16LE");
  EXPECT_EQ(encoding_for_label("sjis"), "Shift_JIS");
  EXPECT_EQ(encoding_for_label("iso-2022-kr"), "replacement");
  EXPECT_EQ(encoding_for_label("no-such-charset"), std::nullopt);
}

TEST(Charset, ContentTypeParameter) {
  EXPECT_EQ(charset_of_content_type("text/plain; charset=ISO-8859-1"), "ISO-8859-1");
  EXPECT_EQ(charset_of_content_type("text/plain;foo=bar;CHARSET=\"utf-16\""), "utf-16");
  EXPECT_EQ(charset_of_content_type("text/plain"), std::nullopt);
  EXPECT_EQ(charset_of_content_type("nonsense; charset=latin1"), std::nullopt);
  EXPECT_EQ(charset_of_content_type("text/plain; charset=a; charset=b"), "a");
}

TEST(Charset, DecodesBodies) {
  struct Case {
    std::string body;
    std::optional<std::string_view> content_type;
    std::string text;
  };
  const Case cases[] = {
      {"plain", std::nullopt, "plain"},
      {"", "text/plain", ""},
      {"caf\xE9 \x80", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"caf\xC3\xA9", "text/plain; charset=bogus-label", "caf\xC3\xA9"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=latin1", "hi"},
      {std::string("\xFF\xFEh\0i\0", 6), std::nullopt, "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "text/plain; charset=utf-8", "hi"},
      {std::string("h\0i\0", 4), "application/json; charset=utf-16le", "hi"},
      {"a\xFF" "b", std::nullopt, "a\xEF\xBF\xBD" "b"},
      {"a\xC3", "text/plain", "a\xEF\xBF\xBD"},
      {"\xCB\xC1", "text/plain; charset=koi8-r", "\xD0\xBA\xD0\xB0"},
      {"x", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_text(c.body, c.content_type), c.text) << c.content_type.value_or("(none)");
  }
}

}  // namespace
}  // namespace korvel::http
