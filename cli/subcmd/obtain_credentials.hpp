#pragma once
// The second half of `credentials get`: GetPolicy, the policy check, the edge functions, and the
// credentials they answer with, or GetCredentials for the requested names.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "assessment/helper/params.hpp"
#include "assessment/lib.hpp"
#include "controlplane/control_plane_client.hpp"
#include "support/error/error.hpp"
#include "types/lib.hpp"

namespace korvel::cli {

using ControlPlaneHandle = std::shared_ptr<controlplane::ControlPlaneClient>;

inline ControlPlaneHandle new_control_plane_handle() { return controlplane::new_control_plane_client(); }

// Errors of the two control-plane calls are the advice text, a policy error is its own text, and
// the edge functions' errors pass unchanged.
Result<std::vector<types::Credential>> obtain_credentials(std::string server_workload_host,
                                                          std::uint16_t server_workload_port,
                                                          std::vector<std::string> credential_names,
                                                          ControlPlaneHandle control_plane,
                                                          const assessment::Assessments& assessments,
                                                          const assessment::helper::AssessmentGatheringParameters& params);

}  // namespace korvel::cli
