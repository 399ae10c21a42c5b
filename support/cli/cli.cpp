/*
 * Parses a command line against a tree of `Command` descriptions and renders the matching usage,
 * help and error texts. `Parser` walks argv once, growing a chain of entered commands with one
 * `Matches` per level. It then fills unset options from the environment and defaults, checks
 * subcommands, required options and groups, and nests the levels into one result. A step that ends
 * the parse returns a `ParseOutcome` with finished text and an exit status. The renderers work
 * from the root and a path of subcommand names, so they can be called without a parser.
 */
#include "support/cli/cli.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/text/utf8.hpp"

namespace korvel::cmdline {

Arg Arg::option(std::string id, std::string long_name, std::string value_name) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  return a;
}

// With `takes_value` off, the parser stores "true" for the option and refuses an attached
// `=value`.
Arg Arg::flag(std::string id, std::string long_name) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.takes_value = false;
  return a;
}

// With a long name `color` and value name `WHEN` this gives `--color <WHEN>`. A `missing_value`
// makes the value optional, `--color [<WHEN>]`, and `require_equals` turns that into
// `--color[=<WHEN>]`. The short name appears only when there is no long one.
std::string Arg::usage() const {
  std::string out = long_name.empty() ? std::string("-") + short_name : "--" + long_name;
  if (!takes_value) return out;
  if (missing_value) return out + (require_equals ? "[=<" : " [<") + value_name + ">]";
  return out + " <" + value_name + ">";
}

const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

// Returns the first stored value, so for a repeated or delimited option the later ones need
// `get_many`.
std::optional<std::string> Matches::get_one(std::string_view id) const {
  auto it = values.find(std::string(id));
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// An id with no entry gives nullopt, which is distinct from an entry holding an empty list.
std::optional<std::vector<std::string>> Matches::get_many(std::string_view id) const {
  auto it = values.find(std::string(id));
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<Source> Matches::source(std::string_view id) const {
  auto it = sources.find(std::string(id));
  if (it == sources.end()) return std::nullopt;
  return it->second;
}

// Jaro similarity over bytes, from 0 (nothing shared) to 1 (equal). "jsno" against "json" has
// window 1, four matches and two mismatched positions, so the score is (1 + 1 + 3/4) / 3, about
// 0.92.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Raising the half length to at least 1 before subtracting keeps the unsigned value from
  // wrapping: two one-byte strings get window 0.
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // `i - window` is computed only when it is positive, as the indexes are unsigned.
    std::size_t lo = i > window ? i - window : 0, hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_hit[j] && a[i] == b[j]) {
        a_hit[i] = b_hit[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  // Pairs the matched bytes of both strings in order and counts the pairs that differ. One swap
  // yields two such pairs, hence the halving below. Both hit lists hold `matches` true entries, so
  // the inner scan over `b_hit` can't run past the end.
  std::size_t transpositions = 0, j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = double(matches);
  return (m / double(a.size()) + m / double(b.size()) + (m - double(transpositions) / 2) / m) / 3.0;
}

namespace {

// A candidate must score strictly above 0.7 to be suggested, and on a tie the earlier one is kept.
std::optional<std::string> best_match(std::string_view given, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = 0.7;
  for (const auto& c : candidates) {
    double s = jaro(given, c);
    if (s > best_score) {
      best_score = s;
      best = c;
    }
  }
  return best;
}

// Folds ASCII letters only, independent of the locale; other bytes must be equal as they are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
    if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
    if (x != y) return false;
  }
  return true;
}

// The commands from root down `path`.
std::vector<const Command*> resolve(const Command& root, const std::vector<std::string>& path) {
  // The chain starts with the root, so it is never empty and callers may use `back()` without a
  // check. The pointers refer into the tree under `root`, which has to outlive them.
  std::vector<const Command*> chain{&root};
  for (const auto& name : path) {
    const Command* next = nullptr;
    for (const auto& s : chain.back()->subcommands)
      if (s.name == name) next = &s;
    // An unknown name ends the walk and the chain found so far is returned, so rendering falls
    // back to the deepest known command.
    if (next == nullptr) break;
    chain.push_back(next);
  }
  return chain;
}

// The last command's own version counts without `propagate_version`; a version set higher up
// counts only with it.
bool has_version(const std::vector<const Command*>& chain) {
  if (!chain.back()->version.empty()) return true;
  for (const Command* c : chain)
    if (!c->version.empty() && c->propagate_version) return true;
  return false;
}

// Must agree with `has_version`. The command's own version wins, then the propagating one nearest
// the root; the result is empty if there is none.
std::string version_of(const std::vector<const Command*>& chain) {
  if (!chain.back()->version.empty()) return chain.back()->version;
  for (const Command* c : chain)
    if (!c->version.empty() && c->propagate_version) return c->version;
  return {};
}

// The options valid at the end of `chain`: its own, then the global ones of the commands above.
std::vector<const Arg*> visible_args(const std::vector<const Command*>& chain) {
  std::vector<const Arg*> out;
  for (const auto& a : chain.back()->args) out.push_back(&a);
  // The decrement in the condition makes the first index that of the parent, then moves up to the
  // root. For a chain of just the root the body does not run.
  for (std::size_t i = chain.size() - 1; i-- > 0;)
    for (const auto& a : chain[i]->args)
      if (a.global) out.push_back(&a);
  return out;
}

// Index 0 is skipped because `bin`, the name the program was started by, stands in for the root's
// name.
std::string command_line_name(std::string_view bin, const std::vector<const Command*>& chain) {
  std::string out(bin);
  for (std::size_t i = 1; i < chain.size(); ++i) out += " " + chain[i]->name;
  return out;
}

// A command with a required option and mandatory subcommands gives, for example, `Usage: tool db
// [OPTIONS] --url <URL> <COMMAND>`. Hidden options are left out even if they are required.
std::string usage_of(std::string_view bin, const std::vector<const Command*>& chain) {
  std::string out = "Usage: " + command_line_name(bin, chain) + " [OPTIONS]";
  for (const Arg* a : visible_args(chain))
    if (a->required && !a->hidden) out += " " + a->usage();
  if (!chain.back()->subcommands.empty()) out += chain.back()->subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

void append_option_help(std::string& out, const Arg& a, bool full) {
  // Six spaces are as wide as `  -x, `, so long names line up whether or not there is a short one.
  std::string head = "      ";
  if (a.short_name != 0) head = std::string("  -") + a.short_name + ", ";
  out += head + a.usage() + "\n";
  const std::string indent(10, ' ');
  // `full` prefers the long help, falling back to the short text when no long one is set.
  const std::string& help = full && !a.long_help.empty() ? a.long_help : a.help;
  if (!help.empty()) {
    std::size_t start = 0;
    // Splits the help at newlines so that each line gets the indent. Blank lines are written
    // without it, which avoids trailing spaces.
    for (;;) {
      std::size_t nl = help.find('\n', start);
      std::string_view line = std::string_view(help).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      out += line.empty() ? "\n" : indent + std::string(line) + "\n";
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  if (!a.env.empty()) out += indent + "[env: " + a.env + "]\n";
  if (a.default_value && !a.hide_default) out += indent + "[default: " + *a.default_value + "]\n";
  if (!a.possible_values.empty()) {
    bool any_help = std::any_of(a.possible_values.begin(), a.possible_values.end(),
                                [](const PossibleValue& v) { return !v.help.empty(); });
    // Without any per-value help the names fit on one line; a single described value switches the
    // whole list to one row each.
    if (!any_help) {
      std::vector<std::string> names;
      for (const auto& v : a.possible_values) names.push_back(v.name);
      out += fmt::format("{}[possible values: {}]\n", indent, fmt::join(names, ", "));
    } else {
      std::size_t width = 0;
      for (const auto& v : a.possible_values) width = std::max(width, v.name.size());
      out += indent + "Possible values:\n";
      for (const auto& v : a.possible_values) {
        std::string line = indent + "- " + v.name;
        // Pads so that the descriptions start in one column: with a longest name of 5, "on" is
        // followed by the colon and 4 spaces.
        if (!v.help.empty()) line += ":" + std::string(width - v.name.size() + 1, ' ') + v.help;
        out += line + "\n";
      }
    }
  }
}

}  // namespace

std::string render_usage(const Command& root, std::string_view bin, const std::vector<std::string>& path) {
  return usage_of(bin, resolve(root, path));
}

// `path` is resolved from the root, so the page also covers global options inherited from the
// commands above.
std::string render_help(const Command& root, std::string_view bin, const std::vector<std::string>& path,
                        bool full) {
  auto chain = resolve(root, path);
  const Command& cmd = *chain.back();
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += usage_of(bin, chain) + "\n";
  if (!cmd.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : cmd.subcommands) rows.emplace_back(s.name, s.about);
    // The parser handles the word `help` itself and it is not in the tree, so its row is added
    // here. It is added before the width is measured, to keep the column aligned.
    rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    out += "\nCommands:\n";
    for (const auto& [name, about] : rows) {
      std::string line = "  " + name;
      if (!about.empty()) line += std::string(width - name.size() + 2, ' ') + about;
      out += line + "\n";
    }
  }
  out += "\nOptions:\n";
  for (const Arg* a : visible_args(chain)) {
    if (a->hidden) continue;
    append_option_help(out, *a, full);
    out += "\n";
  }
  out += "  -h, --help\n          Print help\n";
  // Uses the same test as the parser, so `--version` is listed exactly where it is accepted.
  if (has_version(chain)) out += "  -V, --version\n          Print version\n";
  return out;
}

// Notes follow the message directly, while the tip and the usage line are each set off by a blank
// line. `path` decides which command's usage is shown.
std::string render_error(const Command& root, std::string_view bin, const std::vector<std::string>& path,
                         const UsageError& error) {
  std::string out = "error: " + error.message + "\n";
  for (const auto& n : error.notes) out += n + "\n";
  if (!error.tip.empty()) out += "\n  tip: " + error.tip + "\n";
  out += "\n" + render_usage(root, bin, path) + "\n\nFor more information, try '--help'.\n";
  return out;
}

UsageError invalid_value(std::string_view value, std::string_view option, const std::vector<PossibleValue>& values) {
  // The raw value may hold invalid UTF-8, so the cleaned text is used both in the message and for
  // the similarity search.
  std::string shown = text::utf8_lossy_maximal_subpart(value);
  UsageError e{"invalid value '" + shown + "' for '" + std::string(option) + "'", {}, {}};
  std::vector<std::string> names;
  for (const auto& v : values) names.push_back(v.name);
  e.notes.push_back(fmt::format("  [possible values: {}]", fmt::join(names, ", ")));
  if (auto close = best_match(shown, names)) e.tip = "a similar value exists: '" + *close + "'";
  return e;
}

// Returns the listed spelling, not the typed one: with `ignore_case`, `JSON` is stored as `json`
// if that is the declared name. Input that is invalid UTF-8 skips the comparison and is reported
// as an invalid value.
tl::expected<std::string, UsageError> match_possible_value(std::string_view raw, const std::vector<PossibleValue>& values,
                                                           bool ignore_case, std::string_view option) {
  if (text::is_valid_utf8(raw)) {
    for (const auto& v : values)
      if (ignore_case ? iequals(raw, v.name) : raw == v.name) return v.name;
  }
  return tl::unexpected(invalid_value(raw, option, values));
}

// Accepts the listed words in any ASCII case and reduces them to "true" or "false", so later code
// has two spellings to compare. Anything else, including an empty value, fails.
Result<std::string> boolish_value(std::string_view raw) {
  std::string lower(raw);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (std::string_view t : {"y", "yes", "t", "true", "on", "1"})
    if (lower == t) return std::string("true");
  for (std::string_view f : {"n", "no", "f", "false", "off", "0"})
    if (lower == f) return std::string("false");
  return fail("value was not a boolean");
}

UsageError missing_argument(std::string_view id) {
  return UsageError{"the following required argument was not provided: " + std::string(id), {}, {}};
}

namespace {

// State of one parse. `chain_`, `levels_` and `own_tokens_` hold one entry per entered command and
// must grow together, since a level number indexes into them. `run` is good for one call, because
// `matched` moves `levels_` out.
class Parser {
 public:
  // The shown program name is the last path component of argv[0]: `/opt/bin/tool` gives `tool`.
  // The root's name is used when argv is empty or nothing follows the last slash.
  Parser(const Command& root, const std::vector<std::string>& argv, const Env& env)
      : root_(root), argv_(argv), env_(env) {
    if (!argv.empty()) {
      std::string_view a0 = argv[0];
      auto slash = a0.rfind('/');
      bin_ = std::string(slash == std::string_view::npos ? a0 : a0.substr(slash + 1));
    }
    if (bin_.empty()) bin_ = root.name;
    chain_.push_back(&root);
    levels_.push_back(Matches{root.name, {}, {}, {}});
  }

  ParseOutcome run();

 private:
  // The steps of `run`; each ends the parse with an outcome (help, version, a usage error) or
  // lets it go on.
  std::optional<ParseOutcome> read_command_line();
  std::optional<ParseOutcome> enter_subcommand(const std::string& word);
  // `i` is passed by reference because a value in the next word is consumed here. `seen` counts
  // the occurrences per level and id to detect forbidden repeats.
  std::optional<ParseOutcome> take_option(const Arg& arg, std::size_t level, const std::optional<std::string>& attached,
                                     bool positional_only, std::size_t& i,
                                     std::map<std::pair<std::size_t, std::string>, int>& seen);
  std::optional<ParseOutcome> fill_unset();
  std::optional<ParseOutcome> check_subcommand_given() const;
  std::optional<ParseOutcome> check_requirements() const;
  ParseOutcome matched();

  // The root is left out, which is the form `resolve` expects.
  std::vector<std::string> path() const {
    std::vector<std::string> p;
    for (std::size_t i = 1; i < chain_.size(); ++i) p.push_back(chain_[i]->name);
    return p;
  }
  // Renders against the commands entered so far, so the usage line belongs to the subcommand in
  // which parsing stopped.
  ParseOutcome error(UsageError e) const {
    ParseOutcome o;
    o.kind = ParseOutcome::Kind::Error;
    o.text = render_error(root_, bin_, path(), e);
    o.status = 2;
    return o;
  }
  // With `as_error` the same page becomes a failure: status 2 and not on stdout. That form serves
  // a command that was called bare but needs a subcommand.
  ParseOutcome help(const std::vector<std::string>& p, bool as_error, bool full = false) const {
    ParseOutcome o;
    o.kind = as_error ? ParseOutcome::Kind::Error : ParseOutcome::Kind::Help;
    o.text = render_help(root_, bin_, p, full);
    o.status = as_error ? 2 : 0;
    o.to_stdout = !as_error;
    return o;
  }
  // The printed name is the root's even when the version comes from a subcommand.
  ParseOutcome version() const {
    ParseOutcome o;
    o.kind = ParseOutcome::Kind::Version;
    o.text = root_.name + " " + version_of(chain_) + "\n";
    o.status = 0;
    o.to_stdout = true;
    return o;
  }

  // The option with this long name valid here, and the level that stores it.
  std::pair<const Arg*, std::size_t> find_long(std::string_view name) const {
    // The current command's options come first and so shadow global ones of the same name. A
    // global option returns the level that declares it, so its value is stored there even if it is
    // written after a subcommand.
    for (const auto& a : chain_.back()->args)
      if (a.long_name == name) return {&a, chain_.size() - 1};
    for (std::size_t i = chain_.size() - 1; i-- > 0;)
      for (const auto& a : chain_[i]->args)
        if (a.global && a.long_name == name) return {&a, i};
    return {nullptr, 0};
  }
  // Same search order and level rule as `find_long`.
  std::pair<const Arg*, std::size_t> find_short(char c) const {
    for (const auto& a : chain_.back()->args)
      if (a.short_name == c) return {&a, chain_.size() - 1};
    for (std::size_t i = chain_.size() - 1; i-- > 0;)
      for (const auto& a : chain_[i]->args)
        if (a.global && a.short_name == c) return {&a, i};
    return {nullptr, 0};
  }

  // A lone `-` is not an option and can serve as a value. `-5` does count as one, so a negative
  // number has to be attached, as in `--offset=-5`.
  static bool looks_like_option(std::string_view s) { return s.size() > 1 && s[0] == '-'; }

  // Validates one raw value of `a` and appends what it stores; an error outcome on failure.
  std::optional<ParseOutcome> store(const Arg& a, std::size_t level, std::string_view raw, Source source) {
    std::vector<std::string_view> parts;
    // Empty pieces are kept: with a comma delimiter `a,,b` gives three parts, the middle one
    // empty, and an empty text gives one empty part.
    if (a.delimiter) {
      std::size_t start = 0;
      for (;;) {
        std::size_t at = raw.find(*a.delimiter, start);
        parts.push_back(raw.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
      }
    } else {
      parts.push_back(raw);
    }
    // Values are appended, so the parts of one text and the repeats of an option collect in one
    // list. Parts stored before a failing one stay there, but the error ends the parse.
    auto& values = levels_[level].values[a.id];
    for (std::string_view part : parts) {
      std::string stored;
      if (!a.possible_values.empty()) {
        auto m = match_possible_value(part, a.possible_values, a.ignore_case, a.usage());
        if (!m) return error(std::move(m).error());
        stored = std::move(*m);
      } else {
        if (!text::is_valid_utf8(part)) return error({"invalid UTF-8 was detected in one or more arguments", {}, {}});
        stored = std::string(part);
      }
      // Runs after the choice check, so it sees the declared spelling. What it returns replaces
      // the text that is stored.
      if (a.parser) {
        auto r = a.parser(stored);
        if (!r) {
          return error({"invalid value '" + stored + "' for '" + a.usage() + "': " + r.error().chain_text(), {}, {}});
        }
        stored = std::move(*r);
      }
      values.push_back(std::move(stored));
    }
    // Recorded once all parts have passed. The entry marks the option as set, which is what keeps
    // `fill_unset` from adding to it.
    levels_[level].sources[a.id] = source;
    return std::nullopt;
  }

  // Suggests what the help page shows: hidden options are left out, and `--version` appears only
  // where it is accepted.
  std::vector<std::string> long_candidates() const {
    std::vector<std::string> out;
    for (const Arg* a : visible_args(chain_))
      if (!a->hidden && !a->long_name.empty()) out.push_back("--" + a->long_name);
    out.push_back("--help");
    if (has_version(chain_)) out.push_back("--version");
    return out;
  }

  UsageError unexpected(std::string_view text, bool is_long) const {
    UsageError e{"unexpected argument '" + text::utf8_lossy_maximal_subpart(text) + "' found", {}, {}};
    if (is_long) {
      // Compares just the part before `=`, so in `--colr=red` the value does not lower the score.
      // The dashes stay, as the candidates carry them too.
      std::string name(text.substr(0, text.find('=')));
      if (auto close = best_match(text::utf8_lossy_maximal_subpart(name), long_candidates())) e.tip = "a similar argument exists: '" + *close + "'";
    }
    return e;
  }

  // Follows the words after `help` down from the current command, so `tool help db add` shows the
  // page of `db add` and a bare `help` that of the current command. It works on copies: after an
  // unknown word the error still shows usage for the command where `help` was typed.
  ParseOutcome help_subcommand(std::size_t next) {
    std::vector<std::string> p = path();
    std::vector<const Command*> chain = chain_;
    for (std::size_t i = next; i < argv_.size(); ++i) {
      const Command* found = nullptr;
      for (const auto& s : chain.back()->subcommands)
        if (s.name == argv_[i]) found = &s;
      if (found == nullptr) {
        UsageError e{"unrecognized subcommand '" + text::utf8_lossy_maximal_subpart(argv_[i]) + "'", {}, {}};
        return error(std::move(e));
      }
      chain.push_back(found);
      p.push_back(found->name);
    }
    return help(p, false, true);
  }

  const Command& root_;
  const std::vector<std::string>& argv_;
  const Env& env_;
  std::string bin_;
  std::vector<const Command*> chain_;
  std::vector<Matches> levels_;
  // The texts as written (command line, environment) per level and id, for conditional defaults.
  std::map<std::pair<std::size_t, std::string>, std::vector<std::string>> written_;
  // Per level, how many command-line words it took (a bare subcommand that needs more prints help).
  std::vector<std::size_t> own_tokens_{0};
};

// The order matters. Values from the environment and defaults can satisfy a requirement, so they
// are filled in before the checks. The subcommand check precedes the requirements so that a bare
// command gets its help page, not a list of missing options.
ParseOutcome Parser::run() {
  if (auto ended = read_command_line()) return *ended;
  if (auto failed = fill_unset()) return *failed;
  if (auto ended = check_subcommand_given()) return *ended;
  if (auto failed = check_requirements()) return *failed;
  return matched();
}

std::optional<ParseOutcome> Parser::read_command_line() {
  // Keyed by level as well as id, because a command and its parent may use the same id.
  std::map<std::pair<std::size_t, std::string>, int> seen;
  bool positional_only = false;
  for (std::size_t i = 1; i < argv_.size(); ++i) {
    const std::string& tok = argv_[i];
    // Counts the word for the current command first; `enter_subcommand` takes it back if it turns
    // out to name a subcommand.
    ++own_tokens_.back();
    if (!positional_only && tok == "--") {
      positional_only = true;
      continue;
    }
    const Arg* arg = nullptr;
    std::size_t level = 0;
    std::optional<std::string> attached;
    if (!positional_only && tok.size() > 2 && tok.compare(0, 2, "--") == 0) {
      std::string_view body = std::string_view(tok).substr(2);
      std::size_t eq = body.find('=');
      // Splits at the first `=`, so `--set=a=b` has the name `set` and the value `a=b`. `--set=`
      // attaches an empty value, which differs from attaching none.
      std::string name(body.substr(0, eq));
      if (eq != std::string_view::npos) attached = std::string(body.substr(eq + 1));
      // Checked before the declared options, so an option with the long name `help` is not
      // reached. `version` is looked up as an ordinary option when there is no version to print.
      if (name == "help" || (name == "version" && has_version(chain_))) {
        if (attached) {
          return error({"unexpected value '" + text::utf8_lossy_maximal_subpart(*attached) + "' for '--" + name +
                            "' found; no more were expected", {}, {}});
        }
        return name == "help" ? help(path(), false, true) : version();
      }
      std::tie(arg, level) = find_long(name);
      if (arg == nullptr) return error(unexpected(tok, true));
    } else if (!positional_only && tok.size() == 2 && tok[0] == '-' && tok[1] != '-') {
      // `-h` prints the short help texts and `--help` the long ones. Both end the parse at once,
      // so later words and missing options are not examined.
      if (tok[1] == 'h') return help(path(), false);
      if (tok[1] == 'V' && has_version(chain_)) return version();
      std::tie(arg, level) = find_short(tok[1]);
      if (arg == nullptr) return error(unexpected(tok, false));
    } else if (!positional_only && looks_like_option(tok)) {
      // Reached by longer single-dash words: `-abc` is not split into flags, nor `-n5` into an
      // option and its value.
      return error(unexpected(tok, false));
    } else {
      // Nothing takes positional values; after "--" a word is no subcommand either.
      if (chain_.back()->subcommands.empty() || positional_only) return error(unexpected(tok, false));
      // Taken before the lookup, so a declared subcommand named `help` is not entered this way.
      if (tok == "help") return help_subcommand(i + 1);
      if (auto failed = enter_subcommand(tok)) return *failed;
      continue;
    }
    if (auto failed = take_option(*arg, level, attached, positional_only, i, seen)) return *failed;
  }
  return std::nullopt;
}

std::optional<ParseOutcome> Parser::enter_subcommand(const std::string& tok) {
  const Command& cur = *chain_.back();
  const Command* found = nullptr;
  for (const auto& s : cur.subcommands)
    if (s.name == tok) found = &s;
  if (found == nullptr) {
    UsageError e{"unrecognized subcommand '" + text::utf8_lossy_maximal_subpart(tok) + "'", {}, {}};
    std::vector<std::string> names;
    for (const auto& s : cur.subcommands) names.push_back(s.name);
    // `help` is accepted here without being declared, so it is offered as a suggestion too.
    names.push_back("help");
    if (auto close = best_match(text::utf8_lossy_maximal_subpart(tok), names)) e.tip = "a similar subcommand exists: '" + *close + "'";
    return error(std::move(e));
  }
  // The word belongs to the new level's count, which starts empty.
  --own_tokens_.back();
  // All three per-level lists get their entry together, which keeps one index valid for all of
  // them.
  chain_.push_back(found);
  levels_.push_back(Matches{found->name, {}, {}, {}});
  own_tokens_.push_back(0);
  return std::nullopt;
}

// Picks the value in a fixed order: an attached one, then `missing_value`, then the next word.
// With a `missing_value` of `auto`, `--color` at the end or before another option means `auto`,
// while `--color red` takes `red` unless `require_equals` is set.
std::optional<ParseOutcome> Parser::take_option(const Arg& arg, std::size_t level, const std::optional<std::string>& attached,
                                           bool positional_only, std::size_t& i,
                                           std::map<std::pair<std::size_t, std::string>, int>& seen) {
  std::string value;
  if (!arg.takes_value) {
    if (attached) {
      return error({"unexpected value '" + text::utf8_lossy_maximal_subpart(*attached) + "' for '" + arg.usage() +
                        "' found; no more were expected", {}, {}});
    }
    value = "true";
  } else if (attached) {
    value = *attached;
  } else if (arg.missing_value &&
             (arg.require_equals || i + 1 >= argv_.size() || (looks_like_option(argv_[i + 1]) && !positional_only))) {
    value = *arg.missing_value;
  } else if (i + 1 < argv_.size() && !(looks_like_option(argv_[i + 1]) && !positional_only)) {
    // Advancing the caller's index keeps the loop from reading the value again as an option or
    // subcommand. The word still counts towards this command.
    value = argv_[++i];
    ++own_tokens_.back();
  } else {
    return error({"a value is required for '" + arg.usage() + "' but none was supplied", {}, {}});
  }
  // A new key starts at zero, so the first occurrence passes and a second one fails unless the
  // option is repeatable.
  int& count = seen[{level, arg.id}];
  if (count > 0 && !arg.repeatable) {
    return error({"the argument '" + arg.usage() + "' cannot be used multiple times", {}, {}});
  }
  ++count;
  if (!arg.takes_value) {
    // Assigned, not appended, so a repeatable flag still ends up with a single "true".
    levels_[level].values[arg.id] = {"true"};
    levels_[level].sources[arg.id] = Source::CommandLine;
  } else if (auto failed = store(arg, level, value, Source::CommandLine)) {
    return failed;
  } else {
    // Keeps the text as typed, before splitting and normalising, because conditional defaults
    // compare against that form.
    written_[{level, arg.id}].push_back(value);
  }
  return std::nullopt;
}

std::optional<ParseOutcome> Parser::fill_unset() {
  // Environment fallbacks first, then defaults (plain or chosen by another option's value).
  for (std::size_t level = 0; level < chain_.size(); ++level) {
    for (const auto& a : chain_[level]->args) {
      // Anything given on the command line is skipped, which gives it precedence over the
      // environment.
      if (levels_[level].sources.count(a.id) != 0) continue;
      if (!a.env.empty()) {
        auto it = env_.find(a.env);
        // A variable that is set but empty still counts as given and is validated like other
        // values.
        if (it != env_.end()) {
          if (auto failed = store(a, level, it->second, Source::Env)) return failed;
          written_[{level, a.id}].push_back(it->second);
        }
      }
    }
    // A second pass, so that conditional defaults see the environment values of every option on
    // this level, including those declared later.
    for (const auto& a : chain_[level]->args) {
      if (levels_[level].sources.count(a.id) != 0) continue;
      const std::string* chosen = a.default_value ? &*a.default_value : nullptr;
      // The first matching rule wins over the plain default. Rules look at options of the same
      // level, and as defaults are not entered in `written_`, one default can't trigger another.
      for (const auto& d : a.default_ifs) {
        auto it = written_.find({level, d.other});
        if (it != written_.end() && std::find(it->second.begin(), it->second.end(), d.value) != it->second.end()) {
          chosen = &d.default_value;
          break;
        }
      }
      // Defaults go through `store` too, so they are split at the delimiter and must pass the same
      // validation as typed values.
      if (chosen != nullptr)
        if (auto failed = store(a, level, *chosen, Source::Default)) return failed;
    }
  }
  return std::nullopt;
}

// Looks at the innermost command only, since the ones above it have already received their
// subcommand.
std::optional<ParseOutcome> Parser::check_subcommand_given() const {
  const Command& last = *chain_.back();
  if (!last.subcommand_required) return std::nullopt;
  // `tool db` with nothing after it prints the help page as an error; `tool db --verbose` has a
  // word of its own and gets the message below.
  if (last.arg_required_else_help && own_tokens_.back() == 0) return help(path(), true);
  std::vector<std::string> names;
  for (const auto& s : last.subcommands) names.push_back(s.name);
  names.push_back("help");
  return error({"'" + command_line_name(bin_, chain_) + "' requires a subcommand but one was not provided",
                {fmt::format("  [subcommands: {}]", fmt::join(names, ", "))}, {}});
}

std::optional<ParseOutcome> Parser::check_requirements() const {
  // Required options, the requirements of given options, and groups.
  std::vector<std::string> missing;
  // Searches all levels. `explicit_only` leaves out defaults, so a value then counts only if it
  // came from the command line or the environment.
  auto present = [&](const std::string& id, bool explicit_only) {
    for (std::size_t level = 0; level < chain_.size(); ++level) {
      auto s = levels_[level].source(id);
      if (s && (!explicit_only || *s != Source::Default)) return true;
    }
    return false;
  };
  auto arg_by_id = [&](const std::string& id) -> const Arg* {
    for (const Command* c : chain_)
      if (const Arg* a = c->find_arg(id)) return a;
    return nullptr;
  };
  // Drops repeats while keeping the order found, as one option may be missing for several reasons.
  auto add_missing = [&](std::string usage) {
    if (std::find(missing.begin(), missing.end(), usage) == missing.end()) missing.push_back(std::move(usage));
  };
  for (std::size_t level = 0; level < chain_.size(); ++level) {
    for (const auto& a : chain_[level]->args) {
      // A default satisfies `required`. Once a subcommand is entered, a required option of a
      // command above is enforced only if it is global.
      if (a.required && !present(a.id, false) && (level == chain_.size() - 1 || a.global)) add_missing(a.usage());
      // A defaulted option does not impose its requirements, but a required one may itself be met
      // by a default.
      if (present(a.id, true))
        for (const auto& r : a.required_ids)
          if (const Arg* ra = arg_by_id(r); ra != nullptr && !present(r, false)) add_missing(ra->usage());
    }
    for (const auto& g : chain_[level]->groups) {
      std::vector<std::string> given;
      for (const auto& id : g.args)
        if (present(id, true))
          if (const Arg* ga = arg_by_id(id)) given.push_back(ga->usage());
      // The missing group is shown as its alternatives, such as `<--file <PATH>|--stdin>`.
      if (g.required && given.empty()) {
        std::vector<std::string> all;
        for (const auto& id : g.args)
          if (const Arg* ga = arg_by_id(id)) all.push_back(ga->usage());
        add_missing(fmt::format("<{}>", fmt::join(all, "|")));
      }
      // Returned at once, ahead of any missing options collected so far. Only the first two given
      // options are named, in the group's order.
      if (!g.multiple && given.size() > 1)
        return error({"the argument '" + given[0] + "' cannot be used with '" + given[1] + "'", {}, {}});
    }
  }
  if (missing.empty()) return std::nullopt;
  UsageError e{"the following required arguments were not provided:", {}, {}};
  for (const auto& m : missing) e.notes.push_back("  " + m);
  return error(std::move(e));
}

ParseOutcome Parser::matched() {
  // Nest the levels: each one holds the next.
  Matches result = std::move(levels_.back());
  // Starts at the second to last level, as the last is already in `result`. For root, `db`, `add`
  // it puts `add` into `db`, then `db` into the root, which is what the caller receives.
  for (std::size_t level = levels_.size() - 1; level-- > 0;) {
    Matches parent = std::move(levels_[level]);
    parent.sub.push_back(std::move(result));
    result = std::move(parent);
  }
  ParseOutcome o;
  o.kind = ParseOutcome::Kind::Matched;
  o.matches = std::move(result);
  o.status = 0;
  return o;
}

}  // namespace

// The parser keeps references to all three arguments, which is fine here because it does not
// outlive the call.
ParseOutcome parse(const Command& root, const std::vector<std::string>& argv, const Env& env) {
  return Parser(root, argv, env).run();
}

}  // namespace korvel::cmdline
