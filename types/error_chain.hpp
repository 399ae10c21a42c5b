#pragma once
// One line for an error and all its causes, for messages and log lines that embed a lower error.

#include <string>

#include "support/error/error.hpp"

namespace korvel::types {

// The error's text, then "; " and the text of each cause, outermost first.
std::string format_error_chain(const Error& error);

}  // namespace korvel::types
