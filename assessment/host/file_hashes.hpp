#pragma once
// The file-hash cache layer: a digest is reused while the file is unchanged, else the file is hashed.

#include <filesystem>
#include <string>

#include "assessment/file_hashing.hpp"
#include "assessment/host/process_cache.hpp"
#include "support/runtime/clock.hpp"

namespace korvel::assessment::host {

// A cached digest is reused only while the file's device, inode, size and modification time are
// those it was hashed with and it was stored after that modification time. A new digest is
// cached only when the whole file was read.
[[nodiscard]]
Result<std::string> get_file_hash(FileHashCache& cache, const FileHashing& hasher, const runtime::Clock& clock,
                                  const std::filesystem::path& path);

}  // namespace korvel::assessment::host
