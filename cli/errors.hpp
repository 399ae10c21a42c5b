#pragma once
// The texts a user reads when the control plane fails or an access policy refuses the run.

#include <string>

#include "controlplane/control_plane_client_error.hpp"
#include "directive/directive.hpp"
#include "support/error/error.hpp"

namespace korvel::cli {

inline constexpr std::string_view kInternalErrorAdvice =
    "Communication with your cloud tenant encountered an internal error. This can be due to a misconfiguration of "
    "your access policies. It can also be due to a software bug. Please consider these additional steps:\n"
    "  - Double check each part of your access policy configuration.\n"
    "  - Ensure you're using the most up-to-date release.\n"
    "  - Check the cloud service status.";
inline constexpr std::string_view kDebugHint = "  - Run-run the same command with debug logging for additional details.";

// `leading`, then the directive's error message, client workload ID and server workload ID, each
// ending in "." and joined with single blanks.
std::string policy_match_error(std::string leading, const directive::AgentProxyDirective& directive);

// The advice text (with the debug hint unless debug logging is on) as an error without causes;
// the control-plane error itself goes only to a DEBUG line.
Error internal_error_report(controlplane::ControlPlaneClientError error);

}  // namespace korvel::cli
