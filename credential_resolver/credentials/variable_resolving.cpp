/*
 * Fills a template text by replacing one credential's variable at a time, and builds the shared
 * message for a credential without a value.
 */
#include "credential_resolver/credentials/variable_resolving.hpp"

#include "types/filter.hpp"

namespace korvel::credential_resolver {

std::vector<std::string> TemplateResolver::variables_to_resolve() const { return types::variable_names_in_text(text_); }

Result<void> TemplateResolver::resolve(std::vector<types::Credential> credentials) {
  for (const auto& c : credentials) {
    if (!c.value) return fail("Variable " + c.name + " has no value in cache");
    // Each pass works on the text left by the previous one, so a later failure keeps earlier
    // replacements.
    text_ = types::replace_named_variable(std::move(text_), c.name, *c.value);
  }
  return {};
}

std::string credential_not_received_text(const std::string& name) {
  return "Credential \"" + name + "\" not received from the backend.";
}

}  // namespace korvel::credential_resolver
