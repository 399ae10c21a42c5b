/*
 * Classifies setting texts as literals or $NAME references, and fills references from a list of
 * credentials. A value starts out in resolvable_from_string, directly or through JSON; its
 * variable name is then looked up, and resolving replaces the reference with the credential's
 * value and uses that credential up. Debug output prints references but hides literals, which may
 * be secrets.
 */
#include "types/credentials.hpp"

#include <algorithm>

#include "types/word.hpp"

namespace korvel::types {

ResolvableValue resolvable_from_string(std::string text) {
  // The word run that starts after the dollar sign must reach the end: in "$A-B" it stops at the
  // hyphen, so the text is a literal. The size check refuses a lone "$".
  bool reference = text.size() >= 2 && text[0] == '$' && detail::word_run_end(text, 1) == text.size();
  return ResolvableValue{reference ? ResolvableValue::Kind::Unresolved : ResolvableValue::Kind::Resolved,
                         std::move(text)};
}

json::Read<ResolvableValue> deserialize_resolvable_value(json::Deserializer& d) {
  auto s = d.string("a string");
  if (!s) return json::read_fail(std::move(s).error());
  return resolvable_from_string(std::move(*s));
}

std::string resolvable_value_debug(const ResolvableValue& v) {
  if (v.kind == ResolvableValue::Kind::Resolved) return "Resolved(**REDACTED**)";
  return "Unresolved(" + v.text + ")";
}

std::optional<std::string> resolvable_variable_name(const ResolvableValue& v) {
  if (v.kind == ResolvableValue::Kind::Resolved) return std::nullopt;
  // The min keeps substr in range for an Unresolved value built by hand with empty text, which
  // gives an empty name.
  return v.text.substr(std::min<std::size_t>(1, v.text.size()));
}

Result<std::vector<std::string>> signature_variables_to_resolve(const ResolvableValue& access_key_id,
                                                                const ResolvableValue& secret_access_key,
                                                                const ResolvableValue& session_token) {
  auto a = resolvable_variable_name(access_key_id);
  auto b = resolvable_variable_name(secret_access_key);
  auto c = resolvable_variable_name(session_token);
  if (!a || !b || !c) return fail("Variables to resolve was called, but this type already has resolved variables");
  return std::vector<std::string>{std::move(*a), std::move(*b), std::move(*c)};
}

Result<void> resolve_variable(ResolvableValue& value, std::vector<Credential>& credentials) {
  auto name = resolvable_variable_name(value);
  if (!name) return fail("Tried to resolve an already resolved variable");
  auto it = std::find_if(credentials.begin(), credentials.end(), [&](const Credential& c) { return c.name == *name; });
  if (it == credentials.end()) return fail("Missing credential when trying to resolve variable");
  if (!it->value) return fail("Credential to replace variable with is unresolved");
  // The value is taken out before its entry is overwritten or popped. The failing checks above
  // come before any change, so on an error both the reference and the list stay as they were.
  std::string filled = std::move(*it->value);
  // Skipped when the match is already last, which would move the element onto itself. Removing A
  // from A, B, C leaves C, B.
  if (it != credentials.end() - 1) *it = std::move(credentials.back());
  credentials.pop_back();
  value = ResolvableValue{ResolvableValue::Kind::Resolved, std::move(filled)};
  return {};
}

std::vector<Credential> edge_function_credentials(std::span<const Credential> credentials) {
  std::vector<Credential> out;
  for (const auto& c : credentials)
    if (c.from_edge_function) out.push_back(c);
  return out;
}

}  // namespace korvel::types
