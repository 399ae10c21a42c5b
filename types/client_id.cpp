/*
 * Parses and prints client IDs around one table that ties each identity kind to its type text,
 * short name and debug name. Parsing splits the text at colons, checks the number of pieces and
 * the prefix, then looks the type up in the table; building from separate fields shares only that
 * last step. The debug strings are rendered from node trees, so the compact and pretty forms come
 * from the same data.
 */
#include "types/client_id.hpp"

#include <array>
#include <vector>

namespace korvel::types {
namespace {

struct KindInfo {
  ClientIdentity::Kind kind;
  std::string_view type_text;
  std::string_view short_name;
  std::string_view debug_name;
};

// Entries must stand in the order of the Kind enumerators, because info() uses the enum value as
// an index.
constexpr std::array<KindInfo, 5> kKinds = {{
    {ClientIdentity::Kind::Gcp, "gcp_idtoken", "gcp", "Gcp"},
    {ClientIdentity::Kind::Gitlab, "gitlab_idtoken", "gitlab", "Gitlab"},
    {ClientIdentity::Kind::Github, "github_idtoken", "github", "Github"},
    {ClientIdentity::Kind::Terraform, "terraform_idtoken", "terraform", "Terraform"},
    {ClientIdentity::Kind::Oidc, "oidc_id_token", "oidc", "Oidc"},
}};

const KindInfo& info(ClientIdentity::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

constexpr std::string_view kFormatMessage =
    "This should be in the following format:\n"
    "korvel:<stack>:<tenant>:identity:<id type>:<uuid>\n"
    "Make sure to use the Edge SDK Client ID from the Trust Provider in your Korvel Tenant and not a Client "
    "Workload ID.";

}  // namespace

Result<ClientIdentity> client_identity_from_type(std::string_view identity_type, std::string_view identity_id) {
  for (const auto& k : kKinds)
    if (identity_type == k.type_text) return ClientIdentity{k.kind, std::string(identity_id)};
  return fail("Unrecognized client identity type: " + std::string(identity_type));
}

Result<ClientId> client_id_from_str(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Empty pieces are kept, so "a::b" gives three and an empty text gives one. The last piece is
  // stored before the loop ends, which is why the test for npos comes after push_back.
  for (;;) {
    std::size_t colon = text.find(':', start);
    pieces.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // The count is checked first because the lines below index up to pieces[5]. pieces[3] is not
  // compared with anything, so any text is accepted where "identity" normally stands.
  if (pieces.size() != 6) return fail(std::string(kFormatMessage));
  if (pieces[0] != "korvel") return fail("Expected 'korvel' client ID prefix. Observed '" + std::string(pieces[0]) + "'.");
  auto identity = client_identity_from_type(pieces[4], pieces[5]);
  if (!identity) return fail(std::move(identity).error());
  return ClientId{std::string(pieces[1]), std::string(pieces[2]), std::string(pieces[4]), std::string(pieces[5]),
                  std::move(*identity)};
}

Result<ClientId> client_id_new(std::string stack_name, std::string tenant_id, std::string identity_type,
                               std::string identity_id) {
  // Must run before the moves below: it reads both strings through views and takes its own copy of
  // the id.
  auto identity = client_identity_from_type(identity_type, identity_id);
  if (!identity) return fail(std::move(identity).error());
  return ClientId{std::move(stack_name), std::move(tenant_id), std::move(identity_type), std::move(identity_id),
                  std::move(*identity)};
}

// Writes the fields without escaping. The result parses back to an equal ID only if no field
// contains a colon, since an extra colon changes the piece count.
std::string client_id_display(const ClientId& id) {
  return "korvel:" + id.stack_name + ":" + id.tenant_id + ":identity:" + id.identity_type + ":" + id.identity_id;
}

std::string_view client_identity_short_name(const ClientIdentity& identity) { return info(identity.kind).short_name; }

debug::Node client_identity_debug_node(const ClientIdentity& identity) {
  return debug::Node::tuple(std::string(info(identity.kind).debug_name), {debug::str(identity.id)});
}

debug::Node client_id_debug_node(const ClientId& id) {
  return debug::Node::record("ClientId", {{"stack_name", debug::str(id.stack_name)},
                                          {"tenant_id", debug::str(id.tenant_id)},
                                          {"identity_type", debug::str(id.identity_type)},
                                          {"identity_id", debug::str(id.identity_id)},
                                          {"identity", client_identity_debug_node(id.identity)}});
}

std::string client_identity_debug(const ClientIdentity& identity, bool pretty) {
  auto n = client_identity_debug_node(identity);
  return pretty ? n.pretty() : n.compact();
}

std::string client_id_debug(const ClientId& id, bool pretty) {
  auto n = client_id_debug_node(id);
  return pretty ? n.pretty() : n.compact();
}

}  // namespace korvel::types
