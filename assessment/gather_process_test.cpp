// The process-wide gatherer against the real metadata address, inside a private network namespace.
#include <gtest/gtest.h>

#include "assessment/gather.hpp"
#include "assessment/testing/private_network.hpp"
#include "support/testing/scripted_http_peer.hpp"

namespace korvel::assessment {
namespace {

using korvel::testing::ScriptedHttpPeer;

// Matches on the dumped request, so it doesn't matter which member holds the path. The signature
// request isn't counted, as its path ends differently.
int identity_requests(const ScriptedHttpPeer& peer) {
  int n = 0;
  for (const auto& r : peer.requests()) {
    if (r.dump().find("instance-identity/document") != std::string::npos) ++n;
  }
  return n;
}

TEST(ProcessWideGathering, VmOnAwsCachesEvidenceAndHostFacts) {
  // Each check returns its own number, so a failing rc tells which one it was. 77 and 78 mean a
  // skip below and mustn't be used for a check.
  const int rc = testing::in_private_network([] {
    const nlohmann::json routes = {{"PUT /latest/api/token", {{"body", "tok"}}},
                                   {"GET /latest/dynamic/instance-identity/document", {{"body", "{}"}}},
                                   {"GET /latest/dynamic/instance-identity/signature", {{"body", "sig"}}}};
    // Has to be listening before the gatherer is asked for, since that first call already runs the
    // platform detection.
    ScriptedHttpPeer peer(routes, {.address = "169.254.169.254", .port = 80});
    auto gatherer = get_assessment_gatherer(types::AgentProxyDeploymentModel::Vm);
    if (get_assessment_gatherer(std::nullopt) != gatherer) return 10;
    helper::AssessmentGatheringParameters params;
    params.agent_proxy_deployment_model = types::AgentProxyDeploymentModel::Vm;
    params.resource_set_id = "rs-1";
    helper::SnapshotEnvironment env({});
    Assessments first = gather_assessments(gatherer, env, params, std::nullopt, std::nullopt);
    if (!first.agent_assessment.aws || !first.agent_assessment.aws->ec2) return 11;
    if (first.agent_assessment.aws->ec2->instance_identity_document_signature != "sig") return 12;
    if (!first.workload_assessment || !first.workload_assessment->host) return 13;
    if (first.workload_assessment->aws != first.agent_assessment.aws) return 14;
    // The environment source is empty, so this one entry can only come from
    // params.resource_set_id.
    if (first.agent_assessment.os.environment != std::map<std::string, std::string>{{"KORVEL_RESOURCE_SET_ID", "rs-1"}}) {
      return 15;
    }
    // The peer has counted since before the detection, so detection and first gathering together
    // made one identity request.
    if (identity_requests(peer) != 1) return 16;
    Assessments second = gather_assessments(gatherer, env, params, std::nullopt, std::nullopt);
    if (identity_requests(peer) != 1) return 17;  // served from the cache
    if (second.workload_assessment->host != first.workload_assessment->host) return 18;
    // Without a model the host facts vanish although earlier calls gathered them, while the EC2
    // evidence stays.
    params.agent_proxy_deployment_model.reset();
    Assessments without_model = gather_assessments(gatherer, env, params, std::nullopt, std::nullopt);
    if (without_model.workload_assessment->host) return 19;
    if (!without_model.agent_assessment.aws || !without_model.agent_assessment.aws->ec2) return 20;
    return 0;
  });
  if (rc == 77 || rc == 78) GTEST_SKIP() << "no private network namespace here (needs root)";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace korvel::assessment
