/*
 * Keeps a command stream to the control plane open by reconnecting whenever it ends.
 * spawn_command_queue runs run_command_queue on its own thread; each round connects through
 * connect_and_store_client, which stores the client, and then run_pass sends a fresh assessment
 * and stays in GetCommands until the stream ends. How the stream ended and how long it lasted
 * decide whether the next round waits. Outside work goes through CommandQueueServices, so the
 * loops can run on another clock and other connections. Storing must precede the pass, which uses
 * the control plane handle from the arguments.
 */
#include "controlplane/agent/command_queue_starter.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "assessment/assessments.hpp"
#include "assessment/cache.hpp"
#include "assessment/gather.hpp"
#include "assessment/helper/environment.hpp"
#include "controlplane/connection_status.hpp"
#include "support/log/log.hpp"
#include "support/net/system_proxy.hpp"
#include "support/runtime/runtime.hpp"

namespace korvel::controlplane {
namespace {

constexpr std::string_view kStarter = "korvel_controlplane::command_queue_starter";
constexpr std::string_view kCommands = "korvel_controlplane::commands";

// Waits `d` on the clock in short steps, so a stop request is seen soon; false when stopped.
bool pause(runtime::Clock& clock, std::chrono::nanoseconds d, const std::stop_token& stop) {
  // A wait of 120 ms becomes sleeps of 50, 50 and 20 ms, so a stop request is noticed after about
  // 50 ms at most.
  constexpr std::chrono::nanoseconds kStep = std::chrono::milliseconds(50);
  const auto until = clock.mono_now() + std::chrono::duration_cast<runtime::Clock::MonoTime::duration>(d);
  for (;;) {
    // Tested before the deadline, so a stop request wins even when the wait is already over.
    if (stop.stop_requested()) return false;
    const auto now = clock.mono_now();
    if (now >= until) return true;
    clock.sleep_for(std::min<std::chrono::nanoseconds>(kStep, until - now));
  }
}

// The services of the running program: each call goes to the real function of the controlplane or
// assessment namespace.
class DefaultServices final : public CommandQueueServices {
 public:
  Result<std::shared_ptr<const TrustAnchorStore>> build_root_store() override {
    return controlplane::build_root_store();
  }
  Result<BearerAuthService> connect_to_cloud(const std::string& control_plane_url, TokenManager token_manager,
                                             std::shared_ptr<const TrustAnchorStore> roots,
                                             const std::optional<std::string>& ca_cert_path) override {
    // The proxy resolver is built anew for each attempt and not kept between them.
    return controlplane::connect_to_cloud(SystemProxyResolver::from_system(), control_plane_url,
                                          std::move(token_manager), std::move(roots), ca_cert_path);
  }
  void store_control_plane_client(BearerAuthService client) override {
    controlplane::store_control_plane_client(std::move(client));
  }
  std::string agent_assessment_json(const assessment::helper::AssessmentGatheringParameters& parameters) override {
    const auto gatherer = assessment::get_assessment_gatherer(parameters.agent_proxy_deployment_model);
    const auto cache = assessment::lazy_assessment_state();
    const auto agent =
        assessment::gather_agent_assessment(*gatherer, assessment::helper::LiveEnvironment{}, cache, parameters);
    std::string text;
    // The serialiser hands its text to this callback, which appends, so the result is complete
    // even if it arrives in several pieces.
    auto written = assessment::serialize_agent_assessment(agent, [&](std::string_view bytes) -> Result<void> {
      text.append(bytes);
      return {};
    });
    // A failure here is treated as an internal failure, because the interface returns a plain
    // string and has no way to report it.
    if (!written) runtime::internal_failure("Could not get agent assessments serialized!");
    return text;
  }
  runtime::Clock& clock() override { return *clock_; }

 private:
  // Held for the life of the object, since clock() gives out a reference to it.
  std::shared_ptr<runtime::Clock> clock_ = runtime::system_clock();
};

// One stream: a fresh assessment, then GetCommands until it ends.
ControlPlaneResult<void> run_pass(const CommandQueueArgs& args, CommandQueueServices& services) {
  const auto parameters = args.assessment_parameters;
  const auto client = args.control_plane_client;
  const auto request = command_request_json(services.agent_assessment_json(parameters));
  log::info(kStarter, "Starting command queue...");
  // Blocks until the stream ends. The stop token is not passed in, so a stop request takes effect
  // once this returns.
  return client->get_commands(request, kCommandStreamWaitSecs);
}

}  // namespace

std::shared_ptr<CommandQueueServices> default_command_queue_services() { return std::make_shared<DefaultServices>(); }

std::string command_request_json(std::string_view agent_assessment) {
  // The assessment goes in as a string and not as nested JSON, so {"a":1} is sent as "{\"a\":1}".
  const nlohmann::json request = {{"agent_assessment", std::string(agent_assessment)}};
  // With the `replace` handler, invalid UTF-8 in the assessment becomes U+FFFD; the library's
  // default would throw.
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Current and initial delay start equal, and a reset copies the initial one back. Doubling from 1
// ms gives 8192 ms after 13 steps and would give 16384 ms after 14, past the 10 second ceiling.
types::RetryBackoff command_queue_backoff() {
  types::RetryBackoff backoff;
  backoff.current_delay = types::Duration::from_millis(1);
  backoff.initial_delay = types::Duration::from_millis(1);
  backoff.max_delay = types::Duration::from_secs(10);
  backoff.multiplier = 2;
  return backoff;
}

// True means connected and stored, false means stopped, and an error means the root store could
// not be built. A failed connection is none of these: it is logged and tried again without limit.
Result<bool> connect_and_store_client(const std::string& control_plane_url, const TokenManager& token_manager,
                                      const std::optional<std::string>& ca_cert_path, CommandQueueServices& services,
                                      std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) return false;
    log::info(kCommands, "Attempt connecting to Korvel Cloud.");
    set_connecting();
    auto roots = services.build_root_store();
    // Returned at once and not retried, unlike a failed connection.
    if (!roots) return fail(std::move(roots).error());
    // The token manager is copied because a later attempt needs it again; the roots can be moved
    // because each attempt builds its own.
    auto client = services.connect_to_cloud(control_plane_url, token_manager, std::move(*roots), ca_cert_path);
    if (client) {
      log::info(kCommands, "Connected to Korvel Cloud.");
      set_connected();
      services.store_control_plane_client(std::move(*client));
      return true;
    }
    set_disconnected();
    const Error& e = client.error();
    // Logs the message and its direct cause; deeper causes are not written.
    if (e.cause() != nullptr) {
      log::error(kCommands, "{}: {}", e.message(), e.cause()->message());
    } else {
      log::error(kCommands, "{}", e.message());
    }
    if (!pause(services.clock(), kConnectRetryPause, stop)) return false;
  }
}

void run_command_queue(CommandQueueArgs args, CommandQueueServices& services, std::stop_token stop) {
  // Lives outside the loop, so the delay keeps growing over successive short-lived streams.
  auto backoff = command_queue_backoff();
  auto& clock = services.clock();
  while (!stop.stop_requested()) {
    log::debug(kStarter, "Connecting to Korvel Cloud at {}", args.control_plane_url);
    auto connected =
        connect_and_store_client(args.control_plane_url, args.token_manager, args.ca_cert_path, services, stop);
    // Ends the queue for good, since a root store failure is not retried here either.
    if (!connected) {
      log::error(kStarter, "unable to build root store: {}", connected.error().chain_text());
      return;
    }
    if (!*connected) return;
    // Taken after connecting, so time spent on connection attempts does not count towards the
    // stream's life.
    const auto connected_at = clock.mono_now();
    auto outcome = run_pass(args, services);
    // A stream that ended without an error is reopened at once, leaving the delay as it was.
    if (outcome) continue;
    log::warn(kStarter, "Command queue exited: {}", outcome.error().to_string());
    // A stream that lasted long enough counts as a working connection, so the delay goes back to 1
    // ms and the next round starts without a pause.
    if (clock.mono_now() - connected_at >= kLongLivedStream) {
      backoff.current_delay = backoff.initial_delay;
      continue;
    }
    // Waits before growing, so the first short-lived failure waits just the initial 1 ms.
    if (!pause(clock, backoff.current_delay.to_chrono(), stop)) return;
    types::retry_backoff_grow_delay(backoff);
  }
}

std::jthread spawn_command_queue(CommandQueueArgs args, std::shared_ptr<CommandQueueServices> services) {
  // The lambda owns the arguments and a share of the services, which keeps the reference passed to
  // run_command_queue valid for as long as the thread runs. Destroying the returned jthread
  // without detaching it requests a stop and joins.
  return std::jthread([args = std::move(args), services = std::move(services)](std::stop_token stop) mutable {
    run_command_queue(std::move(args), *services, stop);
  });
}

void DefaultCommandQueueStarter::start_command_queue(std::string_view control_plane_url,
                                                     std::shared_ptr<ControlPlaneClient> control_plane_client,
                                                     TokenManager token_manager,
                                                     assessment::helper::AssessmentGatheringParameters assessment_parameters,
                                                     std::optional<std::string> ca_cert_path) {
  log::debug(kStarter, "Starting Command Queue. Edge Controller at {}", control_plane_url);
  // The URL is copied into a string because the thread may outlive the text behind the view.
  CommandQueueArgs args{std::string(control_plane_url), std::move(control_plane_client), std::move(token_manager),
                        std::move(assessment_parameters), std::move(ca_cert_path)};
  // Runs for the life of the process, as the proxy agent wants.
  spawn_command_queue(std::move(args), default_command_queue_services()).detach();
}

}  // namespace korvel::controlplane
