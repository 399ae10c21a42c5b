#include "cli/output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/testing/testing.hpp"

namespace korvel::cli {
namespace {

struct Cred {
  std::string name;
  std::optional<std::string> value;
};

class CaptureOutput : public OutputStream {
 public:
  Result<void> write(std::string_view text) override {
    if (fail_after_ >= 0 && int(writes.size()) >= fail_after_) return fail("No space left on device (os error 28)");
    writes.emplace_back(text);
    return {};
  }
  std::string all() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
  int fail_after_ = -1;
};

struct Row {
  OutputFormat format;
  std::string name;
  std::string value;
  std::string written;
};

TEST(Output, AssignmentsByteForByte) {
  using F = OutputFormat;
  const Row rows[] = {
      {F::ShEnv, "TOKEN", "abc123", "TOKEN=abc123\n"},
      {F::ShEnv, "TOKEN", "a b", "TOKEN='a b'\n"},
      {F::ShEnv, "TOKEN", "it's", "TOKEN='it'\\''s'\n"},
      {F::ShEnv, "TOKEN", "x!", "TOKEN='x'\\!''\n"},
      {F::ShEnv, "TOKEN", "", "TOKEN=''\n"},
      {F::ShExport, "TOKEN", "abc", "export TOKEN=abc\n"},
      {F::ShExport, "TOKEN", "a=b,c/d.e+f_g-h", "export TOKEN=a=b,c/d.e+f_g-h\n"},
      {F::ShExport, "TOKEN", "l1\nl2", "export TOKEN='l1\nl2'\n"},
      {F::ShEnv, "T", "$(id)`id`\"\\", "T='$(id)`id`\"\\'\n"},
      {F::ShEnv, "T", "caf\xC3\xA9", "T='caf\xC3\xA9'\n"},
      {F::PowershellEnv, "TOKEN", "it's", "$env:TOKEN='it''s';"},
      {F::PowershellEnv, "TOKEN", "", "$env:TOKEN='';"},
      {F::PowershellEnv, "TOKEN", "a\r\nb$x`", "$env:TOKEN='a\r\nb$x`';"},
      {F::PowershellEnv, "T", "\xE2\x80\x98q\xE2\x80\x99r\xE2\x80\x9As\xE2\x80\x9B",
       "$env:T='\xE2\x80\x98\xE2\x80\x98q\xE2\x80\x99\xE2\x80\x99r\xE2\x80\x9A\xE2\x80\x9As\xE2\x80\x9B\xE2\x80\x9B';"},
      {F::PowershellEnv, "T", "\xE2\x80\x9C\"", "$env:T='\xE2\x80\x9C\"';"},  // double quotes stay single
  };
  for (const auto& r : rows) {
    CaptureOutput out;
    std::vector<Cred> creds{{r.name, r.value}};
    ASSERT_TRUE(print_credentials(credential_views(creds), r.format, out)) << r.value;
    EXPECT_EQ(out.writes, std::vector<std::string>{r.written}) << r.value;
  }
}

TEST(Output, PowershellAssignmentsFollowOnOneLine) {
  CaptureOutput out;
  std::vector<Cred> creds{{"A", "1"}, {"B", "2"}};
  ASSERT_TRUE(print_credentials(credential_views(creds), OutputFormat::PowershellEnv, out));
  EXPECT_EQ(out.writes, (std::vector<std::string>{"$env:A='1';", "$env:B='2';"}));
}

TEST(Output, MissingValuesAreReportedAfterTheOthersAreWritten) {
  {
    CaptureOutput out;
    std::vector<Cred> creds{{"A", "1"}, {"B", std::nullopt}, {"C", "3"}};
    auto r = print_credentials(credential_views(creds), OutputFormat::ShExport, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "Credential(s) not returned by tenant: B");
    EXPECT_EQ(out.all(), "export A=1\nexport C=3\n");
  }
  {
    CaptureOutput out;
    std::vector<Cred> creds{{"A", std::nullopt}, {"B", std::nullopt}};
    auto r = print_credentials(credential_views(creds), OutputFormat::ShEnv, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "Credential(s) not returned by tenant: A, B");
    EXPECT_TRUE(out.writes.empty());
  }
  CaptureOutput out;
  std::vector<Cred> none;
  EXPECT_TRUE(print_credentials(credential_views(none), OutputFormat::ShEnv, out));
}

TEST(Output, PartitionKeepsOrder) {
  std::vector<Cred> creds{{"A", std::nullopt}, {"B", "x"}, {"C", std::nullopt}, {"D", ""}};
  auto p = partition_credentials(credential_views(creds));
  ASSERT_EQ(p.with_value.size(), 2u);
  ASSERT_EQ(p.without_value.size(), 2u);
  EXPECT_EQ(p.with_value[0].name, "B");
  EXPECT_EQ(p.with_value[1].name, "D");
  EXPECT_EQ(p.without_value[0].name, "A");
  EXPECT_EQ(p.without_value[1].name, "C");
}

TEST(Output, NamesThatAreNoVariableNamesAreRefusedBeforeAnyOutput) {
  for (auto format : {OutputFormat::ShEnv, OutputFormat::ShExport, OutputFormat::PowershellEnv}) {
    CaptureOutput out;
    std::vector<Cred> creds{{"GOOD", "1"}, {"a;rm -rf ~", "2"}, {"1X", "3"}, {"", "4"}, {"ok_2", "5"},
                            {"MISSING-NAME", std::nullopt}};
    auto r = print_credentials(credential_views(creds), format, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(),
              R"(Credential name(s) not usable as environment variable names: "a;rm -rf ~", "1X", "")");
    EXPECT_TRUE(out.writes.empty());
  }
  const std::pair<std::string, bool> names[] = {{"A", true},   {"_", true},   {"a_B9", true}, {"9a", false},
                                                {"a-b", false}, {"a b", false}, {"\xC3\xA9", false}, {"a$", false},
                                                {"a\n", false}, {"", false}};
  for (const auto& [name, ok] : names) EXPECT_EQ(valid_variable_name(name), ok) << name;
}

TEST(Output, AWriteFailureStopsAtOnce) {
  CaptureOutput out;
  out.fail_after_ = 1;
  std::vector<Cred> creds{{"A", "1"}, {"B", "2"}, {"C", std::nullopt}};
  auto r = print_credentials(credential_views(creds), OutputFormat::ShEnv, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "No space left on device (os error 28)");
  EXPECT_EQ(out.writes, std::vector<std::string>{"A=1\n"});
}

TEST(Output, ClosedPipeGivesBrokenPipe) {
  auto old = ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  FdOutput out(fds[1]);
  std::vector<Cred> creds{{"A", "1"}};
  auto r = print_credentials(credential_views(creds), OutputFormat::ShEnv, out);
  ::close(fds[1]);
  ::signal(SIGPIPE, old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "Broken pipe (os error 32)");
}

// Evaluates `script` with `shell` and gives what the shell printed.
std::string run_shell(const std::string& shell, const std::string& script_path, const std::string& name) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::string code = ". \"$1\" && printf '%s' \"$" + name + "\"";
    ::execl(shell.c_str(), shell.c_str(), "-c", code.c_str(), "sh", script_path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shell << " status " << status;
  return out;
}

TEST(Output, PosixFormsRoundTripThroughRealShells) {
  const std::string values[] = {
      "plain",  "",       "a b",          "it's",          "'",        "''\\'",     "x!",   "!!",  "$(touch /tmp/korvel-pwned)",
      "`id`",   "${HOME}", "a\nb\n",      "tab\there",    "\"dq\"",   "back\\slash", "caf\xC3\xA9 \xE2\x80\x99", "*?[a]",
      "~root",  "a;b|c&d", "#comment",    "-n",           "=",        "%s%n",       "\r\n", " lead", "trail ",
  };
  const std::string dir = testing::make_temp_dir("korvel-output");
  for (const std::string shell : {"/bin/dash", "/bin/bash"}) {
    if (::access(shell.c_str(), X_OK) != 0) GTEST_FAIL() << shell << " is missing";
    for (auto format : {OutputFormat::ShEnv, OutputFormat::ShExport}) {
      for (const auto& v : values) {
        CaptureOutput out;
        std::vector<Cred> creds{{"KORVEL_VALUE", v}};
        ASSERT_TRUE(print_credentials(credential_views(creds), format, out));
        const std::string path = dir + "/script.sh";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << out.all();
        EXPECT_EQ(run_shell(shell, path, "KORVEL_VALUE"), v) << shell << ": " << out.all();
      }
    }
  }
  EXPECT_NE(::access("/tmp/korvel-pwned", F_OK), 0);
}

}  // namespace
}  // namespace korvel::cli
