/*
 * Turns request structs into protobuf wire bytes, reads reply bytes back into structs, and prints
 * the messages as one-line text. A request's encode() writes its fields to a local Encoder and
 * returns the bytes. A reply's decode() gives decode_fields a lambda that takes one key at a time
 * and must consume that key's value, by a typed read or by skip(); workloads go two levels deeper,
 * through merge_workload and merge_endpoint. A typed read that fails is reported with its message
 * and field name, and the partly filled struct is dropped. No state is kept between calls.
 */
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

using debug::Node;

// A message inside another, in its own debug form.
Node nested(const auto& m) { return Node::raw(m.debug()); }

// Decodes a reply whose only field is one string numbered 1.
template <typename M>
DecodeResult<M> decode_single_string(std::string_view bytes, std::string_view message, std::string_view field,
                                     std::string M::*member) {
  // Starts from a default M, so a reply without field 1 succeeds with an empty string. The member
  // pointer picks the string to fill; `message` and `field` serve the error text and have no
  // effect on what is read.
  M m;
  auto ok = decode_fields(bytes, [&](Decoder& d, Key k) -> DecodeStatus {
    // Matches on the number alone and leaves the wire type to read_string. Field 1 sent as a
    // varint is therefore an error and is not skipped as unknown. When field 1 occurs twice, the
    // later text replaces the earlier one.
    if (k.field == 1) return in_field(d.read_string(k.type, m.*member), message, field);
    // The value of an unknown field still has to be consumed, or the next key would be read from
    // the middle of it. This lets replies gain fields without breaking this decoder.
    return d.skip(k);
  });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return m;
}

// Applies one field to an endpoint that may already hold values. It writes the member named by the
// key and leaves the others alone, which is what lets a repeated service_endpoint merge instead of
// starting over.
DecodeStatus merge_endpoint(Decoder& d, Key k, AssignedServerWorkloadServiceEndpoint& m) {
  static constexpr std::string_view kName = "AssignedServerWorkloadServiceEndpoint";
  switch (k.field) {
    case 1: return in_field(d.read_string(k.type, m.application_protocol), kName, "application_protocol");
    // A varint other than 0 counts as true, so a 2 on the wire sets tls.
    case 2: return in_field(d.read_bool(k.type, m.tls), kName, "tls");
    case 3: return in_field(d.read_string(k.type, m.transport_protocol), kName, "transport_protocol");
    case 4: return in_field(d.read_string(k.type, m.host), kName, "host");
    // Keeps the low 32 bits of the varint: 4294967301 is 2^32 + 5 and is stored as 5.
    case 5: return in_field(d.read_uint32(k.type, m.port), kName, "port");
    case 6: {
      // Read into a local first, so the optional gets a value after a successful read and not
      // before. A field that is present but empty gives an engaged empty string, which differs
      // from no field at all.
      std::string path;
      auto ok = d.read_string(k.type, path);
      if (ok) m.http_path = std::move(path);
      // `ok` is moved from here, so the test of it above has to come first.
      return in_field(std::move(ok), kName, "http_path");
    }
    default: return d.skip(k);
  }
}

// Applies one field to a workload, with the same in-place rule as merge_endpoint. Each failing
// typed read adds its own message and field pair, so an error from deep inside lists the innermost
// pair first and the workloads list last.
DecodeStatus merge_workload(Decoder& d, Key k, AssignedServerWorkload& m) {
  static constexpr std::string_view kName = "AssignedServerWorkload";
  switch (k.field) {
    case 1: return in_field(d.read_string(k.type, m.id), kName, "id");
    case 2: return in_field(d.read_string(k.type, m.name), kName, "name");
    case 3: {
      // A second occurrence merges into the first.
      if (!m.service_endpoint) m.service_endpoint.emplace();
      // Taken after the emplace above, since dereferencing an empty optional is undefined. The
      // nested lambda writes through this reference while the optional stays engaged.
      auto& endpoint = *m.service_endpoint;
      // If one service_endpoint carries host and port and a later one carries tls, the result has
      // all three. A scalar that occurs in both takes the later value.
      return in_field(d.read_message(k.type, [&](Decoder& dd, Key kk) { return merge_endpoint(dd, kk, endpoint); }),
                      kName, "service_endpoint");
    }
    // A failure to skip gets no AssignedServerWorkload pair, because no known field is involved;
    // the caller still adds its own pair for workloads.
    default: return d.skip(k);
  }
}

}  // namespace

// ---- encoding ----

std::string CommandRequest::encode() const {
  // An empty text is left out altogether, so a default request encodes to zero bytes. The text
  // "{}" becomes 0a 02 7b 7d: key 1 << 3 | 2 = 0x0a, length 2, then the two characters.
  Encoder e;
  e.string_field_if_not_empty(1, agent_assessment);
  return std::move(e).bytes();
}

std::string ConfigurationRequest::encode() const {
  Encoder e;
  e.string_field_if_not_empty(1, agent_assessment);
  // bytes() is called on the encoder as an rvalue, so this must stay the last use of `e`.
  return std::move(e).bytes();
}

// Fields are written in ascending number order, and the tests compare the output byte for byte, so
// reordering these calls changes the result. Skipping an empty field does not renumber the rest:
// with just "w" in workload_assessment the bytes are 1a 01 77.
std::string PolicyRequest::encode() const {
  Encoder e;
  e.string_field_if_not_empty(1, client_request);
  e.string_field_if_not_empty(2, agent_assessment);
  e.string_field_if_not_empty(3, workload_assessment);
  return std::move(e).bytes();
}

// Uses the same numbers and types as CertificateRequest, so equal texts give equal bytes. The
// payload alone does not tell the two requests apart.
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

// `events` is written as one string field, however many events its text describes.
std::string EventRequests::encode() const {
  Encoder e;
  e.string_field_if_not_empty(1, events);
  return std::move(e).bytes();
}

std::string AssignedServerWorkloadsRequestFilter::encode() const {
  Encoder e;
  // Tests presence, not emptiness: string_field also writes an empty string. No value gives no
  // bytes, while "" gives 0a 00, so the two stay distinct on the wire.
  if (application_protocol) e.string_field(1, *application_protocol);
  return std::move(e).bytes();
}

std::string AssignedServerWorkloadsRequest::encode() const {
  Encoder e;
  e.string_field_if_not_empty(1, agent_assessment);
  e.string_field_if_not_empty(2, workload_assessment);
  // The filter is encoded on its own first because its length precedes it. A filter with nothing
  // set is still sent, as 22 00, while an absent one adds nothing. The key byte comes from number
  // 4: 4 << 3 | 2 = 0x22.
  if (filter) e.message_field(4, filter->encode());
  return std::move(e).bytes();
}

// ---- decoding ----

DecodeResult<CommandResponse> CommandResponse::decode(std::string_view bytes) {
  CommandResponse m;
  auto ok = decode_fields(bytes, [&](Decoder& d, Key k) -> DecodeStatus {
    // Stores the number as it came, without checking it against Command, so a reply with command 7
    // decodes successfully and keeps the 7.
    if (k.field == 1) return in_field(d.read_int32(k.type, m.command), "CommandResponse", "command");
    return d.skip(k);
  });
  // Returning the error here drops `m`, so a caller never sees a half-read reply.
  if (!ok) return tl::unexpected(std::move(ok).error());
  return m;
}

// The two names must match the struct and member, since they appear in the error text as
// "ConfigurationResponse.configuration".
DecodeResult<ConfigurationResponse> ConfigurationResponse::decode(std::string_view bytes) {
  return decode_single_string(bytes, "ConfigurationResponse", "configuration", &ConfigurationResponse::configuration);
}

DecodeResult<PolicyResponse> PolicyResponse::decode(std::string_view bytes) {
  return decode_single_string(bytes, "PolicyResponse", "policy", &PolicyResponse::policy);
}

DecodeResult<CredentialsResponse> CredentialsResponse::decode(std::string_view bytes) {
  return decode_single_string(bytes, "CredentialsResponse", "credentials", &CredentialsResponse::credentials);
}

// The chain is taken as one UTF-8 string; nothing here splits it or looks at the certificates in
// it.
DecodeResult<CertificateResponse> CertificateResponse::decode(std::string_view bytes) {
  return decode_single_string(bytes, "CertificateResponse", "certificate_chain",
                              &CertificateResponse::certificate_chain);
}

DecodeResult<EventResponse> EventResponse::decode(std::string_view bytes) {
  // There is nothing to keep, but the bytes are still walked to the end, so malformed input such
  // as a single zero byte fails here as it does for the other replies.
  auto ok = decode_fields(bytes, [](Decoder& d, Key k) -> DecodeStatus { return d.skip(k); });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return EventResponse{};
}

DecodeResult<AssignedServerWorkloadsResponse> AssignedServerWorkloadsResponse::decode(std::string_view bytes) {
  AssignedServerWorkloadsResponse m;
  auto ok = decode_fields(bytes, [&](Decoder& d, Key k) -> DecodeStatus {
    if (k.field != 1) return d.skip(k);
    // A fresh workload for each occurrence: repeated entries are appended in wire order, while a
    // repeated service_endpoint inside one entry merges.
    AssignedServerWorkload w;
    auto read = d.read_message(k.type, [&](Decoder& dd, Key kk) { return merge_workload(dd, kk, w); });
    // Appends after a complete read, and tests `read` before the next statement moves it. Two
    // workloads with the same id both stay in the list.
    if (read) m.workloads.push_back(std::move(w));
    return in_field(std::move(read), "AssignedServerWorkloadsResponse", "workloads");
  });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return m;
}

Result<url::Url> http_endpoint_url(const AssignedServerWorkloadServiceEndpoint& endpoint) {
  auto parsed = url::Url::parse(fmt::format("{}://{}:{}", endpoint.tls ? "https" : "http", endpoint.host, endpoint.port));
  if (!parsed) return parsed;
  // Set after parsing, so the path text cannot alter the host or port. "api/items" gains its
  // leading slash and "a b" becomes "/a%20b"; without a path the URL keeps "/".
  if (endpoint.http_path) parsed->set_path(*endpoint.http_path);
  return parsed;
}

// ---- debug forms ----

std::string CommandRequest::debug() const {
  return Node::record("CommandRequest", {{"agent_assessment", debug::str(agent_assessment)}}).compact();
}
std::string ConfigurationRequest::debug() const {
  return Node::record("ConfigurationRequest", {{"agent_assessment", debug::str(agent_assessment)}}).compact();
}
std::string PolicyRequest::debug() const {
  return Node::record("PolicyRequest", {{"client_request", debug::str(client_request)},
                                        {"agent_assessment", debug::str(agent_assessment)},
                                        {"workload_assessment", debug::str(workload_assessment)}})
      .compact();
}
std::string CredentialsRequest::debug() const {
  return Node::record("CredentialsRequest", {{"client_request", debug::str(client_request)},
                                             {"agent_assessment", debug::str(agent_assessment)},
                                             {"workload_assessment", debug::str(workload_assessment)},
                                             {"credentials_request", debug::str(credentials_request)}})
      .compact();
}
std::string CertificateRequest::debug() const {
  return Node::record("CertificateRequest", {{"client_request", debug::str(client_request)},
                                             {"agent_assessment", debug::str(agent_assessment)},
                                             {"workload_assessment", debug::str(workload_assessment)},
                                             {"certificate_signing_request", debug::str(certificate_signing_request)}})
      .compact();
}
std::string EventRequests::debug() const {
  return Node::record("EventRequests", {{"events", debug::str(events)}}).compact();
}
std::string AssignedServerWorkloadsRequestFilter::debug() const {
  return Node::record("AssignedServerWorkloadsRequestFilter",
                      {{"application_protocol", debug::optional_str(application_protocol)}})
      .compact();
}
std::string AssignedServerWorkloadsRequest::debug() const {
  return Node::record("AssignedServerWorkloadsRequest",
                      {{"agent_assessment", debug::str(agent_assessment)},
                       {"workload_assessment", debug::str(workload_assessment)},
                       {"filter", debug::optional_of(filter, [](const auto& f) { return nested(f); })}})
      .compact();
}
std::string CommandResponse::debug() const {
  // Compares plain numbers, so this has to be kept in step with the Command enum: a new value
  // prints as its number until it gets a branch here.
  Node value = command == 0   ? Node::raw("Unknown")
               : command == 1 ? Node::raw("GetConfiguration")
                              : debug::number(command);
  return Node::record("CommandResponse", {{"command", std::move(value)}}).compact();
}
std::string ConfigurationResponse::debug() const {
  return Node::record("ConfigurationResponse", {{"configuration", debug::str(configuration)}}).compact();
}
std::string PolicyResponse::debug() const {
  // The policy is the one text here that goes through clipped_str; the other string fields use str
  // or optional_str.
  return Node::record("PolicyResponse", {{"policy", debug::clipped_str(policy)}}).compact();
}
std::string CredentialsResponse::debug() const {
  return Node::record("CredentialsResponse", {{"credentials", debug::str(credentials)}}).compact();
}
std::string CertificateResponse::debug() const {
  return Node::record("CertificateResponse", {{"certificate_chain", debug::str(certificate_chain)}}).compact();
}
// A record without fields prints as its bare name, with no braces.
std::string EventResponse::debug() const { return Node::record("EventResponse", {}).compact(); }
std::string AssignedServerWorkloadServiceEndpoint::debug() const {
  return Node::record("AssignedServerWorkloadServiceEndpoint",
                      {{"application_protocol", debug::str(application_protocol)},
                       {"tls", debug::boolean(tls)},
                       {"transport_protocol", debug::str(transport_protocol)},
                       {"host", debug::str(host)},
                       {"port", debug::unsigned_number(port)},
                       {"http_path", debug::optional_str(http_path)}})
      .compact();
}
std::string AssignedServerWorkload::debug() const {
  return Node::record("AssignedServerWorkload",
                      {{"id", debug::str(id)},
                       {"name", debug::str(name)},
                       {"service_endpoint",
                        debug::optional_of(service_endpoint, [](const auto& e) { return nested(e); })}})
      .compact();
}
std::string AssignedServerWorkloadsResponse::debug() const {
  // Keeps list order and prints each workload by its own debug(), which in turn nests the
  // endpoint, so one line shows the whole reply.
  return Node::record("AssignedServerWorkloadsResponse",
                      {{"workloads", debug::list_of(workloads, [](const auto& w) { return nested(w); })}})
      .compact();
}
std::string EventRequest::debug() const {
  return Node::record("EventRequest", {{"event", debug::str(event)}}).compact();
}
std::string CredentialRequest::debug() const {
  // Labels and values are paired by hand, as in the other debug() methods, so a renamed or added
  // member has to be changed here too.
  return Node::record("CredentialRequest", {{"client_request", debug::str(client_request)},
                                            {"agent_assessment", debug::str(agent_assessment)},
                                            {"workload_assessment", debug::str(workload_assessment)},
                                            {"credential_name", debug::str(credential_name)}})
      .compact();
}
std::string CredentialResponse::debug() const {
  return Node::record("CredentialResponse", {{"credential", debug::str(credential)}}).compact();
}
std::string AgentControllerRegistrationRequest::debug() const {
  return Node::record("AgentControllerRegistrationRequest", {{"assessment", debug::str(assessment)}}).compact();
}
std::string AgentControllerRegistrationResponse::debug() const {
  return Node::record("AgentControllerRegistrationResponse", {{"external_id", debug::str(external_id)}}).compact();
}

}  // namespace korvel::controlplane::protocol
