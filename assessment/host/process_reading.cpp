/*
 * Collects the facts about one process through a ProcessReading, which is either backed by /proc
 * or fails on each call. read_process_assessment first gathers the four text facts through
 * join_process_metadata, then checks the modification time, and builds the record only when all of
 * that worked. A partial record is therefore not returned.
 */
#include "assessment/host/process_reading.hpp"

#include <fmt/format.h>

#include "support/os/file_identity.hpp"
#include "support/os/process_info.hpp"

namespace korvel::assessment::host {

Result<std::filesystem::path> NonLinuxProcessReader::get_exe_path(std::uint32_t) const {
  return fail(std::string(kProcessMetadataUnavailable));
}
Result<runtime::Clock::WallTime> NonLinuxProcessReader::get_exe_mtime(std::uint32_t) const {
  return fail(std::string(kProcessMetadataUnavailable));
}
Result<std::string> NonLinuxProcessReader::get_user_name(std::uint32_t) const {
  return fail(std::string(kProcessMetadataUnavailable));
}
Result<std::string> NonLinuxProcessReader::get_command_line(std::uint32_t) const {
  return fail(std::string(kProcessMetadataUnavailable));
}
Result<std::string> NonLinuxProcessReader::get_name(std::uint32_t) const {
  return fail(std::string(kProcessMetadataUnavailable));
}

Result<std::filesystem::path> ProcfsProcessReader::get_exe_path(std::uint32_t pid) const {
  auto path = os::process_exe_path(pid);
  if (!path) return fail(std::move(path).error());
  return std::filesystem::path(*path);
}
Result<runtime::Clock::WallTime> ProcfsProcessReader::get_exe_mtime(std::uint32_t pid) const {
  auto id = os::file_identity(fmt::format("/proc/{}/exe", pid));
  // The message names the PID itself because read_process_assessment passes this error on without
  // adding its own prefix.
  if (!id) return fail(fmt::format("Failed to read executable modification time; PID: {}; Cause: {}", pid,
                                   id.error().message()));
  return id->modified;
}
Result<std::string> ProcfsProcessReader::get_user_name(std::uint32_t pid) const { return os::process_user_name(pid); }
Result<std::string> ProcfsProcessReader::get_command_line(std::uint32_t pid) const {
  return os::process_command_line(pid);
}
Result<std::string> ProcfsProcessReader::get_name(std::uint32_t pid) const { return os::process_name(pid); }

// Stops at the first failing read, so the order path, user name, command line, name decides which
// error is reported when several would fail.
Result<ProcessMetadata> join_process_metadata(const ProcessReading& reader, std::uint32_t pid) {
  ProcessMetadata m;
  auto path = reader.get_exe_path(pid);
  if (!path) return fail(std::move(path).error());
  m.exe_path = std::move(*path);
  auto user = reader.get_user_name(pid);
  if (!user) return fail(std::move(user).error());
  m.user_name = std::move(*user);
  auto command_line = reader.get_command_line(pid);
  if (!command_line) return fail(std::move(command_line).error());
  m.command_line = std::move(*command_line);
  auto name = reader.get_name(pid);
  if (!name) return fail(std::move(name).error());
  m.name = std::move(*name);
  return m;
}

Result<ProcessAssessment> read_process_assessment(const ProcessReading& reader, std::uint32_t pid) {
  auto metadata = join_process_metadata(reader, pid);
  if (!metadata) {
    // With pid 8 and a user lookup failing with "no such user", the text is "Failed to read
    // process metadata; PID: 8; Cause: no such user".
    return fail(fmt::format("Failed to read process metadata; PID: {}; Cause: {}", pid, metadata.error().message()));
  }
  // The modification time must be readable; the hash cache keeps its own file identity.
  if (auto mtime = reader.get_exe_mtime(pid); !mtime) return fail(std::move(mtime).error());
  // exe_hash stays unset, since no digest is computed here. The strings are moved out of
  // `metadata`, which must not be read after this.
  ProcessAssessment record;
  record.exe_path = std::move(metadata->exe_path);
  record.user_name = std::move(metadata->user_name);
  record.pid = pid;
  record.name = std::move(metadata->name);
  record.command_line = std::move(metadata->command_line);
  return record;
}

}  // namespace korvel::assessment::host
