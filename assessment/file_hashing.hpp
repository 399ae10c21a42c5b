#pragma once
// Hashing a file as a stream: SHA-256 through one 8,192-byte buffer.

#include <filesystem>
#include <string>

#include "support/error/error.hpp"
#include "support/os/file_identity.hpp"

namespace korvel::assessment {

enum class DigestAlgorithm { Sha256 };

struct FileDigest {
  std::string hex;          // lowercase, most significant nibble first
  os::FileIdentity identity;  // the opened file, taken before the first read
};

class FileHashing {
 public:
  virtual ~FileHashing() = default;
  // The digest of the whole file. A failed open or read gives the I/O error's text and no digest.
  [[nodiscard]]
  virtual Result<FileDigest> hash_file(const std::filesystem::path& path, DigestAlgorithm algorithm) const = 0;
};

class Sha256FileHasher : public FileHashing {
 public:
  [[nodiscard]]
  Result<FileDigest> hash_file(const std::filesystem::path& path, DigestAlgorithm algorithm) const override;
};

}  // namespace korvel::assessment
