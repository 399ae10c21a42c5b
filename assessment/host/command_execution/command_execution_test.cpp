/*
 * Runs real shell commands through SpawnedCommandExecution and checks the captured bytes, the exit
 * status and the error for a program that cannot be started.
 */
#include "assessment/host/command_execution/command_execution.hpp"

#include <gtest/gtest.h>

#include "support/testing/testing.hpp"

namespace korvel::assessment::host {
namespace {

TEST(CommandExecution, CapturesBothStreamsAndTheExitCode) {
  auto r = SpawnedCommandExecution().execute({"sh", {"-c", "printf out; printf err >&2; exit 3"}, {}, {}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, (ExitStatus{3, std::nullopt}));
  EXPECT_EQ(r->stdout_bytes, "out");
  EXPECT_EQ(r->stderr_bytes, "err");
}

TEST(CommandExecution, LargeOutputOnBothStreamsDoesNotBlock) {
  // Both streams carry more than the usual 64 KiB pipe buffer, so the child would stall if one
  // were read only after the other; standard output totals 300000 + 100000 = 400000 bytes.
  auto r = SpawnedCommandExecution().execute(
      {"sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; head -c 100000 /dev/zero"}, {}, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_bytes.size(), 400000u);
  EXPECT_EQ(r->stderr_bytes.size(), 200000u);
}

TEST(CommandExecution, EnvironmentWorkingDirectoryAndSignals) {
  std::string dir = korvel::testing::make_temp_dir("cmd");
  auto r = SpawnedCommandExecution().execute(
      {"/bin/sh", {"-c", "printf \"$ONLY:$(pwd)\""}, std::map<std::string, std::string>{{"ONLY", "x"}}, dir});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_bytes, "x:" + dir);
  // $$ is the shell's own process ID, so the shell itself dies by signal 9 and no exit code is
  // set.
  auto killed = SpawnedCommandExecution().execute({"sh", {"-c", "kill -9 $$"}, {}, {}});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->status, (ExitStatus{std::nullopt, 9}));
}

TEST(CommandExecution, MissingProgramIsTheIoError) {
  auto r = SpawnedCommandExecution().execute({"no-such-program-korvel", {}, {}, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvel::assessment::host
