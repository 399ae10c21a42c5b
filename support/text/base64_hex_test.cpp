/*
 * Pins down the Base64 encoders, the strict decoders with their fault texts, and the hex helpers,
 * mostly through tables of inputs and expected results. The failure cases matter as much as the
 * round trips, since they fix which fault is told first.
 */
#include <gtest/gtest.h>

#include "support/text/base64.hpp"
#include "support/text/hex.hpp"

namespace korvel::text {
namespace {

TEST(Base64, Rfc4648Vectors) {
  // Lengths 0 to 6 cover each remainder modulo three, and so each amount of padding.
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
  // These bits split into 62, 63, 63, 62, the two values on which the alphabets differ.
  const std::string bytes = "\xfb\xff\xfe";
  EXPECT_EQ(base64_encode(bytes), "+//+");
  EXPECT_EQ(base64url_encode_nopad(bytes), "-__-");
  EXPECT_EQ(base64url_encode_nopad("fo"), "Zm8");
  EXPECT_EQ(base64url_decode_nopad("Zm8"), "fo");
  EXPECT_EQ(base64url_decode_nopad("-__-"), bytes);
}

TEST(Base64, StrictDecoderRefusesSloppyInput) {
  // In turn: short or missing padding, a lone symbol, leftover bits, whitespace, a URL-safe
  // symbol, padding alone, and padding before more data.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v\n", "Zm 9v", "Zm9-", "====", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  // A lone symbol, leftover bits, padding, and a symbol of the standard alphabet.
  for (const char* bad : {"Z", "Zh", "Zm8=", "Zm+v"}) EXPECT_FALSE(base64url_decode_nopad(bad).has_value()) << bad;
}

TEST(Base64, DescribesTheFirstFault) {
  // "c2VydmVyLXRvaw" has 14 symbols and needs two '=', so none and one both fail; "c2VydmVyL" has
  // 9, one over two whole groups.
  const std::pair<std::string, std::string> padded[] = {
      {"c2Vy,mVy", "Invalid symbol 44, offset 4."},
      {"c2VydmVyLXRvaw", "Invalid padding"},
      {"c2VydmVyLXRvaw=", "Invalid padding"},
      {"c2VydmVyL", "Invalid input length"},
      {"c2VydmVyLXRvax==", "Invalid last symbol 120, offset 13."},
      {"c2=ydmVy", "Invalid symbol 61, offset 2."},
  };
  for (const auto& [in, want] : padded) {
    auto r = base64_decode(in);
    // Must stop here on success, as error() may be read only when there is no value.
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(describe(r.error()), want) << in;
  }
  EXPECT_EQ(base64_decode("c2VydmVy"), "server");

  // Without padding a '=' anywhere is a padding fault, found before any later symbol.
  const std::pair<std::string, Base64Fault> unpadded[] = {
      {"x.y", {Base64Fault::Kind::kInvalidSymbol, '.', 1}},
      {"YQ==", {Base64Fault::Kind::kInvalidPadding, 0, 0}},
      {"Y=.", {Base64Fault::Kind::kInvalidPadding, 0, 0}},
      {"Zm9vY", {Base64Fault::Kind::kInvalidLength, 0, 0}},
      {"Zh", {Base64Fault::Kind::kInvalidLastSymbol, 'h', 1}},
  };
  for (const auto& [in, want] : unpadded) {
    auto r = base64url_decode_nopad(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), want) << in;
  }
}

TEST(Hex, RoundTripAndRejects) {
  // The explicit length is needed because the first byte is zero, which would otherwise end the
  // string.
  EXPECT_EQ(hex_lower(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_upper("\x1f"), "1F");
  EXPECT_EQ(hex_decode("00AbfF"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
}

TEST(Hex, DigitValues) {
  // '/', ':', '@', '`', 'g' and 'G' sit right beside the valid ranges and catch bounds off by one;
  // '\xb0' is '0' with the top bit set.
  const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1},
                                        {' ', -1}, {'\0', -1}, {'\xb0', -1}};
  for (const auto& [digit, value] : cases) EXPECT_EQ(hex_digit_value(digit), value) << int(digit);
}

}  // namespace
}  // namespace korvel::text
