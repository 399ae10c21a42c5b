#pragma once
// A control plane for tests: records every GetCredentials call and answers from a script.

#include <deque>
#include <mutex>

#include "credential_resolver/credentials/control_plane.hpp"

namespace korvel::credential_resolver::testing {

struct RecordedCall {
  std::string client_request;
  std::string workload_assessment;
  std::string agent_assessment;
  std::string directive_id;
  std::vector<std::string> names;
  caching::CollectedData collected_data;
};

class FakeControlPlane : public CredentialsRequesting {
 public:
  using Reply = tl::expected<CredentialsReply, controlplane::ControlPlaneClientError>;

  // Answers the next call with `reply`.
  void push(Reply reply) { replies_.push_back(std::move(reply)); }
  // Answers the next call with a value for each name asked, named "<name>-value".
  void echo_next(uint32_t lifetime) { echo_.push_back(lifetime); }

  Reply get_credentials(std::string client_request, std::string workload_assessment, std::string agent_assessment,
                        const std::string& directive_id, std::vector<std::string> names,
                        caching::CollectedData collected_data) override {
    std::lock_guard lock(mu_);
    calls.push_back({client_request, workload_assessment, agent_assessment, directive_id, names, collected_data});
    if (!echo_.empty()) {
      CredentialsReply r;
      for (const auto& n : names) r.credentials.push_back({n, n + "-value", false});
      r.lifetime_seconds = echo_.front();
      echo_.pop_front();
      return r;
    }
    if (replies_.empty()) return tl::unexpected(controlplane::ControlPlaneClientError::grpc_response_error("unscripted call"));
    Reply r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }

  std::vector<RecordedCall> calls;

 private:
  std::mutex mu_;
  std::deque<Reply> replies_;
  std::deque<uint32_t> echo_;
};

}  // namespace korvel::credential_resolver::testing
