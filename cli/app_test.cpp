/*
 * Feeds hand-made environment arrays to take_environment_snapshot and the listed log levels to
 * log_threshold, and compares the results with expected values.
 */
#include "cli/app.hpp"

#include <gtest/gtest.h>

namespace korvel::cli {
namespace {

TEST(App, EnvironmentSnapshotKeepsRawValuesAndTheLaterDuplicate) {
  // `d` repeats the name A and wins, `f` has no '=' and is dropped, and `g` splits at its first
  // '='.
  std::string a = "B=2", b = "A=first", c = "BAD=\xFF\xFE", d = "A=second", e = "EMPTY=", f = "NOEQUALS",
              g = "EQ=a=b";
  // The closing null pointer is what ends the loop.
  char* envp[] = {a.data(), b.data(), c.data(), d.data(), e.data(), f.data(), g.data(), nullptr};
  auto env = take_environment_snapshot(envp);
  EXPECT_EQ(env, (cmdline::Env{{"A", "second"}, {"B", "2"}, {"BAD", "\xFF\xFE"}, {"EMPTY", ""}, {"EQ", "a=b"}}));
  EXPECT_TRUE(take_environment_snapshot(nullptr).empty());
}

TEST(App, LogLevelsMapToThresholds) {
  using L = types::LogLevel;
  using F = log::LevelFilter;
  const std::pair<L, F> table[] = {{L::Off, F::Off},     {L::Trace, F::Trace}, {L::Debug, F::Debug},
                                   {L::Info, F::Info},   {L::Warn, F::Warn},   {L::Error, F::Error}};
  for (const auto& [level, filter] : table) EXPECT_EQ(log_threshold(level), filter);
}

}  // namespace
}  // namespace korvel::cli
