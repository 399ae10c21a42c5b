#pragma once
// A table-driven command-line parser: commands with subcommands, options with environment
// fallbacks, defaults, hidden and global options, enumerated values, optional values, lists and
// options that require others, and the renderer of help, usage and error texts.
//
// `parse` never prints and never exits: it gives a ParseOutcome whose text the caller writes to the
// stream and whose status the caller exits with (help/version: stdout, 0; errors: stderr, 2).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/error/error.hpp"

namespace korvel::cmdline {

// The process environment as taken at start-up: name -> value, both raw bytes.
using Env = std::map<std::string, std::string>;

struct PossibleValue {
  std::string name;
  std::string help;
};

// A usage error: the text after "error: ", the lines under it, and an optional tip.
struct UsageError {
  std::string message;
  std::vector<std::string> notes;  // e.g. "  [possible values: a, b]"
  std::string tip;                 // e.g. "a similar argument exists: '--name'"
};

// Turns a raw value (valid UTF-8) into the stored one, or fails with the reason shown after ": ".
using ValueParser = std::function<Result<std::string>(std::string_view raw)>;

// The boolean words: y, yes, t, true, on, 1 and n, no, f, false, off, 0 in any ASCII case, stored
// as "true" or "false"; anything else fails with "value was not a boolean".
[[nodiscard]] Result<std::string> boolish_value(std::string_view raw);

// A default that applies when option `other` was given (command line or environment) as exactly
// `value`, byte for byte.
struct ConditionalDefault {
  std::string other;
  std::string value;
  std::string default_value;
};

struct Arg {
  std::string id;
  std::string long_name;
  char short_name = 0;
  std::string value_name;
  std::string help;
  std::string long_help;  // the full help (--help); the short help when empty
  std::string env;  // empty: no environment fallback
  std::optional<std::string> default_value;  // passes through the value checks like a given value
  std::vector<ConditionalDefault> default_ifs;  // the first that holds wins over default_value
  bool hide_default = false;  // the help does not show the default
  bool takes_value = true;  // false: a flag, stored as "true"; a value from `env` goes through the checks
  bool required = false;
  bool hidden = false;
  bool global = false;      // accepted on every subcommand below its command
  bool repeatable = false;  // may be given several times; the values are appended
  std::optional<char> delimiter;              // every value is split at it
  std::optional<std::string> missing_value;   // "--name" alone gives this
  bool require_equals = true;                 // with missing_value: only "--name=v" gives a value
  std::vector<PossibleValue> possible_values; // an enumeration; the stored value is the listed name
  bool ignore_case = false;                   // enumeration values match ignoring ASCII case
  ValueParser parser;
  std::vector<std::string> required_ids;  // ids that must have a value when this one is given

  static Arg option(std::string id, std::string long_name, std::string value_name);
  static Arg flag(std::string id, std::string long_name);
  Arg& with_help(std::string text) { help = std::move(text); return *this; }
  Arg& with_env(std::string name) { env = std::move(name); return *this; }
  Arg& with_default(std::string value) { default_value = std::move(value); return *this; }
  Arg& with_values(std::vector<PossibleValue> values, bool case_insensitive = false) {
    possible_values = std::move(values);
    ignore_case = case_insensitive;
    return *this;
  }
  Arg& with_parser(ValueParser p) { parser = std::move(p); return *this; }
  Arg& with_delimiter(char c) { delimiter = c; return *this; }
  Arg& with_missing_value(std::string value) { missing_value = std::move(value); return *this; }
  // An optional value that may also be the next word.
  Arg& with_optional_value(std::string missing) {
    missing_value = std::move(missing);
    require_equals = false;
    return *this;
  }
  Arg& with_long_help(std::string text) { long_help = std::move(text); return *this; }
  Arg& with_default_if(std::string other, std::string value, std::string default_text) {
    default_ifs.push_back({std::move(other), std::move(value), std::move(default_text)});
    return *this;
  }
  Arg& make_hide_default() { hide_default = true; return *this; }
  Arg& with_requires(std::string id) { required_ids.push_back(std::move(id)); return *this; }
  Arg& make_required() { required = true; return *this; }
  Arg& make_hidden() { hidden = true; return *this; }
  Arg& make_global() { global = true; return *this; }
  Arg& make_repeatable() { repeatable = true; return *this; }

  // "--name <VALUE>", "--name[=<VALUE>]", "--name [<VALUE>]" or "--name".
  std::string usage() const;
};

struct ArgGroup {
  std::string name;
  std::vector<std::string> args;
  bool required = false;  // one of the members must be present
  bool multiple = true;   // more than one member may be present
};

struct Command {
  std::string name;
  std::string about;
  std::string version;  // with propagate_version every subcommand answers --version with it
  std::vector<Arg> args;
  std::vector<ArgGroup> groups;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  bool arg_required_else_help = false;  // nothing after the command's name: its help, as an error
  bool propagate_version = false;

  explicit Command(std::string n = {}) : name(std::move(n)) {}
  Command& with_about(std::string text) { about = std::move(text); return *this; }
  Command& with_version(std::string v, bool propagate = true) {
    version = std::move(v);
    propagate_version = propagate;
    return *this;
  }
  Command& arg(Arg a) { args.push_back(std::move(a)); return *this; }
  Command& group(ArgGroup g) { groups.push_back(std::move(g)); return *this; }
  Command& subcommand(Command c) { subcommands.push_back(std::move(c)); return *this; }
  Command& require_subcommand(bool else_help = true) {
    subcommand_required = true;
    arg_required_else_help = else_help;
    return *this;
  }
  const Arg* find_arg(std::string_view id) const;
};

enum class Source { CommandLine, Env, Default };

// The values of one command level; global options live in the level that declares them.
struct Matches {
  std::string command;
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, Source> sources;
  std::vector<Matches> sub;  // the chosen subcommand, at most one

  std::optional<std::string> get_one(std::string_view id) const;
  std::optional<std::vector<std::string>> get_many(std::string_view id) const;
  std::optional<Source> source(std::string_view id) const;
  const Matches* subcommand() const { return sub.empty() ? nullptr : &sub.front(); }
};

struct ParseOutcome {
  enum class Kind { Matched, Help, Version, Error };
  Kind kind = Kind::Error;
  Matches matches;
  std::string text;  // the whole text to write, ending in a line feed
  int status = 2;
  bool to_stdout = false;
};

// `argv` as the process got it, argv[0] included (its base name is the program name in usages).
ParseOutcome parse(const Command& root, const std::vector<std::string>& argv, const Env& env);

// Renders `error` as the parser does, against the command at `path` (names of subcommands below root).
std::string render_error(const Command& root, std::string_view bin, const std::vector<std::string>& path,
                         const UsageError& error);
// `full`: the long helps (--help and the help subcommand) instead of the short ones (-h).
std::string render_help(const Command& root, std::string_view bin, const std::vector<std::string>& path,
                        bool full = false);
std::string render_usage(const Command& root, std::string_view bin, const std::vector<std::string>& path);

// The invalid-value error for an enumeration, with the possible values and a close one as tip.
// `option` is the option's usage form; "..." when unknown. An invalid UTF-8 value is shown lossily.
UsageError invalid_value(std::string_view value, std::string_view option, const std::vector<PossibleValue>& values);
// The listed name that `raw` equals (ignoring ASCII case when asked), or the invalid-value error.
[[nodiscard]]
tl::expected<std::string, UsageError> match_possible_value(std::string_view raw, const std::vector<PossibleValue>& values,
                                                           bool ignore_case, std::string_view option = "...");
UsageError missing_argument(std::string_view id);  // "the following required argument was not provided: <id>"

// Jaro similarity of two texts, 0..1.
double jaro(std::string_view a, std::string_view b);

}  // namespace korvel::cmdline
