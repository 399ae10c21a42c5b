#pragma once
// What identifies a file's content without reading it: device, inode, size and modification time.

#include <chrono>
#include <cstdint>
#include <string>

#include "support/error/error.hpp"

namespace korvel::os {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// stat(2) of `path` (following links); the error text is the system's message.
[[nodiscard]] Result<FileIdentity> file_identity(const std::string& path);
// fstat(2) of an open descriptor.
[[nodiscard]] Result<FileIdentity> file_identity_of_fd(int fd);

}  // namespace korvel::os
