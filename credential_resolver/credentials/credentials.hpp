#pragma once
// Variable resolution: fill the credential variables of a holder from the run's credentials cache,
// asking the control plane for what is missing and caching its reply for the reply's lifetime.

#include <functional>
#include <string>
#include <vector>

#include "assessment/assessments.hpp"
#include "caching/credentials_cache.hpp"
#include "credential_resolver/credentials/control_plane.hpp"
#include "credential_resolver/credentials/variable_resolving.hpp"
#include "support/error/error.hpp"
#include "types/credentials.hpp"
#include "types/filter.hpp"
#include "types/signature.hpp"

namespace korvel::credential_resolver {

inline constexpr const char* kLogTarget = "korvel_credential_resolver::credentials";
inline constexpr const char* kInjectErrorPrefix = "Korvel encountered an error when trying to inject HTTP credentials: ";

// The inputs every resolution of a run shares.
struct ResolutionInputs {
  std::string directive_id;
  ControlPlaneHandle control_plane;
  // Writes the run's directive request as its JSON text, anew for each GetCredentials call.
  std::function<std::string()> client_request;
  const assessment::Assessments* assessments = nullptr;
  caching::CredentialsCache cache;
};

// Fills the holder's variables: cached live values first, then one GetCredentials for the rest.
// Names with the "PROXY_" prefix are edge-function outputs and are never asked for.
[[nodiscard]]
Result<void> resolve_variables(VariableResolving& holder, const ResolutionInputs& inputs,
                               const caching::CollectedData& collected_data);

// Copies of the live cached credentials for `names`, in their order (a name twice gives two copies).
std::vector<types::Credential> get_cached_credentials(std::vector<std::string> names, const std::string& directive_id,
                                                      const assessment::Assessments& assessments,
                                                      const caching::CollectedData& collected_data,
                                                      const caching::CredentialsCache& cache);

// The names, in order, that no record carries.
std::vector<std::string> drop_cached_variable_names(std::vector<std::string> names,
                                                    const std::vector<types::Credential>& credentials);

// The names, in order, that start with "PROXY_".
std::vector<std::string> collect_edge_function_variables(const std::vector<std::string>& names);

// Fills the three AWS signature values, in order, each from the first credential of its name.
[[nodiscard]]
Result<void> resolve_signature_credentials(types::ResolvableValue& access_key_id, types::ResolvableValue& secret_access_key,
                                           types::ResolvableValue& session_token,
                                           std::vector<types::Credential> credentials);

// Caches every received credential under one new context, each with `now` plus the reply's lifetime.
void cache_received_credentials(const std::vector<types::Credential>& received, uint32_t lifetime_seconds,
                                const std::string& directive_id, const assessment::Assessments& assessments,
                                const caching::CollectedData& collected_data, const caching::CredentialsCache& cache);

// "[\"A\", \"B\"]"
std::string quoted_name_list(const std::vector<std::string>& names);

}  // namespace korvel::credential_resolver
