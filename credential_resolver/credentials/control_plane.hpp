#pragma once
// The control-plane handle resolution asks for missing credentials (GetCredentials).

#include <memory>

#include "controlplane/control_plane_client.hpp"

namespace korvel::credential_resolver {

using ControlPlaneHandle = std::shared_ptr<controlplane::ControlPlaneClient>;

}  // namespace korvel::credential_resolver
