/*
 * Pins down what the JSON reader returns and the exact text of its errors, including line and
 * column. Most tests send a document through a small helper that turns either outcome into one
 * string, so values and failures can be compared in the same way. Documents are read straight from
 * text or first buffered as a `Content` and read from there, and the expected strings show where
 * the two paths differ. The remaining tests cover the number formatter, the compact writer and the
 * descriptions used in messages. Because whole messages are compared, a change of wording or
 * position in the reader shows up here.
 */
#include "support/json/reader.hpp"

#include <gtest/gtest.h>

#include "support/json/number.hpp"
#include "support/json/read_helpers.hpp"
#include "support/json/writer.hpp"

namespace korvel::json {
namespace {

// A small record: a required text, an optional number and a list with a default.
struct Sample {
  std::string name;
  // Stays empty both when the key is absent and when its value is null, as the row wraps its
  // reader in nullable().
  std::optional<std::uint64_t> count;
  // An absent key leaves the list empty, but an explicit null is an error, because this row is
  // defaulted and not nullable.
  std::vector<std::string> tags;
};

Read<std::vector<std::string>> read_texts(Deserializer& d) { return read_vec<std::string>(d, read_string); }

// The rows in the declaration order of Sample, and the same rows shuffled.
Read<Sample> read_sample_with(Deserializer& d, bool shuffled) {
  // The rows write into `s` while read_record runs, so it has to be declared first and is returned
  // only when the whole record succeeded.
  Sample s;
  Read<void> r;
  if (!shuffled) {
    r = read_record(d, "struct Sample",
                    {required("name", s.name, read_string), optional("count", s.count, nullable(read_u64)),
                     defaulted("tags", s.tags, read_texts)});
  } else {
    // Same keys and same targets as above. The order matters only for the array form, where the
    // first element now belongs to `tags` and the last to `name`.
    r = read_record(d, "struct Sample",
                    {defaulted("tags", s.tags, read_texts), optional("count", s.count, nullable(read_u64)),
                     required("name", s.name, read_string)});
  }
  if (!r) return read_fail(r.error());
  return s;
}

Read<Sample> read_sample(Deserializer& d) { return read_sample_with(d, false); }

// Gives the error text on failure, otherwise one line with all fields. Each tag is followed by
// ';', so an empty list ends at "tags=" and ["x","y"] gives "tags=x;y;".
std::string show(const Read<Sample>& r) {
  if (!r) return r.error().text();
  std::string out = "name=" + r->name + " count=" + (r->count ? std::to_string(*r->count) : "none") + " tags=";
  for (const auto& t : r->tags) out += t + ";";
  return out;
}

std::string text_read(std::string_view text) { return show(from_text<Sample>(text, read_sample)); }

// The same document read from a value buffered first.
std::string buffered_read(std::string_view text, Deserializer::Mode mode = Deserializer::Mode::Owned) {
  // `c` must stay alive while `d` is used, since the deserializer refers to the tree and does not
  // own it. The "parse: " prefix tells a failure to buffer the text from a failure to read the
  // record out of the buffer.
  auto c = parse_content(text);
  if (!c) return "parse: " + c.error().text();
  ContentDeserializer d(*c, mode);
  return show(read_sample(d));
}

// `expected` is either the output of show() or a complete error text. Inputs are C strings, so a
// document containing a NUL byte would be cut short there.
struct Case {
  const char* input;
  const char* expected;
};

// Columns count bytes from 1, and the column tells how far the reader had got. In {"name":5} the
// number is taken before it is refused, giving column 9; in {"name":[1]} the list is refused
// without taking its '[', so the column is 8, that of the ':'. A missing field is noticed only at
// the closing brace, which is column 11 in {"count":1}. A duplicate is reported at the end of the
// second key, before its value is read.
TEST(JsonReader, RecordsFromText) {
  const Case cases[] = {
      {R"({"name":"a"})", "name=a count=none tags="},
      {R"({"name":"a","count":null,"tags":["x","y"]})", "name=a count=none tags=x;y;"},
      {R"( {"tags":[],"name":"a","count":7} )", "name=a count=7 tags="},
      {R"({"Name":"a","name":"b"})", "name=b count=none tags="},
      {R"({"name":"a","extra":{"deep":[1,2,{"x":null}],"s":"\u00e9"}})", "name=a count=none tags="},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"count":null,"count":1,"name":"a"})", "duplicate field `count` at line 1 column 21"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
      {R"({"name":"a","count":1e20})", "invalid type: floating point `1e20`, expected u64 at line 1 column 24"},
      {R"({"name":"a","count":"3"})", "invalid type: string \"3\", expected u64 at line 1 column 23"},
      {R"({"name":"a","count":18446744073709551615})", "name=a count=18446744073709551615 tags="},
      {R"({"name":"a","count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 40"},
      {R"({"name":"a","tags":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"name":"a","tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 21"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
      // array form
      {R"(["a",2])", "name=a count=2 tags="},
      {R"(["a",null,["t"]])", "name=a count=none tags=t;"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 3 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
      {R"(["a",2,[],1])", "trailing characters at line 1 column 11"},
      {R"(["a",2,[],])", "trailing comma at line 1 column 11"},
      // syntax
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({"name":"a" "count":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name":nul})", "expected ident at line 1 column 12"},
      {R"({"name":nu)", "EOF while parsing a value at line 1 column 10"},
      {R"({"name":x})", "expected value at line 1 column 9"},
      {"{\n  \"name\": x}", "expected value at line 2 column 11"},
      {"{\n\"count\":1\n}", "missing field `name` at line 3 column 1"},
      {R"({"name":"a\q"})", "invalid escape at line 1 column 12"},
      {"{\"name\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"name":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"\ud83d\ude00"})", "name=\xF0\x9F\x98\x80 count=none tags="},
      {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"name":"a","count":01})", "invalid number at line 1 column 22"},
      {R"({"name":"a","count":1.})", "invalid number at line 1 column 23"},
      {R"({"name":"a","count":1e})", "invalid number at line 1 column 23"},
      {R"({"name":"a","count":-})", "invalid number at line 1 column 22"},
      {R"({"name":"a","count":1e999})", "number out of range at line 1 column 25"},
      // undeclared values are skipped, but must be well-formed
      {R"({"name":"a","x":[1 2]})", "expected `,` or `]` at line 1 column 20"},
      {R"({"name":"a","x":[1,}})", "expected value at line 1 column 20"},
      {R"({"name":"a","x":{"k" 1}})", "expected `:` at line 1 column 22"},
      {R"({"name":"a","x":{1:1}})", "key must be a string at line 1 column 18"},
      {R"({"name":"a","x":[)", "EOF while parsing a list at line 1 column 17"},
      {R"({"name":"a","x":"\x"})", "invalid escape at line 1 column 19"},
      {R"({"name":"a","x":1e999})", "name=a count=none tags="},
  };
  // The input is printed on a mismatch because it is the only thing that identifies the failing
  // row.
  for (const auto& c : cases) EXPECT_EQ(text_read(c.input), c.expected) << c.input;
}

// Buffered errors carry no position. The one message here that differs in substance is for an
// array that is too long: text stops at the fourth element with "trailing characters", whereas the
// buffered reader knows the full count and reports "invalid length 4".
TEST(JsonReader, BufferedValuesDifferOnlyWhereSpecified) {
  const Case cases[] = {
      {R"({"name":"a","tags":["x"]})", "name=a count=none tags=x;"},
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","tags":null})", "invalid type: null, expected a sequence"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 3 elements"},
      {R"(["a",2,[],1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(5)", "invalid type: integer `5`, expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(buffered_read(c.input), c.expected) << c.input;
}

// Each row reads its own key wherever it stands: rows listed in another order than the members
// read every object the same; only the array form and the first missing field follow row order.
TEST(JsonReader, RowsAreMatchedByKeyNotByOrder) {
  auto shuffled_read = [](std::string_view text) {
    return show(from_text<Sample>(text, [](Deserializer& d) { return read_sample_with(d, true); }));
  };
  // Includes documents that fail, so the error texts and positions have to match as well as the
  // values.
  const char* objects[] = {
      R"({"name":"a","count":7,"tags":["x","y"]})",
      R"({"tags":["x"],"count":null,"name":"b"})",
      R"({"count":3,"name":"c"})",
      R"({"name":"a","name":"b"})",
      R"({"name":"a","count":"3"})",
      R"({"count":1})",
  };
  for (const char* text : objects) EXPECT_EQ(shuffled_read(text), text_read(text)) << text;
  EXPECT_EQ(shuffled_read(R"({"name":"a","count":7,"tags":["x"]})"), "name=a count=7 tags=x;");
  // The array form follows the rows, so here the list comes first and the name last.
  EXPECT_EQ(shuffled_read(R"([["t"],2,"a"])"), "name=a count=2 tags=t;");
}

// Without a mode the text is read directly; with one it is buffered first and read in that mode.
// Returns the variant's name or the error text.
std::string read_action(std::string_view text, std::optional<Deserializer::Mode> buffered = std::nullopt) {
  // Static so that the lambda below can use it without a capture.
  static constexpr std::string_view kNames[] = {"replace", "delete"};
  Read<std::size_t> r;
  if (buffered) {
    auto c = parse_content(text);
    if (!c) return c.error().text();
    ContentDeserializer d(*c, *buffered);
    r = read_unit_enum(d, kNames);
  } else {
    r = from_text<std::size_t>(text, [](Deserializer& d) { return read_unit_enum(d, kNames); });
  }
  if (!r) return r.error().text();
  // The index comes from a lookup in kNames itself, so it is within the array.
  return std::string(kNames[*r]);
}

// From text, a shape that is neither a string nor a one-key object gets the bare "expected value",
// while a buffered value is described in full. With a second member, the text reader stops after
// the first value: in {"delete":null,"x":null} the null ends at column 14, which is the column
// reported.
TEST(JsonReader, Enumerations) {
  using M = Deserializer::Mode;
  EXPECT_EQ(read_action(R"("replace")"), "replace");
  EXPECT_EQ(read_action(R"({"delete":null})"), "delete");
  EXPECT_EQ(read_action(R"( { "delete" : null } )"), "delete");
  EXPECT_EQ(read_action(R"("Replace")"), "unknown variant `Replace`, expected `replace` or `delete` at line 1 column 9");
  EXPECT_EQ(read_action(R"({"delete":{}})"), "invalid type: map, expected unit at line 1 column 10");
  EXPECT_EQ(read_action(R"({"delete":1})"), "invalid type: integer `1`, expected unit at line 1 column 11");
  EXPECT_EQ(read_action(R"({"delete":null,"x":null})"), "expected value at line 1 column 14");
  EXPECT_EQ(read_action(R"({})"), "expected value at line 1 column 2");
  EXPECT_EQ(read_action(R"(5)"), "expected value at line 1 column 1");
  EXPECT_EQ(read_action(R"(null)"), "expected value at line 1 column 1");
  // from a buffered value
  EXPECT_EQ(read_action(R"({"delete":{}})", M::Owned), "delete");
  // Only Owned accepts {} in place of null for a unit variant; Borrowed refuses it, as the text
  // reader does.
  EXPECT_EQ(read_action(R"({"delete":{}})", M::Borrowed), "invalid type: map, expected unit");
  EXPECT_EQ(read_action(R"({"delete":null})", M::Borrowed), "delete");
  // The leniency of Owned covers an empty object but not an empty array.
  EXPECT_EQ(read_action(R"({"delete":[]})", M::Owned), "invalid type: sequence, expected unit");
  EXPECT_EQ(read_action(R"({})", M::Owned), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_action(R"({"delete":null,"replace":null})", M::Owned),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_action(R"(5)", M::Owned), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(read_action(R"("Delete")", M::Owned), "unknown variant `Delete`, expected `replace` or `delete`");
}

// The wording depends on the number of names: one stands alone, three are listed after "one of".
// The form with "or" for two names is checked in the enumeration test.
TEST(JsonReader, UnknownVariantNameLists) {
  const std::string_view one[] = {"aws"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `aws`");
  EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(JsonReader, UnsignedRanges) {
  auto u16 = [](std::string_view text) {
    // The type name only goes into messages; the range check uses the separate maximum, so the two
    // have to be passed in agreement.
    auto r = from_text<std::uint64_t>(text, [](Deserializer& d) { return d.unsigned_int("u16", 65535); });
    return r ? std::to_string(*r) : r.error().text();
  };
  EXPECT_EQ(u16("65535"), "65535");
  EXPECT_EQ(u16("0"), "0");
  EXPECT_EQ(u16("65536"), "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(u16("-1"), "invalid value: integer `-1`, expected u16 at line 1 column 2");
  // A fraction of zero does not make it an integer: the way the number is written decides its
  // kind, not its value.
  EXPECT_EQ(u16("443.0"), "invalid type: floating point `443.0`, expected u16 at line 1 column 5");
  // An integer cannot hold a negative zero, so "-0" is kept as floating point and fails by type
  // instead of being read as 0.
  EXPECT_EQ(u16("-0"), "invalid type: floating point `-0.0`, expected u16 at line 1 column 2");
  EXPECT_EQ(u16("\"443\""), "invalid type: string \"443\", expected u16 at line 1 column 5");
  // One below the smallest int64, so it no longer fits a signed integer and turns into floating
  // point. The next case is exactly the smallest and is still described as an integer.
  EXPECT_EQ(u16("-9223372036854775809"),
            "invalid type: floating point `-9.223372036854776e18`, expected u16 at line 1 column 20");
  EXPECT_EQ(u16("-9223372036854775808"),
            "invalid value: integer `-9223372036854775808`, expected u16 at line 1 column 20");
}

// Unlike the unsigned reads above, these errors have no position: the conversion is checked after
// the whole top-level value was read, and such an error gets none.
TEST(JsonReader, SignedIntegers) {
  auto i64 = [](std::string_view text) {
    auto r = from_text<std::int64_t>(text, read_i64);
    return r ? std::to_string(*r) : r.error().text();
  };
  EXPECT_EQ(i64("0"), "0");
  EXPECT_EQ(i64("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(i64("9223372036854775807"), "9223372036854775807");
  // One above the largest int64. It still fits a u64, so it is described as an integer and fails
  // by value, not by type.
  EXPECT_EQ(i64("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(i64("1.5"), "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(i64("\"5\""), "invalid type: string \"5\", expected i64");
  EXPECT_EQ(i64("null"), "invalid type: null, expected i64");
}

// A depth of 2 gives [[]]. The innermost list is empty, so the number of brackets is exactly the
// nesting depth.
std::string nested_arrays(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

// The limit of 128 is used up by the 128th opening bracket, so 127 levels pass and the error for
// 128 levels points at column 128.
TEST(JsonReader, NestingLimit) {
  EXPECT_TRUE(parse_content(nested_arrays(127)).has_value());
  auto r = parse_content(nested_arrays(128));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
  // Undeclared keys skipped from text do not count, however deep.
  std::string deep = R"({"name":"a","x":)" + nested_arrays(100000) + "}";
  EXPECT_EQ(text_read(deep), "name=a count=none tags=");
  std::string deep_objects = R"({"name":"a","x":)";
  // Objects are checked separately from lists, since the skipper has to keep track of which
  // closing bracket each level needs.
  for (int i = 0; i < 50000; ++i) deep_objects += R"({"k":)";
  deep_objects += "1";
  for (int i = 0; i < 50000; ++i) deep_objects += "}";
  deep_objects += "}";
  EXPECT_EQ(text_read(deep_objects), "name=a count=none tags=");
  // A buffered value counts every level: the record is at level 1, the skipped list below it.
  EXPECT_EQ(buffered_read(R"({"name":"a","x":)" + nested_arrays(126) + "}"), "name=a count=none tags=");
  // The record is level 1, so the 127th bracket opens level 128. The text before the brackets is
  // 16 bytes long, which puts that bracket at column 16 + 127 = 143.
  EXPECT_EQ(buffered_read(R"({"name":"a","x":)" + nested_arrays(127) + "}"),
            "parse: recursion limit exceeded at line 1 column 143");
  // An unterminated deep value ends with an error, not a crash.
  EXPECT_EQ(text_read(R"({"name":"a","x":)" + std::string(100000, '[')),
            "EOF while parsing a list at line 1 column 100016");
}

// The untagged error is given the place where the reader stopped after looking past the item. In
// [5 , 1] that is column 5, after the comma and the space; in [5  ] it is the closing bracket,
// also column 5.
TEST(JsonReader, UntaggedTriesEachAlternativeOnTheBufferedValue) {
  auto read = [](std::string_view text) -> std::string {
    std::string got;
    // Each alternative sets `got` only after its own read succeeded, so a failed attempt leaves no
    // trace in the result.
    const ValueVisitor alternatives[] = {
        [&](Deserializer& d) -> Read<void> {
          auto s = read_sample(d);
          if (!s) return read_fail(s.error());
          got = "sample " + s->name;
          return {};
        },
        [&](Deserializer& d) -> Read<void> {
          auto s = d.string("a string");
          if (!s) return read_fail(s.error());
          got = "string " + *s;
          return {};
        },
    };
    auto r = read_text(text, [&](Deserializer& d) {
      return d.seq("a sequence", [&](SeqAccess& s) -> Read<void> {
        // Every element announced by next() has to be read before the next call, which
        // read_untagged does here. The loop ends on the first error or when no element is left.
        for (;;) {
          auto more = s.next();
          if (!more) return read_fail(more.error());
          if (!*more) return {};
          if (auto e = read_untagged(s.element(), "Thing", alternatives); !e) return e;
        }
      });
    });
    // `got` holds only the last item matched, which is enough because the inputs expected to
    // succeed have a single element.
    return r ? got : r.error().text();
  };
  EXPECT_EQ(read(R"([{"name":"n"}])"), "sample n");
  EXPECT_EQ(read(R"(["s"])"), "string s");
  EXPECT_EQ(read(R"([5])"), "data did not match any variant of untagged enum Thing at line 1 column 3");
  EXPECT_EQ(read(R"([5 , 1])"), "data did not match any variant of untagged enum Thing at line 1 column 5");
  EXPECT_EQ(read(R"([5  ])"), "data did not match any variant of untagged enum Thing at line 1 column 5");
}

// The tag may stand anywhere in an object, but in an array it is the first element. What remains
// is buffered and handed back without the tag.
TEST(JsonReader, InternallyTagged) {
  // Static because `read` has no captures and still uses it.
  static constexpr std::string_view kVariants[] = {"json", "text"};
  auto read = [](std::string_view text, bool buffered) -> std::string {
    auto run = [&](Deserializer& d) -> Read<std::string> {
      auto t = read_internally_tagged(d, "internally tagged enum T", "type", kVariants);
      if (!t) return read_fail(t.error());
      std::string rest = t->rest.kind == Content::Kind::Map ? "map" : "seq";
      // Only the container matching the kind is filled, so the sum is the number of members or
      // elements left over. {"data":1,"type":"text","x":2} leaves two.
      return std::string(kVariants[t->index]) + " " + rest + " " + std::to_string(t->rest.map.size() + t->rest.seq.size());
    };
    Read<std::string> r;
    if (buffered) {
      auto c = parse_content(text);
      if (!c) return c.error().text();
      ContentDeserializer d(*c, Deserializer::Mode::Owned);
      r = run(d);
    } else {
      r = from_text<std::string>(text, run);
    }
    return r ? *r : r.error().text();
  };
  EXPECT_EQ(read(R"({"data":1,"type":"text","x":2})", false), "text map 2");
  EXPECT_EQ(read(R"(["json",1])", false), "json seq 1");
  EXPECT_EQ(read(R"({"data":1})", false), "missing field `type` at line 1 column 10");
  EXPECT_EQ(read(R"([])", false), "missing field `type` at line 1 column 2");
  EXPECT_EQ(read(R"({"type":"json","type":"json"})", false), "duplicate field `type` at line 1 column 21");
  EXPECT_EQ(read(R"({"type":"JSON"})", false), "unknown variant `JSON`, expected `json` or `text` at line 1 column 14");
  EXPECT_EQ(read(R"({"type":1})", false), "invalid type: integer `1`, expected variant identifier at line 1 column 9");
  EXPECT_EQ(read(R"(true)", false), "invalid type: boolean `true`, expected internally tagged enum T at line 1 column 4");
  // From a buffered value an unsigned integer is taken as the variant's index, so 1 selects "text"
  // and nothing is left over. The same document read from text is refused above.
  EXPECT_EQ(read(R"({"type":1})", true), "text map 0");
  // With two variants the valid indexes are 0 and 1. A negative number, as in the next case, is
  // not considered an index at all and fails by type.
  EXPECT_EQ(read(R"({"type":2})", true), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(read(R"({"type":-1})", true), "invalid type: integer `-1`, expected variant identifier");
}

// Whole numbers keep a ".0", so they read back as floating point and not as integers. The pairs
// 1e15 and 1e16, and 1e-5 and 1e-7, lie on either side of the switch between plain and exponent
// notation, and negative zero keeps its sign.
TEST(JsonReader, FloatFormatter) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},       {300.0, "300.0"}, {1e20, "1e20"},   {1e16, "1e16"},          {1e15, "1000000000000000.0"},
      {0.001, "0.001"},   {1e-5, "0.00001"}, {1e-7, "1e-7"},  {1.5e-7, "1.5e-7"},      {-2.25, "-2.25"},
      {0.0, "0.0"},       {-0.0, "-0.0"},   {123.456, "123.456"}, {1.2345e30, "1.2345e30"}, {0.1, "0.1"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_f64(v), text) << text;
}

// Keys come out sorted, and '/' and é are written as they are. Bytes that are not UTF-8 are
// replaced by U+FFFD, where nlohmann's own dump throws by default.
TEST(JsonWriter, CompactSortedAndNeverThrows) {
  nlohmann::json v = nlohmann::json::parse(R"({"b":[1,-2,1.5,1e20,300.0,null,true],"a":"x\"\\\n\u0001/é"})");
  EXPECT_EQ(write_compact(v), R"({"a":"x\"\\\n\u0001/é","b":[1,-2,1.5,1e20,300.0,null,true]})");
  // The literal is split because 'b' is a hex digit and would otherwise become part of the \xff
  // escape.
  nlohmann::json bad = std::string("a\xff" "b");
  EXPECT_EQ(write_compact(bad), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonReader, ContentKeepsOrderDuplicatesAndNumberKinds) {
  auto c = parse_content(R"({"b":1,"a":-1,"b":1.0})");
  ASSERT_TRUE(c.has_value());
  // An assertion, not an expectation, since the lines below index into the vector and must not run
  // on a shorter one.
  ASSERT_EQ(c->map.size(), 3u);
  EXPECT_EQ(c->map[0].first, "b");
  EXPECT_EQ(c->map[0].second.kind, Content::Kind::U64);
  EXPECT_EQ(c->map[1].second.kind, Content::Kind::I64);
  EXPECT_EQ(c->map[2].second.kind, Content::Kind::F64);
  // The conversion loses what the buffer kept: keys are sorted, and of the two "b" members only
  // the last, 1.0, remains.
  EXPECT_EQ(write_compact(c->to_json()), R"({"a":-1,"b":1.0})");
}

// Quotes, backslashes and control characters are escaped, and so is the invisible U+200B, while a
// printable character such as é stays as it is.
TEST(JsonReader, DescriptionsOfTextsAreEscaped) {
  EXPECT_EQ(describe_string("a\"b\\c\td\x01"), "string \"a\\\"b\\\\c\\td\\u{1}\"");
  EXPECT_EQ(describe_string("\xC3\xA9\xE2\x80\x8B"), "string \"\xC3\xA9\\u{200b}\"");
}

TEST(JsonReader, BytesThatAreNotUtf8) {
  // Inside strings that are read they are refused; in skipped strings they pass; elsewhere they are no value.
  EXPECT_EQ(text_read("{\"\xff\":1,\"name\":\"a\"}"), "invalid unicode code point at line 1 column 4");
  // The lone lead byte \xc3 passes because `x` is not declared and its string is skipped without a
  // UTF-8 check.
  EXPECT_EQ(text_read("{\"name\":\"a\",\"x\":\"\xc3\"}"), "name=a count=none tags=");
  EXPECT_EQ(text_read("\xff"), "expected value at line 1 column 1");
  EXPECT_EQ(text_read("{\"name\":\xe9}"), "expected value at line 1 column 9");
  // These three bytes encode the surrogate U+D800, which UTF-8 does not allow even though the byte
  // pattern looks well-formed. The error is reported at the closing quote, column 6.
  auto c = parse_content("[\"\xed\xa0\x80\"]");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "invalid unicode code point at line 1 column 6");
}

}  // namespace
}  // namespace korvel::json
