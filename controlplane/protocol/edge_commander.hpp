/*
 * Declares plain value structs for the messages and one helper that turns a workload endpoint into
 * a URL. A caller fills a request and calls encode(), or passes reply bytes to a static decode()
 * and gets either a complete struct or an error. The numbers beside the members are the protobuf
 * field numbers that the encoders and decoders use, so they have to change together with them.
 * std::optional marks the fields where absent and empty mean different things; a plain string
 * cannot tell the two apart.
 */
#pragma once
// The protobuf messages of the gRPC service korvel.EdgeCommander (package `korvel`).
//
// Requests are only encoded (`encode()`), replies only decoded (`decode(bytes)`); every message has
// its one-line debug form (`debug()`). Almost every field carries a JSON text made elsewhere; here
// they are opaque UTF-8 texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error/error.hpp"
#include "support/protobuf/wire.hpp"
#include "support/url/url.hpp"

namespace korvel::controlplane::protocol {

// Includes the package, since gRPC puts the full service name in the request path, before the
// method name.
inline constexpr std::string_view kServiceName = "korvel.EdgeCommander";

// ---- requests ----

struct CommandRequest {
  std::string agent_assessment;  // 1
  std::string encode() const;
  std::string debug() const;
};

// Has the same wire form as CommandRequest, so the same text gives the same bytes.
struct ConfigurationRequest {
  std::string agent_assessment;  // 1
  std::string encode() const;
  std::string debug() const;
};

// Members stand in field-number order, and brace initialisers such as {"c", "a", "w"} depend on
// it: swapping two strings here would still compile but send each under the other's number.
struct PolicyRequest {
  std::string client_request;       // 1
  std::string agent_assessment;     // 2
  std::string workload_assessment;  // 3
  std::string encode() const;
  std::string debug() const;
};

struct CredentialsRequest {
  std::string client_request;       // 1
  std::string agent_assessment;     // 2
  std::string workload_assessment;  // 3
  std::string credentials_request;  // 4
  std::string encode() const;
  std::string debug() const;
};

struct CertificateRequest {
  std::string client_request;               // 1
  std::string agent_assessment;             // 2
  std::string workload_assessment;          // 3
  std::string certificate_signing_request;  // 4
  std::string encode() const;
  std::string debug() const;
};

struct EventRequests {
  std::string events;  // 1
  std::string encode() const;
  std::string debug() const;
};

struct AssignedServerWorkloadsRequestFilter {
  // Has three states on the wire: no value writes nothing, "" writes an empty field, and "http"
  // writes 0a 04 and the text.
  std::optional<std::string> application_protocol;  // 1
  std::string encode() const;
  std::string debug() const;
};

struct AssignedServerWorkloadsRequest {
  std::string agent_assessment;                                // 1
  std::string workload_assessment;                             // 2
  // A filter that is set but has no protocol is still sent, as an empty message, and so differs
  // from nullopt.
  std::optional<AssignedServerWorkloadsRequestFilter> filter;  // 4
  std::string encode() const;
  std::string debug() const;
};

// ---- replies ----

enum class Command : std::int32_t { Unknown = 0, GetConfiguration = 1 };

// A missing field reads as 0, the same as Unknown. Code that casts `command` to Command must be
// ready for numbers outside the enum, such as 7 or -1.
struct CommandResponse {
  std::int32_t command = 0;  // 1, a `Command` number, also one that names no value
  [[nodiscard]] static protobuf::DecodeResult<CommandResponse> decode(std::string_view bytes);
  std::string debug() const;
};

struct ConfigurationResponse {
  std::string configuration;  // 1
  [[nodiscard]] static protobuf::DecodeResult<ConfigurationResponse> decode(std::string_view bytes);
  std::string debug() const;
};

struct PolicyResponse {
  std::string policy;  // 1
  [[nodiscard]] static protobuf::DecodeResult<PolicyResponse> decode(std::string_view bytes);
  std::string debug() const;
};

struct CredentialsResponse {
  std::string credentials;  // 1
  [[nodiscard]] static protobuf::DecodeResult<CredentialsResponse> decode(std::string_view bytes);
  std::string debug() const;
};

struct CertificateResponse {
  std::string certificate_chain;  // 1
  [[nodiscard]] static protobuf::DecodeResult<CertificateResponse> decode(std::string_view bytes);
  std::string debug() const;
};

// Has no fields to read, so a successful decode says just that the bytes were well-formed
// protobuf.
struct EventResponse {
  [[nodiscard]] static protobuf::DecodeResult<EventResponse> decode(std::string_view bytes);
  std::string debug() const;
};

// Has no decode() of its own: it is filled as part of AssignedServerWorkloadsResponse::decode.
struct AssignedServerWorkloadServiceEndpoint {
  std::string application_protocol;      // 1
  bool tls = false;                      // 2
  std::string transport_protocol;        // 3
  std::string host;                      // 4
  // Wider than a TCP port, because it holds the 32-bit wire value as decoded. 0 also stands for a
  // field that was not sent.
  std::uint32_t port = 0;                // 5
  std::optional<std::string> http_path;  // 6
  std::string debug() const;
};

// "https://" (tls) or "http://", host, ":" and port, parsed as a URL; `http_path`, when present
// (also empty), replaces the path as the URL path setter does. Errors are the URL parser's.
[[nodiscard]] Result<url::Url> http_endpoint_url(const AssignedServerWorkloadServiceEndpoint& endpoint);

struct AssignedServerWorkload {
  std::string id;                                                         // 1
  std::string name;                                                       // 2
  // Empty when the reply had no such field, so test it before passing the endpoint to
  // http_endpoint_url.
  std::optional<AssignedServerWorkloadServiceEndpoint> service_endpoint;  // 3
  std::string debug() const;
};

struct AssignedServerWorkloadsResponse {
  // In wire order, with duplicates kept.
  std::vector<AssignedServerWorkload> workloads;  // 1
  [[nodiscard]] static protobuf::DecodeResult<AssignedServerWorkloadsResponse> decode(std::string_view bytes);
  std::string debug() const;
};

// ---- messages of the package that no method carries ----

struct EventRequest {
  std::string event;
  std::string debug() const;
};

// Resembles CredentialsRequest but names a single credential, and has a debug form without
// encode().
struct CredentialRequest {
  std::string client_request;
  std::string agent_assessment;
  std::string workload_assessment;
  std::string credential_name;
  std::string debug() const;
};

struct CredentialResponse {
  std::string credential;
  std::string debug() const;
};

struct AgentControllerRegistrationRequest {
  std::string assessment;
  std::string debug() const;
};

struct AgentControllerRegistrationResponse {
  std::string external_id;
  std::string debug() const;
};

}  // namespace korvel::controlplane::protocol
