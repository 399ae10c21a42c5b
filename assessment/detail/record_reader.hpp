#pragma once
// Reading a record of text fields from a whole JSON document with the shared reader.

#include <initializer_list>
#include <string>
#include <string_view>

#include "support/error/error.hpp"
#include "support/json/read_helpers.hpp"

namespace korvel::assessment::detail {

// A required field whose value is a string, read into `member`.
json::Row text_field(std::string_view key, std::string& member);

// A record read by `rows`, in object or array form; only white space may follow. The error is the
// reader's text with its position.
[[nodiscard]]
Result<void> read_text_record(std::string_view text, std::string_view expected, std::initializer_list<json::Row> rows);

}  // namespace korvel::assessment::detail
