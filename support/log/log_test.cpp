/*
 * Checks the line format, the filter rules and the return of the previous logger. Apart from the
 * pure formatting test, the tests install a `ScopedCapture`, then ask which levels pass or log
 * through the usual functions and read back what the sink kept. The logger is process-wide, so
 * each capture lives in a scope whose end puts the earlier config back.
 */
#include "support/log/log.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace korvel::log {
namespace {

using namespace std::chrono;

// `sys_days` turns the date into a count of days since the epoch, to which the time of day is
// added; the result is UTC.
runtime::Clock::WallTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(LogFormat, LineIsTimestampLevelTargetMessage) {
  auto t = at(2025, 3, 4, 6, 7, 5, 123456);
  EXPECT_EQ(format_timestamp(t), "2025-03-04T06:07:05.123456Z");
  // The extra 999 ns must be cut off: rounding would give .000008. The 7 also shows the padding to
  // six digits.
  EXPECT_EQ(format_timestamp(at(1999, 12, 31, 23, 59, 59, 7) + nanoseconds(999)), "1999-12-31T23:59:59.000007Z");
  EXPECT_EQ(format_log_line({t, Level::Debug, "korvel_agent_cli::errors", "it failed: x"}),
            "2025-03-04T06:07:05.123456Z DEBUG korvel_agent_cli::errors it failed: x\n");
  const std::pair<Level, std::string> names[] = {
      {Level::Error, "ERROR"}, {Level::Warn, "WARN"}, {Level::Info, "INFO"}, {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"}};
  for (const auto& [level, name] : names) EXPECT_EQ(level_name(level), name);
}

TEST(LogFormat, CapturedLinesUseTheInjectedClock) {
  auto clock = std::make_shared<runtime::FakeClock>(at(2025, 3, 4, 6, 7, 5, 123456));
  ScopedCapture capture(LevelFilter::Trace, {}, clock);
  info("korvel_types::x", "value {} and {}", 1, "two");
  // One microsecond moves the last digit from 6 to 7, which shows that a record takes its time
  // when it is emitted.
  clock->advance(microseconds(1));
  warn("korvel_types::y", "second");
  EXPECT_EQ(capture.sink().lines(),
            (std::vector<std::string>{"2025-03-04T06:07:05.123456Z INFO korvel_types::x value 1 and two\n",
                                      "2025-03-04T06:07:05.123457Z WARN korvel_types::y second\n"}));
}

// Tries the levels from most to least severe, so comparing the whole list catches a gap as well as
// a wrong limit.
std::vector<Level> passing(std::string_view target) {
  std::vector<Level> out;
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
    if (enabled(l, target)) out.push_back(l);
  return out;
}

TEST(LogFilter, GlobalThresholds) {
  using L = Level;
  const std::pair<LevelFilter, std::vector<Level>> cases[] = {
      {LevelFilter::Off, {}},
      {LevelFilter::Error, {L::Error}},
      {LevelFilter::Warn, {L::Error, L::Warn}},
      {LevelFilter::Info, {L::Error, L::Warn, L::Info}},
      {LevelFilter::Debug, {L::Error, L::Warn, L::Info, L::Debug}},
      {LevelFilter::Trace, {L::Error, L::Warn, L::Info, L::Debug, L::Trace}},
  };
  for (const auto& [filter, want] : cases) {
    // Made anew in each round; its destructor restores the earlier logger before the next filter
    // is tried.
    ScopedCapture capture(filter);
    EXPECT_EQ(passing("korvel_assessment::gather"), want) << int(filter);
  }
}

TEST(LogFilter, HeldBackTargetsStayAtWarn) {
  auto held = program_config(LevelFilter::Off).held_back;
  // Adding or removing a held-back target means changing this count.
  ASSERT_EQ(held.size(), 6u);
  {
    // A prefix threshold replaces the global one and does not merely cap it: with the global level
    // Off, these targets still pass errors and warnings.
    ScopedCapture capture(LevelFilter::Off, held);
    EXPECT_EQ(passing("korvel_types"), std::vector<Level>{});
    for (const auto& prefix : kHeldBackTargets)
      EXPECT_EQ(passing(prefix + "::conn"), (std::vector<Level>{Level::Error, Level::Warn})) << prefix;
    warn("korvel_grpc::http2", "kept");
    error("korvel_assessment::gather", "dropped");
    // The http2 warning is kept by its prefix; the gather error has no prefix and falls to the
    // global Off.
    EXPECT_EQ(capture.sink().records().size(), 1u);
  }
  {
    ScopedCapture capture(LevelFilter::Trace, held);
    EXPECT_EQ(passing("korvel_types").size(), 5u);
    EXPECT_EQ(passing("korvel_support::tls"), (std::vector<Level>{Level::Error, Level::Warn}));
    // A target that merely begins with a held-back prefix counts as that library.
    EXPECT_EQ(passing("korvel_support::httpfoo"), (std::vector<Level>{Level::Error, Level::Warn}));
    debug("korvel_grpc::http2", "dropped");
    // The target continues past the prefix and is still held: Info is 3, above the prefix's Warn
    // at 2.
    info("korvel_grpc::middleware::retry", "dropped");
    debug("korvel_controlplane::connection", "kept");
    EXPECT_EQ(capture.sink().messages("korvel_controlplane::connection"), std::vector<std::string>{"kept"});
    EXPECT_EQ(capture.sink().records().size(), 1u);
  }
}

TEST(LogFilter, LongestPrefixDecides) {
  // `lib::inner::x` begins with both prefixes. The longer one decides, though it is listed second
  // and is the looser of the two.
  ScopedCapture capture(LevelFilter::Warn, {{"lib", LevelFilter::Error}, {"lib::inner", LevelFilter::Debug}});
  EXPECT_EQ(threshold_for("lib::inner::x"), LevelFilter::Debug);
  EXPECT_EQ(threshold_for("lib::outer"), LevelFilter::Error);
  EXPECT_EQ(threshold_for("other"), LevelFilter::Warn);
  // Changes the global level alone: `other` follows it, while `lib::outer` keeps the threshold of
  // its prefix.
  set_level(LevelFilter::Info);
  EXPECT_EQ(threshold_for("other"), LevelFilter::Info);
  EXPECT_EQ(threshold_for("lib::outer"), LevelFilter::Error);
}

// An argument whose formatter raises `*count`, so a test can tell whether formatting ran.
struct Counted {
  int* count;
};

}  // namespace
}  // namespace korvel::log

// A specialization of `fmt::formatter` cannot be declared inside `korvel::log`, so the namespaces
// are closed before it and reopened after.
template <>
struct fmt::formatter<korvel::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const korvel::log::Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace korvel::log {
namespace {

TEST(LogFilter, RecordsBelowTheThresholdAreNotFormatted) {
  int count = 0;
  ScopedCapture capture(LevelFilter::Info);
  // Debug is 4 and the filter is 3, so `record` returns before it calls `fmt::format`. The
  // argument itself is still built.
  debug("korvel_types", "{}", Counted{&count});
  EXPECT_EQ(count, 0);
  info("korvel_types", "{}", Counted{&count});
  EXPECT_EQ(count, 1);
  EXPECT_EQ(capture.sink().messages("korvel_types"), std::vector<std::string>{"counted"});
}

TEST(LogFilter, CaptureRestoresThePreviousLogger) {
  {
    ScopedCapture outer(LevelFilter::Error);
    { ScopedCapture inner(LevelFilter::Trace); }
    // The outer Error filter must be back by now; a leftover Trace from the inner capture would
    // let this warning pass.
    EXPECT_FALSE(enabled(Level::Warn, "korvel_types"));
    EXPECT_TRUE(enabled(Level::Error, "korvel_types"));
  }
}

}  // namespace
}  // namespace korvel::log
