/*
 * Gives the debug text of a process key and hands out the shared host caches.
 */
#include "assessment/host/process_cache.hpp"

#include <fmt/format.h>

namespace korvel::assessment::host {

std::string debug_string(const TimestampedPid& pid) {
  return fmt::format("TimestampedPid {{ pid: {}, starttime: {} }}", pid.pid, pid.starttime);
}

HostGathererCaches host_gatherer_caches() {
  // Initialised once, even under concurrent first calls; returned copies share both caches.
  static const HostGathererCaches caches{std::make_shared<FileHashCache>(), std::make_shared<ProcessAssessmentCache>()};
  return caches;
}

}  // namespace korvel::assessment::host
