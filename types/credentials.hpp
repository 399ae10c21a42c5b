#pragma once
// Credentials and resolvable values: a setting that is a literal value or a reference to a
// credential by name ($NAME, the whole text).

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/error/error.hpp"
#include "support/json/reader.hpp"

namespace korvel::types {

struct Credential {
  std::string name;
  std::optional<std::string> value;  // absent: the credential has no value
  bool from_edge_function = false;

  friend bool operator==(const Credential&, const Credential&) = default;
};

struct ResolvableValue {
  enum class Kind { Resolved, Unresolved };
  Kind kind = Kind::Resolved;
  std::string text;  // Unresolved: the whole reference, dollar sign included

  friend bool operator==(const ResolvableValue&, const ResolvableValue&) = default;
};

// Unresolved when the whole text is "$" followed by one or more Unicode word characters.
ResolvableValue resolvable_from_string(std::string text);
// A JSON string, classified as above.
[[nodiscard]] json::Read<ResolvableValue> deserialize_resolvable_value(json::Deserializer& d);
// "Unresolved($NAME)"; a literal is always "Resolved(**REDACTED**)".
std::string resolvable_value_debug(const ResolvableValue& v);
// The name after the dollar sign of an Unresolved value.
std::optional<std::string> resolvable_variable_name(const ResolvableValue& v);

// The names of the three AWS signature values, in the order given; all three must be references.
[[nodiscard]]
Result<std::vector<std::string>> signature_variables_to_resolve(const ResolvableValue& access_key_id,
                                                                const ResolvableValue& secret_access_key,
                                                                const ResolvableValue& session_token);

// Fills a reference from the first credential of that name, which then leaves `credentials` (the
// list's last element takes its place).
[[nodiscard]] Result<void> resolve_variable(ResolvableValue& value, std::vector<Credential>& credentials);

// Copies of the credentials an edge function produced, in their order.
std::vector<Credential> edge_function_credentials(std::span<const Credential> credentials);

}  // namespace korvel::types
