/*
 * Checks the text that print_credentials writes, first against literal expected bytes and then by
 * letting real shells source it and report what they understood. Most cases build Cred records,
 * turn them into views and print into a CaptureOutput, which keeps the writes apart so that their
 * content and their number can both be asserted. The shell cases save such text as a script in a
 * temporary directory and run it through run_shell in a child process with a bare environment.
 * Views point into the Cred vector, so that vector must stay alive and unchanged until printing
 * has returned.
 */
#include "cli/output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "support/debug/debug.hpp"

#include "support/testing/testing.hpp"

namespace korvel::cli {
namespace {

// The smallest record that credential_views accepts. An empty optional means the credential came
// back without a value, which is different from an empty string.
struct Cred {
  std::string name;
  std::optional<std::string> value;
};

class CaptureOutput : public OutputStream {
 public:
  Result<void> write(std::string_view text) override {
    // The limit counts stored writes: with 1, the first write is kept and the second fails without
    // being stored. The default of -1 never fails.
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
  // In the POSIX rows a quote closes the quoted text, stands escaped and opens it again, so it's
  // becomes 'it'\''s'. In x! the special character comes last, which leaves an empty '' at the
  // end. The PowerShell rows also double the typographic single quotes U+2018 to U+201B, since
  // PowerShell accepts them as string delimiters.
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
      {F::ShEnv, "T", "=ls", "T='=ls'\n"},  // zsh would expand an unquoted =ls
      {F::ShExport, "T", "=", "export T='='\n"},
      {F::ShEnv, "T", "==", "T='=='\n"},
      {F::ShEnv, "T", "a==", "T=a==\n"},
      {F::PowershellEnv, "T", "=ls", "$env:T='=ls';"},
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
    // Comparing the list of writes, not the joined text, also proves that the assignment went out
    // in a single write.
    EXPECT_EQ(out.writes, std::vector<std::string>{r.written}) << r.value;
  }
}

// PowerShell assignments end with a semicolon and no line break, so the joined output is one line
// that can be evaluated as it stands.
TEST(Output, PowershellAssignmentsFollowOnOneLine) {
  CaptureOutput out;
  std::vector<Cred> creds{{"A", "1"}, {"B", "2"}};
  ASSERT_TRUE(print_credentials(credential_views(creds), OutputFormat::PowershellEnv, out));
  EXPECT_EQ(out.writes, (std::vector<std::string>{"$env:A='1';", "$env:B='2';"}));
}

TEST(Output, MissingValuesAreReportedAfterTheOthersAreWritten) {
  {
    CaptureOutput out;
    // The gap sits in the middle, so C shows that printing goes on past a missing value.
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
  // An empty list is a success: nothing was asked for, so nothing is missing.
  EXPECT_TRUE(print_credentials(credential_views(none), OutputFormat::ShEnv, out));
}

TEST(Output, PartitionKeepsOrder) {
  // D is empty but present, so its view holds a non-null pointer and it belongs with B among the
  // values.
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
    // A good name comes first to show that it is not written before the bad ones are found.
    // MISSING-NAME is no valid variable name either, but it has no value to print, and the
    // expected error leaves it out.
    std::vector<Cred> creds{{"GOOD", "1"}, {"a;rm -rf ~", "2"}, {"1X", "3"}, {"", "4"}, {"ok_2", "5"},
                            {"MISSING-NAME", std::nullopt}};
    auto r = print_credentials(credential_views(creds), format, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(),
              R"(Credential name(s) not usable as environment variable names: "a;rm -rf ~", "1X", "")");
    EXPECT_TRUE(out.writes.empty());
  }
  // A digit is fine anywhere but in front, and letters outside ASCII are refused. The trailing
  // line break matters because a shell would end the command there.
  const std::pair<std::string, bool> names[] = {{"A", true},   {"_", true},   {"a_B9", true}, {"9a", false},
                                                {"a-b", false}, {"a b", false}, {"\xC3\xA9", false}, {"a$", false},
                                                {"a\n", false}, {"", false}};
  for (const auto& [name, ok] : names) EXPECT_EQ(valid_variable_name(name), ok) << name;
}

TEST(Output, ValuesHoldingNulAreRefusedBeforeAnyOutputWithoutShowingThem) {
  using namespace std::string_literals;
  for (auto format : {OutputFormat::ShEnv, OutputFormat::ShExport, OutputFormat::PowershellEnv}) {
    CaptureOutput out;
    // The s suffix keeps the bytes behind the NUL; a plain literal would be cut to "se". The NUL
    // is tried in the middle, alone and at the end.
    std::vector<Cred> creds{{"GOOD", "1"}, {"PASS", "se\0cret"s}, {"LONE", "\0"s}, {"TAIL", "x\0"s},
                            {"MISSING", std::nullopt}};
    auto r = print_credentials(credential_views(creds), format, out);
    ASSERT_FALSE(r);
    const std::string text = r.error().chain_text();
    EXPECT_EQ(text, R"(Credential value(s) holding a NUL character, which no environment variable can hold: )"
                    R"("PASS", "LONE", "TAIL")");
    EXPECT_EQ(text.find("cret"), std::string::npos);
    EXPECT_TRUE(out.writes.empty());
  }
  // A bad name is the first fault told; nothing is written either way.
  CaptureOutput out;
  // The value with the NUL is listed first, yet the expected error is about the name, so all names
  // are checked before any value.
  std::vector<Cred> creds{{"PASS", "a\0b"s}, {"a b", "1"}};
  auto r = print_credentials(credential_views(creds), OutputFormat::ShEnv, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), R"(Credential name(s) not usable as environment variable names: "a b")");
  EXPECT_TRUE(out.writes.empty());
}

TEST(Output, CredentialNamesCheckedOnTheirOwn) {
  EXPECT_TRUE(check_credential_names({}));
  EXPECT_TRUE(check_credential_names({"TOKEN", "_x9"}));
  auto r = check_credential_names({"TOKEN", "a.b", "", "$(x)"});
  ASSERT_FALSE(r);
  // The expected text itself contains )" after $(x, which would end a plain raw string early,
  // hence the x delimiter.
  EXPECT_EQ(r.error().chain_text(),
            R"x(Credential name(s) not usable as environment variable names: "a.b", "", "$(x)")x");
}

TEST(Output, AWriteFailureStopsAtOnce) {
  CaptureOutput out;
  out.fail_after_ = 1;
  // A is written, B is refused, and C has no value. The write error must win over the report about
  // C, because that report comes only after all writes have succeeded.
  std::vector<Cred> creds{{"A", "1"}, {"B", "2"}, {"C", std::nullopt}};
  auto r = print_credentials(credential_views(creds), OutputFormat::ShEnv, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "No space left on device (os error 28)");
  EXPECT_EQ(out.writes, std::vector<std::string>{"A=1\n"});
}

TEST(Output, ClosedPipeGivesBrokenPipe) {
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. With the
  // signal ignored, the write returns an error that FdOutput can report.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  FdOutput out(fds[1]);
  std::vector<Cred> creds{{"A", "1"}};
  auto r = print_credentials(credential_views(creds), OutputFormat::ShEnv, out);
  ::close(fds[1]);
  ::signal(SIGPIPE, old);
  // A failed ASSERT leaves the test at once, so the descriptor is closed and the old signal
  // handler restored before it.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "Broken pipe (os error 32)");
}

struct ShellRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` with only PATH and LC_ALL set, giving its status, standard output and standard error.
ShellRun run_shell(const std::vector<std::string>& argv, const std::string& locale, const std::string& err_path) {
  // Only standard output uses the pipe. Standard error goes to a file, so the parent can read one
  // stream to its end while the child never blocks on the other.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    // Truncating drops the messages of an earlier run that used the same path.
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    ::close(fds[0]);
    ::close(fds[1]);
    // execve needs an array of pointers that ends with a null pointer. The pointers borrow the
    // strings in argv, which stay valid in the child until the new program replaces it.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string path = "PATH=/usr/bin:/bin", lc = "LC_ALL=" + locale;
    // Nothing is inherited from the test process, so a KORVEL_V variable seen later can only come
    // from the sourced script.
    char* envp[] = {path.data(), lc.data(), nullptr};
    ::execve(args[0], args.data(), envp);
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now; while that stayed open, read would never
  // report the end of the data and the loop below would hang.
  ShellRun run;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) run.out.append(buf, std::size_t(n));
  ::close(fds[0]);
  // Waiting comes after the pipe is drained. A child that has filled the pipe blocks until
  // somebody reads, so waiting first could leave both stuck.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its own code, 127 when execve failed. Death by a signal gives 128 plus its
  // number, so signal 9 becomes 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream err(err_path, std::ios::binary);
  run.err.assign(std::istreambuf_iterator<char>(err), {});
  return run;
}

// NUL ends each field instead of separating fields, so text after the last NUL is dropped: "a",
// NUL, NUL, "b" gives "a" and "". Values may hold line breaks, but never a NUL.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    fields.push_back(text.substr(start, end - start));
  return fields;
}

struct Shell {
  std::string label;
  std::vector<std::string> argv;  // up to the -c
  std::string prelude;            // runs before the output is sourced
};

// zsh appears twice because its native mode and its sh emulation treat a leading "=" differently.
// The -f option keeps it from reading the user's startup files, which could change the parsing.
const std::vector<Shell>& shells() {
  static const std::vector<Shell> all = {
      {"dash", {"/bin/dash", "-c"}, ""},
      {"bash", {"/bin/bash", "-c"}, ""},
      {"bash --posix", {"/bin/bash", "--posix", "-c"}, ""},
      {"zsh", {"/usr/bin/zsh", "-f", "-c"}, ""},
      {"zsh emulate sh", {"/usr/bin/zsh", "-f", "-c"}, "emulate sh; "},
      {"busybox sh", {"/usr/bin/busybox", "sh", "-c"}, ""},
      {"mksh", {"/usr/bin/mksh", "-c"}, ""},
  };
  return all;
}

// A shell may read bytes as multibyte characters under UTF-8 but singly under C, so broken
// sequences have to survive both.
const char* const kLocales[] = {"C", "C.UTF-8"};

// Values that reach every quoting rule: each byte alone and inside a word, the quote and expansion
// characters, "=" first and inside, line breaks, long values, the empty value, and a seeded mix.
std::vector<std::string> round_trip_values(const std::string& dir) {
  // The two touch commands would create the file pwned if a shell ever ran them; the round-trip
  // test checks at its end that it does not exist.
  std::vector<std::string> v = {
      "plain", "", "a b", "it's", "'", "''\\'", "x!", "!!", "$(touch " + dir + "/pwned)", "`touch " + dir + "/pwned`",
      "${HOME}", "$HOME", "a\nb\n", "\n", "\n\n", "tab\there", "\"dq\"", "back\\slash", "\\", "`", "$", "!",
      "caf\xC3\xA9 \xE2\x80\x99", "\xE2\x80", "\xFF\xFE", "*?[a]", "~root", "a;b|c&d", "#comment", "-n", "%s%n",
      "\r\n", " lead", "trail ", "=", "==", "=ls", "=nosuchcmd", "=a=b", "=~", "=$x", "a=b", "a==", "x=ls",
      "a=b,c/d.e+f_g-h", "a:=ls", "{a,b}", "'\\''", "'\"!$`\\=\n",
  };
  std::string all_bytes;
  // Starts at 1 because a NUL is refused by print_credentials. Each byte is tried as the whole
  // value and between two letters, since the rule for "=" depends on its position.
  for (int b = 1; b < 256; ++b) {
    const std::string c(1, char(b));
    v.push_back(c);
    v.push_back("a" + c + "z");
    all_bytes += c;
  }
  v.push_back(all_bytes);
  std::string long_value;
  while (long_value.size() < 100000) long_value += all_bytes;
  // Built from whole 255-byte blocks, so it ends at 393 blocks or 100215 bytes.
  v.push_back(long_value);
  // Each quote grows to four characters, so with the outer pair this value is written as 20002
  // characters.
  v.push_back(std::string(5000, '\''));
  v.push_back(std::string(5000, '!'));
  v.push_back("=" + std::string(5000, '='));

  const std::string pieces[] = {"'", "!", "$", "`", "\\", "=", "\n", "\"", "\xE2\x80\x99", "\xC3\xA9", "$(", "${",
                                "~", ":", "=ls", "\xF0\x9F\x98\x80", "\xE2\x80", " ", "*"};
  // The seed is fixed and the standard defines the sequence of std::mt19937, so a failing value
  // comes back on the next run.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 600; ++i) {
    // One value in four starts with "=". Up to 23 parts follow, about a third of them from the
    // list above and the others single nonzero bytes.
    std::string s = rng() % 4 == 0 ? "=" : "";
    for (unsigned n = rng() % 24; n > 0; --n)
      s += rng() % 3 == 0 ? pieces[rng() % std::size(pieces)] : std::string(1, char(1 + rng() % 255));
    v.push_back(s);
  }
  return v;
}

// Values can exceed 100000 bytes, so a failure message shows at most the first 80 and marks the
// cut.
std::string shown(const std::string& s) { return debug::quote(s.size() > 80 ? s.substr(0, 80) + "..." : s); }

TEST(Output, ShellsUnderTestAreTheOnesThatNeedTheQuoting) {
  // zsh in its native mode turns an unquoted =ls into a path and fails the eval on an unknown
  // command; under `emulate sh` it keeps the word. This is why a leading "=" is quoted.
  const std::string dir = testing::make_temp_dir("korvel-output");
  const std::string script = dir + "/raw.sh";
  std::ofstream(script, std::ios::binary | std::ios::trunc) << "V==ls\n";
  // The argument after the code becomes $0, here "sh", so the script path arrives as $1.
  const std::string code = ". \"$1\" && printf '%s' \"$V\"";
  auto native = run_shell({"/usr/bin/zsh", "-f", "-c", code, "sh", script}, "C", dir + "/err");
  EXPECT_EQ(native.status, 0);
  EXPECT_NE(native.out, "=ls");
  // The directory in which zsh finds ls differs between systems, so only the last part of the path
  // is compared.
  EXPECT_EQ(native.out.substr(native.out.rfind('/') + 1), "ls") << native.out;
  auto emulated = run_shell({"/usr/bin/zsh", "-f", "-c", "emulate sh; " + code, "sh", script}, "C", dir + "/err");
  EXPECT_EQ(emulated.status, 0) << emulated.err;
  EXPECT_EQ(emulated.out, "=ls");
  std::ofstream(script, std::ios::binary | std::ios::trunc) << "V==nosuchcmd-korvel\n";
  EXPECT_NE(run_shell({"/usr/bin/zsh", "-f", "-c", code, "sh", script}, "C", dir + "/err").status, 0);
}

TEST(Output, PosixFormsRoundTripThroughRealShells) {
  const std::string dir = testing::make_temp_dir("korvel-output");
  const auto values = round_trip_values(dir);
  std::vector<Cred> creds;
  // One shell run covers all values: printf repeats its format for each argument and so ends every
  // value with a NUL. The double quotes around each variable prevent word splitting and globbing.
  std::string printer = ". \"$1\" && printf '%s\\0'";
  for (std::size_t i = 0; i < values.size(); ++i) {
    creds.push_back({"KORVEL_V" + std::to_string(i), values[i]});
    printer += " \"$KORVEL_V" + std::to_string(i) + "\"";
  }
  // After the shell's own variables, the environment a child sees.
  printer += " && exec /usr/bin/env -0";

  for (auto format : {OutputFormat::ShEnv, OutputFormat::ShExport}) {
    CaptureOutput out;
    ASSERT_TRUE(print_credentials(credential_views(creds), format, out));
    ASSERT_EQ(out.writes.size(), values.size());
    const std::string script = dir + "/script.sh";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before a shell opens it.
    std::ofstream(script, std::ios::binary | std::ios::trunc) << out.all();

    for (const auto& shell : shells()) {
      // A missing shell fails the test instead of being skipped, so a pass means that every listed
      // shell ran.
      if (::access(shell.argv[0].c_str(), X_OK) != 0) GTEST_FAIL() << shell.argv[0] << " is missing";
      for (const char* locale : kLocales) {
        const std::string where = shell.label + " (LC_ALL=" + locale + ", " +
                                  (format == OutputFormat::ShEnv ? "sh-env" : "sh-export") + ")";
        auto argv = shell.argv;
        // The prelude stands before the sourcing command, so that emulate sh is already in force
        // when the script is parsed.
        argv.insert(argv.end(), {shell.prelude + printer, "sh", script});
        const ShellRun run = run_shell(argv, locale, dir + "/stderr");
        EXPECT_EQ(run.status, 0) << where << ": " << run.err;
        // A shell that only prints a warning and carries on counts as a failure too.
        EXPECT_EQ(run.err, "") << where;
        auto fields = split_nul(run.out);
        // The comparison below indexes fields by value number, so a short result must not reach
        // it.
        if (fields.size() < values.size()) {
          ADD_FAILURE() << where << ": " << fields.size() << " values came back of " << values.size();
          continue;
        }
        std::map<std::string, std::string> exported;
        for (std::size_t i = values.size(); i < fields.size(); ++i) {
          // Splits at the first "=", as the value may hold more: KORVEL_V3==ls gives KORVEL_V3 and
          // =ls. The prefix leaves out PATH and whatever the shell itself exports.
          auto eq = fields[i].find('=');
          if (fields[i].rfind("KORVEL_V", 0) == 0) exported[fields[i].substr(0, eq)] = fields[i].substr(eq + 1);
        }
        // Stops after five differences per run, as one broken rule could otherwise report hundreds
        // of values.
        int mismatches = 0;
        for (std::size_t i = 0; i < values.size() && mismatches < 5; ++i) {
          bool same = fields[i] == values[i];
          if (format == OutputFormat::ShExport) same = same && exported[creds[i].name] == values[i];
          if (!same) {
            ++mismatches;
            ADD_FAILURE() << where << ": " << shown(values[i]) << " came back as " << shown(fields[i])
                          << " (exported " << shown(exported[creds[i].name]) << ") from "
                          << shown(out.writes[i]);
          }
        }
        if (format == OutputFormat::ShEnv) {
          // Without export the variables stay inside the shell, so env must not see them.
          EXPECT_TRUE(exported.empty()) << where;
        }
      }
    }
  }
  EXPECT_NE(::access((dir + "/pwned").c_str(), F_OK), 0);

  // One value more, holding a NUL, and none of them is written.
  creds.push_back({"KORVEL_NUL", std::string("a\0b", 3)});
  for (auto format : {OutputFormat::ShEnv, OutputFormat::ShExport}) {
    CaptureOutput out;
    EXPECT_FALSE(print_credentials(credential_views(creds), format, out));
    EXPECT_TRUE(out.writes.empty());
  }
}

}  // namespace
}  // namespace korvel::cli
