/*
 * Checks the text helpers against fixed tables: IPv6 both ways, form encoding, percent-decoding
 * and reason phrases. Valid IPv6 rows are written and then parsed back, so each row tests both
 * directions; malformed text is only parsed.
 */
#include <gtest/gtest.h>

#include "support/text/form_urlencoded.hpp"
#include "support/text/ipv6.hpp"
#include "support/text/reason_phrase.hpp"

namespace korvel::text {
namespace {

TEST(Ipv6, CanonicalText) {
  struct Case {
    Ipv6Pieces pieces;
    std::string text;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},
      {{0x2001, 0xdb8, 0, 0, 0, 1, 0, 0}, "2001:db8::1:0:0"},
      {{0, 0, 0, 0, 0, 0xffff, 0xc0a8, 1}, "::ffff:c0a8:1"},
      {{0xfe80, 0, 0, 0, 0x20c, 0x29ff, 0xfe3b, 0x1234}, "fe80::20c:29ff:fe3b:1234"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipv6_to_text(c.pieces), c.text);
    EXPECT_EQ(parse_ipv6(c.text), c.pieces) << c.text;
  }
  // Bytes 10 and 11 make piece 5 and byte 15 the low half of piece 7. Pieces 0 to 4 become "::",
  // while piece 6, a zero on its own, is printed as 0.
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = 1;
  bytes[10] = bytes[11] = 0xff;
  EXPECT_EQ(ipv6_bytes_to_text(bytes), "::ffff:0:1");
}

// The last entry has seven pieces before the dotted part, which leaves one place where two are
// needed.
TEST(Ipv6, ParserRejectsMalformed) {
  for (const char* bad : {"", ":", ":1", "1:", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7",
                          "::1.2.3", "::1.2.3.4.5", "::01.2.3.4", "g::", "1:2:3:4:5:6:7:1.2.3.4"}) {
    EXPECT_EQ(parse_ipv6(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_ipv6("::1.2.3.4"), (Ipv6Pieces{0, 0, 0, 0, 0, 0, 0x102, 0x304}));
}

// Bytes are escaped one by one without regard to UTF-8, so the stray 0xFF becomes %FF. An empty
// pair still gives its "=" and separator.
TEST(FormUrlencoded, SerializesBytes) {
  EXPECT_EQ(form_urlencode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(form_urlencode("x &y"), "x+%26y");
  EXPECT_EQ(form_urlencode("~!'()=+/?%\n"), "%7E%21%27%28%29%3D%2B%2F%3F%25%0A");
  EXPECT_EQ(form_urlencode("\xC3\xA9\xFF"), "%C3%A9%FF");
  EXPECT_EQ(form_urlencode_pairs({{"grant_type", "client_credentials"}, {"a b", "c&d"}, {"", ""}}),
            "grant_type=client_credentials&a+b=c%26d&=");
}

// Decoding is a single pass: "%2541" gives "%41" and not "A". In "%%41" the first '%' stays and
// the second still starts an escape. '+' is left alone here.
TEST(PercentDecode, EscapesAndBrokenEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"a%20b", "a b"},   {"%41%6a%4A", "AjJ"}, {"%00", std::string(1, '\0')},
      {"%ff%C3%A9", "\xff\xc3\xa9"},       {"%", "%"},           {"%4", "%4"},
      {"%zz%4g", "%zz%4g"}, {"%%41", "%A"},   {"%2541", "%41"},     {"a+b", "a+b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(ReasonPhrase, KnownAndUnknown) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(299), std::nullopt);
}

}  // namespace
}  // namespace korvel::text
