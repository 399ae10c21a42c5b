#pragma once
// VariableResolving: anything that holds credential variables. A resolution first lists the
// variables, then hands the holder the credentials to fill them with.

#include <string>
#include <vector>

#include "support/error/error.hpp"
#include "types/credentials.hpp"

namespace korvel::credential_resolver {

class VariableResolving {
 public:
  virtual ~VariableResolving() = default;
  // The referenced names (without the dollar sign) in the holder's order; repeats listed again.
  virtual std::vector<std::string> variables_to_resolve() const = 0;
  // Writes the values of `credentials` into the holder.
  [[nodiscard]] virtual Result<void> resolve(std::vector<types::Credential> credentials) = 0;
};

// The input text of an encode edge function: every reference is a variable.
class TemplateResolver : public VariableResolving {
 public:
  explicit TemplateResolver(std::string& text) : text_(text) {}
  std::vector<std::string> variables_to_resolve() const override;
  // Fails with "Variable NAME has no value in cache" for any credential without a value, referenced or not.
  [[nodiscard]] Result<void> resolve(std::vector<types::Credential> credentials) override;

 private:
  std::string& text_;
};

// "Credential \"NAME\" not received from the backend."
std::string credential_not_received_text(const std::string& name);

}  // namespace korvel::credential_resolver
