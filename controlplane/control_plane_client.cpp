#include "controlplane/control_plane_client.hpp"

#include "controlplane/connection/connection.hpp"

namespace korvel::controlplane {

ControlPlaneResult<std::unique_ptr<EdgeCommanding>> connected_edge_commander() {
  auto client = current_control_plane_client();
  if (!client) return tl::unexpected(ControlPlaneClientError::no_control_plane_client());
  return new_edge_commander_client(std::move(*client));
}

ControlPlaneResult<std::unique_ptr<EdgeCommanding>> DefaultControlPlaneClient::connected_edge_commander() {
  return controlplane::connected_edge_commander();
}

std::shared_ptr<ControlPlaneClient> new_control_plane_client() { return std::make_shared<DefaultControlPlaneClient>(); }

}  // namespace korvel::controlplane
