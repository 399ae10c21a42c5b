#pragma once
// The user name and password of a username/password protocol's injection settings as a
// VariableResolving holder: a matching credential replaces the whole field, not just its reference.

#include <optional>
#include <string>

#include "credential_resolver/credentials/variable_resolving.hpp"

namespace korvel::credential_resolver {

class UsernamePasswordResolver : public VariableResolving {
 public:
  UsernamePasswordResolver(std::optional<std::string>& username, std::string& password)
      : username_(username), password_(password) {}
  // The user name's first variable, then the password's.
  std::vector<std::string> variables_to_resolve() const override;
  // Each credential is matched against the password first, then the user name.
  [[nodiscard]] Result<void> resolve(std::vector<types::Credential> credentials) override;

 private:
  std::optional<std::string>& username_;
  std::string& password_;
};

}  // namespace korvel::credential_resolver
