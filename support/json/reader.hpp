#pragma once
// The JSON reader every document of the program goes through.
//
// Types read themselves through a `Deserializer`, which is either the pull reader over JSON text
// (positions, nesting limit 128, well-formedness of skipped values) or a reader over a `Content`
// tree that was buffered first (for untagged and internally tagged variants). Both give the same
// messages; only the text reader adds " at line L column C".
//
// Position rules of the text reader: a syntax error points at the byte it met (peek) or at the
// last byte it took, as the message calls for; an error raised after a whole value was read (a
// validating conversion, a missing field, a buffered value that did not fit) gets the position
// where the reader stopped after looking past that value: inside a list, after any whitespace and
// a following ',' with the whitespace after it, or the closing ']'; inside an object, after any
// whitespace and the closing '}' (not a ','). A top-level value's own conversion error has none.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "support/error/error.hpp"

namespace korvel::json {

struct Position {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // bytes since the line's start; 0 right after a line feed
  friend bool operator==(const Position&, const Position&) = default;
};

class ReadError {
 public:
  explicit ReadError(std::string message) : message_(std::move(message)) {}
  ReadError(std::string message, Position position) : message_(std::move(message)), position_(position) {}

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }
  void set_position(Position p) { position_ = p; }
  // The message, with " at line L column C" when it has a position.
  std::string text() const;
  Error error() const { return Error(text()); }

 private:
  std::string message_;
  std::optional<Position> position_;
};

template <typename T>
using Read = tl::expected<T, ReadError>;

inline tl::unexpected<ReadError> read_fail(std::string message) {
  return tl::unexpected<ReadError>(ReadError(std::move(message)));
}
inline tl::unexpected<ReadError> read_fail(ReadError error) { return tl::unexpected<ReadError>(std::move(error)); }

// --- the reader's standard messages ------------------------------------------------------------

// `what` is a description of the value met, as `Content::unexpected` gives it.
std::string invalid_type(std::string_view what, std::string_view expected);
std::string invalid_value(std::string_view what, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// The index of `name` among `variants`, or the unknown-variant message.
[[nodiscard]] Read<std::size_t> variant_by_name(std::string_view name, std::span<const std::string_view> variants);
// "1 element in sequence", "6 elements in sequence".
std::string elements_in_sequence(std::size_t count);
// "struct X with 1 element", "struct X with 6 elements" (`what` is "struct X").
std::string with_elements(std::string_view what, std::size_t count);

// The description of texts in messages: `string "a\"b"`.
std::string describe_string(std::string_view text);
std::string describe_unsigned(std::uint64_t v);
std::string describe_signed(std::int64_t v);
std::string describe_float(double v);

// --- buffered values -----------------------------------------------------------------------------

struct ContentMember;

// A JSON value as read: members in document order with duplicates, the three number kinds apart.
struct Content {
  enum class Kind { Null, Bool, U64, I64, F64, String, Seq, Map };
  using Member = ContentMember;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  std::string string;
  std::vector<Content> seq;
  std::vector<Member> map;

  static Content null();
  static Content of_bool(bool v);
  static Content of_u64(std::uint64_t v);
  static Content of_i64(std::int64_t v);
  static Content of_f64(double v);
  static Content of_string(std::string v);
  static Content of_seq(std::vector<Content> v);
  static Content of_map(std::vector<Member> v);

  // The reader's description of this value: null, boolean `true`, integer `5`, floating point `1.5`,
  // string "x", sequence, map.
  std::string unexpected() const;
  // As a JSON value (object members sorted; of duplicate keys the last one wins).
  nlohmann::json to_json() const;
};

struct ContentMember {
  std::string first;  // the key
  Content second;     // the value
};

// --- the deserializer interface ----------------------------------------------------------------

class Deserializer;

class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  // True when another element follows; read it from `element()` before calling `next()` again.
  [[nodiscard]] virtual Read<bool> next() = 0;
  virtual Deserializer& element() = 0;
};

class MapAccess {
 public:
  virtual ~MapAccess() = default;
  // The next key, or none after the last member.
  [[nodiscard]] virtual Read<std::optional<std::string>> next_key() = 0;
  // The deserializer of the value that belongs to the key just read.
  [[nodiscard]] virtual Read<Deserializer*> value() = 0;
};

using SeqVisitor = std::function<Read<void>(SeqAccess&)>;
using MapVisitor = std::function<Read<void>(MapAccess&)>;
using ValueVisitor = std::function<Read<void>(Deserializer&)>;

class VariantAccess {
 public:
  virtual ~VariantAccess() = default;
  [[nodiscard]] virtual Read<void> unit() = 0;
  [[nodiscard]] virtual Read<void> newtype(const ValueVisitor& visit) = 0;
  // `expected` is "struct variant Name::Alt".
  [[nodiscard]]
  virtual Read<void> struct_variant(std::string_view expected, const SeqVisitor& seq, const MapVisitor& map) = 0;
};

using EnumVisitor = std::function<Read<void>(std::size_t, VariantAccess&)>;

class Deserializer {
 public:
  enum class Mode {
    Text,      // straight from JSON text
    Owned,     // from a buffered value the reader owns: an enumeration's {"name": {}} also counts as unit
    Borrowed,  // from a buffered value tried in turn (untagged choices)
  };

  virtual ~Deserializer() = default;
  virtual Mode mode() const = 0;

  [[nodiscard]] virtual Read<std::string> string(std::string_view expected = "a string") = 0;
  [[nodiscard]] virtual Read<bool> boolean() = 0;
  // An integer of an unsigned type named `type` ("u16", "u64") whose largest value is `max`.
  [[nodiscard]] virtual Read<std::uint64_t> unsigned_int(std::string_view type, std::uint64_t max) = 0;
  // For optional values: takes a null and gives true; gives false and takes nothing otherwise.
  [[nodiscard]] virtual Read<bool> null() = 0;
  [[nodiscard]] virtual Read<void> unit(std::string_view expected = "unit") = 0;
  // The whole value, buffered.
  [[nodiscard]] virtual Read<Content> content() = 0;
  // Skips the value (which must still be well-formed).
  [[nodiscard]] virtual Read<void> ignore() = 0;
  [[nodiscard]] virtual Read<void> seq(std::string_view expected, const SeqVisitor& visit) = 0;
  [[nodiscard]] virtual Read<void> map(std::string_view expected, const MapVisitor& visit) = 0;
  // An object or an array (records, tagged values); anything else fails with `expected`.
  [[nodiscard]]
  virtual Read<void> compound(std::string_view expected, const SeqVisitor& seq, const MapVisitor& map) = 0;
  // An externally tagged enumeration: a string naming a variant or a one-key object.
  [[nodiscard]]
  virtual Read<void> enumeration(std::span<const std::string_view> variants, const EnumVisitor& visit) = 0;
  // The tag of an internally tagged value: a variant name (or, from a buffered value, its index).
  [[nodiscard]] virtual Read<std::size_t> variant_identifier(std::span<const std::string_view> variants) = 0;
};

// A deserializer over a buffered value.
class ContentDeserializer final : public Deserializer {
 public:
  ContentDeserializer(const Content& content, Mode mode) : content_(content), mode_(mode) {}
  Mode mode() const override { return mode_; }
  [[nodiscard]] Read<std::string> string(std::string_view expected) override;
  [[nodiscard]] Read<bool> boolean() override;
  [[nodiscard]] Read<std::uint64_t> unsigned_int(std::string_view type, std::uint64_t max) override;
  [[nodiscard]] Read<bool> null() override;
  [[nodiscard]] Read<void> unit(std::string_view expected) override;
  [[nodiscard]] Read<Content> content() override;
  [[nodiscard]] Read<void> ignore() override;
  [[nodiscard]] Read<void> seq(std::string_view expected, const SeqVisitor& visit) override;
  [[nodiscard]] Read<void> map(std::string_view expected, const MapVisitor& visit) override;
  [[nodiscard]] Read<void> compound(std::string_view expected, const SeqVisitor& seq, const MapVisitor& map) override;
  [[nodiscard]] Read<void> enumeration(std::span<const std::string_view> variants, const EnumVisitor& visit) override;
  [[nodiscard]] Read<std::size_t> variant_identifier(std::span<const std::string_view> variants) override;

 private:
  const Content& content_;
  Mode mode_;
};

// The nesting limit of the text reader.
inline constexpr int kRecursionLimit = 128;

// Reads a whole document: `read` takes the value, then only whitespace may follow.
[[nodiscard]] Read<void> read_text(std::string_view text, const ValueVisitor& read);

// Reads a whole document with `read`, which fills a T.
template <typename T, typename F>
[[nodiscard]] Read<T> from_text(std::string_view text, F&& read) {
  std::optional<T> out;
  auto r = read_text(text, [&](Deserializer& d) -> Read<void> {
    auto v = read(d);
    if (!v) return read_fail(std::move(v).error());
    out = std::move(*v);
    return {};
  });
  if (!r) return read_fail(std::move(r).error());
  return std::move(*out);
}

// Parses a whole document into a buffered value (the same syntax rules and messages).
[[nodiscard]] Read<Content> parse_content(std::string_view text);

}  // namespace korvel::json
