/*
 * FakeControlPlane hands out a new FakeEdgeCommander per successful connection, and they all share
 * one Script through a shared_ptr. A commander method first appends a Recorded entry to that
 * script and then answers from the script's fields. A test therefore sets the answers before the
 * run and afterwards reads the calls in one list, in order, whichever commander made them.
 */
#pragma once
// Test helper: a ControlPlaneClient whose EdgeCommander records calls and answers a script; controlplane, cli tests.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controlplane/control_plane_client.hpp"

namespace korvel::controlplane::testing {

// The message is kept both as debug text and as encoded bytes, so a test can compare whichever
// form suits it.
struct Recorded {
  std::string method;
  grpc::Metadata metadata;
  std::string message_debug;
  std::string message_bytes;
};

// A scripted GetCommands stream: each item is given in turn, then TimedOut.
class ScriptedCommandStream final : public CommandResponseStream {
 public:
  explicit ScriptedCommandStream(std::deque<Item> items) : items_(std::move(items)) {}
  // Ignores both arguments and returns at once without waiting; an exhausted script keeps giving
  // TimedOut.
  Item next_for(std::chrono::nanoseconds, bool) override {
    if (items_.empty()) return TimedOut{};
    // The item is moved out first because pop_front destroys the element.
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::deque<Item> items_;
};

// Single answers start as Unknown errors, so a call the test did not prepare for returns a failure
// that names what was not scripted.
struct Script {
  std::vector<Recorded> calls;
  RpcResult<protocol::PolicyResponse> policy = tl::unexpected(RpcStatus(grpc::RpcCode::Unknown, "no policy scripted"));
  RpcResult<protocol::CredentialsResponse> credentials = tl::unexpected(RpcStatus(grpc::RpcCode::Unknown, "no credentials scripted"));
  RpcResult<protocol::CertificateResponse> certificate = tl::unexpected(RpcStatus(grpc::RpcCode::Unknown, "no certificate scripted"));
  RpcResult<protocol::EventResponse> events = tl::unexpected(RpcStatus(grpc::RpcCode::Unknown, "no events scripted"));
  RpcResult<protocol::AssignedServerWorkloadsResponse> workloads = tl::unexpected(RpcStatus(grpc::RpcCode::Unknown, "no workloads"));
  // Used up from the front, one per GetConfiguration call. Queue one for each expected call, since
  // front() on an empty deque is undefined.
  std::deque<RpcResult<protocol::ConfigurationResponse>> configurations;
  // Must be set before GetCommands, as calling an empty std::function throws. It is a function
  // because a stream is held by unique_ptr and cannot be copied out for a second call.
  std::function<RpcResult<std::unique_ptr<CommandResponseStream>>()> commands;
};

class FakeEdgeCommander final : public EdgeCommanding {
 public:
  explicit FakeEdgeCommander(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  template <typename M>
  void record(const char* method, const RpcRequest<M>& r) {
    // Runs before the answer is chosen, so calls that end in a scripted error are listed too.
    script_->calls.push_back({method, r.metadata, r.message.debug(), r.message.encode()});
  }

  [[nodiscard]]
  RpcResult<std::unique_ptr<CommandResponseStream>> get_commands(RpcRequest<protocol::CommandRequest> r) override {
    record("GetCommands", r);
    return script_->commands();
  }
  [[nodiscard]]
  RpcResult<protocol::ConfigurationResponse> get_configuration(RpcRequest<protocol::ConfigurationRequest> r) override {
    record("GetConfiguration", r);
    auto next = std::move(script_->configurations.front());
    script_->configurations.pop_front();
    return next;
  }
  [[nodiscard]] RpcResult<protocol::PolicyResponse> get_policy(RpcRequest<protocol::PolicyRequest> r) override {
    record("GetPolicy", r);
    // Returns a copy, so repeated calls get the same answer, unlike configurations.
    return script_->policy;
  }
  [[nodiscard]]
  RpcResult<protocol::CredentialsResponse> get_credentials(RpcRequest<protocol::CredentialsRequest> r) override {
    record("GetCredentials", r);
    return script_->credentials;
  }
  [[nodiscard]]
  RpcResult<protocol::CertificateResponse> get_certificate(RpcRequest<protocol::CertificateRequest> r) override {
    record("GetCertificate", r);
    return script_->certificate;
  }
  [[nodiscard]] RpcResult<protocol::EventResponse> report_events(RpcRequest<protocol::EventRequests> r) override {
    record("ReportEvents", r);
    return script_->events;
  }
  [[nodiscard]]
  RpcResult<protocol::AssignedServerWorkloadsResponse> get_assigned_server_workloads(
      RpcRequest<protocol::AssignedServerWorkloadsRequest> r) override {
    record("GetAssignedServerWorkloads", r);
    return script_->workloads;
  }

 private:
  std::shared_ptr<Script> script_;
};

class FakeControlPlane final : public ControlPlaneClient {
 public:
  std::shared_ptr<Script> script = std::make_shared<Script>();
  bool has_client = true;
  bool item_first = true;
  int clients_made = 0;

  void set_clock(std::shared_ptr<runtime::Clock> clock) { clock_ = std::move(clock); }
  using ControlPlaneClient::policy_call;

 protected:
  [[nodiscard]] ControlPlaneResult<std::unique_ptr<EdgeCommanding>> connected_edge_commander() override {
    // Fails before the counter moves, so clients_made counts only commanders really handed out.
    if (!has_client) return tl::unexpected(ControlPlaneClientError::no_control_plane_client());
    ++clients_made;
    return std::make_unique<FakeEdgeCommander>(script);
  }
  bool item_polled_first() override { return item_first; }
};

}  // namespace korvel::controlplane::testing
