/*
 * Answers from the cache when the file still matches its entry, and otherwise hashes it and stores
 * the result. The lock covers the lookup and the store but not the hashing between them, so a slow
 * file does not hold up other callers, though two may hash the same file at once.
 */
#include "assessment/host/file_hashes.hpp"

#include "support/log/log.hpp"
#include "support/text/utf8.hpp"

namespace korvel::assessment::host {
namespace {

constexpr std::string_view kTarget = "korvel_assessment::host::file_hashes";

}  // namespace

Result<std::string> get_file_hash(FileHashCache& cache, const FileHashing& hasher, const runtime::Clock& clock,
                                  const std::filesystem::path& path) {
  const std::string shown = text::utf8_lossy_per_byte(path.native());
  log::debug(kTarget, "Checking cache for file hash; Path: {}", shown);
  {
    std::unique_lock lock(cache.mutex);
    const FileHashEntry* entry = cache.map.get(path);
    if (entry == nullptr) {
      log::debug(kTarget, "No cached file hash found; Path: {}", shown);
    } else {
      // A failure to read the metadata is only logged and leads to hashing. An entry stored at the
      // very time of the last modification is not reused, because a further write within the same
      // clock tick could leave the identity unchanged.
      auto now = os::file_identity(path.string());
      if (!now) {
        log::warn(kTarget, "Could not read metadata for file; Path: {}; Cause: {}", shown, now.error().message());
      } else if (*now == entry->identity && entry->hashed_at > now->modified) {
        log::debug(kTarget, "Found valid file hash; Path: {}", shown);
        return entry->hash;
      } else {
        log::info(kTarget,
                  "Found cached hash for file but the file has been modified since it was last hashed; Path: {}",
                  shown);
      }
    }
  }
  auto digest = hasher.hash_file(path, DigestAlgorithm::Sha256);
  if (!digest) return fail(std::move(digest).error());
  std::lock_guard lock(cache.mutex);
  cache.map.put(path, FileHashEntry{digest->hex, clock.wall_now(), digest->identity});
  return digest->hex;
}

}  // namespace korvel::assessment::host
