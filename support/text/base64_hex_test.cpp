#include <gtest/gtest.h>

#include "support/text/base64.hpp"
#include "support/text/hex.hpp"

namespace korvel::text {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(base64_encode(plain), coded);
    EXPECT_EQ(base64_decode(coded), plain) << coded;
  }
}

TEST(Base64, UrlSafeWithoutPadding) {
  const std::string bytes = "\xfb\xff\xfe";
  EXPECT_EQ(base64_encode(bytes), "+//+");
  EXPECT_EQ(base64url_encode_nopad(bytes), "-__-");
  EXPECT_EQ(base64url_encode_nopad("fo"), "Zm8");
  EXPECT_EQ(base64url_decode_nopad("Zm8"), "fo");
  EXPECT_EQ(base64url_decode_nopad("-__-"), bytes);
}

TEST(Base64, StrictDecoderRefusesSloppyInput) {
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v\n", "Zm 9v", "Zm9-", "====", "Zg==Zg=="}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
  for (const char* bad : {"Z", "Zh", "Zm8=", "Zm+v"}) EXPECT_EQ(base64url_decode_nopad(bad), std::nullopt) << bad;
}

TEST(Hex, RoundTripAndRejects) {
  EXPECT_EQ(hex_lower(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_upper("\x1f"), "1F");
  EXPECT_EQ(hex_decode("00AbfF"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
}

TEST(Hex, DigitValues) {
  const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1},
                                        {' ', -1}, {'\0', -1}, {'\xb0', -1}};
  for (const auto& [digit, value] : cases) EXPECT_EQ(hex_digit_value(digit), value) << int(digit);
}

}  // namespace
}  // namespace korvel::text
