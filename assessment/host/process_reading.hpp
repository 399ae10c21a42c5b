#pragma once
// Reading a process's metadata: the reader interface, its implementations and the fresh read.

#include <cstdint>
#include <filesystem>
#include <string>

#include "assessment/host/process.hpp"
#include "support/error/error.hpp"
#include "support/runtime/clock.hpp"

namespace korvel::assessment::host {

class ProcessReading {
 public:
  virtual ~ProcessReading() = default;
  [[nodiscard]] virtual Result<std::filesystem::path> get_exe_path(std::uint32_t pid) const = 0;
  [[nodiscard]] virtual Result<runtime::Clock::WallTime> get_exe_mtime(std::uint32_t pid) const = 0;
  [[nodiscard]] virtual Result<std::string> get_user_name(std::uint32_t pid) const = 0;
  [[nodiscard]] virtual Result<std::string> get_command_line(std::uint32_t pid) const = 0;
  [[nodiscard]] virtual Result<std::string> get_name(std::uint32_t pid) const = 0;
};

inline constexpr std::string_view kProcessMetadataUnavailable =
    "Process metadata gathering is not available on this platform.";

// Fails every read with kProcessMetadataUnavailable.
class NonLinuxProcessReader : public ProcessReading {
 public:
  [[nodiscard]] Result<std::filesystem::path> get_exe_path(std::uint32_t pid) const override;
  [[nodiscard]] Result<runtime::Clock::WallTime> get_exe_mtime(std::uint32_t pid) const override;
  [[nodiscard]] Result<std::string> get_user_name(std::uint32_t pid) const override;
  [[nodiscard]] Result<std::string> get_command_line(std::uint32_t pid) const override;
  [[nodiscard]] Result<std::string> get_name(std::uint32_t pid) const override;
};

// Reads /proc.
class ProcfsProcessReader : public ProcessReading {
 public:
  [[nodiscard]] Result<std::filesystem::path> get_exe_path(std::uint32_t pid) const override;
  [[nodiscard]] Result<runtime::Clock::WallTime> get_exe_mtime(std::uint32_t pid) const override;
  [[nodiscard]] Result<std::string> get_user_name(std::uint32_t pid) const override;
  [[nodiscard]] Result<std::string> get_command_line(std::uint32_t pid) const override;
  [[nodiscard]] Result<std::string> get_name(std::uint32_t pid) const override;
};

struct ProcessMetadata {
  std::filesystem::path exe_path;
  std::string user_name;
  std::string command_line;
  std::string name;
};

// Path, user name, command line and name, or the first error.
[[nodiscard]] Result<ProcessMetadata> join_process_metadata(const ProcessReading& reader, std::uint32_t pid);

// The four reads, then the executable's modification time. A failed read gives
// "Failed to read process metadata; PID: <pid>; Cause: <error>"; a failed time its own error.
[[nodiscard]] Result<ProcessAssessment> read_process_assessment(const ProcessReading& reader, std::uint32_t pid);

}  // namespace korvel::assessment::host
