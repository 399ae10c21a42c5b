#include "support/log/log.hpp"

#include <unistd.h>

#include <chrono>

namespace korvel::log {
namespace {

std::atomic<int> g_threshold{int(Level::Warn)};

}  // namespace

bool enabled(Level level, std::string_view /*target*/) { return int(level) <= g_threshold.load(std::memory_order_relaxed); }

void emit(Level level, std::string_view target, std::string message) {
  static constexpr const char* kNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::string line = fmt::format("{} {} {}\n", kNames[int(level)], target, message);
  (void)!::write(2, line.data(), line.size());
}

}  // namespace korvel::log
