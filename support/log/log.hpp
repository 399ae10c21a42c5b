#pragma once
// Logging: records with a level and a target (the writing module's path, e.g.
// "korvel_assessment::gather"); the message is always a format argument:
//   log::debug("korvel_assessment::gather", "probe failed: {}", why);
// A record below the threshold costs one atomic load and no formatting.
//
// Each line is "<UTC time, RFC 3339, microseconds>Z LEVEL target message\n", written to stderr in one
// write. Until `install` runs nothing passes. Targets that begin with one of `kHeldBackTargets` (the
// transport layers below our own modules) are held at warn whatever the global level.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/runtime/clock.hpp"

namespace korvel::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
// A threshold: a record passes when its level is at or below it.
enum class LevelFilter { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Target prefixes of the transport layers: HTTP/2, HTTP, its utilities, the HTTP client, TLS and the
// call middleware of the gRPC channel. Code standing in for those layers logs under these targets.
inline const std::vector<std::string> kHeldBackTargets = {
    "korvel_grpc::http2",          "korvel_support::http", "korvel_support::http_util",
    "korvel_support::http_client", "korvel_support::tls",  "korvel_grpc::middleware",
};

struct Record {
  runtime::Clock::WallTime time;
  Level level;
  std::string target;
  std::string message;
};

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
// 2025-03-04T06:07:05.123456Z
std::string format_timestamp(runtime::Clock::WallTime time);
// The whole line of one record, ending in "\n".
std::string format_log_line(const Record& record);

// Where records go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Standard error, one write(2) per line; a failed write is ignored.
class StderrSink : public Sink {
 public:
  void write(const Record& record) override;
};

// Keeps every record, for tests.
class CaptureSink : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  // The formatted lines, in order.
  std::vector<std::string> lines() const;
  // The messages of records whose target is `target`.
  std::vector<std::string> messages(std::string_view target) const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

struct Config {
  LevelFilter global = LevelFilter::Warn;
  // Prefix and its own threshold; the longest prefix a target begins with decides.
  std::vector<std::pair<std::string, LevelFilter>> held_back;
  std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
};

// The program's logger: `global`, every held-back target at warn, standard error.
Config program_config(LevelFilter global);

// Replaces the process-wide logger.
void install(Config config);
// Changes the global threshold of the installed logger.
void set_level(LevelFilter global);
// The threshold that applies to `target`.
LevelFilter threshold_for(std::string_view target);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message);

// Installs a capture sink for the life of the object (then the previous logger comes back).
class ScopedCapture {
 public:
  explicit ScopedCapture(LevelFilter global = LevelFilter::Trace,
                         std::vector<std::pair<std::string, LevelFilter>> held_back = {},
                         std::shared_ptr<runtime::Clock> clock = runtime::system_clock());
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<const Config> previous_;
};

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
