#pragma once
// Compact JSON text of a value: no blanks, object members in the value's order (sorted for
// `nlohmann::json`), floats as `format_f64` writes them, strings with the standard escapes.
// Never throws: text that is not UTF-8 is written with U+FFFD in place of the bad bytes.

#include <string>

#include <nlohmann/json.hpp>

namespace korvel::json {

std::string write_compact(const nlohmann::json& value);
std::string write_compact(const nlohmann::ordered_json& value);

// A JSON string literal of `text` (quotes included).
std::string quote_string(std::string_view text);

}  // namespace korvel::json
