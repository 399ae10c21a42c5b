/*
 * Builds the messages for a refused access policy and for a failed control-plane call. The second
 * keeps the failure's details out of the returned error and logs them under kTarget, which also
 * decides whether the debug hint is added.
 */
#include "cli/errors.hpp"

#include <vector>

#include "support/log/log.hpp"

namespace korvel::cli {
namespace {

constexpr const char* kTarget = "korvel_agent_cli::errors";

bool max_level_is_debug() {
  auto t = log::threshold_for(kTarget);
  return t == log::LevelFilter::Debug || t == log::LevelFilter::Trace;
}

}  // namespace

// An empty error message is left out, but an ID that is set and empty still gets its sentence,
// ending in "ID: .".
std::string policy_match_error(std::string leading, const directive::AgentProxyDirective& directive) {
  std::string text = std::move(leading);
  if (directive.error && !directive.error->message.empty()) text += " " + directive.error->message + ".";
  if (directive.client_workload && directive.client_workload->id)
    text += " Matched client workload ID: " + *directive.client_workload->id + ".";
  if (directive.target_workload.id) text += " Matched server workload ID: " + *directive.target_workload.id + ".";
  return text;
}

Error internal_error_report(controlplane::ControlPlaneClientError error) {
  if (max_level_is_debug()) {
    log::debug(kTarget, "Communication with your cloud tenant encountered an internal error: {}",
               error.to_error().chain_text(": "));
  }
  std::string text(kInternalErrorAdvice);
  // The hint is dropped only when a debug line can really be logged for this target.
  if (!(max_level_is_debug() && log::enabled(log::Level::Debug, kTarget))) {
    text += "\n";
    text += kDebugHint;
  }
  return Error(std::move(text));
}

}  // namespace korvel::cli
