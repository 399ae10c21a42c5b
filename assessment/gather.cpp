/*
 * Collects evidence about the agent, its cloud platform and its host into one assessment.
 * gather_assessments supplies the process-wide cache and a host gatherer to
 * gather_assessments_with, which gathers the agent's part, adds host evidence for the Vm model and
 * shares the cloud parts with the workload. Evidence that has a back-off slot passes through
 * run_step, which joins cache, back-off and fetch, and then step_value, which turns a failure into
 * a log line and an absent value. A failed fetch of one kind therefore does not stop the others.
 * The cache and back-offs outlive a call, so a later call may need no request.
 */
#include "assessment/gather.hpp"

#include <mutex>

#include "support/log/log.hpp"

namespace korvel::assessment {
namespace {

using types::AgentProxyDeploymentModel;

constexpr std::string_view kGather = "korvel_assessment::gather";
constexpr std::string_view kAssessment = "korvel_assessment";

// An absent deployment model matches no list, so the steps guarded by this test are skipped when
// the model is not known.
bool model_is(const helper::AssessmentGatheringParameters& p, std::initializer_list<AgentProxyDeploymentModel> models) {
  if (!p.agent_proxy_deployment_model) return false;
  for (auto m : models) {
    if (*p.agent_proxy_deployment_model == m) return true;
  }
  return false;
}

// The protocol of one kind after its guard: a fresh cached value, else (when the back-off
// allows) the start line, the fetch, the recorded outcome and the put of a success.
// Gives nothing when held back.
template <typename T, typename Get, typename Start, typename Fetch, typename Put>
std::optional<Result<T>> run_step(BackoffSlot& backoff, const runtime::Clock& clock, Get get, Start start, Fetch fetch,
                                  Put put) {
  // The cache is asked before the back-off, so a fresh value is served even while new attempts are
  // being held back.
  if (std::optional<T> cached = get()) return Result<T>(std::move(*cached));
  if (!backoff.should_attempt(clock)) return std::nullopt;
  start();
  Result<T> fetched = fetch();
  // The outcome is that of the fetch alone. If the put fails afterwards, the back-off still counts
  // a success.
  backoff.record_attempt(fetched.has_value(), clock);
  // The put is given the value by reference and the value is returned afterwards, so evidence that
  // could not be cached is still used in this assessment. The next call then finds no fresh value
  // and fetches again.
  if (fetched) put(*fetched);
  return fetched;
}

}  // namespace

namespace {

// What a step gives the assessment: its value; nothing when its back-off held it back; nothing
// either when it failed, after `on_failure` has told why.
template <typename T, typename OnFailure>
std::optional<T> step_value(std::optional<Result<T>> outcome, OnFailure on_failure) {
  // The outer optional is empty when no attempt was made, and that is silent; the inner Result
  // holds an attempt's error, and that is reported. So a lasting failure is logged once per
  // attempt, not once per call during the wait.
  if (!outcome) return std::nullopt;
  if (!*outcome) {
    on_failure(outcome->error());
    return std::nullopt;
  }
  return std::move(**outcome);
}

// The proxy agent's own evidence: the Kerberos and network attested documents, when configured.
KorvelEdgeAssessment gather_korvel_edge(const AssessmentGatherer& g, const AssessmentCache& cache,
                                        const helper::AssessmentGatheringParameters& params) {
  const runtime::Clock& clock = *g.clock;
  KorvelEdgeAssessment edge;
  // Both the switch and the controller's address are needed. Without either, the Kerberos part
  // stays empty with no log line, and its back-off is not touched.
  if (params.kerberos_args.kerberos_attestation_enabled && params.agent_controller_url) {
    const url::Url& controller = *params.agent_controller_url;
    edge.kerberos = step_value(
        run_step<KerberosAssessment>(
            *g.kerberos_backoff, clock, [&] { return get_kerberos(cache); },
            [] { log::info(kGather, "Getting Korvel Kerberos assessment."); },
            [&] { return g.fetchers.kerberos(controller)->get(); },
            [&](const KerberosAssessment& doc) {
              // Storing can fail because the expiry is read from the document itself. That is
              // logged here, and the document still becomes part of the assessment.
              if (auto put = put_kerberos(cache, doc); !put) {
                log::error(kGather, "Failed to write Kerberos attestation data to cache: {}", put.error().message());
              }
            }),
        [](const Error& e) {
          log::error(kAssessment, "Unable to gather Kerberos attested document: {}", e.message());
        });
  }
  if (params.network_attestor_url) {
    const url::Url& attestor = *params.network_attestor_url;
    edge.net_identity = step_value(
        run_step<AttestedNetIdentityDocument>(
            *g.network_backoff, clock, [&] { return get_network(cache); },
            [] { log::debug(kGather, "Getting network attested document."); },
            [&] { return g.fetchers.network(attestor); },
            [&](const AttestedNetIdentityDocument& doc) {
              if (auto put = put_network(cache, doc); !put) {
                log::error(kGather, "Failed to write network attested document to cache: {}", put.error().message());
              } else {
                log::debug(kGather, "Cached network attested document.");
              }
            }),
        [](const Error& e) { log::error(kAssessment, "Unable to gather network attested document: {}", e.message()); });
  }
  return edge;
}

// EC2, STS, and (with container evidence) ECS and Lambda evidence, on AWS only.
std::optional<aws::AwsAssessment> gather_aws(bool container_evidence, const AssessmentGatherer& g,
                                             const helper::EnvironmentSource& environment, const AssessmentCache& cache,
                                             const helper::AssessmentGatheringParameters& params) {
  // Each step asks the detector itself, as a step of its own: a detection is re-run at most once
  // per interval, whoever asks.
  const runtime::Clock& clock = *g.clock;
  const auto on_aws = [&g] { return g.platform_detector->is_aws_platform(); };
  std::optional<aws::AwsEc2Metadata> ec2;
  if (on_aws()) {
    ec2 = step_value(
        run_step<aws::AwsEc2Metadata>(
            *g.ec2_backoff, clock, [&] { return get_ec2(cache); },
            [] { log::info(kGather, "Getting AWS EC2 metadata."); }, [&] { return g.fetchers.ec2(); },
            [&](const aws::AwsEc2Metadata& v) { put_ec2(cache, v); }),
        [](const Error& e) { log::error(kAssessment, "Unable to get AWS EC2 assessment: {}", e.message()); });
  }

  std::optional<aws::StsGetCallerIdentityRequestParameters> sts;
  // The model is tested first, so for other models the detector is not asked on behalf of this
  // step.
  if (model_is(params, {AgentProxyDeploymentModel::Vm, AgentProxyDeploymentModel::EcsFargate,
                        AgentProxyDeploymentModel::LambdaContainer}) &&
      on_aws()) {
    sts = step_value(run_step<aws::StsGetCallerIdentityRequestParameters>(
                         *g.sts_backoff, clock, [&] { return get_sts(cache); },
                         [] { log::info(kGather, "Getting AWS STS request parameters."); },
                         [&] { return g.fetchers.sts(environment, params); },
                         [&](const aws::StsGetCallerIdentityRequestParameters& v) { put_sts(cache, v); }),
                     [](const Error& e) { log::warn(kAssessment, "{}", e.message()); });
  }

  std::optional<aws::AwsEcsMetadata> ecs;
  std::optional<aws::AwsLambdaInfo> lambda;
  // With the switch off, the ECS and Lambda steps are passed over entirely: no detector query, no
  // cache lookup and no attempt recorded.
  if (container_evidence && on_aws()) {
    ecs = step_value(
        run_step<aws::AwsEcsMetadata>(
            *g.ecs_backoff, clock, [&] { return get_ecs(cache); },
            [] { log::info(kGather, "Getting AWS ECS metadata."); },
            [&] { return g.fetchers.ecs(params.aws_environment_vars.ecs_container_metadata_uri); },
            [&](const aws::AwsEcsMetadata& v) { put_ecs(cache, v); }),
        [](const Error& e) { log::error(kAssessment, "Unable to get AWS ECS assessment: {}", e.message()); });
  }
  if (container_evidence && on_aws()) {
    lambda = step_value(
        run_step<aws::AwsLambdaInfo>(
            *g.lambda_backoff, clock, [&] { return get_lambda(cache); },
            [] { log::info(kGather, "Getting AWS Lambda info."); }, [&] { return g.fetchers.lambda(environment); },
            [&](const aws::AwsLambdaInfo& v) { put_lambda(cache, v); }),
        [](const Error& e) {
          log::error(kAssessment, "Unable to get AWS Lambda function assessment: {}", e.message());
        });
  }
  // Being off AWS, being held back and failing all end here alike, as no AWS assessment. A record
  // whose four parts are all empty is never returned.
  if (!ec2 && !sts && !ecs && !lambda) return std::nullopt;
  // The values follow the order of the record's members, which differs from the order in which
  // they were gathered: STS was fetched second but stands last.
  return aws::AwsAssessment{ec2, ecs, lambda, sts};
}

std::optional<azure::AzureAttestedDocument> gather_azure(const AssessmentGatherer& g, const AssessmentCache& cache,
                                                         const helper::AssessmentGatheringParameters& params) {
  // As with STS, the platform is asked about only once the deployment model fits.
  if (!model_is(params, {AgentProxyDeploymentModel::Vm, AgentProxyDeploymentModel::Kubernetes,
                         AgentProxyDeploymentModel::VirtualAppliance}) ||
      !g.platform_detector->is_azure_platform()) {
    return std::nullopt;
  }
  auto azure = step_value(
      run_step<azure::AzureAttestationMetadata>(
          *g.azure_backoff, *g.clock, [&] { return get_azure(cache); },
          [] { log::info(kGather, "Getting Azure assessment."); }, [&] { return g.fetchers.azure(); },
          [&](const azure::AzureAttestationMetadata& v) { put_azure(cache, v); }),
      [](const Error& e) { log::error(kAssessment, "Unable to get Azure attested document: {}", e.message()); });
  if (!azure) return std::nullopt;
  return azure::AzureAttestedDocument{std::move(*azure)};
}

// No token gives no assessment, not one holding an empty secret. A token that is present is moved
// into a SecretString.
std::optional<trusted_oidc_tokens::OidcTokenWorkloadAssessment> token_assessment(std::optional<std::string> token) {
  if (!token) return std::nullopt;
  return trusted_oidc_tokens::OidcTokenWorkloadAssessment{SecretString(std::move(*token))};
}

}  // namespace

// Takes the container switch as an argument, so either setting can be run whatever the value of
// kContainerEvidenceEnabled.
AgentAssessment gather_agent_assessment_switched(bool container_evidence, const AssessmentGatherer& g,
                                                 const helper::EnvironmentSource& environment,
                                                 const AssessmentCache& cache,
                                                 const helper::AssessmentGatheringParameters& params) {
  AgentAssessment agent;
  // Without container evidence this is an explicit JSON null. With it, the Kubernetes fetcher is
  // called on each assessment, since this step uses neither a cache slot nor a back-off.
  agent.k8s = container_evidence ? g.fetchers.kubernetes() : nlohmann::ordered_json(nullptr);
  // The order of the steps is the order of their log lines and requests.
  agent.korvel_edge = gather_korvel_edge(g, cache, params);
  agent.aws = gather_aws(container_evidence, g, environment, cache, params);
  agent.azure = gather_azure(g, cache, params);
  agent.os.environment = helper::build_environment_map(environment, params);
  // The same configured token is offered to all five readers, and each result is stored on its
  // own, whatever the others returned.
  const auto& token = params.trusted_oidc_token;
  agent.github = token_assessment(trusted_oidc_tokens::github_identity_token(token));
  agent.gitlab = token_assessment(trusted_oidc_tokens::gitlab_identity_token(token));
  agent.gcp = token_assessment(trusted_oidc_tokens::gcp_identity_token(token));
  agent.terraform = token_assessment(trusted_oidc_tokens::terraform_identity_token(token));
  agent.oidc = token_assessment(trusted_oidc_tokens::generic_identity_token(token));
  return agent;
}

AgentAssessment gather_agent_assessment(const AssessmentGatherer& gatherer, const helper::EnvironmentSource& environment,
                                        const AssessmentCache& cache,
                                        const helper::AssessmentGatheringParameters& params) {
  return gather_agent_assessment_switched(kContainerEvidenceEnabled, gatherer, environment, cache, params);
}

Assessments gather_assessments_with(const AssessmentGatherer& gatherer, const helper::EnvironmentSource& environment,
                                    const helper::AssessmentGatheringParameters& params,
                                    const std::optional<host::TimestampedPid>& process,
                                    const std::optional<std::vector<directive::CollectRequest>>& collect_requests,
                                    const AssessmentCache& cache, const host::HostAssessmentGathering& host_gatherer) {
  AgentAssessment agent = gather_agent_assessment(gatherer, environment, cache, params);
  std::optional<host::HostAssessment> host;
  // For models other than Vm the workload's host part stays empty and the host cache is not
  // consulted.
  if (model_is(params, {AgentProxyDeploymentModel::Vm})) {
    if (auto cached = get_host(cache)) {
      host = std::move(*cached);
    } else {
      // Gathering the host gives a plain value with no error to record, so this path has no
      // back-off and the cache alone limits how often it runs.
      host = host::gather_host_assessment(host_gatherer);
      // The value is stored before its process is filled in below. Storing it afterwards would put
      // one call's process into the cached copy.
      put_host(cache, *host);
    }
    // The process is chosen anew on each call, for a cached host too, because it depends on this
    // call's arguments.
    host->process = host::select_process_assessment(host_gatherer, process, collect_requests);
  }
  // The cloud and Kubernetes evidence is copied, so the workload and the agent both carry it. This
  // must come before the next statement, which moves the agent away.
  WorkloadAssessment workload{agent.aws, agent.azure, agent.k8s, std::move(host)};
  Assessments assessments{std::move(workload), std::move(agent)};
  log::debug(kAssessment, "assessment: {}", debug_string(assessments));
  return assessments;
}

std::shared_ptr<const AssessmentGatherer> get_assessment_gatherer(
    const std::optional<types::AgentProxyDeploymentModel>& deployment_model) {
  static std::once_flag once;
  static std::shared_ptr<const AssessmentGatherer> gatherer;
  // The gatherer is built once for the process, so the deployment model of the first call decides
  // and later arguments have no effect. Sharing one gatherer also lets back-off state carry over
  // from one assessment to the next.
  std::call_once(once, [&] {
    const std::string imds = "169.254.169.254";
    bool aws_without_probing = deployment_model && (*deployment_model == AgentProxyDeploymentModel::EcsFargate ||
                                                    *deployment_model == AgentProxyDeploymentModel::LambdaContainer);
    auto detector = std::make_shared<PlatformDetector>(imds, imds, std::chrono::seconds(60), aws_without_probing);
    // The first detection runs inside the once-only block, so other threads making their first
    // call wait until it is done and the gatherer is complete.
    detector->determine_platform();
    gatherer = std::make_shared<const AssessmentGatherer>(
        assessment_gatherer_new(default_evidence_fetchers(imds), std::move(detector)));
  });
  return gatherer;
}

Assessments gather_assessments(const std::shared_ptr<const AssessmentGatherer>& gatherer,
                               const helper::EnvironmentSource& environment,
                               const helper::AssessmentGatheringParameters& params,
                               const std::optional<host::TimestampedPid>& process,
                               const std::optional<std::vector<directive::CollectRequest>>& collect_requests) {
  // This copy refers to the process-wide slots, so what the call stores is there for the next one.
  AssessmentCache cache = lazy_assessment_state();
  // The local pointer keeps the host gatherer alive while the call below uses it by reference.
  auto host_gatherer = host::host_assessment_gatherer(host::host_gatherer_caches(), runtime::system_clock());
  return gather_assessments_with(*gatherer, environment, params, process, collect_requests, cache, *host_gatherer);
}

}  // namespace korvel::assessment
