/*
 * Pins the exact bytes of the request encoders, the values and error texts of the reply decoders,
 * the endpoint URLs and the debug texts. Inputs are hand-written wire bytes, so a changed field
 * number, presence rule or error context shows up as a plain string difference. decode_error turns
 * a decode result into text for the failure cases. The tests share no state and can run in any
 * order.
 */
#include "controlplane/protocol/edge_commander.hpp"

#include <gtest/gtest.h>

namespace korvel::controlplane::protocol {
namespace {

using namespace std::string_literals;

// Gives "ok" on success, so a decode that should have failed shows up as a readable mismatch and
// not as access to a missing error.
template <typename M>
std::string decode_error(std::string_view bytes) {
  auto r = M::decode(bytes);
  return r ? std::string("ok") : r.error().to_string();
}

TEST(EncodeRequests, ByteForByte) {
  EXPECT_EQ(CommandRequest{"{}"}.encode(), "\x0a\x02{}"s);
  EXPECT_EQ(CommandRequest{}.encode(), "");
  // The literal is split because a hex escape takes as many hex digits as follow: "\x02ab" would
  // be read as one escape. Before "w" no split is needed.
  EXPECT_EQ(ConfigurationRequest{"ab"}.encode(), "\x0a\x02" "ab"s);
  EXPECT_EQ(PolicyRequest{}.encode(), "");
  // The parentheses keep the commas inside the braces from splitting the macro's arguments. With
  // the first two texts empty, field 3 stands alone under its key 0x1a.
  EXPECT_EQ(PolicyRequest({"", "", "w"}).encode(), "\x1a\x01w"s);
  EXPECT_EQ(PolicyRequest({"c", "a", "w"}).encode(), "\x0a\x01" "c" "\x12\x01" "a" "\x1a\x01w"s);
  EXPECT_EQ(CredentialsRequest({"c", "", "w", "r"}).encode(), "\x0a\x01" "c" "\x1a\x01w" "\x22\x01r"s);
  EXPECT_EQ(EventRequests{"[]"}.encode(), "\x0a\x02[]"s);
  EXPECT_EQ(EventRequests{}.encode(), "");
  // A length above 127 takes a two-byte varint.
  const std::string big(200, 'x');
  // 200 is 1 * 128 + 72. The low seven bits go first with the continuation bit set, 72 + 128 =
  // 0xc8, and then 0x01.
  EXPECT_EQ(EventRequests{big}.encode(), "\x0a\xc8\x01"s + big);
}

// The structs differ in name and in their last member, but not in field numbers or types.
TEST(EncodeRequests, CredentialsAndCertificateRequestsShareTheirBytes) {
  const CredentialsRequest credentials{"c", "a", "w", "x"};
  const CertificateRequest certificate{"c", "a", "w", "x"};
  EXPECT_EQ(credentials.encode(), certificate.encode());
}

// Walks the filter through its states, from absent to set, with the other fields unchanged, so the
// differences in the bytes come from the filter alone.
TEST(EncodeRequests, AssignedServerWorkloadsFilterForms) {
  AssignedServerWorkloadsRequest r{"a", "w", std::nullopt};
  EXPECT_EQ(r.encode(), "\x0a\x01" "a" "\x12\x01w"s);
  r.filter = AssignedServerWorkloadsRequestFilter{};
  EXPECT_EQ(r.encode(), "\x0a\x01" "a" "\x12\x01w" "\x22\x00"s);
  r.filter->application_protocol = "";
  // The outer length 2 covers the inner 0a 00, an empty string that is present. The s suffix
  // matters here: without it the literal would end at the zero byte.
  EXPECT_EQ(r.encode(), "\x0a\x01" "a" "\x12\x01w" "\x22\x02\x0a\x00"s);
  r.filter->application_protocol = "http";
  // The outer length 6 is the inner key and length, two bytes, plus the four of "http".
  EXPECT_EQ(r.encode(), "\x0a\x01" "a" "\x12\x01w" "\x22\x06\x0a\x04http"s);
  AssignedServerWorkloadsRequest empty;
  empty.filter = AssignedServerWorkloadsRequestFilter{};
  // An empty filter is written even when the rest of the request encodes to nothing.
  EXPECT_EQ(empty.encode(), "\x22\x00"s);
}

// Zero bytes are a valid protobuf message with no fields set, so these succeed and do not report a
// short read.
TEST(DecodeReplies, EmptyInputGivesDefaults) {
  EXPECT_EQ(PolicyResponse::decode("")->policy, "");
  EXPECT_EQ(CommandResponse::decode("")->command, 0);
  EXPECT_TRUE(AssignedServerWorkloadsResponse::decode("")->workloads.empty());
  EXPECT_TRUE(EventResponse::decode(""));
}

TEST(DecodeReplies, StringFieldsLastWinsUnknownSkipped) {
  // Three fields: number 1 with "a", number 9 as varint 7 (0x48 is 9 << 3), and number 1 again
  // with "bc". The middle one is skipped and the last one wins.
  auto p = PolicyResponse::decode("\x0a\x01" "a" "\x48\x07" "\x0a\x02" "bc"s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->policy, "bc");
  EXPECT_EQ(CredentialsResponse::decode("\x0a\x02[]"s)->credentials, "[]");
  EXPECT_EQ(CertificateResponse::decode("\x0a\x03pem"s)->certificate_chain, "pem");
  EXPECT_EQ(ConfigurationResponse::decode("\x0a\x01x"s)->configuration, "x");
  // One field of each kind to skip: length-delimited, varint and, under 0x1d, a fixed 32-bit value
  // that takes the four bytes "abcd".
  EXPECT_TRUE(EventResponse::decode("\x0a\x01x\x10\x01\x1d" "abcd"s));
}

TEST(DecodeReplies, CommandNumbers) {
  EXPECT_EQ(CommandResponse::decode("\x08\x01"s)->command, 1);
  EXPECT_EQ(CommandResponse::decode("\x08\x07"s)->command, 7);
  // The low 32 bits read as signed.
  EXPECT_EQ(CommandResponse::decode("\x08\xff\xff\xff\xff\x0f"s)->command, -1);
  // The ten-byte form is how protobuf writes a negative int32, sign-extended to 64 bits. It must
  // give the same -1 as the five-byte form above.
  EXPECT_EQ(CommandResponse::decode("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s)->command, -1);
}

TEST(DecodeReplies, Workloads) {
  // Two workloads; the first with two service_endpoint fields that merge.
  const std::string endpoint1 = "\x22\x08" "10.0.0.5" "\x28\xfb\x41"s;  // host, port 8443
  // Sent as the second service_endpoint of the first workload. It carries tls alone, so host and
  // port must survive from the first one.
  const std::string endpoint2 = "\x10\x02"s;                             // tls (2 is true)
  // The lengths are written as single characters, which is a correct varint below 128; here they
  // are 13 and 2 for the endpoints and 26 for the whole workload.
  const std::string w1 = "\x0a\x02id\x12\x01n"s + "\x1a"s + char(endpoint1.size()) + endpoint1 + "\x1a"s +
                         char(endpoint2.size()) + endpoint2;
  const std::string w2 = "\x0a\x01z\x1a\x04\x32\x00\x28\x05"s;  // empty http_path, port 5
  const std::string bytes = "\x0a"s + char(w1.size()) + w1 + "\x0a"s + char(w2.size()) + w2;
  // Both workloads sit side by side under field 1, so they must come out as two entries, while the
  // two endpoints inside the first become one.
  auto r = AssignedServerWorkloadsResponse::decode(bytes);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->workloads.size(), 2u);
  const auto& a = r->workloads[0];
  EXPECT_EQ(a.id, "id");
  EXPECT_EQ(a.name, "n");
  ASSERT_TRUE(a.service_endpoint);
  EXPECT_EQ(a.service_endpoint->host, "10.0.0.5");
  EXPECT_EQ(a.service_endpoint->port, 8443u);
  EXPECT_TRUE(a.service_endpoint->tls);
  // Neither endpoint part sent a path, so it stays absent; the second workload sent an empty one,
  // which has to be kept as present.
  EXPECT_FALSE(a.service_endpoint->http_path);
  const auto& b = r->workloads[1];
  EXPECT_EQ(b.service_endpoint->http_path, std::optional<std::string>(""));
  EXPECT_EQ(b.service_endpoint->port, 5u);
  // Also pins the field order and the None and Some("") forms at full nesting depth.
  EXPECT_EQ(r->debug(),
            "AssignedServerWorkloadsResponse { workloads: [AssignedServerWorkload { id: \"id\", name: \"n\", "
            "service_endpoint: Some(AssignedServerWorkloadServiceEndpoint { application_protocol: \"\", tls: true, "
            "transport_protocol: \"\", host: \"10.0.0.5\", port: 8443, http_path: None }) }, AssignedServerWorkload "
            "{ id: \"z\", name: \"\", service_endpoint: Some(AssignedServerWorkloadServiceEndpoint { "
            "application_protocol: \"\", tls: false, transport_protocol: \"\", host: \"\", port: 5, http_path: "
            "Some(\"\") }) }] }");
}

TEST(DecodeReplies, PortKeepsTheLow32Bits) {
  // The varint is 5 + 16 * 2^28, which is 2^32 + 5, so dropping the upper bits leaves 5.
  const std::string endpoint = "\x28\x85\x80\x80\x80\x10"s;  // 4294967301
  const std::string w = "\x1a"s + char(endpoint.size()) + endpoint;
  auto r = AssignedServerWorkloadsResponse::decode("\x0a"s + char(w.size()) + w);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->workloads[0].service_endpoint->port, 5u);
}

// Context pairs run from the innermost field outwards, and the cause comes last. Errors found
// while reading a key have no pair, since no field is known yet.
TEST(DecodeReplies, ErrorTextsAndContextOrder) {
  // 0x0a is field 1 with the length-delimited type, while command is a varint. A known number with
  // the wrong type has to fail and not be skipped.
  EXPECT_EQ(decode_error<CommandResponse>("\x0a\x00"s),
            "failed to decode Protobuf message: CommandResponse.command: invalid wire type: LengthDelimited (expected "
            "Varint)");
  EXPECT_EQ(decode_error<PolicyResponse>("\x00"s), "failed to decode Protobuf message: invalid tag value: 0");
  EXPECT_EQ(decode_error<EventResponse>("\x00"s), "failed to decode Protobuf message: invalid tag value: 0");
  // 0xc3 opens a two-byte UTF-8 sequence, but the string ends there.
  EXPECT_EQ(decode_error<PolicyResponse>("\x0a\x01\xc3"s),
            "failed to decode Protobuf message: PolicyResponse.policy: invalid string value: data is not UTF-8 "
            "encoded");
  EXPECT_EQ(decode_error<CredentialsResponse>("\x08\x01"s),
            "failed to decode Protobuf message: CredentialsResponse.credentials: invalid wire type: Varint (expected "
            "LengthDelimited)");
  // The length says 5 and two bytes follow.
  EXPECT_EQ(decode_error<CertificateResponse>("\x0a\x05" "ab"s),
            "failed to decode Protobuf message: CertificateResponse.certificate_chain: buffer underflow");
  // port sent length-delimited inside the first workload's endpoint.
  EXPECT_EQ(decode_error<AssignedServerWorkloadsResponse>("\x0a\x04\x1a\x02\x2a\x00"s),
            "failed to decode Protobuf message: AssignedServerWorkloadServiceEndpoint.port: "
            "AssignedServerWorkload.service_endpoint: AssignedServerWorkloadsResponse.workloads: invalid wire type: "
            "LengthDelimited (expected Varint)");
  // An unknown field that cannot be skipped inside a workload: no pair for AssignedServerWorkload itself.
  EXPECT_EQ(decode_error<AssignedServerWorkloadsResponse>("\x0a\x01\x4c"s),
            "failed to decode Protobuf message: AssignedServerWorkloadsResponse.workloads: unexpected end group tag");
  // Inside the workload, 0x10 is field 2, the name, sent as a varint.
  EXPECT_EQ(decode_error<AssignedServerWorkloadsResponse>("\x0a\x02\x10\x01"s),
            "failed to decode Protobuf message: AssignedServerWorkload.name: AssignedServerWorkloadsResponse.workloads: "
            "invalid wire type: Varint (expected LengthDelimited)");
  // The workload is 3 bytes long, and its name claims 2 when just one is left. The inner read has
  // to stop at the workload's own end.
  EXPECT_EQ(decode_error<AssignedServerWorkloadsResponse>("\x0a\x03\x12\x02x"s),
            "failed to decode Protobuf message: AssignedServerWorkload.name: AssignedServerWorkloadsResponse.workloads: "
            "buffer underflow");
}

TEST(HttpEndpointUrl, SchemeHostPortAndPath) {
  AssignedServerWorkloadServiceEndpoint e;
  e.tls = true;
  e.host = "10.0.0.5";
  e.port = 8443;
  // Has no leading slash; the path setter adds it.
  e.http_path = "api/items";
  EXPECT_EQ(http_endpoint_url(e)->href(), "https://10.0.0.5:8443/api/items");
  e.tls = false;
  // 80 is the default for http, so the printed URL leaves it out, whereas 8443 stays visible
  // above.
  e.port = 80;
  e.http_path.reset();
  EXPECT_EQ(http_endpoint_url(e)->href(), "http://10.0.0.5/");
  // An empty path and an absent one give the same URL, although they differ in the decoded struct.
  e.http_path = "";
  EXPECT_EQ(http_endpoint_url(e)->href(), "http://10.0.0.5/");
  e.http_path = "a b";
  EXPECT_EQ(http_endpoint_url(e)->href(), "http://10.0.0.5/a%20b");
  // The scheme and port are still there, so this shows that a missing host is an error and not a
  // URL without a host.
  e.host = "";
  auto empty = http_endpoint_url(e);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty host");
}

TEST(DebugForm, Messages) {
  EXPECT_EQ(CommandResponse{1}.debug(), "CommandResponse { command: GetConfiguration }");
  EXPECT_EQ(CommandResponse{0}.debug(), "CommandResponse { command: Unknown }");
  EXPECT_EQ(CommandResponse{7}.debug(), "CommandResponse { command: 7 }");
  EXPECT_EQ(EventResponse{}.debug(), "EventResponse");
  // Covers the escapes for quote, newline, tab, backslash, carriage return and zero byte. The s
  // suffix keeps the final zero byte in the string.
  EXPECT_EQ(PolicyRequest({"{\"a\":1}", "x\ny", "t\t\\\r\0"s}).debug(),
            "PolicyRequest { client_request: \"{\\\"a\\\":1}\", agent_assessment: \"x\\ny\", workload_assessment: "
            "\"t\\t\\\\\\r\\0\" }");
  // Control characters print as code points: c2 85 is the UTF-8 form of U+0085. The letter é is
  // printable and stays as it is.
  EXPECT_EQ(PolicyResponse{"\x01\x7f\xc2\x85 é"}.debug(), "PolicyResponse { policy: \"\\u{1}\\u{7f}\\u{85} é\" }");
  AssignedServerWorkloadsRequest r{"a", "w", AssignedServerWorkloadsRequestFilter{"http"}};
  EXPECT_EQ(r.debug(),
            "AssignedServerWorkloadsRequest { agent_assessment: \"a\", workload_assessment: \"w\", filter: "
            "Some(AssignedServerWorkloadsRequestFilter { application_protocol: Some(\"http\") }) }");
  EXPECT_EQ(AssignedServerWorkloadsRequestFilter{}.debug(),
            "AssignedServerWorkloadsRequestFilter { application_protocol: None }");
  EXPECT_EQ(CredentialRequest({"c", "a", "w", "n"}).debug(),
            "CredentialRequest { client_request: \"c\", agent_assessment: \"a\", workload_assessment: \"w\", "
            "credential_name: \"n\" }");
  EXPECT_EQ(EventRequest{"e"}.debug(), "EventRequest { event: \"e\" }");
  EXPECT_EQ(CredentialResponse{"c"}.debug(), "CredentialResponse { credential: \"c\" }");
  EXPECT_EQ(AgentControllerRegistrationRequest{"a"}.debug(), "AgentControllerRegistrationRequest { assessment: \"a\" }");
  EXPECT_EQ(AgentControllerRegistrationResponse{"x"}.debug(),
            "AgentControllerRegistrationResponse { external_id: \"x\" }");
  // Empty strings are shown here although encode() leaves them out, so the debug text lists all
  // four fields.
  EXPECT_EQ(CredentialsRequest({"", "", "", "r"}).debug(),
            "CredentialsRequest { client_request: \"\", agent_assessment: \"\", workload_assessment: \"\", "
            "credentials_request: \"r\" }");
}

}  // namespace
}  // namespace korvel::controlplane::protocol
