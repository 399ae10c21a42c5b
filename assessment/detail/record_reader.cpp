/*
 * Reads a JSON text into a caller's members by means of rows, each tying a key to a member and a
 * reader, and turns the JSON reader's error into the plain text of a Result.
 */
#include "assessment/detail/record_reader.hpp"

#include <span>

namespace korvel::assessment::detail {

json::Row text_field(std::string_view key, std::string& member) {
  return json::required(key, member, json::read_string);
}

Result<void> read_text_record(std::string_view text, std::string_view expected, std::initializer_list<json::Row> rows) {
  auto r = json::read_text(text, [&](json::Deserializer& d) -> json::Read<void> {
    return json::read_record(d, expected, std::span<const json::Row>(rows.begin(), rows.size()));
  });
  if (!r) return fail(r.error().text());
  return {};
}

}  // namespace korvel::assessment::detail
