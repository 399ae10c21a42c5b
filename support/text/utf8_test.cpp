/*
 * Tests the UTF-8 functions on well-formed text, on each kind of ill-formed input and on error
 * messages. One table drives the strict check, both lossy functions and the code point reader, so
 * the functions and the reader must agree on the same expected text. Reading and writing code
 * points are also tested apart, with sequences of one to four bytes.
 */
#include "support/text/utf8.hpp"

#include <gtest/gtest.h>

namespace korvel::text {
namespace {

// The three expected texts show where the replacement rules part. `lossy` and `per_byte` differ in
// the truncated rows, and `announced` stands apart where a lead byte is followed by continuation
// bytes that do not fit it.
struct Case {
  std::string input;
  bool valid;
  std::string lossy;      // one U+FFFD for each maximal subpart
  std::string per_byte;   // one for each byte that starts no sequence
  std::string announced;  // one for a lead byte and the continuation bytes after it
};

// U+FFFD in UTF-8. It is a std::string so that the table can join copies with +.
const std::string R = "\xEF\xBF\xBD";

// The code points of `input` by `replacement`, written out as UTF-8 again.
std::string decoded(std::string_view input, Utf8Replacement replacement) {
  std::string out;
  // The loop has no step of its own, since next_code_point moves i past what it read.
  for (std::size_t i = 0; i < input.size();) append_utf8(out, next_code_point(input, i, replacement));
  return out;
}

TEST(Utf8, StrictAndLossy) {
  // Holds sequences of two, three and four bytes among ASCII, so every length must pass unchanged.
  const std::string ok = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  const Case cases[] = {
      {"", true, "", "", ""},
      {"plain ascii", true, "plain ascii", "plain ascii", "plain ascii"},
      {ok, true, ok, ok, ok},
      {"\xFF", false, R, R, R},
      {"a\xFF\xFE" "b", false, "a" + R + R + "b", "a" + R + R + "b", "a" + R + R + "b"},
      {"\xC0\xAF", false, R + R, R + R, R + R},                       // overlong '/'
      {"\xE0\x80\xAF", false, R + R + R, R + R + R, R},                // overlong, second byte out of range
      {"\xED\xA0\x80", false, R + R + R, R + R + R, R},                // surrogate U+D800
      {"\xF4\x90\x80\x80", false, R + R + R + R, R + R + R + R, R},    // above U+10FFFF
      {"\xE2\x82" "x", false, R + "x", R + R + "x", R + "x"},           // truncated
      {"\xF0\x9F\x98", false, R, R + R + R, R},                        // truncated at the end
      {"\x80", false, R, R, R},                                        // lone continuation byte
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xEF\xBF\xBD", true, R, R, R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.lossy;
    // The direct copy and the decoded text are compared with the same column, which keeps the two
    // paths in step.
    EXPECT_EQ(utf8_lossy_maximal_subpart(c.input), c.lossy);
    EXPECT_EQ(decoded(c.input, Utf8Replacement::kMaximalSubpart), c.lossy);
    EXPECT_EQ(utf8_lossy_per_byte(c.input), c.per_byte);
    EXPECT_EQ(decoded(c.input, Utf8Replacement::kPerByte), c.per_byte);
    EXPECT_EQ(decoded(c.input, Utf8Replacement::kAnnouncedSequence), c.announced);
  }
}

TEST(Utf8, CodePointOfEveryLength) {
  const std::pair<std::string, char32_t> cases[] = {
      {"A", U'A'}, {"\xC3\xA9", U'\u00E9'}, {"\xE2\x82\xAC", U'\u20AC'}, {"\xF0\x9F\x98\x80", U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF'}};
  for (const auto& [bytes, cp] : cases) {
    EXPECT_EQ(utf8_sequence_length(bytes), bytes.size());
    EXPECT_EQ(code_point_of(bytes), cp) << bytes;
    std::size_t at = 0;
    // The added "z" shows that reading stops after one sequence and leaves the following byte. The
    // replacement choice has no effect on well-formed input.
    EXPECT_EQ(next_code_point(bytes + "z", at, Utf8Replacement::kPerByte), cp);
    EXPECT_EQ(at, bytes.size());
  }
}

// The count in a message is the length of the bad part and not of the announced sequence:
// "\xED\xA0\x80" reports 1 because 0xA0 cannot follow 0xED. The same three bytes "\xF0\x9F\x98"
// are incomplete at the end of the text but invalid before an 'x'.
TEST(Utf8, StrictErrors) {
  const std::pair<std::string, std::string> bad[] = {
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
      {"\xE2", "incomplete utf-8 byte sequence from index 0"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [in, want] : bad) {
    auto r = from_utf8(in);
    // ASSERT leaves the test here on an unexpected success, so error() is not read from a result
    // that holds a value.
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_EQ(from_utf8("caf\xC3\xA9").value(), "caf\xC3\xA9");
  EXPECT_EQ(from_utf8("").value(), "");
}

// The four values need one, two, three and four bytes, so each branch of the encoder runs once.
TEST(Utf8, AppendEncodesEveryLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_TRUE(is_valid_utf8(out));
}

}  // namespace
}  // namespace korvel::text
