#pragma once
// What resolution needs of the control plane: GetCredentials. A narrow interface of ours until the
// control-plane client lands; its implementation forwards to `ControlPlaneClient::get_credentials`.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "caching/credentials_cache.hpp"
#include "controlplane/control_plane_client_error.hpp"
#include "types/lib.hpp"

namespace korvel::credential_resolver {

struct CredentialsReply {
  std::vector<types::Credential> credentials;  // reply order
  uint32_t lifetime_seconds = 0;
};

class CredentialsRequesting {
 public:
  virtual ~CredentialsRequesting() = default;
  virtual tl::expected<CredentialsReply, controlplane::ControlPlaneClientError> get_credentials(
      std::string client_request, std::string workload_assessment, std::string agent_assessment,
      const std::string& directive_id, std::vector<std::string> credential_names,
      caching::CollectedData collected_data) = 0;
};

using ControlPlaneHandle = std::shared_ptr<CredentialsRequesting>;

}  // namespace korvel::credential_resolver
