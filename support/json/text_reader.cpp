// The pull reader over JSON text: positions, the nesting limit, skipping without building values.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "support/json/reader.hpp"
#include "support/text/hex.hpp"
#include "support/text/utf8.hpp"

namespace korvel::json {

namespace {

// Each enumerator has its message in code_text, and the end-of-input codes name what was being
// read: `[1` reports a list, `{"a"` an object. A new enumerator needs a case there too, or its
// errors carry an empty message.
enum class Code {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

const char* code_text(Code c) {
  switch (c) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "";
}

// A parsed number in the narrowest form that holds it. Only the field that `kind` selects is
// meaningful; the other two stay zero. parse_number uses U64 for integers without a minus sign,
// I64 for negative integers that fit, and F64 for everything else, including integers too large
// for 64 bits.
struct Number {
  Content::Kind kind = Content::Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string describe() const {
    if (kind == Content::Kind::U64) return describe_unsigned(u);
    if (kind == Content::Kind::I64) return describe_signed(i);
    return describe_float(f);
  }
};

class TextDeserializer;

// Hands out list elements from the shared reader. It holds no cursor of its own, so each element
// must be read in full before next() is called again; otherwise next() sees the unread element
// where a comma or bracket belongs.
class TextSeqAccess final : public SeqAccess {
 public:
  explicit TextSeqAccess(TextDeserializer& de) : de_(de) {}
  Read<bool> next() override;
  Deserializer& element() override;

 private:
  TextDeserializer& de_;
  // True until next() has seen the first element; while it is true, a comma is not taken as a
  // separator.
  bool first_ = true;
};

// The object counterpart of TextSeqAccess. For each member the order is next_key(), then value(),
// then a read of the value itself, because each step leaves the cursor where the following one
// starts.
class TextMapAccess final : public MapAccess {
 public:
  explicit TextMapAccess(TextDeserializer& de) : de_(de) {}
  Read<std::optional<std::string>> next_key() override;
  Read<Deserializer*> value() override;

 private:
  TextDeserializer& de_;
  bool first_ = true;
};

// A recursive reader with one cursor, `i_`, over text it doesn't own. Each typed read skips
// whitespace, looks at the next byte to choose a path, and consumes the value. Nested values are
// read through this same object, so the access classes hold a reference to it, and a failed read
// leaves the cursor wherever it stopped.
class TextDeserializer final : public Deserializer {
 public:
  explicit TextDeserializer(std::string_view text) : s_(text) {}

  Mode mode() const override { return Mode::Text; }
  Read<std::string> string(std::string_view expected) override;
  Read<bool> boolean() override;
  Read<std::uint64_t> unsigned_int(std::string_view type, std::uint64_t max) override;
  Read<bool> null() override;
  Read<void> unit(std::string_view expected) override;
  Read<Content> content() override;
  Read<void> ignore() override;
  Read<void> seq(std::string_view expected, const SeqVisitor& visit) override;
  Read<void> map(std::string_view expected, const MapVisitor& visit) override;
  Read<void> compound(std::string_view expected, const SeqVisitor& seq, const MapVisitor& map) override;
  Read<void> enumeration(std::span<const std::string_view> variants, const EnumVisitor& visit) override;
  Read<std::size_t> variant_identifier(std::span<const std::string_view> variants) override;

  // Only whitespace may follow the document.
  Read<void> end() {
    // Trailing whitespace is accepted, so `1 ` passes while `1 2` fails at the `2`.
    int c = parse_whitespace();
    if (c >= 0) return fail_peek(Code::TrailingCharacters);
    return {};
  }

  // -- low level, used by the access classes --
  static constexpr int kEof = -1;
  // The cast to unsigned char keeps bytes from 0x80 up positive, so a 0xFF byte cannot be mistaken
  // for kEof.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : kEof; }
  // Has no bounds check: call it only after peek() has shown a real byte, or `i_` passes the end
  // and the size subtraction in decode_hex_escape wraps around.
  void eat() { ++i_; }
  // Returns the next byte without taking it, or kEof, so callers can branch on the result and then
  // call eat().
  int parse_whitespace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
    return peek();
  }

  Position position_of(std::size_t index) const {
    std::size_t start_of_line = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        start_of_line = k + 1;
      }
    }
    return Position{line, index - start_of_line};
  }
  // Points at the last byte consumed; use it once the offending byte has been taken.
  ReadError error(Code c) const { return ReadError(code_text(c), position_of(i_)); }
  // Points at the byte still waiting to be read, hence the extra 1. At the end of the text the
  // clamp keeps the position at the last byte instead of one beyond it.
  ReadError peek_error(Code c) const { return ReadError(code_text(c), position_of(std::min(s_.size(), i_ + 1))); }
  tl::unexpected<ReadError> fail(Code c) const { return read_fail(error(c)); }
  tl::unexpected<ReadError> fail_peek(Code c) const { return read_fail(peek_error(c)); }
  // Adds the current position only when the error has none, so an error raised deep inside a value
  // keeps its more exact place on the way out.
  ReadError fix(ReadError e) const {
    if (!e.position()) e.set_position(position_of(i_));
    return e;
  }
  tl::unexpected<ReadError> fail_fixed(ReadError e) const { return read_fail(fix(std::move(e))); }

  // Matches the rest of a keyword after its first letter was taken. The mismatching byte is
  // consumed before the failure, so the error points at it: `nul!` fails at the `!`. Nothing
  // checks what follows the word; the next structural read does that.
  Read<void> parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) return fail(Code::EofWhileParsingValue);
      char c = s_[i_++];
      if (c != expected) return fail(Code::ExpectedSomeIdent);
    }
    return {};
  }

  // An end of input here counts as an unfinished object, because a key has already been read.
  Read<void> parse_object_colon() {
    int c = parse_whitespace();
    if (c == ':') {
      eat();
      return {};
    }
    if (c == kEof) return fail_peek(Code::EofWhileParsingObject);
    return fail_peek(Code::ExpectedColon);
  }

  Read<std::string> parse_str();  // after the opening quote
  Read<Number> parse_number(bool positive);  // after the sign

  // Runs `body` one nesting level deeper; the level is checked before the bracket is taken.
  template <typename F>
  Read<void> nested(F&& body) {
    // `depth_` starts at kRecursionLimit, so a limit of N allows N-1 open levels. With N = 3 the
    // third bracket brings it to 0 and is refused. The count is restored on this path as well,
    // which keeps it balanced after a failure.
    if (--depth_ == 0) {
      ++depth_;
      return fail_peek(Code::RecursionLimitExceeded);
    }
    eat();
    auto r = body();
    ++depth_;
    return r;
  }

  // Takes the bracket that next() left in place. It also catches a visitor that stopped early:
  // after reading only the first element of `[1,2]`, the comma is followed by `2`, which is
  // reported as trailing characters, while `[1,]` is reported as a trailing comma.
  Read<void> end_seq() {
    int c = parse_whitespace();
    if (c == ']') {
      eat();
      return {};
    }
    if (c == ',') {
      eat();
      if (parse_whitespace() == ']') return fail_peek(Code::TrailingComma);
      return fail_peek(Code::TrailingCharacters);
    }
    if (c == kEof) return fail_peek(Code::EofWhileParsingList);
    return fail_peek(Code::TrailingCharacters);
  }

  Read<void> end_map() {
    int c = parse_whitespace();
    if (c == '}') {
      eat();
      return {};
    }
    // Unlike end_seq, this doesn't look past the comma: a comma left by a visitor that stopped
    // early is reported as trailing even if another member follows.
    if (c == ',') return fail_peek(Code::TrailingComma);
    if (c == kEof) return fail_peek(Code::EofWhileParsingObject);
    return fail_peek(Code::TrailingCharacters);
  }

  // Runs the visitor between the brackets. Its result goes into `ret` instead of being returned
  // from the body, so `r` can fail only on the nesting limit, and in that case the bracket hasn't
  // been taken and there is nothing to close.
  Read<void> visit_seq(const SeqVisitor& visit) {
    Read<void> ret;
    auto r = nested([&]() -> Read<void> {
      TextSeqAccess access(*this);
      ret = visit(access);
      return {};
    });
    if (!r) return r;
    // Runs even when the visitor failed, so an error without a position receives the one reached
    // after this attempt to close the list.
    auto e = end_seq();
    // The visitor's own error takes precedence over a missing bracket, which is often just a
    // consequence of the visitor stopping midway.
    if (!ret) return fail_fixed(std::move(ret).error());
    if (!e) return fail_fixed(std::move(e).error());
    return {};
  }

  Read<void> visit_map(const MapVisitor& visit) {
    Read<void> ret;
    auto r = nested([&]() -> Read<void> {
      TextMapAccess access(*this);
      ret = visit(access);
      return {};
    });
    if (!r) return r;
    // As in visit_seq, closing is attempted before either result is examined, and the visitor's
    // error wins.
    auto e = end_map();
    if (!ret) return fail_fixed(std::move(ret).error());
    if (!e) return fail_fixed(std::move(e).error());
    return {};
  }

  // The error for a value of the wrong kind: scalars are read first (their own syntax errors win).
  ReadError peek_invalid_type(std::string_view expected);

  Read<Content> parse_any();

 private:
  Read<void> parse_escape(std::string& out);
  Read<std::uint16_t> decode_hex_escape();
  Read<void> ignore_str();
  Read<void> ignore_number();

  // A view only: the text must outlive the reader. Strings returned by parse_str are copies and
  // don't depend on it.
  std::string_view s_;
  // Index of the next unread byte. It stays at or below the size of the text, a condition the
  // length arithmetic in this class relies on.
  std::size_t i_ = 0;
  // Levels still available, counted down by nested(). ignore() doesn't use it.
  int depth_ = kRecursionLimit;
};

// Returns true with the cursor on an element, or false with it on the closing bracket, which is
// left for end_seq.
Read<bool> TextSeqAccess::next() {
  int c = de_.parse_whitespace();
  if (c == ']') return false;
  if (c == ',' && !first_) {
    de_.eat();
    c = de_.parse_whitespace();
  } else if (c != TextDeserializer::kEof) {
    // A leading comma gets through here as if it were an element, so `[,1]` fails in the element
    // read with an expected value error.
    if (first_) {
      first_ = false;
    } else {
      return de_.fail_peek(Code::ExpectedListCommaOrEnd);
    }
  } else {
    return de_.fail_peek(Code::EofWhileParsingList);
  }
  // Reached with `]` only after a comma was taken, since a bracket straight after an element or
  // the opening returned false above.
  if (c == ']') return de_.fail_peek(Code::TrailingComma);
  if (c == TextDeserializer::kEof) return de_.fail_peek(Code::EofWhileParsingValue);
  return true;
}

Deserializer& TextSeqAccess::element() { return de_; }

Read<std::optional<std::string>> TextMapAccess::next_key() {
  int c = de_.parse_whitespace();
  // An empty optional means the object is finished; the brace stays unread for end_map.
  if (c == '}') return std::optional<std::string>();
  if (c == ',' && !first_) {
    de_.eat();
    c = de_.parse_whitespace();
  } else if (c != TextDeserializer::kEof) {
    if (first_) {
      first_ = false;
    } else {
      return de_.fail_peek(Code::ExpectedObjectCommaOrEnd);
    }
  } else {
    return de_.fail_peek(Code::EofWhileParsingObject);
  }
  // Reached at the first member or after a comma. In `{,` the comma itself arrives here and is
  // rejected as a key that isn't a string.
  if (c == '"') {
    de_.eat();
    auto key = de_.parse_str();
    if (!key) return read_fail(std::move(key).error());
    return std::optional<std::string>(std::move(*key));
  }
  if (c == '}') return de_.fail_peek(Code::TrailingComma);
  if (c == TextDeserializer::kEof) return de_.fail_peek(Code::EofWhileParsingValue);
  return de_.fail_peek(Code::KeyMustBeAString);
}

// Consumes the colon, so it must be called exactly once for each key, before the value is read.
Read<Deserializer*> TextMapAccess::value() {
  auto r = de_.parse_object_colon();
  if (!r) return read_fail(std::move(r).error());
  return static_cast<Deserializer*>(&de_);
}

Read<std::uint16_t> TextDeserializer::decode_hex_escape() {
  // The subtraction is unsigned and relies on `i_` not being past the end. Fewer than four bytes
  // left means the string can't be complete, so the cursor jumps to the end and the error is
  // placed there.
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return fail(Code::EofWhileParsingString);
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = text::hex_digit_value(s_[i_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    // Clamping a bad digit to 0 keeps the sum non-negative; `ok` remembers the failure. For `00e9`
    // the value runs 0, 0, 14, 233.
    v = v * 16 + std::max(h, 0);
  }
  // All four bytes are taken before a bad digit is reported, so the error points at the last of
  // the four.
  i_ += 4;
  if (!ok) return fail(Code::InvalidEscape);
  return static_cast<std::uint16_t>(v);
}

Read<void> TextDeserializer::parse_escape(std::string& out) {
  if (i_ >= s_.size()) return fail(Code::EofWhileParsingString);
  char ch = s_[i_++];
  switch (ch) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return fail(Code::InvalidEscape);
  }
  auto n = decode_hex_escape();
  if (!n) return read_fail(std::move(n).error());
  // A low surrogate can't come first, and neither half of a pair may be encoded alone, as that
  // would produce invalid UTF-8.
  if (*n >= 0xDC00 && *n <= 0xDFFF) return fail(Code::LoneLeadingSurrogateInHexEscape);
  if (*n < 0xD800 || *n > 0xDBFF) {
    text::append_utf8(out, *n);
    return {};
  }
  if (peek() == kEof) return fail(Code::EofWhileParsingString);
  if (peek() != '\\') {
    // The wrong byte is consumed first so that the error position covers it.
    eat();
    return fail(Code::UnexpectedEndOfHexEscape);
  }
  eat();
  if (peek() == kEof) return fail(Code::EofWhileParsingString);
  if (peek() != 'u') {
    eat();
    return fail(Code::UnexpectedEndOfHexEscape);
  }
  eat();
  auto n2 = decode_hex_escape();
  if (!n2) return read_fail(std::move(n2).error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail(Code::LoneLeadingSurrogateInHexEscape);
  char32_t cp = ((static_cast<char32_t>(*n - 0xD800) << 10) | static_cast<char32_t>(*n2 - 0xDC00)) + 0x10000;
  text::append_utf8(out, cp);
  return {};
}

// Copies the string in runs: plain bytes are only scanned, then appended in one go at an escape or
// at the closing quote. For `a\nb` it appends `a`, the decoded newline, then `b`.
Read<std::string> TextDeserializer::parse_str() {
  std::string out;
  std::size_t start = i_;
  for (;;) {
    while (i_ < s_.size()) {
      // Must be unsigned: with a signed char, UTF-8 bytes from 0x80 up would compare below 0x20
      // and be rejected as control characters. Such bytes never equal a quote or backslash, so
      // scanning byte by byte cannot split a character.
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == s_.size()) return fail(Code::EofWhileParsingString);
    char c = s_[i_];
    if (c == '"') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      // UTF-8 is checked once, on the finished string, so the error position is the closing quote
      // and not the bad byte.
      if (!text::is_valid_utf8(out)) return fail(Code::InvalidUnicodeCodePoint);
      return out;
    }
    if (c == '\\') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      auto r = parse_escape(out);
      if (!r) return read_fail(std::move(r).error());
      // The next run begins after the escape; otherwise its raw characters would be copied as
      // well.
      start = i_;
      continue;
    }
    ++i_;
    return fail(Code::ControlCharacterWhileParsingString);
  }
}

Read<void> TextDeserializer::ignore_str() {
  for (;;) {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == s_.size()) return fail(Code::EofWhileParsingString);
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c == '\\') {
      ++i_;
      if (i_ >= s_.size()) return fail(Code::EofWhileParsingString);
      char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          auto n = decode_hex_escape();
          if (!n) return read_fail(std::move(n).error());
          break;
        }
        default: return fail(Code::InvalidEscape);
      }
      continue;
    }
    ++i_;
    return fail(Code::ControlCharacterWhileParsingString);
  }
}

// Takes an int so that the result of peek() can be passed directly; kEof is negative and therefore
// not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Walks the JSON grammar first and converts afterwards, so the conversion sees only well-formed
// text. The caller has taken any minus sign and passes it as `positive`, and `digits` never
// contains it.
Read<Number> TextDeserializer::parse_number(bool positive) {
  const std::size_t begin = i_;
  if (i_ >= s_.size()) return fail(Code::EofWhileParsingValue);
  char first = s_[i_++];
  if (first == '0') {
    // JSON forbids leading zeros: `01` fails at the `1`, while `0` and `0.5` go on.
    if (is_digit(peek())) return fail_peek(Code::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return fail(Code::InvalidNumber);
  }
  // A fraction or an exponent makes the number a float even when its value is whole, so `1.0` and
  // `1e2` become F64.
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    eat();
    bool digit = false;
    while (is_digit(peek())) {
      eat();
      digit = true;
    }
    if (!digit) {
      if (peek() == kEof) return fail_peek(Code::EofWhileParsingValue);
      return fail_peek(Code::InvalidNumber);
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (i_ >= s_.size()) return fail(Code::EofWhileParsingValue);
    char d = s_[i_++];
    if (!is_digit(d)) return fail(Code::InvalidNumber);
    while (is_digit(peek())) eat();
  }
  std::string digits(s_.substr(begin, i_ - begin));
  Number n;
  if (!is_float) {
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : digits) {
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying: `v * 10 + d` fits exactly when `v` is at most (max
      // - d) / 10. With v = 1844674407370955161, the digit 5 still fits and 6 does not. On
      // overflow the number falls through to the floating-point path and loses precision instead
      // of failing.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    if (!overflow) {
      if (positive) {
        n.kind = Content::Kind::U64;
        n.u = v;
        return n;
      }
      // An integer can't hold a negative zero, so `-0` becomes a float to keep its sign.
      if (v == 0) {
        n.kind = Content::Kind::F64;
        n.f = -0.0;
        return n;
      }
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Content::Kind::I64;
        // The magnitude 9223372036854775808 is valid only as the minimum int64. Casting it and
        // then negating would overflow, so the minimum is written directly.
        n.i = v == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                  ? std::numeric_limits<std::int64_t>::min()
                  : -static_cast<std::int64_t>(v);
        return n;
      }
    }
  }
  // strtod needs a terminated string, which the view over the input can't offer; `digits` is a
  // copy that can.
  double f = std::strtod(digits.c_str(), nullptr);
  // A magnitude too large for a double, such as `1e400`, comes back as infinity and is reported,
  // not stored.
  if (std::isinf(f)) return fail(Code::NumberOutOfRange);
  n.kind = Content::Kind::F64;
  n.f = positive ? f : -f;
  return n;
}

// Checks number syntax without converting, so `1e400` is accepted when skipped although
// parse_number reports it as out of range.
Read<void> TextDeserializer::ignore_number() {
  // after an optional '-'
  int first = i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0;
  if (first == '0') {
    if (is_digit(peek())) return fail_peek(Code::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return fail(Code::InvalidNumber);
  }
  if (peek() == '.') {
    eat();
    bool digit = false;
    while (is_digit(peek())) {
      eat();
      digit = true;
    }
    if (!digit) return fail_peek(Code::InvalidNumber);
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    int d = i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0;
    if (!is_digit(d)) return fail(Code::InvalidNumber);
    while (is_digit(peek())) eat();
  }
  return {};
}

// Call it after whitespace has been skipped and the end of input ruled out. A scalar is consumed
// to describe it, so asking for a boolean at `01` reports the invalid number and not a type
// mismatch. Lists and objects are named by their bracket alone, with their contents unread.
ReadError TextDeserializer::peek_invalid_type(std::string_view expected) {
  int c = peek();
  std::string what;
  switch (c) {
    case 'n': {
      eat();
      if (auto r = parse_ident("ull"); !r) return r.error();
      what = "null";
      break;
    }
    case 't': {
      eat();
      if (auto r = parse_ident("rue"); !r) return r.error();
      what = "boolean `true`";
      break;
    }
    case 'f': {
      eat();
      if (auto r = parse_ident("alse"); !r) return r.error();
      what = "boolean `false`";
      break;
    }
    case '-': {
      eat();
      auto n = parse_number(false);
      if (!n) return n.error();
      what = n->describe();
      break;
    }
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return s.error();
      what = describe_string(*s);
      break;
    }
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default:
      if (is_digit(c)) {
        auto n = parse_number(true);
        if (!n) return n.error();
        what = n->describe();
        break;
      }
      return peek_error(Code::ExpectedSomeValue);
  }
  // The position is the end of the scalar just read, or the byte before the bracket for a list or
  // an object.
  return fix(ReadError(invalid_type(what, expected)));
}

Read<std::string> TextDeserializer::string(std::string_view expected) {
  int c = parse_whitespace();
  if (c == kEof) return fail_peek(Code::EofWhileParsingValue);
  if (c == '"') {
    eat();
    return parse_str();
  }
  return read_fail(peek_invalid_type(expected));
}

Read<bool> TextDeserializer::boolean() {
  int c = parse_whitespace();
  if (c == kEof) return fail_peek(Code::EofWhileParsingValue);
  if (c == 't') {
    eat();
    if (auto r = parse_ident("rue"); !r) return read_fail(r.error());
    return true;
  }
  if (c == 'f') {
    eat();
    if (auto r = parse_ident("alse"); !r) return read_fail(r.error());
    return false;
  }
  return read_fail(peek_invalid_type("a boolean"));
}

// Reads the whole number before judging it, so syntax errors come first. `type` serves only as the
// expected text in messages, while `max` sets the range.
Read<std::uint64_t> TextDeserializer::unsigned_int(std::string_view type, std::uint64_t max) {
  int c = parse_whitespace();
  if (c == kEof) return fail_peek(Code::EofWhileParsingValue);
  Read<Number> n = Number{};
  if (c == '-') {
    eat();
    n = parse_number(false);
  } else if (is_digit(c)) {
    n = parse_number(true);
  } else {
    return read_fail(peek_invalid_type(type));
  }
  if (!n) return read_fail(std::move(n).error());
  if (n->kind == Content::Kind::U64) {
    // With a max of 255, `300` is the right type but a bad value, the same verdict as for a
    // negative integer below.
    if (n->u > max) return fail_fixed(ReadError(invalid_value(n->describe(), type)));
    return n->u;
  }
  if (n->kind == Content::Kind::I64) return fail_fixed(ReadError(invalid_value(n->describe(), type)));
  // Floats are a type error even when whole, as with `1.0`. `-0` and integers beyond 64 bits end
  // up here too, because parse_number stores them as F64.
  return fail_fixed(ReadError(invalid_type(n->describe(), type)));
}

// A probe for optional values: false means that only whitespace was consumed and the value can
// still be read, including at the end of input. Once an `n` is seen the choice is made, and a word
// such as `no` is an error.
Read<bool> TextDeserializer::null() {
  int c = parse_whitespace();
  if (c != 'n') return false;
  eat();
  if (auto r = parse_ident("ull"); !r) return read_fail(r.error());
  return true;
}

Read<void> TextDeserializer::unit(std::string_view expected) {
  int c = parse_whitespace();
  if (c == kEof) return fail_peek(Code::EofWhileParsingValue);
  if (c == 'n') {
    eat();
    return parse_ident("ull");
  }
  return read_fail(peek_invalid_type(expected));
}

// Builds a Content tree by recursion. Each list or object passes through visit_seq or visit_map,
// so the nesting limit bounds the call depth.
Read<Content> TextDeserializer::parse_any() {
  int c = parse_whitespace();
  if (c == kEof) return fail_peek(Code::EofWhileParsingValue);
  switch (c) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return read_fail(r.error());
      return Content::null();
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return read_fail(r.error());
      return Content::of_bool(true);
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return read_fail(r.error());
      return Content::of_bool(false);
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return read_fail(std::move(s).error());
      return Content::of_string(std::move(*s));
    }
    case '[': {
      std::vector<Content> items;
      auto r = visit_seq([&](SeqAccess& access) -> Read<void> {
        for (;;) {
          auto more = access.next();
          if (!more) return read_fail(std::move(more).error());
          if (!*more) return {};
          // Calls itself directly instead of going through element(), which would return this same
          // reader.
          auto item = parse_any();
          if (!item) return read_fail(std::move(item).error());
          items.push_back(std::move(*item));
        }
      });
      if (!r) return read_fail(std::move(r).error());
      return Content::of_seq(std::move(items));
    }
    case '{': {
      std::vector<Content::Member> members;
      auto r = visit_map([&](MapAccess& access) -> Read<void> {
        for (;;) {
          auto key = access.next_key();
          if (!key) return read_fail(std::move(key).error());
          if (!*key) return {};
          auto v = access.value();
          if (!v) return read_fail(std::move(v).error());
          auto item = parse_any();
          if (!item) return read_fail(std::move(item).error());
          // Members are appended in input order, and a repeated key adds another member instead of
          // replacing the earlier one.
          members.push_back(Content::Member{std::move(**key), std::move(*item)});
        }
      });
      if (!r) return read_fail(std::move(r).error());
      return Content::of_map(std::move(members));
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    bool positive = c != '-';
    if (!positive) eat();
    auto n = parse_number(positive);
    if (!n) return read_fail(std::move(n).error());
    if (n->kind == Content::Kind::U64) return Content::of_u64(n->u);
    if (n->kind == Content::Kind::I64) return Content::of_i64(n->i);
    return Content::of_f64(n->f);
  }
  return fail_peek(Code::ExpectedSomeValue);
}

Read<Content> TextDeserializer::content() { return parse_any(); }

// Each round of the outer loop consumes one scalar or one opening bracket, then closes whatever
// ends there and moves to the next value. For `[1,{"a":2}]` the `[` is saved on `stack` when `{`
// opens; after `2`, the inner loop takes `}`, pops `[` and takes `]`.
Read<void> TextDeserializer::ignore() {
  // Iterative: nesting of skipped values is bounded by nothing but the input.
  std::vector<char> stack;
  // The innermost open bracket while a value is being read; `stack` holds those outside it.
  std::optional<char> enclosing;
  for (;;) {
    int c = parse_whitespace();
    if (c == kEof) return fail_peek(Code::EofWhileParsingValue);
    std::optional<char> frame;
    switch (c) {
      case 'n':
        eat();
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        eat();
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        eat();
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '-':
        eat();
        if (auto r = ignore_number(); !r) return r;
        break;
      case '"':
        eat();
        if (auto r = ignore_str(); !r) return r;
        break;
      case '[':
      case '{':
        // The outer container is saved before the new bracket becomes current, so closing the
        // inner one can return to it.
        if (enclosing) stack.push_back(*enclosing);
        enclosing.reset();
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        if (is_digit(c)) {
          if (auto r = ignore_number(); !r) return r;
          break;
        }
        return fail_peek(Code::ExpectedSomeValue);
    }

    bool accept_comma;
    char current;
    if (frame) {
      // Nothing has been read in this container yet, so a comma isn't allowed but an immediate
      // closing bracket is.
      accept_comma = false;
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!stack.empty()) {
      accept_comma = true;
      current = stack.back();
      stack.pop_back();
    } else {
      // A scalar with no container around it was the whole value.
      return {};
    }

    // Closes as many containers as end here, so `]]}` is handled in one pass. It leaves when a
    // comma was taken or when a new container has a first entry to read.
    for (;;) {
      int p = parse_whitespace();
      if (p == ',' && accept_comma) {
        eat();
        break;
      }
      // The bracket must match the container: in `[1}` the brace doesn't close the list and is
      // reported as a missing comma or end.
      if ((p == ']' && current == '[') || (p == '}' && current == '{')) {
        eat();
        if (stack.empty()) return {};
        current = stack.back();
        stack.pop_back();
        // The container just closed was itself a value of the outer one, so a comma may now
        // follow.
        accept_comma = true;
        continue;
      }
      if (p == kEof) return fail_peek(current == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject);
      if (accept_comma)
        return fail_peek(current == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
      break;
    }

    // In an object the key and colon are skipped here, so the top of the outer loop always starts
    // at a value. After a trailing comma, `}` fails as a key that isn't a string.
    if (current == '{') {
      int p = parse_whitespace();
      if (p == '"') {
        eat();
      } else if (p == kEof) {
        return fail_peek(Code::EofWhileParsingObject);
      } else {
        return fail_peek(Code::KeyMustBeAString);
      }
      if (auto r = ignore_str(); !r) return r;
      p = parse_whitespace();
      if (p == ':') {
        eat();
      } else if (p == kEof) {
        return fail_peek(Code::EofWhileParsingObject);
      } else {
        return fail_peek(Code::ExpectedColon);
      }
    }
    enclosing = current;
  }
}

Read<void> TextDeserializer::seq(std::string_view expected, const SeqVisitor& visit) {
  int c = parse_whitespace();
  if (c == kEof) return fail_peek(Code::EofWhileParsingValue);
  if (c == '[') return visit_seq(visit);
  return read_fail(peek_invalid_type(expected));
}

Read<void> TextDeserializer::map(std::string_view expected, const MapVisitor& visit) {
  int c = parse_whitespace();
  if (c == kEof) return fail_peek(Code::EofWhileParsingValue);
  if (c == '{') return visit_map(visit);
  return read_fail(peek_invalid_type(expected));
}

// The opening bracket selects the visitor, which lets one type be read from either a list or an
// object.
Read<void> TextDeserializer::compound(std::string_view expected, const SeqVisitor& seq, const MapVisitor& map) {
  int c = parse_whitespace();
  if (c == kEof) return fail_peek(Code::EofWhileParsingValue);
  if (c == '[') return visit_seq(seq);
  if (c == '{') return visit_map(map);
  return read_fail(peek_invalid_type(expected));
}

// The variant named by the string at the reader (an enumeration's name or key).
Read<std::size_t> text_variant(TextDeserializer& de, std::span<const std::string_view> variants) {
  auto name = de.string("variant identifier");
  if (!name) return read_fail(std::move(name).error());
  auto index = variant_by_name(*name, variants);
  // The name has been read by now, so an error without a position is placed at its closing quote.
  if (!index) return de.fail_fixed(std::move(index).error());
  return *index;
}

// The payload side of an enumeration. `has_value_` is false for a bare name such as `"A"` and true
// for `{"A": ...}`, where the reader stands just after the colon.
class TextVariantAccess final : public VariantAccess {
 public:
  TextVariantAccess(TextDeserializer& de, bool has_value) : de_(de), has_value_(has_value) {}
  Read<void> unit() override {
    // A bare name is complete as it stands; in the object form the value must be null.
    if (!has_value_) return {};
    return de_.unit("unit");
  }
  Read<void> newtype(const ValueVisitor& visit) override {
    // Built without a position; an enclosing visit_seq or visit_map adds one if the error still
    // lacks it.
    if (!has_value_) return read_fail(invalid_type("unit variant", "newtype variant"));
    return visit(de_);
  }
  Read<void> struct_variant(std::string_view expected, const SeqVisitor& seq, const MapVisitor& map) override {
    if (!has_value_) return read_fail(invalid_type("unit variant", "struct variant"));
    return de_.compound(expected, seq, map);
  }

 private:
  TextDeserializer& de_;
  bool has_value_;
};

// Accepts a bare string or an object with exactly one member. The object form counts as a nesting
// level, because its value may contain further enumerations.
Read<void> TextDeserializer::enumeration(std::span<const std::string_view> variants, const EnumVisitor& visit) {
  int c = parse_whitespace();
  if (c == '{') {
    Read<void> ret;
    auto r = nested([&]() -> Read<void> {
      // Failures in the name or colon end the body and come out through `r`; the visitor's result
      // is kept apart in `ret`.
      auto index = text_variant(*this, variants);
      if (!index) return read_fail(std::move(index).error());
      if (auto colon = parse_object_colon(); !colon) return colon;
      TextVariantAccess access(*this, true);
      ret = visit(*index, access);
      return {};
    });
    if (!r) return r;
    // Unlike visit_map, this returns before looking for the closing brace.
    if (!ret) return ret;
    int e = parse_whitespace();
    if (e == '}') {
      eat();
      return {};
    }
    if (e == kEof) return fail(Code::EofWhileParsingObject);
    // Anything but the brace is refused, including a comma that would introduce a second member.
    return fail(Code::ExpectedSomeValue);
  }
  if (c == '"') {
    // The quote is still unread here, because text_variant reads the string from its opening
    // quote.
    auto index = text_variant(*this, variants);
    if (!index) return read_fail(std::move(index).error());
    TextVariantAccess access(*this, false);
    return visit(*index, access);
  }
  if (c == kEof) return fail_peek(Code::EofWhileParsingValue);
  return fail_peek(Code::ExpectedSomeValue);
}

Read<std::size_t> TextDeserializer::variant_identifier(std::span<const std::string_view> variants) {
  return text_variant(*this, variants);
}

}  // namespace

// The reader lives only for this call, so the visitor must not keep references to it or to its
// access objects. Trailing text is checked only after the visitor succeeds, so the visitor's error
// is the one returned.
Read<void> read_text(std::string_view text, const ValueVisitor& read) {
  TextDeserializer de(text);
  auto r = read(de);
  if (!r) return r;
  return de.end();
}

Read<Content> parse_content(std::string_view text) {
  TextDeserializer de(text);
  auto r = de.content();
  if (!r) return r;
  // A complete value followed by more text is discarded and the whole call fails.
  if (auto e = de.end(); !e) return read_fail(std::move(e).error());
  return r;
}

}  // namespace korvel::json
