/*
 * Drives the client's methods against a scripted control plane and checks three things: the
 * request that was sent, the value or error returned, and the exact log lines. A test first puts
 * replies into cp.script, then starts a ScopedCapture, then calls the method and reads
 * cp.script->calls and the captured records. Calls and records both pile up over a test, so later
 * checks use an index, back() or a total. The unary methods come first, then the GetCommands
 * stream, whose items are played from a list.
 */
#include "controlplane/control_plane_client.hpp"

#include <gtest/gtest.h>

#include "controlplane/commands.hpp"
#include "controlplane/connection_status.hpp"
#include "controlplane/testing/control_plane_client_fake.hpp"
#include "support/log/log.hpp"

namespace korvel::controlplane {
namespace {

using testing::FakeControlPlane;
using testing::ScriptedCommandStream;
using namespace std::chrono_literals;

// "LEVEL target: message" of every captured record.
std::vector<std::string> lines(log::ScopedCapture& cap) {
  // Reads the records without clearing them, so a second use in the same test returns the earlier
  // lines again, followed by the new ones.
  std::vector<std::string> out;
  for (const auto& r : cap.sink().records())
    out.push_back(std::string(log::level_name(r.level)) + " " + r.target + ": " + r.message);
  return out;
}

RpcStatus status(grpc::RpcCode code, std::string message) { return RpcStatus(code, std::move(message)); }
// Wrapped as the unexpected side, so the result can be assigned to a reply slot of the script
// whatever its success type is.
tl::unexpected<RpcStatus> failed(grpc::RpcCode code, std::string message) {
  return tl::unexpected(status(code, std::move(message)));
}
grpc::Metadata one_field(std::string name, std::string value) {
  grpc::Metadata md;
  md.append(std::move(name), std::move(value));
  return md;
}

// The text of a NotFound status with message "gone" and no cause. Tests append "; " and the cause
// texts where a cause is expected to show.
const std::string kStatusText = "status: NotFound, message: \"gone\", details: [], metadata: {}";

TEST(RequestDocuments, EachAssessmentInItsOwnField) {
  assessment::Assessments assessments;
  // A distinctive version makes the agent document recognisable, so a swap of the two assessment
  // fields would be noticed.
  assessments.agent_assessment.agent_proxy_version = "9.9.9-agent";
  const RequestDocuments documents = request_documents("{\"network\":{}}", assessments);
  EXPECT_EQ(documents.client_request, "{\"network\":{}}");
  EXPECT_EQ(documents.workload_assessment, "");  // there is no workload assessment
  // Comparing with the serializer's own output keeps this test independent of the JSON layout; the
  // search below then proves that the marker really got into it.
  EXPECT_EQ(documents.agent_assessment, assessment::agent_assessment_to_json(assessments));
  EXPECT_NE(documents.agent_assessment.find("9.9.9-agent"), std::string::npos) << documents.agent_assessment;
}

TEST(NoClient, EveryMethodFailsWithItsContextAndSendsNothing) {
  FakeControlPlane cp;
  // The fake now fails to hand out a client, so each method has to stop before its request is
  // built and sent.
  cp.has_client = false;
  log::ScopedCapture cap;
  EXPECT_EQ(cp.get_commands("a", 5).error().to_string(), "No control plane client. Unable to get commands.");
  EXPECT_EQ(cp.get_certificate({"c", "w", "a"}, "csr").error().to_string(),
            "No control plane client. Unable to get certificate.");
  EXPECT_EQ(cp.report_events({"[]"}).error().to_string(), "No control plane client. Unable to report events.");
  EXPECT_EQ(cp.get_assigned_server_workloads({"w", "a"}, std::nullopt).error().to_string(),
            "No control plane client. Unable to get assigned server workloads.");
  // The same call again, this time comparing the whole error, kind and detail, and not just its
  // text. It also accounts for the fifth WARN line expected below.
  EXPECT_EQ(cp.get_certificate({"c", "w", "a"}, "csr").error(),
            ControlPlaneClientError::no_control_plane_client("Unable to get certificate."));
  // No call may have been recorded, although the script object exists and could have answered.
  EXPECT_TRUE(cp.script->calls.empty());
  const std::vector<std::string> expected = {
      "WARN korvel_controlplane::control_plane_client: No control plane client. Unable to get commands.",
      "WARN korvel_controlplane::control_plane_client: No control plane client. Unable to get certificate.",
      "WARN korvel_controlplane::control_plane_client: No control plane client. Unable to report events.",
      "WARN korvel_controlplane::control_plane_client: No control plane client. Unable to get assigned server "
      "workloads.",
      "WARN korvel_controlplane::control_plane_client: No control plane client. Unable to get certificate.",
  };
  EXPECT_EQ(lines(cap), expected);
}

TEST(GetCertificate, RequestFieldsDeadlineAndReply) {
  FakeControlPlane cp;
  cp.script->certificate = RpcResponse<protocol::CertificateResponse>{grpc::Metadata(), {"-----BEGIN CERTIFICATE-----"}};
  log::ScopedCapture cap;
  // Named initializers matter here: the struct lists the workload assessment before the agent
  // assessment, while the request prints them the other way round. Distinct values would reveal a
  // mix-up.
  auto chain = cp.get_certificate(
      {.client_request = "client", .workload_assessment = "workload", .agent_assessment = "agent"}, "csr");
  ASSERT_TRUE(chain);
  EXPECT_EQ(*chain, "-----BEGIN CERTIFICATE-----");
  ASSERT_EQ(cp.script->calls.size(), 1u);
  const auto& call = cp.script->calls[0];
  EXPECT_EQ(call.method, "GetCertificate");
  // unary_call_metadata() is what a unary call has to send along; the command stream is checked
  // for empty metadata instead.
  EXPECT_EQ(call.metadata, unary_call_metadata());
  // The workload assessment travels as field 3, the agent assessment as field 2.
  EXPECT_EQ(call.message_debug,
            "CertificateRequest { client_request: \"client\", agent_assessment: \"agent\", workload_assessment: "
            "\"workload\", certificate_signing_request: \"csr\" }");
  EXPECT_EQ(lines(cap), (std::vector<std::string>{"DEBUG korvel_controlplane::commands: GetCertificate start",
                                                  "DEBUG korvel_controlplane::commands: GetCertificate end"}));
}

TEST(GetCertificate, FailedCallLogsEndThenTheChain) {
  FakeControlPlane cp;
  RpcStatus s = status(grpc::RpcCode::NotFound, "gone");
  // Two nested causes show that the whole chain is followed: the status text comes first, then
  // each cause after "; ", the outermost first.
  s.cause = Error("transport said", Error("deeper"));
  cp.script->certificate = tl::unexpected(s);
  log::ScopedCapture cap;
  auto chain = cp.get_certificate({"c", "w", "a"}, "csr");
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error(), ControlPlaneClientError::grpc_response_error(kStatusText + "; transport said; deeper"));
  EXPECT_EQ(chain.error().to_string(),
            "Korvel: Internal error occurred. gRPC status " + kStatusText + "; transport said; deeper.");
  // The end line is logged before the outcome is examined, so it appears for a failed call too,
  // and the error line follows it.
  EXPECT_EQ(lines(cap),
            (std::vector<std::string>{"DEBUG korvel_controlplane::commands: GetCertificate start",
                                      "DEBUG korvel_controlplane::commands: GetCertificate end",
                                      "ERROR korvel_controlplane::commands: Unable to get the certificate chain: " +
                                          kStatusText + "; transport said; deeper"}));
}

TEST(ReportEvents, SuccessAndWarnOnFailure) {
  FakeControlPlane cp;
  cp.script->events = RpcResponse<protocol::EventResponse>{};
  log::ScopedCapture cap;
  EXPECT_TRUE(cp.report_events({"[{\"e\":1}]"}));
  EXPECT_EQ(cp.script->calls[0].message_debug, "EventRequests { events: \"[{\\\"e\\\":1}]\" }");
  EXPECT_EQ(cp.script->calls[0].metadata, unary_call_metadata());
  // Replaces the scripted reply between two calls of one test, so the same client is seen to
  // succeed and then fail.
  cp.script->events = failed(grpc::RpcCode::NotFound, "gone");
  EXPECT_EQ(cp.report_events({"[]"}).error(), ControlPlaneClientError::grpc_response_error(kStatusText));
  // A success adds nothing after the preparing line. A failure is logged at WARN here, whereas
  // GetCertificate and GetPolicy log theirs at ERROR.
  EXPECT_EQ(lines(cap), (std::vector<std::string>{
                            "DEBUG korvel_controlplane::commands: Preparing events to send...",
                            "DEBUG korvel_controlplane::commands: Preparing events to send...",
                            "WARN korvel_controlplane::commands: Failed to report events: " + kStatusText}));
}

TEST(AssignedServerWorkloads, FilterAndLifetime) {
  FakeControlPlane cp;
  protocol::AssignedServerWorkloadsResponse response;
  response.workloads = {{"w1", "one", std::nullopt}, {"w2", "two", std::nullopt}};
  // The lifetime travels in the reply's metadata and not in the message, so the script supplies
  // both parts.
  cp.script->workloads = RpcResponse<protocol::AssignedServerWorkloadsResponse>{
      one_field("cache-control", "max-age=120"), response};
  log::ScopedCapture cap;
  auto got = cp.get_assigned_server_workloads({"w", "a"}, std::string("http"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->workloads.size(), 2u);
  EXPECT_EQ(got->workloads[1].id, "w2");
  EXPECT_EQ(got->lifetime_secs, 120u);
  // Protobuf wire form: each tag byte is the field number times 8 plus 2, followed by a length.
  // Field 1 holds the agent assessment "a", field 2 the workload assessment "w", and field 4 a
  // nested message of 6 bytes whose field 1 is "http". The literal is split before "a" because a
  // is a hex digit and would otherwise be read as part of the escape \x01.
  EXPECT_EQ(cp.script->calls[0].message_bytes, "\x0a\x01" "a" "\x12\x01w" "\x22\x06\x0a\x04http");

  // The same workloads without cache-control metadata: the call still succeeds, falls back to 60
  // seconds and logs a warning.
  cp.script->workloads = RpcResponse<protocol::AssignedServerWorkloadsResponse>{grpc::Metadata(), response};
  auto defaulted = cp.get_assigned_server_workloads({"w", "a"}, std::nullopt);
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->lifetime_secs, 60u);
  // Without an application protocol field 4 is left out altogether; it is not sent as an empty
  // filter.
  EXPECT_EQ(cp.script->calls[1].message_bytes, "\x0a\x01" "a" "\x12\x01w");
  const auto all = lines(cap);
  EXPECT_EQ(all.back(),
            "WARN korvel_controlplane::commands: TTL missing from gRPC header of assigned server workloads response. "
            "Using default TTL of 60.");

  cp.script->workloads = failed(grpc::RpcCode::NotFound, "gone");
  EXPECT_EQ(cp.get_assigned_server_workloads({"w", "a"}, std::nullopt).error(),
            ControlPlaneClientError::grpc_response_error(kStatusText));
  EXPECT_EQ(lines(cap).back(), "ERROR korvel_controlplane::commands: Unable to get assigned server workloads: " + kStatusText);
}

TEST(GetPolicy, RequestFieldsLifetimeAndLogs) {
  FakeControlPlane cp;
  cp.script->policy = RpcResponse<protocol::PolicyResponse>{one_field("cache-control", "public, max-age=300"),
                                                            {"{\"id\":\"d\"}"}};
  log::ScopedCapture cap;
  // policy_call is protected in the base class, so the fake has to expose it. Calling it directly
  // tests the request and the lifetime without the policy text being read as a directive.
  auto got =
      cp.policy_call({.client_request = "{\"req\":1}", .workload_assessment = "workload", .agent_assessment = "agent"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->policy, "{\"id\":\"d\"}");
  EXPECT_EQ(got->lifetime_secs, 300u);
  ASSERT_EQ(cp.script->calls.size(), 1u);
  EXPECT_EQ(cp.script->calls[0].metadata, unary_call_metadata());
  // Field 1 is the client request, 9 bytes long, field 2 the agent assessment with 5 and field 3
  // the workload assessment with 8. The order on the wire differs from that of RequestDocuments.
  EXPECT_EQ(cp.script->calls[0].message_bytes, "\x0a\x09{\"req\":1}\x12\x05" "agent" "\x1a\x08" "workload");
  EXPECT_EQ(lines(cap),
            (std::vector<std::string>{
                "DEBUG korvel_controlplane::commands: GetPolicy start",
                "DEBUG korvel_controlplane::commands: GetPolicy response =Ok(Response { metadata: {\"cache-control\": "
                "\"public, max-age=300\"}, message: PolicyResponse { policy: \"{\\\"id\\\":\\\"d\\\"}\" } })"}));

  // No lifetime is no error and no log line.
  cp.script->policy = RpcResponse<protocol::PolicyResponse>{grpc::Metadata(), {"p"}};
  auto without = cp.policy_call({"c", "w", "a"});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->lifetime_secs, std::nullopt);
  // Two calls with two lines each, start and response. A missing-lifetime warning, as
  // GetAssignedServerWorkloads gives, would make it five.
  EXPECT_EQ(lines(cap).size(), 4u);
}

TEST(GetPolicy, DebugLineCutsLongValuesAndGivesTheirLength) {
  FakeControlPlane cp;
  // Both this text and the metadata value are far above the 1024 characters the log line keeps, so
  // the message and the metadata are each seen to be cut.
  const std::string policy(450000, 'p');
  cp.script->policy = RpcResponse<protocol::PolicyResponse>{one_field("x-big", std::string(5000, 'm')), {policy}};
  log::ScopedCapture cap;
  auto got = cp.policy_call({"c", "w", "a"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->policy, policy);  // only the log line is cut
  EXPECT_EQ(lines(cap).back(), "DEBUG korvel_controlplane::commands: GetPolicy response =Ok(Response { metadata: "
                               "{\"x-big\": \"" + std::string(1024, 'm') + "\"... (5000 bytes)}, message: "
                               "PolicyResponse { policy: \"" + std::string(1024, 'p') + "\"... (450000 bytes) } })");

  grpc::RpcStatus status(grpc::RpcCode::Internal, std::string(2000, 's'));
  // One character over the limit: 1024 are shown and the note gives the full 1025. This fixes the
  // exact point at which cutting starts.
  status.metadata.append("x-long", std::string(1025, 'v'));
  cp.script->policy = tl::unexpected(status);
  ASSERT_FALSE(cp.policy_call({"c", "w", "a"}));
  EXPECT_EQ(lines(cap)[3], "DEBUG korvel_controlplane::commands: GetPolicy response =Err(Status { code: Internal, "
                           "message: \"" + std::string(1024, 's') + "\"... (2000 bytes), details: [], metadata: "
                           "{\"x-long\": \"" + std::string(1024, 'v') + "\"... (1025 bytes)}, source: None })");
}

TEST(GetPolicy, FailedCallLogsTheOutcomeThenTheChain) {
  FakeControlPlane cp;
  cp.script->policy = failed(grpc::RpcCode::NotFound, "gone");
  log::ScopedCapture cap;
  EXPECT_EQ(cp.policy_call({"c", "w", "a"}).error(), ControlPlaneClientError::grpc_response_error(kStatusText));
  // Compared before has_client is cleared, because the call after that adds a WARN line to the
  // same capture.
  EXPECT_EQ(lines(cap), (std::vector<std::string>{
                            "DEBUG korvel_controlplane::commands: GetPolicy start",
                            "DEBUG korvel_controlplane::commands: GetPolicy response =Err(Status { code: NotFound, "
                            "message: \"gone\", details: [], metadata: {}, source: None })",
                            "ERROR korvel_controlplane::commands: " + kStatusText}));
  cp.has_client = false;
  // policy_call reports the missing client with the directive's context, as it is the front part
  // of get_directive.
  EXPECT_EQ(cp.policy_call({"c", "w", "a"}).error().to_string(), "No control plane client. Unable to get directive.");
}

using Item = CommandResponseStream::Item;

// Makes the opener that the fake runs when GetCommands is called. The items are captured by value
// and copied into a new ScriptedCommandStream on each run, so the list outlives the test's
// temporary and is not used up by one call.
std::function<RpcResult<std::unique_ptr<CommandResponseStream>>()> stream_of(std::deque<Item> items) {
  return [items]() -> RpcResult<std::unique_ptr<CommandResponseStream>> {
    return RpcResponse<std::unique_ptr<CommandResponseStream>>{grpc::Metadata(),
                                                               std::make_unique<ScriptedCommandStream>(items)};
  };
}

TEST(GetCommands, SilenceIsABrokenChannelAndDisconnects) {
  FakeControlPlane cp;
  // An empty list stands for a server that accepts the call and then sends nothing; a clean end of
  // the stream needs an explicit End item.
  cp.script->commands = stream_of({});
  // Set beforehand so that the later is_connected() check proves the call itself changed the
  // status.
  set_connected();
  log::ScopedCapture cap;
  auto r = cp.get_commands("{\"agent\":1}", 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ControlPlaneClientError::broken_channel());
  EXPECT_FALSE(is_connected());
  ASSERT_EQ(cp.script->calls.size(), 1u);
  EXPECT_TRUE(cp.script->calls[0].metadata.empty());  // the stream has no deadline
  EXPECT_EQ(cp.script->calls[0].message_debug, "CommandRequest { agent_assessment: \"{\\\"agent\\\":1}\" }");
  EXPECT_EQ(lines(cap), (std::vector<std::string>{
                            "DEBUG korvel_controlplane::commands: GetCommands start",
                            "ERROR korvel_controlplane::commands: No GetCommands prompt received from server. Assuming "
                            "channel is broken."}));
}

TEST(GetCommands, CommandsAreHandledUntilAStatusEndsTheStream) {
  FakeControlPlane cp;
  // Command 1 asks for the configuration, while 7 and 0 are unknown and must be skipped without a
  // request. The second 1 shows that the loop goes on after them, and the status at the end is
  // what makes get_commands return.
  cp.script->commands = stream_of({protocol::CommandResponse{1}, protocol::CommandResponse{7},
                                   protocol::CommandResponse{0}, protocol::CommandResponse{1},
                                   status(grpc::RpcCode::NotFound, "gone")});
  cp.script->configurations.push_back(RpcResponse<protocol::ConfigurationResponse>{grpc::Metadata(), {"cfg"}});
  // The answer to the second command 1. Its failure is only logged; the stream is read on, and the
  // returned error is the NotFound of the stream, not this Unavailable.
  cp.script->configurations.push_back(failed(grpc::RpcCode::Unavailable, "down"));
  log::ScopedCapture cap;
  auto r = cp.get_commands("agent", 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ControlPlaneClientError::grpc_response_error(kStatusText));
  // The stream call itself plus one GetConfiguration for each of the two commands numbered 1.
  ASSERT_EQ(cp.script->calls.size(), 3u);
  EXPECT_EQ(cp.script->calls[1].method, "GetConfiguration");
  EXPECT_EQ(cp.script->calls[1].metadata, unary_call_metadata());
  EXPECT_EQ(cp.script->calls[1].message_debug, "ConfigurationRequest { agent_assessment: \"agent\" }");
  const std::string t = " korvel_controlplane::commands: ";
  // The received line appears five times, once per item, so the closing status is counted as well.
  // No error line follows it: the caller gets the error instead. Command 0 is printed by name and
  // 7 as a number.
  EXPECT_EQ(lines(cap), (std::vector<std::string>{
                            "DEBUG" + t + "GetCommands start",
                            "DEBUG" + t + "GetCommands response received",
                            "DEBUG" + t + "GetConfiguration start",
                            "INFO" + t + "Successfully retrieved configuration.",
                            "DEBUG" + t + "GetCommands response received",
                            "INFO" + t + "Unknown command=CommandResponse { command: 7 }",
                            "DEBUG" + t + "GetCommands response received",
                            "INFO" + t + "Unknown command=CommandResponse { command: Unknown }",
                            "DEBUG" + t + "GetCommands response received",
                            "DEBUG" + t + "GetConfiguration start",
                            "ERROR" + t + "Unable to get configuration: status: Unavailable, message: \"down\", "
                                          "details: [], metadata: {}",
                            "DEBUG" + t + "GetCommands response received",
                        }));
}

TEST(GetCommands, FailedCallIsAResponseErrorWithoutLog) {
  FakeControlPlane cp;
  cp.script->commands = []() -> RpcResult<std::unique_ptr<CommandResponseStream>> {
    RpcStatus s(grpc::RpcCode::NotFound, "gone");
    // A cause that must stay out of the error: for a failed GetCommands call only the status text
    // is kept, unlike GetCertificate, which appends the chain.
    s.cause = Error("not in the text");
    return tl::unexpected(s);
  };
  log::ScopedCapture cap;
  EXPECT_EQ(cp.get_commands("a", 1).error(), ControlPlaneClientError::grpc_response_error(kStatusText));
  EXPECT_EQ(lines(cap), std::vector<std::string>{"DEBUG korvel_controlplane::commands: GetCommands start"});
}

TEST(GetCommands, EndedStreamWaitsOutItsTimer) {
  FakeControlPlane cp;
  auto clock = std::make_shared<runtime::FakeClock>();
  // Must be set before the call, as the wait for the rest of the timer runs on this clock. With
  // the fake clock the 45 seconds pass without real waiting.
  cp.set_clock(clock);
  cp.script->commands = stream_of({CommandResponseStream::End{}});
  const auto before = clock->mono_now();
  EXPECT_EQ(cp.get_commands("a", 45).error(), ControlPlaneClientError::broken_channel());
  // The clock has to advance by the full wait_secs. Returning as soon as the stream ended would
  // show 0 seconds here and let a reconnecting caller spin.
  EXPECT_EQ(clock->mono_now() - before, 45s);
}

}  // namespace
}  // namespace korvel::controlplane
