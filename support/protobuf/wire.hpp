#pragma once
// The protobuf wire format: varints, keys, wire types, length-delimited values, skipping of unknown
// fields (groups too) and decode errors that name the (Message.field) path to the failing value.
//
// The decoder reads one contiguous buffer. Every length is checked against the bytes left in the
// whole buffer before anything is copied, so a hostile length never causes an allocation.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace korvel::protobuf {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType type);

// Nesting of messages and skipped groups, counted from the outermost message.
inline constexpr int kRecursionLimit = 100;

class DecodeError {
 public:
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // Adds the field whose value was being read; called from the innermost level outwards.
  void push(std::string_view message, std::string_view field) {
    stack_.emplace_back(std::string(message), std::string(field));
  }
  const std::string& description() const { return description_; }
  // "failed to decode Protobuf message: M.f: Outer.g: description"
  std::string to_string() const;

 private:
  std::string description_;
  std::vector<std::pair<std::string, std::string>> stack_;  // innermost first
};

using DecodeStatus = tl::expected<void, DecodeError>;
template <typename T>
using DecodeResult = tl::expected<T, DecodeError>;

inline tl::unexpected<DecodeError> decode_fail(std::string description) {
  return tl::unexpected<DecodeError>(DecodeError(std::move(description)));
}

struct Key {
  std::uint32_t field = 0;
  WireType type = WireType::Varint;
};

class Decoder {
 public:
  explicit Decoder(std::string_view buffer) : data_(buffer) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  bool has_remaining() const { return pos_ < data_.size(); }

  [[nodiscard]] DecodeResult<std::uint64_t> varint();
  [[nodiscard]] DecodeResult<Key> key();

  // Field values; each first checks the wire type of the declared field.
  [[nodiscard]] DecodeStatus read_string(WireType type, std::string& out);
  [[nodiscard]] DecodeStatus read_bool(WireType type, bool& out);
  [[nodiscard]] DecodeStatus read_uint32(WireType type, std::uint32_t& out);
  [[nodiscard]] DecodeStatus read_int32(WireType type, std::int32_t& out);

  // A nested message: its length, then `merge_field(Decoder&, Key)` for each of its fields until
  // exactly that many bytes are consumed.
  template <typename MergeField>
  [[nodiscard]] DecodeStatus read_message(WireType type, MergeField&& merge_field) {
    if (auto ok = check_wire_type(WireType::LengthDelimited, type); !ok) return ok;
    if (depth_left_ == 0) return decode_fail("recursion limit reached");
    auto len = varint();
    if (!len) return tl::unexpected(std::move(len).error());
    if (*len > remaining()) return decode_fail("buffer underflow");
    const std::size_t limit = pos_ + static_cast<std::size_t>(*len);
    --depth_left_;
    while (pos_ < limit) {
      auto k = key();
      if (!k) {
        ++depth_left_;
        return tl::unexpected(std::move(k).error());
      }
      if (auto ok = merge_field(*this, *k); !ok) {
        ++depth_left_;
        return ok;
      }
    }
    ++depth_left_;
    if (pos_ != limit) return decode_fail("delimited length exceeded");
    return {};
  }

  // Drops a field that the message does not declare.
  [[nodiscard]] DecodeStatus skip(Key key);

  [[nodiscard]] static DecodeStatus check_wire_type(WireType expected, WireType actual);

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  int depth_left_ = kRecursionLimit;
};

// Decodes one whole message: `merge_field(Decoder&, Key)` for each field of the buffer.
template <typename MergeField>
[[nodiscard]] DecodeStatus decode_fields(std::string_view buffer, MergeField&& merge_field) {
  Decoder d(buffer);
  while (d.has_remaining()) {
    auto k = d.key();
    if (!k) return tl::unexpected(std::move(k).error());
    if (auto ok = merge_field(d, *k); !ok) return ok;
  }
  return {};
}

// Adds (message, field) to an error that arose while the field's value was read.
[[nodiscard]] inline DecodeStatus in_field(DecodeStatus status, std::string_view message, std::string_view field) {
  if (!status) status.error().push(message, field);
  return status;
}

class Encoder {
 public:
  void varint(std::uint64_t value);
  void key(std::uint32_t field, WireType type);
  // A string or bytes field, always written.
  void string_field(std::uint32_t field, std::string_view value);
  // A proto3 string field: left out when empty.
  void string_field_if_not_empty(std::uint32_t field, std::string_view value) {
    if (!value.empty()) string_field(field, value);
  }
  // A nested message whose own encoding is `encoded`.
  void message_field(std::uint32_t field, std::string_view encoded) { string_field(field, encoded); }

  const std::string& bytes() const& { return out_; }
  std::string bytes() && { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace korvel::protobuf
