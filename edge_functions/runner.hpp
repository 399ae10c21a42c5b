#pragma once
// The edge-function runner: a directive's credential and encode functions, run in order, each
// storing its outputs in the run's credentials cache with the edge-function flag, so that later
// functions and the credentials-get flow can use them. The first failure stops the run.

#include <optional>
#include <string>
#include <vector>

#include "assessment/assessments.hpp"
#include "assessment/host/process_cache.hpp"
#include "caching/credentials_cache.hpp"
#include "credential_resolver/credentials/inject.hpp"
#include "directive/directive.hpp"
#include "directive/directive_req.hpp"
#include "support/error/error.hpp"
#include "support/http/client.hpp"
#include "types/edge_functions/credential.hpp"

namespace korvel::edge_functions {

inline constexpr const char* kLogTarget = "korvel_edge_functions";

// The inputs a run shares between its functions; only the cache is changed.
struct EdgeFunctionRun {
  const directive::AgentProxyDirective* directive = nullptr;
  const directive::DirectiveRequest* client_request = nullptr;
  credential_resolver::ControlPlaneHandle control_plane;
  caching::CredentialsCache cache;
  const assessment::Assessments* assessments = nullptr;
  // Stands for the run's gathering parameters: the gathering inject-filter resolution runs.
  credential_resolver::InjectionGathering gather;
  std::optional<assessment::host::TimestampedPid> client_process;
};

[[nodiscard]] Result<void> run_edge_functions(const EdgeFunctionRun& run);
// The run of `credentials get`: inject filters are resolved with the gathering of `params`, or
// with `gather` when one is given (tests).
[[nodiscard]]
Result<void> run_edge_functions(const directive::AgentProxyDirective& directive,
                                const directive::DirectiveRequest& client_request,
                                credential_resolver::ControlPlaneHandle control_plane, caching::CredentialsCache cache,
                                const assessment::Assessments& assessments,
                                const assessment::helper::AssessmentGatheringParameters& params,
                                std::optional<assessment::host::TimestampedPid> client_process,
                                const credential_resolver::InjectionGathering& gather = {});
[[nodiscard]] Result<void> execute_edge_function(const EdgeFunctionRun& run, const types::EdgeFunction& function);
[[nodiscard]]
Result<void> execute_credential_function(const EdgeFunctionRun& run, const types::CredentialFunction& function,
                                         const std::string& name);
[[nodiscard]]
Result<void> execute_encode_function(const EdgeFunctionRun& run, const types::EncodeFunction& function,
                                     const std::string& name);

// The request of a credential function with its resolved inject filters applied (and signed when
// they carry a signature), ready to send; `clock` gives the signing time.
[[nodiscard]]
Result<http::Request> build_resolved_request(const types::HttpRequestFunctionParts& parts,
                                             const std::optional<types::AgentProxyDirectiveFiltersInjectHTTP>& filters,
                                             const runtime::Clock& clock);

struct CollectedEntry {
  std::string name;
  std::string value;
  runtime::Clock::WallTime expires_at;
};

// One entry per query, in order, or the first failure.
[[nodiscard]]
Result<std::vector<CollectedEntry>> collect_response_values(const http::Response& response,
                                                            const std::vector<types::ResponseQuery>& queries,
                                                            const runtime::Clock& clock);

}  // namespace korvel::edge_functions
