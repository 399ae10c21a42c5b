/*
 * Joins strerror's message for an errno value with the number itself.
 */
#include "support/error/errno_text.hpp"

#include <cstring>

#include <fmt/format.h>

namespace korvel {

std::string errno_text(int errno_value) {
  return fmt::format("{} (os error {})", std::strerror(errno_value), errno_value);
}

}  // namespace korvel
