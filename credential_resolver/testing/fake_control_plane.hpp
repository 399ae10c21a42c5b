#pragma once
// A control plane for tests: records every GetCredentials call and answers from a script.

#include <deque>
#include <mutex>

#include "caching/credentials_cache.hpp"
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

using CredentialsReply = controlplane::CredentialsReply;

class FakeControlPlane final : public controlplane::ControlPlaneClient {
 public:
  using Reply = controlplane::ControlPlaneResult<CredentialsReply>;

  // Answers the next call with `reply`.
  void push(Reply reply) { replies_.push_back(std::move(reply)); }
  // Answers the next call with a value for each name asked, named "<name>-value".
  void echo_next(uint32_t lifetime) { echo_.push_back(lifetime); }

  Reply get_credentials(controlplane::RequestDocuments documents, std::string_view directive_id,
                        std::vector<std::string> names, caching::CollectedData collected_data) override {
    std::lock_guard lock(mu_);
    calls.push_back({documents.client_request, documents.workload_assessment, documents.agent_assessment,
                     std::string(directive_id), names, collected_data});
    if (!echo_.empty()) {
      CredentialsReply r;
      for (const auto& n : names) r.credentials.push_back({n, n + "-value", false});
      r.lifetime_secs = echo_.front();
      echo_.pop_front();
      return r;
    }
    if (replies_.empty()) {
      return tl::unexpected(controlplane::ControlPlaneClientError::grpc_response_error("unscripted call"));
    }
    Reply r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }

  std::vector<RecordedCall> calls;

 protected:
  // Nothing here goes through a channel.
  controlplane::ControlPlaneResult<std::unique_ptr<controlplane::EdgeCommanding>> connected_edge_commander() override {
    return tl::unexpected(controlplane::ControlPlaneClientError::no_control_plane_client());
  }

 private:
  std::mutex mu_;
  std::deque<Reply> replies_;
  std::deque<uint32_t> echo_;
};

}  // namespace korvel::credential_resolver::testing
