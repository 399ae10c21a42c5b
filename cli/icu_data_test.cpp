// The ICU data this test is linked with is the program's (in the static build the items of
// cmake/icu-data-items.txt): everything the program asks ICU for must be in it, so that a missing item
// fails here and not in a user's run.

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/http/charset.hpp"
#include "support/url/url.hpp"

namespace korvel {
namespace {

TEST(IcuData, DecodesEveryEncodingOfTheLabelTable) {
  EXPECT_EQ(http::encodings().size(), 40u);
  for (std::string_view encoding : http::encodings()) EXPECT_TRUE(http::can_decode(encoding)) << encoding;
}

// Through the URL parser's own IDNA call, so its options are the ones tested.
TEST(IcuData, MapsANonAsciiHostNameToAscii) {
  // Büße.例え.example
  Result<url::Host> host = url::parse_host("B\xC3\xBC\xC3\x9F" "e.\xE4\xBE\x8B\xE3\x81\x88.example", true);
  ASSERT_TRUE(host.has_value()) << host.error().chain_text();
  EXPECT_EQ(url::host_to_text(*host), "xn--be-gia9i.xn--r8jz45g.example");
}

// Root-locale full case mapping, as option values, header names and Kerberos realms use it.
TEST(IcuData, MapsCaseInTheRootLocale) {
  std::string upper;
  icu::UnicodeString::fromUTF8("stra\xC3\x9F" "e \xC7\x86").toUpper(icu::Locale::getRoot()).toUTF8String(upper);
  EXPECT_EQ(upper, "STRASSE \xC7\x84");  // ß becomes SS, ǆ becomes Ǆ
  std::string lower;
  icu::UnicodeString::fromUTF8("\xC4\xB0X \xCE\xA3").toLower(icu::Locale::getRoot()).toUTF8String(lower);
  EXPECT_EQ(lower, "i\xCC\x87x \xCF\x83");  // İ becomes i and a combining dot, Σ becomes σ
}

// The properties of word characters and of the debug form's escapes.
TEST(IcuData, ReadsCharacterProperties) {
  EXPECT_TRUE(u_hasBinaryProperty(0x4E00, UCHAR_ALPHABETIC));   // 一
  EXPECT_FALSE(u_hasBinaryProperty(0x2603, UCHAR_ALPHABETIC));  // ☃
  EXPECT_TRUE(u_hasBinaryProperty(0x200D, UCHAR_JOIN_CONTROL));
  EXPECT_TRUE(u_hasBinaryProperty(0x0301, UCHAR_GRAPHEME_EXTEND));
  EXPECT_EQ(u_charType(0x0661), U_DECIMAL_DIGIT_NUMBER);  // ١
  EXPECT_EQ(u_charType(0x203F), U_CONNECTOR_PUNCTUATION);
  EXPECT_EQ(u_charType(0xE000), U_PRIVATE_USE_CHAR);
  EXPECT_EQ(u_charType(0x0378), U_UNASSIGNED);
  EXPECT_EQ(u_charType(0x2028), U_LINE_SEPARATOR);
}

}  // namespace
}  // namespace korvel
