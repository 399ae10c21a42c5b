/*
 * Checks the command-line parser from the outside: tests feed words and a map of variables to
 * `parse` and compare the stored values, their sources and the exact texts. Two definitions carry
 * these cases: `agent` has a subcommand below its root, so its tests tell the two levels of
 * matches apart, while `proxy` keeps its options at the root. The small runners put a program name
 * in front of the words, as `parse` expects argv[0], and build the definition afresh unless a test
 * passes its own. The boolean words, the enumeration match and the Jaro similarity are also called
 * directly.
 */
#include "support/cli/cli.hpp"

#include <gtest/gtest.h>

namespace korvel::cmdline {
namespace {

// A small agent-like definition that uses what the program's own table does not.
Command agent() {
  Command run("run");
  run.with_about("Run it");
  // The missing value "auto" is also one of the listed values. `require_equals` keeps its default
  // of true here, so a word after a bare "--mode" is not read as its value.
  run.arg(Arg::option("mode", "mode", "MODE").with_missing_value("auto").with_values({{"auto", ""}, {"manual", ""}}));
  run.arg(Arg::option("hosts", "hosts", "HOSTS").make_repeatable().with_delimiter(',').with_env("AGENT_HOSTS"));
  run.arg(Arg::option("cert", "cert", "FILE").with_requires("key"));
  run.arg(Arg::option("key", "key", "FILE"));
  run.arg(Arg::flag("verbose", "verbose"));
  // The parser maps several words to "true" or "false", so a test can tell from the stored text
  // whether a value went through it. The default "false" is itself a word the parser accepts,
  // which it must be because defaults are checked too.
  run.arg(Arg::option("enabled", "enabled", "BOOL").with_env("AGENT_ENABLED").with_default("false").with_parser(
      [](std::string_view v) -> Result<std::string> {
        if (v == "true" || v == "yes" || v == "1") return std::string("true");
        if (v == "false" || v == "no" || v == "0") return std::string("false");
        return fail("expected a boolean word");
      }));
  run.arg(Arg::option("a", "a", "A"));
  run.arg(Arg::option("b", "b", "B"));
  // The two booleans are `required` and `multiple` in that order: neither member has to be
  // present, but both together are an error.
  run.group(ArgGroup{"ab", {"a", "b"}, false, false});
  Command root("Agent");
  root.subcommand(std::move(run)).require_subcommand();
  // Declared on the root and global: it may be written after "run", yet its value is stored in the
  // root's matches, not in those of the subcommand.
  root.arg(Arg::option("level", "level", "LEVEL").make_global().with_default("warn").with_env("AGENT_LEVEL"));
  root.with_version("2.0");
  return root;
}

ParseOutcome run(std::vector<std::string> args, const Env& env = {}) {
  // The directory is there on purpose: usages show only the base name, "agent", which differs in
  // case from the root's name "Agent", so expected texts reveal which of the two was used.
  args.insert(args.begin(), "/opt/agent");
  return parse(agent(), args, env);
}

// The result points into `o`, so a temporary outcome may be passed only when the lookup ends
// within the same full expression, as in `sub(run(...)).get_one(...)`. If no subcommand matched,
// the expectation prints the error text and the static empty Matches lets the test go on without a
// null pointer.
const Matches& sub(const ParseOutcome& o) {
  EXPECT_EQ(o.kind, ParseOutcome::Kind::Matched) << o.text;
  static const Matches empty;
  return o.matches.subcommand() ? *o.matches.subcommand() : empty;
}

TEST(Cli, OptionalValuesTakeOnlyAttachedValues) {
  EXPECT_EQ(sub(run({"run", "--mode"})).get_one("mode"), "auto");
  EXPECT_EQ(sub(run({"run", "--mode=manual"})).get_one("mode"), "manual");
  // Without '=' the next word is not its value.
  auto o = run({"run", "--mode", "manual"});
  EXPECT_EQ(o.kind, ParseOutcome::Kind::Error);
  EXPECT_EQ(o.text.substr(0, o.text.find('\n')), "error: unexpected argument 'manual' found");
  // The missing value is not a default: it applies to a bare "--mode", while leaving the option
  // out stores nothing.
  EXPECT_EQ(sub(run({"run"})).get_one("mode"), std::nullopt);
}

TEST(Cli, ListsAppendAndSplit) {
  // Splitting comes on top of appending: "a,b" gives two values and the second "--hosts" adds "c"
  // behind them. A variable's text is split at the same delimiter.
  auto o = run({"run", "--hosts", "a,b", "--hosts=c"});
  EXPECT_EQ(sub(o).get_many("hosts"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(sub(o).source("hosts"), Source::CommandLine);
  auto e = run({"run"}, {{"AGENT_HOSTS", "x,y"}});
  EXPECT_EQ(sub(e).get_many("hosts"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(sub(e).source("hosts"), Source::Env);
}

TEST(Cli, RequiresNamesTheMissingOption) {
  auto o = run({"run", "--cert", "c.pem"});
  // The missing option is named by its usage form, "--key <FILE>", rather than by the id "key"
  // that `with_requires` was given.
  EXPECT_EQ(o.text,
            "error: the following required arguments were not provided:\n  --key <FILE>\n\n"
            "Usage: agent run [OPTIONS]\n\nFor more information, try '--help'.\n");
  EXPECT_EQ(sub(run({"run", "--cert", "c", "--key", "k"})).get_one("key"), "k");
}

TEST(Cli, GroupsThatAllowOneMember) {
  auto o = run({"run", "--a", "1", "--b", "2"});
  EXPECT_EQ(o.text.substr(0, o.text.find('\n')), "error: the argument '--a <A>' cannot be used with '--b <B>'");
  EXPECT_EQ(sub(run({"run", "--b", "2"})).get_one("b"), "2");
}

TEST(Cli, FlagsAndParsers) {
  EXPECT_EQ(sub(run({"run", "--verbose"})).get_one("verbose"), "true");
  // A flag takes no value on the command line, not even a boolean word. Only a value from its
  // variable goes through the checks.
  auto o = run({"run", "--verbose=yes"});
  EXPECT_EQ(o.text.substr(0, o.text.find('\n')),
            "error: unexpected value 'yes' for '--verbose' found; no more were expected");
  EXPECT_EQ(sub(run({"run", "--enabled", "yes"})).get_one("enabled"), "true");
  EXPECT_EQ(sub(run({"run"})).get_one("enabled"), "false");
  EXPECT_EQ(sub(run({"run"})).source("enabled"), Source::Default);
  EXPECT_EQ(sub(run({"run"}, {{"AGENT_ENABLED", "0"}})).get_one("enabled"), "false");
  // A bad value from the environment fails the whole parse, and the message names the option, not
  // the variable.
  auto bad = run({"run"}, {{"AGENT_ENABLED", "maybe"}});
  EXPECT_EQ(bad.text.substr(0, bad.text.find('\n')),
            "error: invalid value 'maybe' for '--enabled <BOOL>': expected a boolean word");
}

TEST(Cli, GlobalOptionsLiveAtTheirLevel) {
  auto o = run({"run", "--level", "info"});
  // Read from the root's matches although the option was written after "run".
  EXPECT_EQ(o.matches.get_one("level"), "info");
  EXPECT_EQ(run({"--level=debug", "run"}).matches.get_one("level"), "debug");
  EXPECT_EQ(run({"run"}).matches.get_one("level"), "warn");
  // A set but empty variable is a given value.
  auto e = run({"run"}, {{"AGENT_LEVEL", ""}});
  EXPECT_EQ(e.matches.get_one("level"), "");
  EXPECT_EQ(e.matches.source("level"), Source::Env);
}

TEST(Cli, DoubleDashEndsOptions) {
  // After "--" the word counts as a positional argument even with its dashes, and `run` declares
  // none.
  auto o = run({"run", "--", "--verbose"});
  EXPECT_EQ(o.text.substr(0, o.text.find('\n')), "error: unexpected argument '--verbose' found");
  // Subcommand names are not recognised after "--" either, so "run" is reported as an unexpected
  // argument.
  auto w = run({"--", "run"});
  EXPECT_EQ(w.text.substr(0, w.text.find('\n')), "error: unexpected argument 'run' found");
  // A lone '-' is a value.
  EXPECT_EQ(sub(run({"run", "--key", "-"})).get_one("key"), "-");
}

TEST(Cli, VersionUsesTheRootName) {
  // The version is set on the root only and reaches `run` through `propagate_version`. The text
  // starts with the root's name, "Agent", not with the base name "agent" seen in usages.
  EXPECT_EQ(run({"run", "-V"}).text, "Agent 2.0\n");
  EXPECT_EQ(run({"--version"}).status, 0);
  auto o = run({"--version=1"});
  EXPECT_EQ(o.status, 2);
}

TEST(Cli, HelpListsOptionsAndSubcommands) {
  auto o = run({"help", "run"});
  EXPECT_EQ(o.kind, ParseOutcome::Kind::Help);
  // The help subcommand gives the full help. The global option of the root is listed among those
  // of `run`, after its own, and the entries for help and version close the list.
  EXPECT_EQ(o.text,
            "Run it\n\n"
            "Usage: agent run [OPTIONS]\n\n"
            "Options:\n"
            "      --mode[=<MODE>]\n          [possible values: auto, manual]\n\n"
            "      --hosts <HOSTS>\n          [env: AGENT_HOSTS]\n\n"
            "      --cert <FILE>\n\n"
            "      --key <FILE>\n\n"
            "      --verbose\n\n"
            "      --enabled <BOOL>\n          [env: AGENT_ENABLED]\n          [default: false]\n\n"
            "      --a <A>\n\n"
            "      --b <B>\n\n"
            "      --level <LEVEL>\n          [env: AGENT_LEVEL]\n          [default: warn]\n\n"
            "  -h, --help\n          Print help\n"
            "  -V, --version\n          Print version\n");
  // 36 characters reach just past "nope", which leaves the closing quote and the rest of the text
  // out of the comparison.
  EXPECT_EQ(run({"help", "nope"}).text.substr(0, 36), "error: unrecognized subcommand 'nope");
}

TEST(Cli, Jaro) {
  EXPECT_DOUBLE_EQ(jaro("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro("abc", ""), 0.0);
  EXPECT_DOUBLE_EQ(jaro("abc", "abc"), 1.0);
  // All 6 letters match and T and H are swapped, one transposition: (6/6 + 6/6 + 5/6) / 3 =
  // 0.944444.
  EXPECT_NEAR(jaro("MARTHA", "MARHTA"), 0.944444, 1e-6);
  // D, I, O and N match; the two X are 5 places apart, beyond the window of 3. That gives (4/5 +
  // 4/8 + 4/4) / 3 = 0.766667.
  EXPECT_NEAR(jaro("DIXON", "DICKSONX"), 0.766667, 1e-6);
  EXPECT_DOUBLE_EQ(jaro("abc", "xyz"), 0.0);
}

TEST(Cli, PossibleValues) {
  const std::vector<PossibleValue> values{{"off", ""}, {"debug", ""}};
  EXPECT_EQ(match_possible_value("DeBuG", values, true).value(), "debug");
  auto e = match_possible_value("DeBuG", values, false, "--level <L>");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "invalid value 'DeBuG' for '--level <L>'");
  auto lossy = match_possible_value("o\xFF", values, true);
  // The lone byte FF is shown as U+FFFD, whose UTF-8 form is EF BF BD. The "..." is the default
  // for an option whose usage form was not passed.
  EXPECT_EQ(lossy.error().message, "invalid value 'o\xEF\xBF\xBD' for '...'");
  EXPECT_EQ(match_possible_value("debgu", values, false).error().tip, "a similar value exists: 'debug'");
}


// Definitions of the kind the proxy agent's option set needs.
Command proxy() {
  Command c("Proxy");
  c.arg(Arg::option("model", "model", "MODEL").with_env("P_MODEL").with_values({{"vm", ""}, {"appliance", ""}}, true));
  c.arg(Arg::option("ip", "ip", "IP").with_default("127.0.0.1").with_default_if("model", "appliance", "0.0.0.0"));
  c.arg(Arg::option("kerberos", "kerberos", "K").with_optional_value("true").with_default("false"));
  c.arg(Arg::flag("shutdown", "shutdown").with_env("P_SHUTDOWN").with_default("false").with_parser(boolish_value));
  // The default is hidden but the help text spells it out itself, so the help shows "[default:
  // info]" once and in the place of the description.
  c.arg(Arg::option("level", "level", "LEVEL")
            .with_values({{"info", ""}, {"debug", ""}}, true)
            .with_default("info")
            .make_hide_default()
            .with_help("[default: info]"));
  c.arg(Arg::option("hosts", "host", "HOSTS").with_help("Hosts to route").with_long_help("Hosts to route.\n\nComma-separated."));
  return c;
}

// `c` is taken by value, so a test can alter a definition, pass it, and go on changing its own
// copy. The default argument is evaluated anew for each call that omits it.
ParseOutcome run_proxy(std::vector<std::string> args, const Env& env = {}, Command c = proxy()) {
  args.insert(args.begin(), "proxy");
  return parse(c, args, env);
}

// Without a line feed `find` gives npos and `substr` returns the whole text.
std::string first_line(const ParseOutcome& o) { return o.text.substr(0, o.text.find('\n')); }

TEST(Cli, BooleanWords) {
  struct Case { const char* raw; const char* want; };
  for (auto c : std::vector<Case>{{"y", "true"}, {"YES", "true"}, {"t", "true"}, {"True", "true"}, {"on", "true"},
                                  {"1", "true"}, {"n", "false"}, {"No", "false"}, {"f", "false"}, {"FALSE", "false"},
                                  {"off", "false"}, {"0", "false"}}) {
    auto r = boolish_value(c.raw);
    ASSERT_TRUE(r) << c.raw;
    EXPECT_EQ(*r, c.want) << c.raw;
  }
  // Only whole words count: no blanks are trimmed (" yes"), no prefix is completed ("tru"), and
  // the empty text is not taken as false.
  for (const char* bad : {"", "maybe", "2", "yess", " yes", "tru"}) {
    auto r = boolish_value(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().chain_text(), "value was not a boolean");
  }
}

TEST(Cli, ConditionalDefaultComparesTheTextAsWritten) {
  EXPECT_EQ(run_proxy({}).matches.get_one("ip"), "127.0.0.1");
  EXPECT_EQ(run_proxy({"--model", "appliance"}).matches.get_one("ip"), "0.0.0.0");
  // A condition also holds when the other option got its value from its variable.
  EXPECT_EQ(run_proxy({}, {{"P_MODEL", "appliance"}}).matches.get_one("ip"), "0.0.0.0");
  // Accepted as the same value, but not written as the condition's text.
  auto mixed = run_proxy({"--model", "Appliance"});
  EXPECT_EQ(mixed.matches.get_one("model"), "appliance");
  EXPECT_EQ(mixed.matches.get_one("ip"), "127.0.0.1");
  auto given = run_proxy({"--model", "appliance", "--ip", "10.0.0.5"});
  EXPECT_EQ(given.matches.get_one("ip"), "10.0.0.5");
  EXPECT_EQ(given.matches.source("ip"), Source::CommandLine);
  // A conditional default still counts as Default, so callers cannot tell from the source which of
  // the defaults was used.
  EXPECT_EQ(run_proxy({"--model", "appliance"}).matches.source("ip"), Source::Default);
}

TEST(Cli, OptionalValueMayBeTheNextWord) {
  EXPECT_EQ(run_proxy({"--kerberos"}).matches.get_one("kerberos"), "true");
  EXPECT_EQ(run_proxy({"--kerberos", "false"}).matches.get_one("kerberos"), "false");
  EXPECT_EQ(run_proxy({"--kerberos=no"}).matches.get_one("kerberos"), "no");
  // A next word that is itself an option is not swallowed as the optional value: "--kerberos"
  // falls back to its missing value and "--model" is parsed as usual.
  auto before_option = run_proxy({"--kerberos", "--model", "vm"});
  EXPECT_EQ(before_option.matches.get_one("kerberos"), "true");
  EXPECT_EQ(before_option.matches.get_one("model"), "vm");
  EXPECT_EQ(run_proxy({}).matches.get_one("kerberos"), "false");
  EXPECT_EQ(proxy().find_arg("kerberos")->usage(), "--kerberos [<K>]");
}

TEST(Cli, FlagsTakeTheirVariableThroughTheParser) {
  EXPECT_EQ(run_proxy({"--shutdown"}).matches.get_one("shutdown"), "true");
  EXPECT_EQ(run_proxy({}).matches.get_one("shutdown"), "false");
  auto env = run_proxy({}, {{"P_SHUTDOWN", "1"}});
  EXPECT_EQ(env.matches.get_one("shutdown"), "true");
  EXPECT_EQ(env.matches.source("shutdown"), Source::Env);
  EXPECT_EQ(run_proxy({}, {{"P_SHUTDOWN", "Off"}}).matches.get_one("shutdown"), "false");
  // A flag's usage form has no value part, so the message shows plain '--shutdown'.
  EXPECT_EQ(first_line(run_proxy({}, {{"P_SHUTDOWN", "maybe"}})),
            "error: invalid value 'maybe' for '--shutdown': value was not a boolean");
}

TEST(Cli, DefaultsPassTheValueChecks) {
  Command c = proxy();
  for (auto& a : c.args)
    if (a.id == "level") a.default_value = "DEBUG";
  // "DEBUG" matches ignoring case, and the listed spelling "debug" is what gets stored.
  EXPECT_EQ(run_proxy({}, {}, c).matches.get_one("level"), "debug");
  for (auto& a : c.args)
    if (a.id == "level") a.default_value = "loud";
  auto bad = run_proxy({}, {}, c);
  EXPECT_EQ(bad.kind, ParseOutcome::Kind::Error);
  EXPECT_EQ(first_line(bad), "error: invalid value 'loud' for '--level <LEVEL>'");
  // Given, the bad default does not matter.
  EXPECT_EQ(run_proxy({"--level", "info"}, {}, c).matches.get_one("level"), "info");
}

TEST(Cli, ShortAndFullHelp) {
  // This option has no long help, so the short one stands in and the same block is expected from
  // both "-h" and "--help".
  const std::string level = "      --level <LEVEL>\n          [default: info]\n          [possible values: info, debug]\n\n";
  auto brief = run_proxy({"-h"});
  EXPECT_NE(brief.text.find(level), std::string::npos) << brief.text;
  EXPECT_NE(brief.text.find("      --host <HOSTS>\n          Hosts to route\n\n"), std::string::npos) << brief.text;
  auto full = run_proxy({"--help"});
  EXPECT_NE(full.text.find(level), std::string::npos) << full.text;
  // The lines of a long help are indented by ten blanks, but its empty line stays empty, without
  // trailing blanks.
  EXPECT_NE(full.text.find("      --host <HOSTS>\n          Hosts to route.\n\n          Comma-separated.\n\n"),
            std::string::npos)
      << full.text;
  EXPECT_NE(full.text.find("      --kerberos [<K>]\n          [default: false]\n"), std::string::npos) << full.text;
}

}  // namespace
}  // namespace korvel::cmdline
