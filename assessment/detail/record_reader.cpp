#include "assessment/detail/record_reader.hpp"

namespace korvel::assessment::detail {

Result<void> read_text_record(std::string_view text, std::string_view expected, std::span<const json::Field> fields,
                              const std::vector<std::string*>& slots) {
  auto r = json::read_text(text, [&](json::Deserializer& d) -> json::Read<void> {
    return json::read_record(d, expected, fields, [&](std::size_t i, json::Deserializer& field) -> json::Read<void> {
      auto s = field.string();
      if (!s) return json::read_fail(std::move(s).error());
      *slots[i] = std::move(*s);
      return {};
    });
  });
  if (!r) return fail(r.error().text());
  return {};
}

}  // namespace korvel::assessment::detail
