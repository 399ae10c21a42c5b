/*
 * Finds the variables in a user name and password and overwrites those fields with credential
 * values. It works on the caller's strings through references, so they must outlive the resolver.
 */
#include "credential_resolver/credentials/username_and_password.hpp"

#include "types/filter.hpp"

namespace korvel::credential_resolver {

std::vector<std::string> UsernamePasswordResolver::variables_to_resolve() const {
  std::vector<std::string> out;
  if (username_) {
    if (auto name = types::extract_variable_name(*username_)) out.emplace_back(*name);
  }
  // A name used in both fields is listed twice.
  if (auto name = types::extract_variable_name(password_)) out.emplace_back(*name);
  return out;
}

Result<void> UsernamePasswordResolver::resolve(std::vector<types::Credential> credentials) {
  for (auto& c : credentials) {
    // The field's variable is read from its current text each time.
    std::string* target = nullptr;
    if (auto name = types::extract_variable_name(password_); name && *name == c.name) {
      target = &password_;
    } else if (username_) {
      if (auto uname = types::extract_variable_name(*username_); uname && *uname == c.name) target = &*username_;
    }
    // This skip comes before the value check, so a credential that matches neither field may lack
    // a value without causing an error.
    if (target == nullptr) continue;
    if (!c.value) return fail(credential_not_received_text(c.name));
    *target = std::move(*c.value);
  }
  return {};
}

}  // namespace korvel::credential_resolver
