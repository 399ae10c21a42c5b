#include "support/http/charset.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/testing/testing.hpp"

namespace korvel::http {
namespace {

using namespace std::string_view_literals;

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

// A few bytes with non-ASCII characters in every encoding of the label table, each labelled with the
// encoding's own name. The texts are python3's codecs' (cp866, iso8859_*, koi8_*, mac_roman, cp874,
// cp125x, mac_cyrillic, gbk, gb18030, big5hkscs, euc_jp, iso2022_jp, shift_jis, cp949, utf-16-*) on
// bytes where they agree with the standard; python has no replacement and x-user-defined. A converter
// missing from the build's ICU data fails here.
TEST(Charset, DecodesASampleOfEveryEncoding) {
  struct Sample {
    std::string_view encoding;
    std::string_view body;
    std::string_view text;
  };
  const Sample samples[] = {
      {"UTF-8", "Gr\xC3\xBC\xC3\x9F" "e, \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"sv, "Gr\xC3\xBC\xC3\x9F" "e, \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"sv},
      {"IBM866", "\x8F\xE0\xA8\xA2\xA5\xE2"sv, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"sv},
      {"ISO-8859-2", "\xA3\xF3" "d\xBC \xAElu\xBB"sv, "\xC5\x81\xC3\xB3" "d\xC5\xBA \xC5\xBDlu\xC5\xA5"sv},
      {"ISO-8859-3", "\xA1" "a\xF5" "ar \xE6u \xFE"sv, "\xC4\xA6" "a\xC4\xA1" "ar \xC4\x89u \xC5\x9D"sv},
      {"ISO-8859-4", "\xD3\xEF\xB6 \xB3 \xBC"sv, "\xC4\xB6\xC4\xAB\xC4\xBC \xC5\x97 \xC5\xA7"sv},
      {"ISO-8859-5", "\xBF\xE0\xD8\xD2\xD5\xE2 \xF0"sv, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x84\x96"sv},
      {"ISO-8859-6", "\xE5\xD1\xCD\xC8\xC7 \xBF"sv, "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\x9F"sv},
      {"ISO-8859-7", "\xC3\xE5\xE9\xDC \xF3\xEF\xF5"sv, "\xCE\x93\xCE\xB5\xCE\xB9\xCE\xAC \xCF\x83\xCE\xBF\xCF\x85"sv},
      {"ISO-8859-8", "\xF9\xEC\xE5\xED"sv, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"sv},
      {"ISO-8859-8-I", "\xF9\xEC\xE5\xED \xAA"sv, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xC3\x97"sv},
      {"ISO-8859-10", "\xAF \xFF \xF0 \xFE"sv, "\xC5\x8A \xC4\xB8 \xC3\xB0 \xC3\xBE"sv},
      {"ISO-8859-13", "\xC0\xFEuolas \xA5\xEB\xB4"sv, "\xC4\x84\xC5\xBEuolas \xE2\x80\x9E\xC4\x97\xE2\x80\x9C"sv},
      {"ISO-8859-14", "\xD0 \xFE \xB8 \xBF"sv, "\xC5\xB4 \xC5\xB7 \xE1\xBA\x81 \xE1\xB9\xA1"sv},
      {"ISO-8859-15", "\xA4 \xBC \xBE \xA8"sv, "\xE2\x82\xAC \xC5\x92 \xC5\xB8 \xC5\xA1"sv},
      {"ISO-8859-16", "\xAAtiin\xFE" "e \xA5\xFE\xB5 \xA4"sv, "\xC8\x98tiin\xC8\x9B" "e \xE2\x80\x9E\xC8\x9B\xE2\x80\x9D \xE2\x82\xAC"sv},
      {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4"sv, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"sv},
      {"KOI8-U", "\xBD\xC1\xCE\xCF\xCB \xA7\xD6\xC1\xCB"sv, "\xD2\x90\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xBA \xD1\x97\xD0\xB6\xD0\xB0\xD0\xBA"sv},
      {"macintosh", "Caf\x8E \xB7 \xB9"sv, "Caf\xC3\xA9 \xE2\x88\x91 \xCF\x80"sv},
      {"windows-874", "\xCA\xC7\xD1\xCA\xB4\xD5 \x85"sv, "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5 \xE2\x80\xA6"sv},
      {"windows-1250", "\xA3\xF3" "d\x9F \x84\x9D\x93"sv, "\xC5\x81\xC3\xB3" "d\xC5\xBA \xE2\x80\x9E\xC5\xA5\xE2\x80\x9C"sv},
      {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2 \x90"sv, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD1\x92"sv},
      {"windows-1252", "Caf\xE9 \x80 \x93ok\x94"sv, "Caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cok\xE2\x80\x9D"sv},
      {"windows-1253", "\xC3\xE5\xE9\xDC \xA1"sv, "\xCE\x93\xCE\xB5\xCE\xB9\xCE\xAC \xCE\x85"sv},
      {"windows-1254", "\xDDstanbul \xF0 \xFE"sv, "\xC4\xB0stanbul \xC4\x9F \xC5\x9F"sv},
      {"windows-1255", "\xF9\xC8\xD1\xEC\xE5\xC9\xED \xA4"sv, "\xD7\xA9\xD6\xB8\xD7\x81\xD7\x9C\xD7\x95\xD6\xB9\xD7\x9D \xE2\x82\xAA"sv},
      {"windows-1256", "\xE3\xD1\xCD\xC8\xC7 \x81"sv, "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD9\xBE"sv},
      {"windows-1257", "\xC0\xFEuolas \xF8"sv, "\xC4\x84\xC5\xBEuolas \xC5\xB3"sv},
      {"windows-1258", "Vi\xEA\xF2t \xFE"sv, "Vi\xC3\xAA\xCC\xA3t \xE2\x82\xAB"sv},
      {"x-mac-cyrillic", "\x8F\xF0\xE8\xE2\xE5\xF2 \xAC"sv, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD1\x92"sv},
      {"GBK", "\xD6\xD0\xCE\xC4 \xBA\xBA\xD7\xD6"sv, "\xE4\xB8\xAD\xE6\x96\x87 \xE6\xB1\x89\xE5\xAD\x97"sv},
      {"gb18030", "\xD6\xD0\xCE\xC4 \x81" "0\x86" "8 \x94" "9\xFC" "6"sv, "\xE4\xB8\xAD\xE6\x96\x87 \xC3\x80 \xF0\x9F\x98\x80"sv},
      {"Big5", "\xA4\xA4\xA4\xE5 \xC1" "c\xC5\xE9"sv, "\xE4\xB8\xAD\xE6\x96\x87 \xE7\xB9\x81\xE9\xAB\x94"sv},
      {"EUC-JP", "\xC6\xFC\xCB\xDC\xB8\xEC \x8E\xB6\x8E\xC5"sv, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xEF\xBD\xB6\xEF\xBE\x85"sv},
      {"ISO-2022-JP", "\x1B$BF|K\\8l\x1B(B"sv, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"sv},
      {"Shift_JIS", "\x93\xFA\x96{\x8C\xEA \xB6\xC5"sv, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xEF\xBD\xB6\xEF\xBE\x85"sv},
      {"EUC-KR", "\xC7\xD1\xB1\xB9\xBE\xEE \x8C" "c"sv, "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xEB\x98\xA0"sv},
      {"UTF-16BE", "\x00\xE9 \xAC\xD8=\xDE\x00"sv, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv},
      {"UTF-16LE", "\xE9\x00\xAC =\xD8\x00\xDE"sv, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv},
      {"replacement", "a\x80" "b"sv, "\xEF\xBF\xBD"sv},
      {"x-user-defined", "a\x80\xFF"sv, "a\xEF\x9E\x80\xEF\x9F\xBF"sv},
  };
  std::set<std::string_view> sampled;
  for (const Sample& s : samples) {
    sampled.insert(s.encoding);
    EXPECT_EQ(decode_text(s.body, "text/plain; charset=" + std::string(s.encoding)), s.text) << s.encoding;
  }
  const std::vector<std::string_view> all = encodings();
  EXPECT_EQ(sampled, std::set<std::string_view>(all.begin(), all.end()));
  EXPECT_EQ(all.size(), std::size(samples));
}

// Every byte, against python3's iso8859_16 codec: an independent source for our own table.
TEST(Charset, Iso8859_16AsPythonDecodesIt) {
  const std::string command =
      std::string(korvel::testing::kPeerPython) +
      " -c 'import sys; sys.stdout.buffer.write(bytes(range(256)).decode(\"iso8859_16\").encode())'";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string expected;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) expected.append(buffer, n);
  ASSERT_EQ(::pclose(out), 0);
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  EXPECT_EQ(decode_text(every_byte, "text/plain; charset=iso-8859-16"), expected);
}

}  // namespace
}  // namespace korvel::http
