/*
 * Exercises the wire decoder and encoder through a two-message schema written by hand. The merge
 * functions show the intended calling pattern: dispatch on the field number, wrap each declared
 * read in in_field, and pass other fields to skip. Most decoder tests feed raw bytes to
 * decode_outer and compare either the decoded fields or the full error text. The remaining tests
 * cover varints, encoded bytes, nesting limits and wire type names.
 */
#include "support/protobuf/wire.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace korvel::protobuf {
namespace {

using namespace std::string_literals;

// A small schema for the tests: Outer { 1: string name, 2: Inner inner, 3: uint32 n }, Inner { 1: bool flag, 2: Inner child }.
struct Inner {
  bool flag = false;
  // Deepest level at which a field was seen, not a field of the message; an empty message leaves
  // it at 0.
  int depth = 0;
};

// Handles one field of an Inner; read_message calls it until the message's length is used up. The
// depth argument is the level of m, starting at 1 for Outer.inner.
DecodeStatus merge_inner(Decoder& d, Key k, Inner& m, int depth) {
  m.depth = std::max(m.depth, depth);
  switch (k.field) {
    case 1: return in_field(d.read_bool(k.type, m.flag), "Inner", "flag");
    case 2: {
      // A fresh child is used for each occurrence and then dropped; just its depth is carried up
      // to the parent.
      Inner child;
      auto ok = d.read_message(k.type, [&](Decoder& dd, Key kk) { return merge_inner(dd, kk, child, depth + 1); });
      m.depth = std::max(m.depth, child.depth);
      // Runs after the nested read has returned, so inner names are already on the error and
      // "Inner.child" is added behind them.
      return in_field(ok, "Inner", "child");
    }
    default: return d.skip(k);
  }
}

struct Outer {
  std::string name;
  // Tells an absent inner message from one that was present but empty.
  std::optional<Inner> inner;
  std::uint32_t n = 0;
};

// Decodes a whole buffer as an Outer. On failure the partly filled value is discarded and the
// error alone is returned.
DecodeResult<Outer> decode_outer(std::string_view bytes) {
  Outer m;
  auto ok = decode_fields(bytes, [&](Decoder& d, Key k) -> DecodeStatus {
    switch (k.field) {
      case 1: return in_field(d.read_string(k.type, m.name), "Outer", "name");
      case 2: {
        // Created just once, so a second occurrence of field 2 merges into the first instead of
        // replacing it.
        if (!m.inner) m.inner.emplace();
        return in_field(d.read_message(k.type, [&](Decoder& dd, Key kk) { return merge_inner(dd, kk, *m.inner, 1); }),
                        "Outer", "inner");
      }
      case 3: return in_field(d.read_uint32(k.type, m.n), "Outer", "n");
      default: return d.skip(k);
    }
  });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return m;
}

// Reduces a decode to one comparable string: "ok" or the full error text with its field path.
std::string error_of(std::string_view bytes) {
  auto r = decode_outer(bytes);
  return r ? std::string("ok") : r.error().to_string();
}

TEST(Varint, EncodesLittleEndianGroupsOfSeven) {
  // Covers the one-byte limit (127 and 128), a value above 32 bits, and the largest 64-bit value,
  // which needs all ten bytes. The zero case passes a length because a plain literal would end at
  // its NUL.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, std::string("\x00", 1)},
      {1, "\x01"},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {4294967301ull, "\x85\x80\x80\x80\x10"},
      {~0ull, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const auto& [value, bytes] : cases) {
    Encoder e;
    e.varint(value);
    EXPECT_EQ(e.bytes(), bytes) << value;
    Decoder d(bytes);
    auto back = d.varint();
    ASSERT_TRUE(back) << value;
    EXPECT_EQ(*back, value);
    // Shows that the decoder consumed exactly the bytes the encoder wrote.
    EXPECT_FALSE(d.has_remaining());
  }
}

TEST(Varint, RefusesOverlongAndTruncated) {
  // The first three inputs run out before a final byte. The last two fail at the tenth byte, which
  // may be at most 0x01: one holds 0x02 there, the other 0xFF.
  for (const std::string& bytes : {std::string("\x80"), std::string("\xff\xff"), std::string(""),
                                  std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"),
                                  std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01")}) {
    Decoder d(bytes);
    auto v = d.varint();
    ASSERT_FALSE(v) << bytes.size();
    EXPECT_EQ(v.error().description(), "invalid varint");
  }
}

// Field 1 is empty and leaves no bytes, while the empty message in field 4 is still written as a
// key and a zero length.
TEST(Encoder, WritesKeysStringsAndSkipsEmptyProto3Strings) {
  Encoder e;
  e.string_field_if_not_empty(1, "");
  e.string_field_if_not_empty(2, "{}");
  e.message_field(4, "");
  e.string_field(16, "x");
  // 0x12 is field 2 and 0x22 is field 4, both length-delimited. Field 16 is the first whose key
  // takes two bytes. The explicit length of 10 keeps the embedded zero byte.
  EXPECT_EQ(e.bytes(), std::string("\x12\x02{}\x22\x00\x82\x01\x01x", 10));
}

// Places skipped fields of every skippable wire type between two names, so a skip that moved by
// the wrong amount would garble what follows. Split literals such as "\x01" "a" stop the hex
// escape from taking in the next letter.
TEST(Decoder, ReadsFieldsLastStringWinsUnknownSkipped) {
  // name "a", unknown varint 9, unknown fixed64, unknown fixed32, unknown bytes, a group, name "bc", n = 2^32+5.
  const std::string bytes("\x0a\x01" "a" "\x48\x96\x01" "\x51" "12345678" "\x5d" "1234" "\x62\x02zz"
                          "\x6b\x08\x01\x6c" "\x0a\x02" "bc" "\x18\x85\x80\x80\x80\x10"s);
  auto m = decode_outer(bytes);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->name, "bc");
  // The encoded value 2^32 + 5 is cut to its low 32 bits.
  EXPECT_EQ(m->n, 5u);
  EXPECT_FALSE(m->inner);
}

TEST(Decoder, NestedMessagesMergeIntoTheSameValue) {
  // The first inner message sets flag with the varint 2, as nonzero means true; the second is
  // empty and must not reset it.
  auto m = decode_outer(std::string("\x12\x02\x08\x02\x12\x00", 6));
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->inner);
  EXPECT_TRUE(m->inner->flag);
}

// Each case pairs raw bytes with the exact text. An error in a key names no field at that level,
// since in_field wraps value reads only; an error in a value lists its fields from the innermost
// outwards. For instance 0x0E is field 1 with type 6, 0x4C ends group 9, and 0x74 ends group 14
// where group 13 was opened.
TEST(Decoder, ErrorTextsWithTheirContext) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x00"s, "failed to decode Protobuf message: invalid tag value: 0"},
      {"\x0e"s, "failed to decode Protobuf message: invalid wire type value: 6"},
      {"\x0f"s, "failed to decode Protobuf message: invalid wire type value: 7"},
      {"\x80\x80\x80\x80\x10"s, "failed to decode Protobuf message: invalid key value: 4294967296"},
      {"\x80"s, "failed to decode Protobuf message: invalid varint"},
      {"\x08\x00"s, "failed to decode Protobuf message: Outer.name: invalid wire type: Varint (expected LengthDelimited)"},
      {"\x0a\x05" "abc"s, "failed to decode Protobuf message: Outer.name: buffer underflow"},
      {"\x0a"s, "failed to decode Protobuf message: Outer.name: invalid varint"},
      {"\x0a\x01\xff"s, "failed to decode Protobuf message: Outer.name: invalid string value: data is not UTF-8 encoded"},
      {"\x0a\x02\xed\xa0"s, "failed to decode Protobuf message: Outer.name: invalid string value: data is not UTF-8 encoded"},
      {"\x1a\x01" "a"s, "failed to decode Protobuf message: Outer.n: invalid wire type: LengthDelimited (expected Varint)"},
      {"\x12\x02\x0a\x00"s, "failed to decode Protobuf message: Inner.flag: Outer.inner: invalid wire type: LengthDelimited (expected Varint)"},
      {"\x12\x01\x00"s, "failed to decode Protobuf message: Outer.inner: invalid tag value: 0"},
      {"\x12\x03\x12\x01\x4c"s, "failed to decode Protobuf message: Inner.child: Outer.inner: unexpected end group tag"},
      {"\x12\x03\x12\x01\x0c"s, "failed to decode Protobuf message: Inner.flag: Inner.child: Outer.inner: invalid wire type: EndGroup (expected Varint)"},
      // The inner field runs past the nested message's length but not past the buffer.
      {"\x12\x01\x08\x01"s, "failed to decode Protobuf message: Outer.inner: delimited length exceeded"},
      {"\x12\x05\x08\x01"s, "failed to decode Protobuf message: Outer.inner: buffer underflow"},
      {"\x51" "1234567"s, "failed to decode Protobuf message: buffer underflow"},
      {"\x5d" "123"s, "failed to decode Protobuf message: buffer underflow"},
      {"\x62\x09zz"s, "failed to decode Protobuf message: buffer underflow"},
      {"\x64"s, "failed to decode Protobuf message: unexpected end group tag"},
      {"\x6b\x08\x01\x74"s, "failed to decode Protobuf message: unexpected end group tag"},
      {"\x6b\x08\x01"s, "failed to decode Protobuf message: invalid varint"},
      {"\x12\x02\x4c\x00"s, "failed to decode Protobuf message: Outer.inner: unexpected end group tag"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(error_of(bytes), text) << testing::PrintToString(bytes);
}

// Builds from the inside out, each pass wrapping the previous bytes as field 2. Zero levels give
// 0x12 0x00, and one level gives 0x12 0x02 0x12 0x00.
std::string nested_inner(int levels) {
  // `levels` nested Inner.child messages around an empty one, inside Outer.inner.
  std::string body;
  for (int i = 0; i < levels; ++i) {
    Encoder e;
    e.message_field(2, body);
    // Calling bytes() on an rvalue moves the buffer out instead of copying it.
    body = std::move(e).bytes();
  }
  Encoder outer;
  outer.message_field(2, body);
  return std::move(outer).bytes();
}

TEST(Decoder, NestingLimitOfAHundredLevels) {
  // Outer.inner is level 1, so 99 children make level 100.
  auto ok = decode_outer(nested_inner(99));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->inner->depth, 99);  // the innermost, empty level has no field to record it
  // Adds a 101st message, whose read_message finds no depth left.
  auto deep = decode_outer(nested_inner(100));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().description(), "recursion limit reached");
  // Only the start is compared, because the full text repeats "Inner.child: " for each level the
  // error passed through.
  EXPECT_TRUE(deep.error().to_string().starts_with(
      "failed to decode Protobuf message: Inner.child: Inner.child: "));
}

// The varint inside the innermost group needs a level of its own: skip tests the budget on entry.
// So 99 groups leave one level for it, and 100 leave none.
TEST(Decoder, GroupsCountTowardTheLimit) {
  auto groups = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "\x6b";  // start group 13
    s += "\x08\x01";  // a varint inside the innermost group
    for (int i = 0; i < levels; ++i) s += "\x6c";
    return s;
  };
  EXPECT_EQ(error_of(groups(99)), "ok");
  // The groups are never closed, but the limit stops decoding before the end of the input is
  // reached.
  EXPECT_EQ(error_of(groups(100)), "failed to decode Protobuf message: recursion limit reached");
  // A very deep group nest ends with the limit, not with a stack overflow.
  EXPECT_EQ(error_of(std::string(100000, '\x6b')), "failed to decode Protobuf message: recursion limit reached");
}

TEST(Decoder, HugeLengthAllocatesNothing) {
  // The length is 2^32 - 1 with no bytes after it, read as the declared string name.
  EXPECT_EQ(error_of("\x0a\xff\xff\xff\xff\x0f"), "failed to decode Protobuf message: Outer.name: buffer underflow");
  // The same check on the skip path: field 12 is not declared, and its length is 2^63 - 1.
  EXPECT_EQ(error_of("\x62\xff\xff\xff\xff\xff\xff\xff\xff\x7f"), "failed to decode Protobuf message: buffer underflow");
}

// These names appear word for word in the wire type mismatch errors, so renaming one changes those
// texts too.
TEST(WireTypeNames, AllSix) {
  EXPECT_EQ(wire_type_name(WireType::Varint), "Varint");
  EXPECT_EQ(wire_type_name(WireType::SixtyFourBit), "SixtyFourBit");
  EXPECT_EQ(wire_type_name(WireType::LengthDelimited), "LengthDelimited");
  EXPECT_EQ(wire_type_name(WireType::StartGroup), "StartGroup");
  EXPECT_EQ(wire_type_name(WireType::EndGroup), "EndGroup");
  EXPECT_EQ(wire_type_name(WireType::ThirtyTwoBit), "ThirtyTwoBit");
}

}  // namespace
}  // namespace korvel::protobuf
