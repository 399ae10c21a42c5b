#pragma once
// Logging: records with a level and a target (the writing module's path, e.g.
// "korvel_assessment::gather"); the message is always a format argument:
//   log::debug("korvel_assessment::gather", "probe failed: {}", why);
// A record below the threshold costs one atomic load and no formatting.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace korvel::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Where finished lines go. The default writes each line to stderr in one write.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// The most verbose level that passes for `target` (0 = nothing passes).
bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message);

template <typename... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace korvel::log
