#pragma once
// The one wording of a failed system call: the C library's message and the number.

#include <string>

namespace korvel {

// "No such file or directory (os error 2)" for ENOENT.
std::string errno_text(int errno_value);

}  // namespace korvel
