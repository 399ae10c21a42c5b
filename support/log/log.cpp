/*
 * Filters log records by level and target and hands those that pass to the installed sink. The
 * configuration is an immutable snapshot behind a mutex-guarded shared pointer: a change builds a
 * new one and swaps it in. An atomic holds the loosest threshold of that snapshot, so `enabled`
 * can turn a record away without the lock. `emit` checks again on its own snapshot, then stamps
 * the time and writes outside the lock.
 */
#include "support/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace korvel::log {
namespace {

// Nothing passes before the program installs its logger.
std::atomic<int> g_max{0};
std::mutex g_mu;
std::shared_ptr<const Config> g_config;

std::shared_ptr<const Config> current() {
  std::lock_guard lock(g_mu);
  return g_config;
}

// The maximum covers the prefix thresholds too: with a global Off and one prefix at Warn it is 2,
// so that prefix's warnings get past the quick check in `enabled`. A null config gives 0, below
// every level.
void replace(std::shared_ptr<const Config> config) {
  int max = 0;
  if (config) {
    max = int(config->global);
    for (const auto& [prefix, level] : config->held_back) max = std::max(max, int(level));
  }
  // Pointer and maximum change under one lock, so two concurrent replacements cannot leave the
  // config of one with the maximum of the other.
  std::lock_guard lock(g_mu);
  g_config = std::move(config);
  g_max.store(max, std::memory_order_relaxed);
}

LevelFilter threshold_in(const Config& config, std::string_view target) {
  std::size_t best = 0;
  bool matched = false;
  LevelFilter level = config.global;
  for (const auto& [prefix, filter] : config.held_back) {
    // `matched` lets an empty prefix, of length 0, override the global level. The strict `>` keeps
    // the first of two equal prefixes.
    if (target.substr(0, prefix.size()) == prefix && (!matched || prefix.size() > best)) {
      matched = true;
      best = prefix.size();
      level = filter;
    }
  }
  return level;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::string format_timestamp(runtime::Clock::WallTime time) {
  using namespace std::chrono;
  // `floor` rounds toward the past, so times before 1970 also split into a day and a non-negative
  // time of day.
  auto us = floor<microseconds>(time);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{us - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     tod.subseconds().count());
}

std::string format_log_line(const Record& r) {
  return fmt::format("{} {} {} {}\n", format_timestamp(r.time), level_name(r.level), r.target, r.message);
}

void StderrSink::write(const Record& record) {
  std::string line = format_log_line(record);
  std::string_view rest = line;
  // stderr is unbuffered; one write keeps concurrent lines apart.
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    // An interrupted write is retried and a short one goes on with the rest; after another failure
    // the rest of the line is dropped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(std::size_t(n));
  }
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> CaptureSink::lines() const {
  std::vector<std::string> out;
  // `records()` returns a copy made under the lock, so formatting does not hold up writers.
  for (const auto& r : records()) out.push_back(format_log_line(r));
  return out;
}

std::vector<std::string> CaptureSink::messages(std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.target == target) out.push_back(r.message);
  return out;
}

Config program_config(LevelFilter global) {
  Config c;
  c.global = global;
  for (const auto& prefix : kHeldBackTargets) c.held_back.emplace_back(prefix, LevelFilter::Warn);
  return c;
}

void install(Config config) { replace(std::make_shared<const Config>(std::move(config))); }

void set_level(LevelFilter global) {
  auto old = current();
  // The copy keeps sink, clock and prefixes. With nothing installed it starts from the defaults,
  // so this call then installs a stderr logger.
  Config c = old ? *old : Config{};
  c.global = global;
  install(std::move(c));
}

LevelFilter threshold_for(std::string_view target) {
  auto c = current();
  return c ? threshold_in(*c, target) : LevelFilter::Off;
}

bool enabled(Level level, std::string_view target) {
  if (int(level) > g_max.load(std::memory_order_relaxed)) return false;
  return int(level) <= int(threshold_for(target));
}

void emit(Level level, std::string_view target, std::string message) {
  // The snapshot keeps sink and clock alive through the write, even if another thread replaces the
  // logger meanwhile.
  auto c = current();
  if (!c || int(level) > int(threshold_in(*c, target))) return;
  c->sink->write(Record{c->clock->wall_now(), level, std::string(target), std::move(message)});
}

// `previous_` is read before `install` swaps the logger. Nested captures must therefore end in
// reverse order of creation.
ScopedCapture::ScopedCapture(LevelFilter global, std::vector<std::pair<std::string, LevelFilter>> held_back,
                             std::shared_ptr<runtime::Clock> clock)
    : sink_(std::make_shared<CaptureSink>()), previous_(current()) {
  Config c;
  c.global = global;
  c.held_back = std::move(held_back);
  c.sink = sink_;
  c.clock = std::move(clock);
  install(std::move(c));
}

ScopedCapture::~ScopedCapture() { replace(previous_); }

}  // namespace korvel::log
