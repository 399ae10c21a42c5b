#pragma once
// The debug forms of the assessment records: `Name { field: value, ... }`, texts debug_quote with
// escapes, None / Some(value), lists in brackets. Secrets never pass through here unredacted.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::assessment::detail {

// A text in double quotes, with \", \\, \n, \r, \t, \0 and \u{..} for other control characters.
std::string debug_quote(std::string_view text);

// Checks strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

template <typename T, typename F>
std::string optional_debug(const std::optional<T>& value, F&& show) {
  if (!value) return "None";
  return "Some(" + show(*value) + ")";
}

template <typename T, typename F>
std::string list_debug(const std::vector<T>& values, F&& show) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += show(values[i]);
  }
  return out + "]";
}

// `Name { a: 1, b: 2 }`; a record without fields prints as its name alone.
std::string record_debug(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& fields);

// {"key": value, ...} with each value shown by `show`.
template <typename F>
std::string map_debug(const std::map<std::string, std::string>& values, F&& show) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : values) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(k) + ": " + show(v);
  }
  return out + "}";
}

}  // namespace korvel::assessment::detail
