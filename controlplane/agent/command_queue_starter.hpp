#pragma once
// The proxy agent's command queue: a background thread that keeps a GetCommands stream open to
// the control plane, storing each newly connected channel in the process-wide state and
// publishing the connection status. It reconnects by itself: a failed connect every second, a
// stream that failed within 10 s of its connect after a pause that doubles from 1 ms up to 10 s.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "assessment/helper/params.hpp"
#include "controlplane/connection/connection.hpp"
#include "controlplane/connection/token.hpp"
#include "controlplane/control_plane_client.hpp"
#include "support/error/error.hpp"
#include "support/runtime/clock.hpp"
#include "types/retry_backoff.hpp"

namespace korvel::controlplane {

inline constexpr std::uint64_t kCommandStreamWaitSecs = 65;
inline constexpr std::chrono::seconds kConnectRetryPause{1};
// A stream that lasted this long resets the back-off.
inline constexpr std::chrono::seconds kLongLivedStream{10};

struct CommandQueueArgs {
  std::string control_plane_url;
  std::shared_ptr<ControlPlaneClient> control_plane_client;
  TokenManager token_manager;
  assessment::helper::AssessmentGatheringParameters assessment_parameters;
  std::optional<std::string> ca_cert_path;
};

// What the queue uses outside itself; the default is the real connection, state and gathering.
class CommandQueueServices {
 public:
  virtual ~CommandQueueServices() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<const TrustAnchorStore>> build_root_store() = 0;
  // With a proxy resolver built from the current system settings.
  [[nodiscard]]
  virtual Result<BearerAuthService> connect_to_cloud(const std::string& control_plane_url, TokenManager token_manager,
                                                     std::shared_ptr<const TrustAnchorStore> roots,
                                                     const std::optional<std::string>& ca_cert_path) = 0;
  virtual void store_control_plane_client(BearerAuthService client) = 0;
  // A fresh agent assessment from the process-wide gatherer and cache, as JSON text.
  virtual std::string agent_assessment_json(const assessment::helper::AssessmentGatheringParameters& parameters) = 0;
  virtual runtime::Clock& clock() = 0;
};

std::shared_ptr<CommandQueueServices> default_command_queue_services();

// {"agent_assessment":"<the assessment text as a JSON string>"}, compact.
std::string command_request_json(std::string_view agent_assessment);

// The back-off of the queue's quick failures: 1 ms, doubling, at most 10 s.
types::RetryBackoff command_queue_backoff();

// Connects until it succeeds, then publishes Connected and stores the client: true. False when
// `stop` was requested first; an error when the trust anchors cannot be loaded.
[[nodiscard]]
Result<bool> connect_and_store_client(const std::string& control_plane_url, const TokenManager& token_manager,
                                      const std::optional<std::string>& ca_cert_path, CommandQueueServices& services,
                                      std::stop_token stop);

// The queue's loop. It ends only when `stop` is requested (checked between steps; a stream in
// progress is not interrupted) or when the trust anchors cannot be loaded.
void run_command_queue(CommandQueueArgs args, CommandQueueServices& services, std::stop_token stop);

// Starts the queue's thread and returns at once; dropping the thread stops and joins it.
std::jthread spawn_command_queue(CommandQueueArgs args, std::shared_ptr<CommandQueueServices> services);

class CommandQueueStarting {
 public:
  virtual ~CommandQueueStarting() = default;
  // Starts one more queue for the life of the process and returns without waiting for it.
  virtual void start_command_queue(std::string_view control_plane_url,
                                   std::shared_ptr<ControlPlaneClient> control_plane_client,
                                   TokenManager token_manager,
                                   assessment::helper::AssessmentGatheringParameters assessment_parameters,
                                   std::optional<std::string> ca_cert_path) = 0;
};

class DefaultCommandQueueStarter final : public CommandQueueStarting {
 public:
  void start_command_queue(std::string_view control_plane_url, std::shared_ptr<ControlPlaneClient> control_plane_client,
                           TokenManager token_manager,
                           assessment::helper::AssessmentGatheringParameters assessment_parameters,
                           std::optional<std::string> ca_cert_path) override;
};

}  // namespace korvel::controlplane
