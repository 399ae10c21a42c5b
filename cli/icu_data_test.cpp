// The ICU data this test is linked with is the program's (in the static build the items of
// cmake/icu-data-items.txt): everything the program asks ICU for must be in it, so that a missing item
// fails here and not in a user's run.

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/http/charset.hpp"

namespace korvel {
namespace {

TEST(IcuData, DecodesEveryEncodingOfTheLabelTable) {
  EXPECT_EQ(http::encodings().size(), 40u);
  for (std::string_view encoding : http::encodings()) EXPECT_TRUE(http::can_decode(encoding)) << encoding;
}

// The options the URL parser opens IDNA with.
TEST(IcuData, MapsANonAsciiHostNameToAscii) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status),
      uidna_close);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  const std::string_view name = "B\xC3\xBC\xC3\x9F" "e.\xE4\xBE\x8B\xE3\x81\x88.example";  // Büße.例え.example
  char out[128];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna.get(), name.data(), static_cast<int32_t>(name.size()), out,
                                          static_cast<int32_t>(sizeof out), &info, &status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  EXPECT_EQ(info.errors, 0u);
  EXPECT_EQ(std::string_view(out, static_cast<std::size_t>(length)), "xn--be-gia9i.xn--r8jz45g.example");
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
