/*
 * Reads and writes the protobuf wire format. The decoder moves one position through a borrowed
 * buffer: a key is read first, and its wire type then decides how the value is read or skipped.
 * Failures come back as DecodeError values, to which callers add field names on the way out. A
 * failed read may leave the position past bytes already consumed, so decoding should not resume
 * after an error. The encoder appends to one string.
 */
#include "support/protobuf/wire.hpp"

#include <fmt/format.h>

#include "support/text/utf8.hpp"

namespace korvel::protobuf {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only by a value outside the enum; key() refuses such types before casting.
  return "Unknown";
}

std::string DecodeError::to_string() const {
  std::string out = "failed to decode Protobuf message: ";
  // The stack is innermost first, so the path reads from the failing field outwards.
  for (const auto& [message, field] : stack_) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description_;
  return out;
}

DecodeResult<std::uint64_t> Decoder::varint() {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= data_.size()) return decode_fail("invalid varint");
    const auto b = static_cast<unsigned char>(data_[pos_++]);
    // The tenth byte holds only the top bit of a 64-bit value.
    if (i == 9 && b >= 0x02) return decode_fail("invalid varint");
    // Low groups come first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return value;
  }
  return decode_fail("invalid varint");
}

DecodeResult<Key> Decoder::key() {
  auto raw = varint();
  if (!raw) return tl::unexpected(std::move(raw).error());
  // A key must fit in 32 bits, which caps the field number at 2^29 - 1 after the shift below.
  if (*raw > 0xFFFFFFFFull) return decode_fail(fmt::format("invalid key value: {}", *raw));
  const auto type = static_cast<unsigned>(*raw & 0x07);
  if (type > 5) return decode_fail(fmt::format("invalid wire type value: {}", type));
  const auto field = static_cast<std::uint32_t>(*raw >> 3);
  if (field == 0) return decode_fail("invalid tag value: 0");
  return Key{field, static_cast<WireType>(type)};
}

DecodeStatus Decoder::check_wire_type(WireType expected, WireType actual) {
  if (expected == actual) return {};
  return decode_fail(
      fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)));
}

DecodeStatus Decoder::read_string(WireType type, std::string& out) {
  if (auto ok = check_wire_type(WireType::LengthDelimited, type); !ok) return ok;
  auto len = varint();
  if (!len) return tl::unexpected(std::move(len).error());
  // The 64-bit length is compared before it is narrowed to size_t, so a huge value cannot be cut
  // down to a plausible one.
  if (*len > remaining()) return decode_fail("buffer underflow");
  const std::string_view bytes = data_.substr(pos_, static_cast<std::size_t>(*len));
  pos_ += bytes.size();
  // On invalid UTF-8 the bytes are already consumed, but out keeps its earlier value.
  if (!text::is_valid_utf8(bytes)) return decode_fail("invalid string value: data is not UTF-8 encoded");
  out.assign(bytes);
  return {};
}

DecodeStatus Decoder::read_bool(WireType type, bool& out) {
  if (auto ok = check_wire_type(WireType::Varint, type); !ok) return ok;
  auto v = varint();
  if (!v) return tl::unexpected(std::move(v).error());
  out = *v != 0;
  return {};
}

DecodeStatus Decoder::read_uint32(WireType type, std::uint32_t& out) {
  if (auto ok = check_wire_type(WireType::Varint, type); !ok) return ok;
  auto v = varint();
  if (!v) return tl::unexpected(std::move(v).error());
  // Larger values are not refused; the low 32 bits are kept, so 2^32 + 5 reads as 5.
  out = static_cast<std::uint32_t>(*v);
  return {};
}

DecodeStatus Decoder::read_int32(WireType type, std::int32_t& out) {
  if (auto ok = check_wire_type(WireType::Varint, type); !ok) return ok;
  auto v = varint();
  if (!v) return tl::unexpected(std::move(v).error());
  // Negative values arrive sign-extended to 64 bits; the low 32 bits restore them, so a varint of
  // all ones gives -1.
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
  return {};
}

// The depth test comes before the type is looked at, so with no depth left even a plain varint is
// refused. Groups recurse through here, and the budget they share with read_message bounds the
// call stack.
DecodeStatus Decoder::skip(Key k) {
  if (depth_left_ == 0) return decode_fail("recursion limit reached");
  std::uint64_t len = 0;
  switch (k.type) {
    case WireType::Varint: {
      auto v = varint();
      if (!v) return tl::unexpected(std::move(v).error());
      break;
    }
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::LengthDelimited: {
      auto v = varint();
      if (!v) return tl::unexpected(std::move(v).error());
      len = *v;
      break;
    }
    case WireType::StartGroup: {
      // One level is taken for the whole group; each exit from the loop must give it back.
      --depth_left_;
      for (;;) {
        auto inner = key();
        if (!inner) {
          ++depth_left_;
          return tl::unexpected(std::move(inner).error());
        }
        // The end key is handled here, not by the recursive call, where an EndGroup is an error.
        // Its field number must match the one that opened the group.
        if (inner->type == WireType::EndGroup) {
          ++depth_left_;
          if (inner->field != k.field) return decode_fail("unexpected end group tag");
          return {};
        }
        if (auto ok = skip(*inner); !ok) {
          ++depth_left_;
          return ok;
        }
      }
    }
    case WireType::EndGroup: return decode_fail("unexpected end group tag");
  }
  // Shared by the fixed-size and length-delimited cases. A varint leaves len at 0, as its bytes
  // are already consumed. Comparing with remaining() avoids a sum with pos_ that could wrap.
  if (len > remaining()) return decode_fail("buffer underflow");
  pos_ += static_cast<std::size_t>(len);
  return {};
}

void Encoder::varint(std::uint64_t value) {
  while (value >= 0x80) {
    // The high bit marks that more bytes follow; 300 is written as 0xAC 0x02.
    out_.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<char>(value));
}

void Encoder::key(std::uint32_t field, WireType type) {
  // Widened before the shift so that no field bits are lost. Field 16 with type 2 is 130, written
  // as 0x82 0x01.
  varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type));
}

void Encoder::string_field(std::uint32_t field, std::string_view value) {
  key(field, WireType::LengthDelimited);
  varint(value.size());
  out_.append(value);
}

}  // namespace korvel::protobuf
