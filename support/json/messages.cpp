// The reader's messages, shared by the text and the buffered reader.

#include <fmt/format.h>

#include "support/debug/debug.hpp"
#include "support/json/number.hpp"
#include "support/json/reader.hpp"

namespace korvel::json {

std::string ReadError::text() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

std::string invalid_type(std::string_view what, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", what, expected);
}
std::string invalid_value(std::string_view what, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", what, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  std::string list;
  if (names.size() == 1) {
    list = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", name, list);
}

std::string elements_in_sequence(std::size_t count) {
  return fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
}
std::string with_elements(std::string_view what, std::size_t count) {
  return fmt::format("{} with {} element{}", what, count, count == 1 ? "" : "s");
}

std::string describe_string(std::string_view text) { return "string " + debug::quote(text); }

std::string describe_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_float(double v) { return fmt::format("floating point `{}`", format_f64(v)); }

Read<std::size_t> variant_by_name(std::string_view name, std::span<const std::string_view> variants) {
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == name) return i;
  return read_fail(unknown_variant(name, variants));
}

}  // namespace korvel::json
