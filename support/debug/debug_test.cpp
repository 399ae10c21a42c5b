/*
 * Pins the exact text that quoting, clipping and the two Node renderers give. The quoting and
 * clipping tests run tables of input and wanted output, while the renderer tests share one sample
 * tree, so a change in layout shows up in the compact and the pretty form side by side.
 */
#include "support/debug/debug.hpp"

#include <gtest/gtest.h>

namespace korvel::debug {
namespace {

TEST(DebugQuote, Escapes) {
  // The "nul" input passes its length because a std::string built from the bare literal would stop
  // at the zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x1B[0m\x7F", R"("\u{1b}[0m\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"e\xCC\x81", R"("e\u{301}")"},           // combining mark (grapheme extend)
      {"\xE2\x80\x8B", R"("\u{200b}")"},        // zero-width space, a format character
      {"nb\xC2\xA0sp", R"("nb\u{a0}sp")"},      // no-break space
      {"\xE2\x80\xA8", R"("\u{2028}")"},        // line separator
      {"bad\xFF\xC3", R"("bad\xFF\xC3")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want);
}

TEST(DebugClippedStr, LongTextsShowAPrefixAndTheirLength) {
  // Three bytes long, so the 8-byte limit can fall inside it. In "abcdef" plus euro it fills bytes
  // 6 to 8, and the cut moves back from 8 to 6; after "abcde" it ends exactly at 8 and stays.
  const std::string euro = "\xE2\x82\xAC";
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {std::string(8, 'x'), R"("xxxxxxxx")"},  // at the limit: whole
      {std::string(9, 'x'), R"("xxxxxxxx"... (9 bytes))"},
      {std::string(450000, 'y'), R"("yyyyyyyy"... (450000 bytes))"},
      {"\n\n\n\n\n\n\n\n\n", R"("\n\n\n\n\n\n\n\n"... (9 bytes))"},  // the limit counts bytes, not escapes
      {"abcdef" + euro, "\"abcdef\"... (9 bytes)"},                  // a character is not split
      {"abcdefg" + euro, "\"abcdefg\"... (10 bytes)"},
      {"abcde" + euro + "z", "\"abcde" + euro + "\"... (9 bytes)"},  // a whole character fits
      {std::string(8, '\x80') + "z", R"("\x80\x80\x80\x80\x80\x80\x80\x80"... (9 bytes))"},  // not UTF-8 at all
  };
  // The input size is printed on failure, since the long inputs differ mainly in length.
  for (const auto& [in, want] : cases) EXPECT_EQ(clipped_str(in, 8).compact(), want) << in.size();
  EXPECT_EQ(kClipBytes, 1024u);
  // The default limit is inclusive: 1024 bytes come out whole, and one more brings the suffix.
  EXPECT_EQ(clipped_str(std::string(1024, 'z')).compact(), str(std::string(1024, 'z')).compact());
  EXPECT_EQ(clipped_str(std::string(1025, 'z')).compact(), "\"" + std::string(1024, 'z') + "\"... (1025 bytes)");
}

// One tree with a nested record, a tuple, a filled and an empty list and a None.
Node sample() {
  return Node::record("Outer", {{"name", str("x")},
                                {"id", Node::tuple("Gcp", {str("u")})},
                                {"list", Node::list({number(1), number(2)})},
                                {"empty", Node::list({})},
                                {"opt", optional_str(std::nullopt)},
                                {"inner", Node::record("Inner", {{"flag", boolean(false)}})}});
}

TEST(DebugNode, Compact) {
  EXPECT_EQ(sample().compact(),
            R"(Outer { name: "x", id: Gcp("u"), list: [1, 2], empty: [], opt: None, inner: Inner { flag: false } })");
  EXPECT_EQ(Node::record("Unit", {}).compact(), "Unit");
  EXPECT_EQ(Node::tuple("Unit", {}).compact(), "Unit");
  EXPECT_EQ(some(str("a")).compact(), R"(Some("a"))");
  EXPECT_EQ(Node::map({{str("k"), number(1)}, {str("j"), number(2)}}).compact(), R"({"k": 1, "j": 2})");
  EXPECT_EQ(Node::map({}).compact(), "{}");
  // 0xFF must come out as 255, so bytes count as unsigned even where char is signed.
  EXPECT_EQ(byte_list(std::string("h\0\xFF", 3)).compact(), "[104, 0, 255]");
  EXPECT_EQ(byte_list("").compact(), "[]");
}

TEST(DebugNode, Pretty) {
  // Nested items indent by eight blanks and their closing bracket by four. The empty list stays on
  // one line, and the outermost brace has no comma after it.
  EXPECT_EQ(sample().pretty(),
            "Outer {\n"
            "    name: \"x\",\n"
            "    id: Gcp(\n"
            "        \"u\",\n"
            "    ),\n"
            "    list: [\n"
            "        1,\n"
            "        2,\n"
            "    ],\n"
            "    empty: [],\n"
            "    opt: None,\n"
            "    inner: Inner {\n"
            "        flag: false,\n"
            "    },\n"
            "}");
  EXPECT_EQ(Node::record("Unit", {}).pretty(), "Unit");
  EXPECT_EQ(Node::map({{str("k"), number(1)}}).pretty(), "{\n    \"k\": 1,\n}");
}

}  // namespace
}  // namespace korvel::debug
