#pragma once
// The process-wide caches of the host gatherer: process records by timestamped pid and file
// digests by path, each bounded at 1000 entries and shared by every gathering.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "assessment/host/lru_map.hpp"
#include "assessment/host/process.hpp"
#include "support/os/file_identity.hpp"
#include "support/runtime/clock.hpp"

namespace korvel::assessment::host {

// A process named by its pid and start time, so a reused pid is another key.
struct TimestampedPid {
  std::uint32_t pid = 0;
  std::uint64_t starttime = 0;
  friend bool operator==(const TimestampedPid&, const TimestampedPid&) = default;
};

// TimestampedPid { pid: 1, starttime: 2 }
std::string debug_string(const TimestampedPid& pid);

struct TimestampedPidHash {
  std::size_t operator()(const TimestampedPid& p) const noexcept {
    return std::hash<std::uint64_t>{}(p.starttime * 0x9E3779B97F4A7C15ull ^ p.pid);
  }
};

struct FileHashEntry {
  std::string hash;  // 64 lowercase hex digits
  runtime::Clock::WallTime hashed_at;
  // The file as it was opened for hashing; a changed identity makes the entry stale.
  os::FileIdentity identity;
};

struct PathHash {
  std::size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
};

inline constexpr std::size_t kHostCacheCapacity = 1000;

struct ProcessAssessmentCache {
  std::mutex mutex;
  LruMap<TimestampedPid, ProcessAssessment, TimestampedPidHash> map{kHostCacheCapacity};
};

struct FileHashCache {
  std::mutex mutex;
  LruMap<std::filesystem::path, FileHashEntry, PathHash> map{kHostCacheCapacity};
};

struct HostGathererCaches {
  std::shared_ptr<FileHashCache> file_hashes;
  std::shared_ptr<ProcessAssessmentCache> processes;
};

// The two process-wide caches, created empty on the first call.
HostGathererCaches host_gatherer_caches();

}  // namespace korvel::assessment::host
