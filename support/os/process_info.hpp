#pragma once
// Facts about a running process, read from /proc in place of the Windows process facilities.

#include <cstdint>
#include <string>

#include "support/error/error.hpp"

namespace korvel::os {

// The executable's path (/proc/<pid>/exe).
[[nodiscard]] Result<std::string> process_exe_path(std::uint32_t pid);
// The name of the process's real user (/proc/<pid>/status, then the user database; the
// number itself when the database has no entry).
[[nodiscard]] Result<std::string> process_user_name(std::uint32_t pid);
// The arguments joined by single blanks (/proc/<pid>/cmdline).
[[nodiscard]] Result<std::string> process_command_line(std::uint32_t pid);
// The process name (/proc/<pid>/comm without its line feed).
[[nodiscard]] Result<std::string> process_name(std::uint32_t pid);
// The process's start time in clock ticks since boot (field 22 of /proc/<pid>/stat).
[[nodiscard]] Result<std::uint64_t> process_start_time(std::uint32_t pid);

}  // namespace korvel::os
