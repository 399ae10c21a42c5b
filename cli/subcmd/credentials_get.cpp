#include "cli/subcmd/credentials_get.hpp"

#include "types/client_id.hpp"

namespace korvel::cli {

Result<void> run_credentials_get(const AgentCliArgs& /*args*/, const CredentialsGetArgs& get,
                                 const cmdline::Env& /*env*/) {
  auto client_id = types::client_id_from_str(get.client_id);
  if (!client_id) return fail_with("Failed to parse client ID", std::move(client_id).error());
  return fail(
      "credentials get is not built yet beyond reading the client ID: no identity token was obtained and no request "
      "was sent");
}

}  // namespace korvel::cli
