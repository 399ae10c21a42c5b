#pragma once
// Reading a record of text fields from a whole JSON document with the shared reader.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error/error.hpp"
#include "support/json/read_helpers.hpp"

namespace korvel::assessment::detail {

// Every field required and a string, written into `slots` in declaration order. Object and array forms;
// only white space may follow. The error is the reader's text with its position.
Result<void> read_text_record(std::string_view text, std::string_view expected, std::span<const json::Field> fields,
                              const std::vector<std::string*>& slots);

}  // namespace korvel::assessment::detail
