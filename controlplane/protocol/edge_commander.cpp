#include "controlplane/protocol/edge_commander.hpp"

#include <fmt/format.h>

#include "support/debug/debug.hpp"

namespace korvel::controlplane::protocol {
namespace {

using protobuf::decode_fields;
using protobuf::Decoder;
using protobuf::DecodeResult;
using protobuf::DecodeStatus;
using protobuf::Encoder;
using protobuf::in_field;
using protobuf::Key;

// "Name { a: x, b: y }"
class DebugForm {
 public:
  explicit DebugForm(std::string_view name) : out_(name) { out_ += " {"; }
  DebugForm& field(std::string_view name, std::string_view value) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  std::string done() {
    out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

std::string q(std::string_view s) { return debug::quote(s); }

std::string optional_text(const std::optional<std::string>& s) { return s ? "Some(" + q(*s) + ")" : "None"; }

template <typename M>
std::string optional_message(const std::optional<M>& m) {
  return m ? "Some(" + m->debug() + ")" : "None";
}

// Decodes a reply whose only field is one string numbered 1.
template <typename M>
DecodeResult<M> decode_single_string(std::string_view bytes, std::string_view message, std::string_view field,
                                     std::string M::*member) {
  M m;
  auto ok = decode_fields(bytes, [&](Decoder& d, Key k) -> DecodeStatus {
    if (k.field == 1) return in_field(d.read_string(k.type, m.*member), message, field);
    return d.skip(k);
  });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return m;
}

DecodeStatus merge_endpoint(Decoder& d, Key k, AssignedServerWorkloadServiceEndpoint& m) {
  static constexpr std::string_view kName = "AssignedServerWorkloadServiceEndpoint";
  switch (k.field) {
    case 1: return in_field(d.read_string(k.type, m.application_protocol), kName, "application_protocol");
    case 2: return in_field(d.read_bool(k.type, m.tls), kName, "tls");
    case 3: return in_field(d.read_string(k.type, m.transport_protocol), kName, "transport_protocol");
    case 4: return in_field(d.read_string(k.type, m.host), kName, "host");
    case 5: return in_field(d.read_uint32(k.type, m.port), kName, "port");
    case 6: {
      std::string path;
      auto ok = d.read_string(k.type, path);
      if (ok) m.http_path = std::move(path);
      return in_field(std::move(ok), kName, "http_path");
    }
    default: return d.skip(k);
  }
}

DecodeStatus merge_workload(Decoder& d, Key k, AssignedServerWorkload& m) {
  static constexpr std::string_view kName = "AssignedServerWorkload";
  switch (k.field) {
    case 1: return in_field(d.read_string(k.type, m.id), kName, "id");
    case 2: return in_field(d.read_string(k.type, m.name), kName, "name");
    case 3: {
      // A second occurrence merges into the first.
      if (!m.service_endpoint) m.service_endpoint.emplace();
      auto& endpoint = *m.service_endpoint;
      return in_field(d.read_message(k.type, [&](Decoder& dd, Key kk) { return merge_endpoint(dd, kk, endpoint); }),
                      kName, "service_endpoint");
    }
    default: return d.skip(k);
  }
}

}  // namespace

// ---- encoding ----

std::string CommandRequest::encode() const {
  Encoder e;
  e.string_field_if_not_empty(1, agent_assessment);
  return std::move(e).bytes();
}

std::string ConfigurationRequest::encode() const {
  Encoder e;
  e.string_field_if_not_empty(1, agent_assessment);
  return std::move(e).bytes();
}

std::string PolicyRequest::encode() const {
  Encoder e;
  e.string_field_if_not_empty(1, client_request);
  e.string_field_if_not_empty(2, agent_assessment);
  e.string_field_if_not_empty(3, workload_assessment);
  return std::move(e).bytes();
}

std::string CredentialsRequest::encode() const {
  Encoder e;
  e.string_field_if_not_empty(1, client_request);
  e.string_field_if_not_empty(2, agent_assessment);
  e.string_field_if_not_empty(3, workload_assessment);
  e.string_field_if_not_empty(4, credentials_request);
  return std::move(e).bytes();
}

std::string CertificateRequest::encode() const {
  Encoder e;
  e.string_field_if_not_empty(1, client_request);
  e.string_field_if_not_empty(2, agent_assessment);
  e.string_field_if_not_empty(3, workload_assessment);
  e.string_field_if_not_empty(4, certificate_signing_request);
  return std::move(e).bytes();
}

std::string EventRequests::encode() const {
  Encoder e;
  e.string_field_if_not_empty(1, events);
  return std::move(e).bytes();
}

std::string AssignedServerWorkloadsRequestFilter::encode() const {
  Encoder e;
  if (application_protocol) e.string_field(1, *application_protocol);
  return std::move(e).bytes();
}

std::string AssignedServerWorkloadsRequest::encode() const {
  Encoder e;
  e.string_field_if_not_empty(1, agent_assessment);
  e.string_field_if_not_empty(2, workload_assessment);
  if (filter) e.message_field(4, filter->encode());
  return std::move(e).bytes();
}

// ---- decoding ----

DecodeResult<CommandResponse> CommandResponse::decode(std::string_view bytes) {
  CommandResponse m;
  auto ok = decode_fields(bytes, [&](Decoder& d, Key k) -> DecodeStatus {
    if (k.field == 1) return in_field(d.read_int32(k.type, m.command), "CommandResponse", "command");
    return d.skip(k);
  });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return m;
}

DecodeResult<ConfigurationResponse> ConfigurationResponse::decode(std::string_view bytes) {
  return decode_single_string(bytes, "ConfigurationResponse", "configuration", &ConfigurationResponse::configuration);
}

DecodeResult<PolicyResponse> PolicyResponse::decode(std::string_view bytes) {
  return decode_single_string(bytes, "PolicyResponse", "policy", &PolicyResponse::policy);
}

DecodeResult<CredentialsResponse> CredentialsResponse::decode(std::string_view bytes) {
  return decode_single_string(bytes, "CredentialsResponse", "credentials", &CredentialsResponse::credentials);
}

DecodeResult<CertificateResponse> CertificateResponse::decode(std::string_view bytes) {
  return decode_single_string(bytes, "CertificateResponse", "certificate_chain",
                              &CertificateResponse::certificate_chain);
}

DecodeResult<EventResponse> EventResponse::decode(std::string_view bytes) {
  auto ok = decode_fields(bytes, [](Decoder& d, Key k) -> DecodeStatus { return d.skip(k); });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return EventResponse{};
}

DecodeResult<AssignedServerWorkloadsResponse> AssignedServerWorkloadsResponse::decode(std::string_view bytes) {
  AssignedServerWorkloadsResponse m;
  auto ok = decode_fields(bytes, [&](Decoder& d, Key k) -> DecodeStatus {
    if (k.field != 1) return d.skip(k);
    AssignedServerWorkload w;
    auto read = d.read_message(k.type, [&](Decoder& dd, Key kk) { return merge_workload(dd, kk, w); });
    if (read) m.workloads.push_back(std::move(w));
    return in_field(std::move(read), "AssignedServerWorkloadsResponse", "workloads");
  });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return m;
}

Result<url::Url> http_endpoint_url(const AssignedServerWorkloadServiceEndpoint& endpoint) {
  auto parsed = url::Url::parse(fmt::format("{}://{}:{}", endpoint.tls ? "https" : "http", endpoint.host, endpoint.port));
  if (!parsed) return parsed;
  if (endpoint.http_path) parsed->set_path(*endpoint.http_path);
  return parsed;
}

// ---- debug forms ----

std::string CommandRequest::debug() const {
  return DebugForm("CommandRequest").field("agent_assessment", q(agent_assessment)).done();
}
std::string ConfigurationRequest::debug() const {
  return DebugForm("ConfigurationRequest").field("agent_assessment", q(agent_assessment)).done();
}
std::string PolicyRequest::debug() const {
  return DebugForm("PolicyRequest")
      .field("client_request", q(client_request))
      .field("agent_assessment", q(agent_assessment))
      .field("workload_assessment", q(workload_assessment))
      .done();
}
std::string CredentialsRequest::debug() const {
  return DebugForm("CredentialsRequest")
      .field("client_request", q(client_request))
      .field("agent_assessment", q(agent_assessment))
      .field("workload_assessment", q(workload_assessment))
      .field("credentials_request", q(credentials_request))
      .done();
}
std::string CertificateRequest::debug() const {
  return DebugForm("CertificateRequest")
      .field("client_request", q(client_request))
      .field("agent_assessment", q(agent_assessment))
      .field("workload_assessment", q(workload_assessment))
      .field("certificate_signing_request", q(certificate_signing_request))
      .done();
}
std::string EventRequests::debug() const { return DebugForm("EventRequests").field("events", q(events)).done(); }
std::string AssignedServerWorkloadsRequestFilter::debug() const {
  return DebugForm("AssignedServerWorkloadsRequestFilter")
      .field("application_protocol", optional_text(application_protocol))
      .done();
}
std::string AssignedServerWorkloadsRequest::debug() const {
  return DebugForm("AssignedServerWorkloadsRequest")
      .field("agent_assessment", q(agent_assessment))
      .field("workload_assessment", q(workload_assessment))
      .field("filter", optional_message(filter))
      .done();
}
std::string CommandResponse::debug() const {
  std::string value = command == 0 ? "Unknown" : command == 1 ? "GetConfiguration" : fmt::format("{}", command);
  return DebugForm("CommandResponse").field("command", value).done();
}
std::string ConfigurationResponse::debug() const {
  return DebugForm("ConfigurationResponse").field("configuration", q(configuration)).done();
}
std::string PolicyResponse::debug() const { return DebugForm("PolicyResponse").field("policy", q(policy)).done(); }
std::string CredentialsResponse::debug() const {
  return DebugForm("CredentialsResponse").field("credentials", q(credentials)).done();
}
std::string CertificateResponse::debug() const {
  return DebugForm("CertificateResponse").field("certificate_chain", q(certificate_chain)).done();
}
std::string EventResponse::debug() const { return "EventResponse"; }
std::string AssignedServerWorkloadServiceEndpoint::debug() const {
  return DebugForm("AssignedServerWorkloadServiceEndpoint")
      .field("application_protocol", q(application_protocol))
      .field("tls", tls ? "true" : "false")
      .field("transport_protocol", q(transport_protocol))
      .field("host", q(host))
      .field("port", fmt::format("{}", port))
      .field("http_path", optional_text(http_path))
      .done();
}
std::string AssignedServerWorkload::debug() const {
  return DebugForm("AssignedServerWorkload")
      .field("id", q(id))
      .field("name", q(name))
      .field("service_endpoint", optional_message(service_endpoint))
      .done();
}
std::string AssignedServerWorkloadsResponse::debug() const {
  std::string list = "[";
  for (std::size_t i = 0; i < workloads.size(); ++i) {
    if (i > 0) list += ", ";
    list += workloads[i].debug();
  }
  list += "]";
  return DebugForm("AssignedServerWorkloadsResponse").field("workloads", list).done();
}
std::string EventRequest::debug() const { return DebugForm("EventRequest").field("event", q(event)).done(); }
std::string CredentialRequest::debug() const {
  return DebugForm("CredentialRequest")
      .field("client_request", q(client_request))
      .field("agent_assessment", q(agent_assessment))
      .field("workload_assessment", q(workload_assessment))
      .field("credential_name", q(credential_name))
      .done();
}
std::string CredentialResponse::debug() const {
  return DebugForm("CredentialResponse").field("credential", q(credential)).done();
}
std::string AgentControllerRegistrationRequest::debug() const {
  return DebugForm("AgentControllerRegistrationRequest").field("assessment", q(assessment)).done();
}
std::string AgentControllerRegistrationResponse::debug() const {
  return DebugForm("AgentControllerRegistrationResponse").field("external_id", q(external_id)).done();
}

}  // namespace korvel::controlplane::protocol
