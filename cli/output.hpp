#pragma once
// The printed result of credentials get: one assignment per credential, for a POSIX shell or for
// PowerShell, ready to be evaluated.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "support/error/error.hpp"

namespace korvel::cli {

// Where the assignments go; each text is written whole or the write fails.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  [[nodiscard]] virtual Result<void> write(std::string_view text) = 0;
};

// A file descriptor (standard output). A failed write carries the system's description.
class FdOutput : public OutputStream {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  [[nodiscard]] Result<void> write(std::string_view text) override;

 private:
  int fd_;
};

// A credential as the output sees it: its name and its value, if any.
struct CredentialView {
  std::string_view name;
  const std::string* value = nullptr;  // nullptr: no value
};

template <typename C>  // any record with `name` and `std::optional<std::string> value`
std::vector<CredentialView> credential_views(const std::vector<C>& credentials) {
  std::vector<CredentialView> out;
  for (const auto& c : credentials) out.push_back({c.name, c.value ? &*c.value : nullptr});
  return out;
}

struct Partitioned {
  std::vector<CredentialView> with_value;
  std::vector<CredentialView> without_value;
};
Partitioned partition_credentials(const std::vector<CredentialView>& credentials);

// The value quoted for a POSIX shell: unchanged when it is only [A-Za-z0-9+,-./=_], not empty and
// does not start with "=", else in single quotes with ' and ! written as '\'' and '\!'.
std::string shell_quote(std::string_view value);
// The value in single quotes for PowerShell, every single-quote character doubled.
std::string powershell_quote(std::string_view value);
// True for [A-Za-z_][A-Za-z0-9_]*: a name that the shells take as a variable name and nothing else.
bool valid_variable_name(std::string_view name);
// Fails with "Credential name(s) not usable as environment variable names: <quoted names>" when
// any name is not a valid variable name.
[[nodiscard]] Result<void> check_credential_names(const std::vector<std::string_view>& names);
// The whole text of one assignment.
std::string format_assignment(OutputFormat format, std::string_view name, std::string_view value);

// Writes one assignment per credential that has a value, each with one write, then fails with
// "Credential(s) not returned by tenant: <names>" when some had none. A name that is not a valid
// variable name, or a value holding a NUL character, fails the call before anything is written;
// that error names the credential, never the value.
[[nodiscard]]
Result<void> print_credentials(const std::vector<CredentialView>& credentials, OutputFormat format, OutputStream& out);

}  // namespace korvel::cli
