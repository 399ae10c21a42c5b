#pragma once
// The client ID, korvel:<stack>:<tenant>:identity:<id type>:<uuid>: it names the tenant and the kind
// of identity token the tenant trusts.

#include <string>
#include <string_view>

#include "support/debug/debug.hpp"
#include "support/error/error.hpp"

namespace korvel::types {

// The identity kind of a client ID, holding the identity id.
struct ClientIdentity {
  enum class Kind { Gcp, Gitlab, Github, Terraform, Oidc };
  Kind kind;
  std::string id;

  friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

struct ClientId {
  std::string stack_name;
  std::string tenant_id;
  std::string identity_type;  // as written: "gcp_idtoken", ..., "oidc_id_token"
  std::string identity_id;    // never validated
  ClientIdentity identity;    // the kind `identity_type` names, holding `identity_id`

  friend bool operator==(const ClientId&, const ClientId&) = default;
};

[[nodiscard]] Result<ClientId> client_id_from_str(std::string_view text);
[[nodiscard]]
Result<ClientIdentity> client_identity_from_type(std::string_view identity_type, std::string_view identity_id);
// Checks only the identity type.
[[nodiscard]]
Result<ClientId> client_id_new(std::string stack_name, std::string tenant_id, std::string identity_type,
                               std::string identity_id);

// "korvel:<stack>:<tenant>:identity:<identity_type>:<identity_id>"
std::string client_id_display(const ClientId& id);
// "gcp", "gitlab", "github", "terraform", "oidc"
std::string_view client_identity_short_name(const ClientIdentity& identity);

debug::Node client_identity_debug_node(const ClientIdentity& identity);
debug::Node client_id_debug_node(const ClientId& id);
std::string client_identity_debug(const ClientIdentity& identity, bool pretty = false);
std::string client_id_debug(const ClientId& id, bool pretty = false);

}  // namespace korvel::types
