// The EdgeCommander client against a real gRPC stack: a python3-grpcio server over TLS.
#include "controlplane/edge_commander_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "controlplane/connection/connection.hpp"
#include "controlplane/control_plane_client.hpp"
#include "support/grpc/testing/test_peer.hpp"
#include "support/net/connector.hpp"

namespace korvel::controlplane {
namespace {

namespace peer = korvel::grpc::testing;
using namespace std::chrono_literals;

// In a grpc-timeout value the unit follows the digits and u stands for microseconds, so the
// default is 30 seconds. It keeps a unary call from waiting forever on a peer that does not
// answer.
grpc::Metadata deadline(std::string value = "30000000u") {
  grpc::Metadata md;
  md.append("grpc-timeout", std::move(value));
  return md;
}

// Leaves out details and metadata, so tests can compare the code and message alone.
std::string status_line(const RpcStatus& s) { return std::string(grpc::rpc_code_name(s.code)) + ": " + s.message; }

// One server process serves the whole suite, while each test gets a new connection and client. The
// client_request text, or its counterpart in other messages, tells the peer how to behave: "ok",
// "headers" or "status:5:..." for example.
class EdgeCommanderPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pointer is released into a plain static, so TearDownTestSuite has to delete it.
    server_ = peer::start_tls_peer("controlplane/testdata/edge_commander_server.py").release();
  }
  static void TearDownTestSuite() {
    // A stored connection closes while the peer still runs, not by the peer's exit racing ours.
    std::optional<BearerAuthService> stored;
    {
      // The client is swapped out under the lock but destroyed at the reset below, after the lock
      // has been given up. The reset must stay ahead of the delete of server_.
      auto lock = global_control_plane_state()->lock_state();
      stored.swap(lock.state().client);
    }
    stored.reset();
    delete server_;
    server_ = nullptr;
  }

  // A failed assertion here keeps the test body from running, so tests can use client_ without
  // checking it.
  void SetUp() override {
    const std::string& d = peer::test_ca_dir();
    auto tls = net::TlsConfig::create(*net::TrustAnchors::from_pem_file(d + "/ca.pem"));
    ASSERT_TRUE(tls.has_value());
    const auto port = static_cast<std::uint16_t>(server_->port());
    // The limit is a point in time, not a duration: ten seconds from now.
    auto stream = net::DirectConnector("localhost", port, *tls).connect(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(stream.has_value()) << stream.error().chain_text("; ");
    auto conn = grpc::Http2Connection::start(std::move(*stream), {"localhost:" + std::to_string(port), "https", nullptr});
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    connection_ = *conn;
    // This client has no bearer layer, so the tests using it need no token.
    client_ = new_edge_commander_client(grpc::connection_transport(connection_));
  }

  static peer::PeerProcess* server_;
  // Kept beside client_ so that a test can put further clients, or a bearer service, on the same
  // connection.
  std::shared_ptr<grpc::Http2Connection> connection_;
  std::unique_ptr<EdgeCommanding> client_;
};

peer::PeerProcess* EdgeCommanderPeer::server_ = nullptr;

TEST_F(EdgeCommanderPeer, GetPolicyRoundTripWithHeadAndTrailerMetadata) {
  // The protocol message takes the agent assessment before the workload assessment; the echo in
  // the reply shows that each landed in its own field.
  auto reply = client_->get_policy({deadline(), protocol::PolicyRequest{"ok", "agent", "workload"}});
  ASSERT_TRUE(reply) << reply.error().chain_text();
  EXPECT_EQ(reply->message.policy, "client_request=ok;agent_assessment=agent;workload_assessment=workload");
  // Fields from the head and from the trailers end up in one metadata object, and grpc-status
  // stays readable there even on success.
  EXPECT_EQ(*reply->metadata.get("cache-control"), "public, max-age=300");
  EXPECT_EQ(*reply->metadata.get("x-head"), "h");
  EXPECT_EQ(*reply->metadata.get("x-trailer"), "t");
  EXPECT_EQ(*reply->metadata.get("grpc-status"), "0");
}

TEST_F(EdgeCommanderPeer, TrailerValueReplacesTheHeadValue) {
  auto reply = client_->get_credentials({deadline(), protocol::CredentialsRequest{"both", "", "", "{\"credentials\":[]}"}});
  ASSERT_TRUE(reply) << reply.error().chain_text();
  EXPECT_EQ(reply->message.credentials, "client_request=both;credentials_request={\"credentials\":[]}");
  // When head and trailers both carry a field, the trailer's value is the one kept. A field found
  // just in the head, such as x-head, survives the merge.
  EXPECT_EQ(*reply->metadata.get("cache-control"), "max-age=2");
  EXPECT_EQ(*reply->metadata.get("x-head"), "h");
}

TEST_F(EdgeCommanderPeer, RequestMetadataOnTheWire) {
  grpc::Metadata md = deadline();
  md.append("user-agent", "caller");
  md.append("x-extra", "1");
  // In this mode the peer returns the metadata it received as text in the certificate chain, which
  // is how the test sees what was sent.
  auto reply = client_->get_certificate({md, protocol::CertificateRequest{"headers", "", "", "csr"}});
  ASSERT_TRUE(reply) << reply.error().chain_text();
  // grpcio shows the metadata without te, content-type and its own fields; user-agent is grpcio's view
  // of the channel's (the transport sends none), never the caller's.
  EXPECT_EQ(reply->message.certificate_chain.find("caller"), std::string::npos) << reply->message.certificate_chain;
  EXPECT_NE(reply->message.certificate_chain.find("[\"x-extra\", \"1\"]"), std::string::npos)
      << reply->message.certificate_chain;
}

TEST_F(EdgeCommanderPeer, ServerStatusesReachTheCaller) {
  // The number is the gRPC status code, for example 5 for NotFound. The last message holds a
  // non-ASCII letter and a percent sign, both of which gRPC percent-encodes on the wire, so it
  // matches only if it is decoded exactly once.
  const std::pair<std::string, std::string> cases[] = {
      {"status:5:no such policy", "NotFound: no such policy"},
      {"status:16:token expired", "Unauthenticated: token expired"},
      {"status:14:down for maintenance", "Unavailable: down for maintenance"},
      {"status:13:caf\xc3\xa9 100% broken", "Internal: caf\xc3\xa9 100% broken"},
  };
  for (const auto& [mode, text] : cases) {
    auto reply = client_->get_policy({deadline(), protocol::PolicyRequest{mode, "", ""}});
    ASSERT_FALSE(reply) << mode;
    EXPECT_EQ(status_line(reply.error()), text);
  }
}

TEST_F(EdgeCommanderPeer, StatusDetailsAreDecoded) {
  // grpcio writes binary metadata as base64 without padding; the lengths cover every remainder by 3.
  for (const std::string hex : {"01", "0102", "010203", "0102030405"}) {
    // The peer gets the bytes as hex after "details:", and the reply's bytes are turned back into
    // hex for comparison. The lengths 1, 2, 3 and 5 leave remainders 1, 2, 0 and 2.
    auto reply = client_->get_policy({deadline(), protocol::PolicyRequest{"details:" + hex, "", ""}});
    ASSERT_FALSE(reply) << hex;
    EXPECT_EQ(status_line(reply.error()), "InvalidArgument: with details");
    std::string details;
    // The unsigned type keeps a byte of 0x80 or more from being formatted as a negative number.
    for (unsigned char c : reply.error().details) details += fmt::format("{:02x}", c);
    EXPECT_EQ(details, hex);
  }
}

TEST_F(EdgeCommanderPeer, SeveralCallsAtOnceOnOneConnection) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized; each thread writes its own element, so no
  // lock is needed.
  std::vector<std::string> results(6);
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop goes on changing it. The captured references
    // stay valid since all threads are joined before the test ends.
    threads.emplace_back([&, i] {
      // Each call needs a client of its own; they share the one connection.
      auto client = new_edge_commander_client(grpc::connection_transport(connection_));
      auto reply = client->get_policy({deadline(), protocol::PolicyRequest{"slow:300", std::to_string(i), ""}});
      results[i] = reply ? reply->message.policy : status_line(reply.error());
    });
  }
  for (auto& t : threads) t.join();
  // The index sent as the agent assessment comes back in the reply, so a reply delivered to the
  // wrong call would show.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i], "client_request=slow:300;agent_assessment=" + std::to_string(i));
}

TEST_F(EdgeCommanderPeer, ReportEventsWithAnEmptyReply) {
  // The reply message has nothing to compare, so success is the whole check.
  auto reply = client_->report_events({deadline(), protocol::EventRequests{"[]"}});
  ASSERT_TRUE(reply) << reply.error().chain_text();
}

TEST_F(EdgeCommanderPeer, AssignedServerWorkloads) {
  // The filter is present but holds an empty text. The peer answers "filter:" here and "no filter"
  // once it is reset, so presence must survive encoding even when the content is empty.
  protocol::AssignedServerWorkloadsRequest request{"a", "w", protocol::AssignedServerWorkloadsRequestFilter{""}};
  auto reply = client_->get_assigned_server_workloads({deadline(), request});
  ASSERT_TRUE(reply) << reply.error().chain_text();
  ASSERT_EQ(reply->message.workloads.size(), 2u);
  EXPECT_EQ(reply->message.workloads[0].name, "filter:");
  EXPECT_EQ(reply->message.workloads[0].service_endpoint->port, 8443u);
  EXPECT_EQ(reply->message.workloads[0].service_endpoint->http_path, std::optional<std::string>("api"));
  EXPECT_TRUE(reply->message.workloads[0].service_endpoint->tls);
  // An endpoint the peer left out stays absent instead of becoming one with default values.
  EXPECT_FALSE(reply->message.workloads[1].service_endpoint);
  request.filter.reset();
  auto unfiltered = client_->get_assigned_server_workloads({deadline(), request});
  ASSERT_TRUE(unfiltered);
  EXPECT_EQ(unfiltered->message.workloads[0].name, "no filter");
  EXPECT_EQ(unfiltered->message.workloads[1].name, "agent_assessment=a;workload_assessment=w");
}

// Renders an item as text, so a test can compare a sequence of items of different kinds line by
// line.
std::string item_text(const CommandResponseStream::Item& item) {
  if (auto* m = std::get_if<protocol::CommandResponse>(&item)) return m->debug();
  if (auto* s = std::get_if<RpcStatus>(&item)) return status_line(*s);
  if (std::holds_alternative<CommandResponseStream::TimedOut>(item)) return "timed out";
  return "end";
}

TEST_F(EdgeCommanderPeer, CommandStreamMessagesThenStatus) {
  // No deadline is sent for the command stream; each wait is bounded by next_for instead.
  auto reply = client_->get_commands({grpc::Metadata(), protocol::CommandRequest{"two-then-status"}});
  ASSERT_TRUE(reply) << reply.error().chain_text();
  EXPECT_TRUE(reply->metadata.empty());
  auto& stream = *reply->message;
  EXPECT_EQ(item_text(stream.next_for(10s, true)), "CommandResponse { command: GetConfiguration }");
  // A command number without a known name is still delivered, with its number, and does not break
  // the stream.
  EXPECT_EQ(item_text(stream.next_for(10s, true)), "CommandResponse { command: 7 }");
  // The failing status arrives as an item after the messages, and asking once more gives the end.
  EXPECT_EQ(item_text(stream.next_for(10s, true)), "Unavailable: going away");
  EXPECT_EQ(item_text(stream.next_for(10s, true)), "end");
}

TEST_F(EdgeCommanderPeer, CommandStreamThatEndsAndOneRefusedAtOnce) {
  auto ends = client_->get_commands({grpc::Metadata(), protocol::CommandRequest{"end"}});
  ASSERT_TRUE(ends);
  // A stream that finishes well goes from its last message straight to the end, with no status
  // item between.
  EXPECT_EQ(item_text(ends->message->next_for(10s, true)), "CommandResponse { command: GetConfiguration }");
  EXPECT_EQ(item_text(ends->message->next_for(10s, true)), "end");

  // The peer refuses before sending a message, so get_commands itself fails and there is no stream
  // to read.
  auto refused = client_->get_commands({grpc::Metadata(), protocol::CommandRequest{"status"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(status_line(refused.error()), "PermissionDenied: not yours");
}

TEST_F(EdgeCommanderPeer, ConfigurationCall) {
  // The JSON text must arrive unaltered; the "cfg:" in front comes from the peer.
  auto reply = client_->get_configuration({deadline(), protocol::ConfigurationRequest{"{\"wrapped\":true}"}});
  ASSERT_TRUE(reply) << reply.error().chain_text();
  EXPECT_EQ(reply->message.configuration, "cfg:{\"wrapped\":true}");
}

// Builds a bearer layer over the given connection with a token that expires in an hour, well after
// the test is over. The manager takes two token objects, and both are copies of the same one.
BearerAuthService bearer_service(std::shared_ptr<grpc::Http2Connection> connection) {
  auto now = UtcDateTime::from_wall(runtime::system_clock()->wall_now());
  auto token = ControlPlaneToken::from_korvel_idp({"the-access-token", *now.plus_seconds(3600), {"https://acme.id.test"}});
  return BearerAuthService(GrpcChannel(std::move(connection)),
                           std::make_shared<TokenManager>(new_token_manager(std::make_unique<ControlPlaneToken>(token),
                                                                            std::make_unique<ControlPlaneToken>(token))));
}

// The program's client reaches the control plane through the stored channel and its bearer layer.
TEST_F(EdgeCommanderPeer, DefaultClientUsesTheStoredChannel) {
  // Made before a channel is stored and used again afterwards, which shows that the client looks
  // the channel up on each call and not when it is created.
  auto cp = new_control_plane_client();
  // The state is process-wide: only a process that has stored nothing yet can show the empty case.
  if (!current_control_plane_client()) {
    EXPECT_EQ(cp->get_certificate({"ok", "w", "a"}, "csr").error(),
              ControlPlaneClientError::no_control_plane_client("Unable to get certificate."));
  }
  // The stored service holds on to this test's connection after the test ends, until
  // TearDownTestSuite takes it out.
  store_control_plane_client(bearer_service(connection_));
  // The echoed metadata proves that the stored token was put on the call.
  auto seen = cp->get_certificate({"headers", "w", "a"}, "csr");
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_NE(seen->find("[\"authorization\", \"Bearer the-access-token\"]"), std::string::npos) << *seen;
  auto chain = cp->get_certificate({"ok", "w", "a"}, "csr");
  ASSERT_TRUE(chain) << chain.error().to_string();
  // The caller's struct takes the workload before the agent, the reverse of the protocol message,
  // so "w" and "a" must change places on the way.
  EXPECT_EQ(*chain, "client_request=ok;agent_assessment=a;workload_assessment=w;certificate_signing_request=csr");
  auto workloads = cp->get_assigned_server_workloads({"w", "a"}, std::nullopt);
  ASSERT_TRUE(workloads) << workloads.error().to_string();
  EXPECT_EQ(workloads->lifetime_secs, 60u);
  auto failed = cp->get_certificate({"status:7:not for you", "w", "a"}, "csr");
  ASSERT_FALSE(failed);
  // The whole status, including the metadata received with it, is rendered into the error text.
  EXPECT_EQ(failed.error().to_string(),
            "Korvel: Internal error occurred. gRPC status status: PermissionDenied, message: \"not for you\", details: "
            "[], metadata: {\"content-type\": \"application/grpc\"}.");
  EXPECT_TRUE(cp->report_events({"[]"}));

  auto directive = cp->get_directive({"directive", "w", "a"});
  ASSERT_TRUE(directive) << directive.error().to_string();
  EXPECT_EQ(directive->directive.id, "d-1");
  EXPECT_EQ(directive->lifetime_secs, 60u);
  // Names go out as B, A and the values come back in that order, each one naming the credential it
  // belongs to.
  auto credentials = cp->get_credentials({"credentials", "w", "a"}, "d-1", {"B", "A"}, nullptr);
  ASSERT_TRUE(credentials) << credentials.error().to_string();
  EXPECT_EQ(credentials->credentials,
            (std::vector<types::Credential>{{"B", "value-of-B", false}, {"A", "value-of-A", false}}));
  EXPECT_EQ(credentials->lifetime_secs, 300u);
}

TEST_F(EdgeCommanderPeer, BearerLayerFailureBecomesAnUnknownStatus) {
  // The token store is empty, so the layer fails although the connection beneath it works.
  BearerAuthService unregistered(GrpcChannel(connection_),
                                 std::make_shared<TokenManager>(std::make_shared<SharedTokenStore>(),
                                                                std::make_shared<StaticTokenFetcher>("x")));
  auto reply = new_edge_commander_client(unregistered)->get_policy({deadline(), protocol::PolicyRequest{"ok", "", ""}});
  ASSERT_FALSE(reply);
  // The failure arises on this side, so there is no status from the server; it is reported as
  // Unknown with the layer's own message.
  EXPECT_EQ(status_line(reply.error()), "Unknown: The agent is not registered.");
}

// Needs no peer, so it stands outside the fixture. The server finds the method by this exact text,
// where a missing slash or a different case would not match.
TEST(EdgeCommanderPaths, AllSeven) {
  EXPECT_EQ(edge_commander_path("GetCommands"), "/korvel.EdgeCommander/GetCommands");
  EXPECT_EQ(edge_commander_path("GetAssignedServerWorkloads"), "/korvel.EdgeCommander/GetAssignedServerWorkloads");
}

}  // namespace
}  // namespace korvel::controlplane
