#pragma once
// Gathering the assessments: the agent assessment driver and the one entry the front end and
// credential resolution call. Neither fails: a kind of evidence that fails is logged and left empty.

#include <memory>
#include <optional>

#include "assessment/assessments.hpp"
#include "assessment/cache.hpp"
#include "assessment/gatherer.hpp"
#include "assessment/helper/environment.hpp"
#include "assessment/helper/params.hpp"
#include "assessment/host/host_gathering.hpp"
#include "types/option_types.hpp"

namespace korvel::assessment {

// Kubernetes, ECS and Lambda evidence are fixed off in this program.
inline constexpr bool kContainerEvidenceEnabled = false;

// The agent assessment: Kerberos, network, EC2, STS and Azure evidence in this order, each behind
// its guard, fresh cache value and back-off; then the environment map, the token and the versions.
AgentAssessment gather_agent_assessment(const AssessmentGatherer& gatherer, const helper::EnvironmentSource& environment,
                                        const AssessmentCache& cache,
                                        const helper::AssessmentGatheringParameters& params);

// The same with the container-evidence switch given (the switch of this program is
// kContainerEvidenceEnabled; the other value exists for the tests of those steps).
AgentAssessment gather_agent_assessment_switched(bool container_evidence, const AssessmentGatherer& gatherer,
                                                 const helper::EnvironmentSource& environment,
                                                 const AssessmentCache& cache,
                                                 const helper::AssessmentGatheringParameters& params);

// The process-wide gatherer, created (with the first platform detection) on the first call;
// later calls return it whatever model they give.
std::shared_ptr<const AssessmentGatherer> get_assessment_gatherer(
    const std::optional<types::AgentProxyDeploymentModel>& deployment_model);

// One gathering with the process-wide cache and host gatherer.
Assessments gather_assessments(const std::shared_ptr<const AssessmentGatherer>& gatherer,
                               const helper::EnvironmentSource& environment,
                               const helper::AssessmentGatheringParameters& params,
                               const std::optional<host::TimestampedPid>& process,
                               const std::optional<std::vector<directive::CollectRequest>>& collect_requests);

// One gathering over the given cache and host gatherer.
Assessments gather_assessments_with(const AssessmentGatherer& gatherer, const helper::EnvironmentSource& environment,
                                    const helper::AssessmentGatheringParameters& params,
                                    const std::optional<host::TimestampedPid>& process,
                                    const std::optional<std::vector<directive::CollectRequest>>& collect_requests,
                                    const AssessmentCache& cache, const host::HostAssessmentGathering& host_gatherer);

}  // namespace korvel::assessment
