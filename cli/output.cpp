/*
 * Turns credentials into assignments for a POSIX shell or PowerShell and writes them to a stream.
 * print_credentials separates credentials with and without a value, checks the names and then the
 * values, and only then writes, so a refusal leaves no partial output. Credentials without a value
 * are reported last, after the others have been written.
 */
#include "cli/output.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "support/debug/debug.hpp"
#include "support/error/errno_text.hpp"

namespace korvel::cli {
namespace {

// A list of allowed characters: everything else, bytes outside ASCII included, makes shell_quote
// add quotes.
bool shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == ',' ||
         c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

}  // namespace

// ::write may take only part of the text, so the loop goes on with the rest. After an error,
// earlier parts may already be out.
Result<void> FdOutput::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, since a later call could change errno.
      int e = errno;
      return fail(errno_text(e));
    }
    text.remove_prefix(std::size_t(n));
  }
  return {};
}

Partitioned partition_credentials(const std::vector<CredentialView>& credentials) {
  Partitioned p;
  // A null pointer means no value; a pointer to an empty string counts as a value. Order is kept
  // within both lists.
  for (const auto& c : credentials) (c.value != nullptr ? p.with_value : p.without_value).push_back(c);
  return p;
}

std::string shell_quote(std::string_view value) {
  // zsh's native mode reads an unquoted word that starts with "=" as a command's path.
  bool plain = !value.empty() && value.front() != '=';
  for (char c : value) plain = plain && shell_safe(c);
  if (plain) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    // Closes the quotes, adds the character behind a backslash and opens them again: it's becomes
    // 'it'\''s'. '!' gets the same treatment because csh-style shells expand history even inside
    // single quotes.
    if (c == '\'' || c == '!') {
      out += "'\\";
      out += c;
      out += '\'';
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string powershell_quote(std::string_view value) {
  // PowerShell ends a single-quoted string at any of these; doubling each one keeps it literal.
  static constexpr std::string_view kQuotes[] = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
  std::string out = "'";
  std::size_t i = 0;
  while (i < value.size()) {
    bool doubled = false;
    for (auto q : kQuotes) {
      // Compares whole UTF-8 sequences, as the curly quotes take three bytes each; other bytes are
      // copied one by one.
      if (value.substr(i, q.size()) == q) {
        out.append(q).append(q);
        i += q.size();
        doubled = true;
        break;
      }
    }
    if (!doubled) out += value[i++];
  }
  out += '\'';
  return out;
}

bool valid_variable_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // Digits are allowed after the first character only: "A1" passes, "1A" doesn't.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string format_assignment(OutputFormat format, std::string_view name, std::string_view value) {
  switch (format) {
    case OutputFormat::ShExport: return "export " + std::string(name) + "=" + shell_quote(value) + "\n";
    case OutputFormat::ShEnv: return std::string(name) + "=" + shell_quote(value) + "\n";
    case OutputFormat::PowershellEnv: return "$env:" + std::string(name) + "=" + powershell_quote(value) + ";";
  }
  return {};
}

Result<void> check_credential_names(const std::vector<std::string_view>& names) {
  // The output is evaluated: a name that is not a plain variable name could run code.
  std::vector<std::string> refused;
  // Gathers all refused names, so that one message lists them together.
  for (auto name : names)
    if (!valid_variable_name(name)) refused.push_back(debug::quote(name));
  if (refused.empty()) return {};
  return fail(fmt::format("Credential name(s) not usable as environment variable names: {}", fmt::join(refused, ", ")));
}

Result<void> print_credentials(const std::vector<CredentialView>& credentials, OutputFormat format, OutputStream& out) {
  Partitioned p = partition_credentials(credentials);
  std::vector<std::string_view> names;
  // Only names that will be written are checked; a credential without a value is reported as not
  // returned, whatever its name.
  for (const auto& c : p.with_value) names.push_back(c.name);
  if (auto checked = check_credential_names(names); !checked) return checked;
  // No shell keeps a NUL the same way and no environment variable can hold one; the value itself stays unshown.
  std::vector<std::string> with_nul;
  for (const auto& c : p.with_value)
    if (c.value->find('\0') != std::string::npos) with_nul.push_back(debug::quote(c.name));
  if (!with_nul.empty())
    return fail(fmt::format("Credential value(s) holding a NUL character, which no environment variable can hold: {}",
                            fmt::join(with_nul, ", ")));
  for (const auto& c : p.with_value) {
    // A failed write ends the loop, with earlier assignments already out.
    auto written = out.write(format_assignment(format, c.name, *c.value));
    if (!written) return written;
  }
  // Even with some assignments written, a missing credential makes the result a failure.
  if (p.without_value.empty()) return {};
  std::vector<std::string> missing;
  for (const auto& c : p.without_value) missing.emplace_back(c.name);
  return fail(fmt::format("Credential(s) not returned by tenant: {}", fmt::join(missing, ", ")));
}

}  // namespace korvel::cli
