/*
 * Carries out the control plane calls: builds each request, makes the call, logs the outcome and
 * turns the reply into a result or a ControlPlaneClientError. The unary calls share one path, with
 * deadline metadata going out and a failed status coming back as its cause chain, logged and then
 * returned. get_commands differs, holding a stream open and fetching the configuration whenever
 * the server asks for it. Functions that return a lifetime take it from the reply's metadata, and
 * each treats a missing one in its own way.
 */
#include "controlplane/commands.hpp"

#include "controlplane/connection_status.hpp"
#include "controlplane/credentials_reply.hpp"
#include "controlplane/reply_lifetime.hpp"
#include "support/debug/debug.hpp"
#include "support/json/writer.hpp"
#include "support/log/log.hpp"

namespace korvel::controlplane {
namespace {

constexpr std::string_view kCommands = "korvel_controlplane::commands";

// Message and cause are clipped to keep the log line short. A status without a cause shows none as
// its source.
debug::Node status_node(const RpcStatus& s) {
  return debug::Node::record(
      "Status", {{"code", debug::Node::raw(std::string(grpc::rpc_code_name(s.code)))},
                 {"message", debug::clipped_str(s.message)},
                 {"details", debug::byte_list(s.details)},
                 {"metadata", debug::Node::raw(s.metadata.debug())},
                 {"source", s.cause ? debug::some(debug::clipped_str(s.cause->chain_text("; "))) : debug::none()}});
}

// `Ok(Response { metadata: .., message: .. })` or `Err(Status { .. })`; long texts in it are cut,
// so the line stays short whatever the control plane sent.
template <typename Reply>
std::string reply_debug(const Reply& reply) {
  // The error case has to return first, since the lines below dereference the reply.
  if (!reply) return debug::Node::tuple("Err", {status_node(reply.error())}).compact();
  debug::Node response = debug::Node::record("Response", {{"metadata", debug::Node::raw(reply->metadata.debug())},
                                                          {"message", debug::Node::raw(reply->message.debug())}});
  return debug::Node::tuple("Ok", {std::move(response)}).compact();
}

}  // namespace

grpc::Metadata unary_call_metadata() {
  grpc::Metadata md;
  md.append("grpc-timeout", grpc::encode_grpc_timeout(kUnaryCallDeadline));
  return md;
}

namespace commands {

// Runs until something fails, so it never returns a success. `wait_secs` limits the silence
// between two items, not the life of the stream. It is capped because a signed 64-bit nanosecond
// count holds about 9223372036 seconds, and a larger value would overflow in the conversion.
ControlPlaneResult<void> get_commands(EdgeCommanding& client, std::string agent_assessment, std::uint64_t wait_secs,
                                      runtime::Clock& clock, const std::function<bool()>& item_polled_first) {
  log::debug(kCommands, "GetCommands start");
  // The metadata is left empty because a deadline would cut off a stream meant to stay open. The
  // assessment is copied, as each later configuration request needs it again.
  auto reply = client.get_commands({grpc::Metadata(), protocol::CommandRequest{agent_assessment}});
  if (!reply) return tl::unexpected(ControlPlaneClientError::grpc_response_error(reply.error().to_string()));
  auto stream = std::move(reply->message);
  // Seconds beyond what a duration holds wait for ever, in effect.
  const auto wait = wait_secs > static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::nanoseconds::max()).count())
                        ? std::chrono::nanoseconds::max()
                        : std::chrono::nanoseconds(std::chrono::seconds(wait_secs));
  for (;;) {
    // Taken anew on each pass, so every item restarts the full wait. The monotonic clock keeps
    // wall-clock changes out of the measurement.
    const auto pass_start = clock.mono_now();
    auto item = stream->next_for(wait, item_polled_first());
    // A stream ended by the server is treated like a silent one. The rest of the wait is slept out
    // first: with a wait of 60 seconds and an end after 20, it sleeps 40. Without this the
    // function would return at once, and a caller that reconnects could do so in a tight loop. The
    // comparison guards against a negative sleep when the wait has already passed.
    if (std::holds_alternative<CommandResponseStream::End>(item)) {
      const auto elapsed = clock.mono_now() - pass_start;
      if (elapsed < wait) clock.sleep_for(wait - elapsed);
      // Replacing the item sends the ended stream into the timeout branch below, so both cases
      // share one exit.
      item = CommandResponseStream::TimedOut{};
    }
    if (std::holds_alternative<CommandResponseStream::TimedOut>(item)) {
      // The connection is marked as lost before the error is returned, so the state is already up
      // to date when the caller sees the broken channel.
      set_disconnected();
      const auto broken = ControlPlaneClientError::broken_channel();
      log::error(kCommands, "{}", broken.to_string());
      return tl::unexpected(broken);
    }
    log::debug(kCommands, "GetCommands response received");
    // An error status delivered within the stream ends the loop.
    if (auto* status = std::get_if<RpcStatus>(&item)) {
      return tl::unexpected(ControlPlaneClientError::grpc_response_error(status->to_string()));
    }
    // The end, the timeout and the status have all been handled above, so the item must be a
    // command; std::get would throw on anything else.
    const auto& command = std::get<protocol::CommandResponse>(item);
    // The command arrives as a plain integer, so the enum value is cast for the comparison. Other
    // values are logged and the loop goes on, which lets the server send commands this client does
    // not know.
    if (command.command == static_cast<std::int32_t>(protocol::Command::GetConfiguration)) {
      log::debug(kCommands, "GetConfiguration start");
      // The call is made inside the loop, so no further item is read until it returns. Its
      // duration does not count against the next wait. A failure is logged and the stream is kept.
      auto configuration =
          client.get_configuration({unary_call_metadata(), protocol::ConfigurationRequest{agent_assessment}});
      if (configuration) {
        log::info(kCommands, "Successfully retrieved configuration.");
      } else {
        log::error(kCommands, "Unable to get configuration: {}", configuration.error().to_string());
      }
    } else {
      log::info(kCommands, "Unknown command={}", command.debug());
    }
  }
}

}  // namespace commands

std::string credentials_request_json(std::string_view directive_id, std::vector<std::string> credential_names,
                                     const std::shared_ptr<const std::vector<types::CollectedHttpData>>& collected_data) {
  nlohmann::json request = nlohmann::json::object();
  request["version"] = "1.0.0";
  request["directiveId"] = std::string(directive_id);
  request["credentials"] = std::move(credential_names);
  // A null pointer leaves the member out, whereas a pointer to an empty list still writes it.
  if (collected_data) request["collection"] = types::collected_http_data_list_to_json(*collected_data);
  return json::write_compact(request);
}

namespace commands {

ControlPlaneResult<CredentialsReply> get_credentials(
    EdgeCommanding& client, RequestDocuments documents, std::string_view directive_id,
    std::vector<std::string> credential_names,
    std::shared_ptr<const std::vector<types::CollectedHttpData>> collected_data) {
  log::debug(kCommands, "GetCredentials start");
  // Refused before any call is made.
  if (credential_names.empty()) return tl::unexpected(ControlPlaneClientError::empty_credentials_list());
  // The count must be taken before the names are moved into the request text on the next line. It
  // is compared with the reply further down.
  const std::uint64_t requested = credential_names.size();
  std::string request_text = credentials_request_json(directive_id, std::move(credential_names), collected_data);
  auto reply = client.get_credentials(
      {unary_call_metadata(),
       protocol::CredentialsRequest{.client_request = std::move(documents.client_request),
                                    .agent_assessment = std::move(documents.agent_assessment),
                                    .workload_assessment = std::move(documents.workload_assessment),
                                    .credentials_request = std::move(request_text)}});
  log::debug(kCommands, "GetCredentials end");
  if (!reply) {
    // The same chain text goes to the log and into the returned error, so the two can be matched.
    const std::string chain = reply.error().chain_text();
    log::error(kCommands, "Unable to get the server workload credential: {}", chain);
    return tl::unexpected(ControlPlaneClientError::grpc_response_error(chain));
  }
  // A reference into the reply, which must therefore stay alive until the text has been parsed.
  const std::string& text = reply->message.credentials;
  // A bare empty array is reported as zero credentials instead of a parse failure, because the
  // parser is meant for a reply that has a credentials member. The comparison is exact, so any
  // other spelling goes on to the parser.
  if (text == "[]") return tl::unexpected(ControlPlaneClientError::unexpected_number_of_credentials(requested, 0));
  auto parsed = credentials_response_json_from_text(text);
  if (!parsed) return tl::unexpected(ControlPlaneClientError::payload_parse_failure(parsed.error().text()));
  // All or nothing: when three credentials were requested and two came back, the whole reply is
  // refused with the counts 3 and 2.
  if (parsed->credentials.size() != requested) {
    return tl::unexpected(
        ControlPlaneClientError::unexpected_number_of_credentials(requested, parsed->credentials.size()));
  }
  // Credentials are not handed out without a lifetime, so a missing one is an error here, even
  // though the credentials themselves were read.
  auto ttl = ttl_from_cache_control(reply->metadata);
  if (!ttl) return tl::unexpected(ControlPlaneClientError::grpc_ttl_header_missing());
  log::info(kCommands, "Received credentials for access policy. Context ID: {}.", directive_id);
  return CredentialsReply{.credentials = credentials_from_reply(std::move(parsed->credentials)), .lifetime_secs = *ttl};
}

ControlPlaneResult<PolicyReply> get_policy(EdgeCommanding& client, RequestDocuments documents) {
  log::debug(kCommands, "GetPolicy start");
  auto reply = client.get_policy(
      {unary_call_metadata(),
       protocol::PolicyRequest{.client_request = std::move(documents.client_request),
                               .agent_assessment = std::move(documents.agent_assessment),
                               .workload_assessment = std::move(documents.workload_assessment)}});
  // Logged before the failure check, since reply_debug renders both outcomes.
  log::debug(kCommands, "GetPolicy response ={}", reply_debug(reply));
  if (!reply) {
    const std::string chain = reply.error().chain_text();
    log::error(kCommands, "{}", chain);
    return tl::unexpected(ControlPlaneClientError::grpc_response_error(chain));
  }
  // The lifetime is passed on as read, so a missing one is left for the caller to deal with.
  return PolicyReply{.policy = std::move(reply->message.policy),
                     .lifetime_secs = ttl_from_cache_control(reply->metadata)};
}

// Builds on get_policy, which has already logged and converted a failed call, so that error is
// passed on untouched. What is added is the parsing of the policy text, with its own error kind.
// The lifetime stays optional.
ControlPlaneResult<DirectiveReply> get_directive(EdgeCommanding& client, RequestDocuments documents) {
  auto reply = get_policy(client, std::move(documents));
  if (!reply) return tl::unexpected(std::move(reply).error());
  auto directive = directive::deserialize_agent_proxy_directive(reply->policy);
  if (!directive) return tl::unexpected(ControlPlaneClientError::payload_parse_failure(directive.error().text()));
  return DirectiveReply{.directive = std::move(*directive), .lifetime_secs = reply->lifetime_secs};
}

ControlPlaneResult<std::string> get_certificate(EdgeCommanding& client, RequestDocuments documents,
                                                std::string certificate_signing_request) {
  log::debug(kCommands, "GetCertificate start");
  auto reply = client.get_certificate(
      {unary_call_metadata(),
       protocol::CertificateRequest{.client_request = std::move(documents.client_request),
                                    .agent_assessment = std::move(documents.agent_assessment),
                                    .workload_assessment = std::move(documents.workload_assessment),
                                    .certificate_signing_request = std::move(certificate_signing_request)}});
  log::debug(kCommands, "GetCertificate end");
  if (!reply) {
    const std::string chain = reply.error().chain_text();
    log::error(kCommands, "Unable to get the certificate chain: {}", chain);
    return tl::unexpected(ControlPlaneClientError::grpc_response_error(chain));
  }
  // The chain text is returned without being parsed. The explicit move avoids a copy, since a
  // member of a local is not moved automatically.
  return std::move(reply->message.certificate_chain);
}

// A failure is logged as a warning, not an error, but is still returned so that the caller can
// decide about the events. A success carries no data.
ControlPlaneResult<void> report_events(EdgeCommanding& client, EventsJsonString events) {
  log::debug(kCommands, "Preparing events to send...");
  auto reply = client.report_events({unary_call_metadata(), protocol::EventRequests{std::move(events.text)}});
  if (!reply) {
    const std::string chain = reply.error().chain_text();
    log::warn(kCommands, "Failed to report events: {}", chain);
    return tl::unexpected(ControlPlaneClientError::grpc_response_error(chain));
  }
  return {};
}

ControlPlaneResult<AssignedServerWorkloadsReply> get_assigned_server_workloads(
    EdgeCommanding& client, AssessmentDocuments documents, std::optional<std::string> application_protocol) {
  log::debug(kCommands, "Getting assigned server workloads...");
  std::optional<protocol::AssignedServerWorkloadsRequestFilter> filter;
  // Without a protocol the filter stays unset, which differs from sending a filter with an empty
  // field. A protocol given as empty text still produces a filter.
  if (application_protocol) filter = protocol::AssignedServerWorkloadsRequestFilter{std::move(application_protocol)};
  protocol::AssignedServerWorkloadsRequest request{.agent_assessment = std::move(documents.agent_assessment),
                                                   .workload_assessment = std::move(documents.workload_assessment),
                                                   .filter = std::move(filter)};
  auto reply = client.get_assigned_server_workloads({unary_call_metadata(), std::move(request)});
  if (!reply) {
    const std::string chain = reply.error().chain_text();
    log::error(kCommands, "Unable to get assigned server workloads: {}", chain);
    return tl::unexpected(ControlPlaneClientError::grpc_response_error(chain));
  }
  // Unlike for credentials, a missing lifetime is not fatal here: the default is used and a
  // warning logged. A lifetime that is present is kept whatever its value.
  auto ttl = ttl_from_cache_control(reply->metadata);
  if (!ttl) {
    log::warn(kCommands, "TTL missing from gRPC header of assigned server workloads response. Using default TTL of {}.",
              kDefaultAssignedServerWorkloadsTtl);
  }
  return AssignedServerWorkloadsReply{.workloads = std::move(reply->message.workloads),
                                      .lifetime_secs = ttl.value_or(kDefaultAssignedServerWorkloadsTtl)};
}

}  // namespace commands
}  // namespace korvel::controlplane
