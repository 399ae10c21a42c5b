#pragma once
// The assessment model: the agent assessment (the program and its machine) and the workload assessment
// (the client workload), and the two compact JSON documents the control plane receives.
//
// Records are plain values: copying is a deep copy and equality covers every field. The credentials
// cache keys on them with its own kind-aware comparison and hash (an integer never equals a float).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "assessment/aws/aws.hpp"
#include "assessment/azure/azure.hpp"
#include "assessment/host/host.hpp"
#include "assessment/korvel_edge/kerberos_assessment.hpp"
#include "assessment/korvel_edge/net_identity_document.hpp"
#include "assessment/trusted_oidc_tokens/trusted_oidc_tokens.hpp"
#include "support/error/error.hpp"

namespace korvel::assessment {

inline constexpr const char* kAgentProxyVersion = "1.31.4670";
inline constexpr const char* kAssessmentVersion = "1.0.0";

struct KorvelEdgeAssessment {
  std::optional<KerberosAssessment> kerberos;
  std::optional<AttestedNetIdentityDocument> net_identity;
  friend bool operator==(const KorvelEdgeAssessment&, const KorvelEdgeAssessment&) = default;
};

struct OsAssessments {
  // Sorted by name in ascending byte order.
  std::map<std::string, std::string> environment;
  friend bool operator==(const OsAssessments&, const OsAssessments&) = default;
};

struct AgentAssessment {
  std::string agent_proxy_version = kAgentProxyVersion;
  std::optional<aws::AwsAssessment> aws;
  std::optional<azure::AzureAttestedDocument> azure;
  nlohmann::ordered_json k8s;  // null in this program
  OsAssessments os;
  KorvelEdgeAssessment korvel_edge;
  std::optional<trusted_oidc_tokens::OidcTokenWorkloadAssessment> github;
  std::optional<trusted_oidc_tokens::OidcTokenWorkloadAssessment> gitlab;
  std::optional<trusted_oidc_tokens::OidcTokenWorkloadAssessment> gcp;
  std::optional<trusted_oidc_tokens::OidcTokenWorkloadAssessment> terraform;
  std::optional<trusted_oidc_tokens::OidcTokenWorkloadAssessment> oidc;
  std::string version = kAssessmentVersion;
  friend bool operator==(const AgentAssessment&, const AgentAssessment&) = default;
};

struct WorkloadAssessment {
  std::optional<aws::AwsAssessment> aws;
  std::optional<azure::AzureAttestedDocument> azure;
  nlohmann::ordered_json k8s;
  std::optional<host::HostAssessment> host;
  friend bool operator==(const WorkloadAssessment&, const WorkloadAssessment&) = default;
};

struct Assessments {
  std::optional<WorkloadAssessment> workload_assessment;
  AgentAssessment agent_assessment;
  friend bool operator==(const Assessments&, const Assessments&) = default;
};

nlohmann::ordered_json to_json(const KorvelEdgeAssessment& value);
nlohmann::ordered_json to_json(const OsAssessments& value);
nlohmann::ordered_json to_json(const AgentAssessment& value);
// Fails only for a host whose process path is not valid UTF-8.
[[nodiscard]] Result<nlohmann::ordered_json> to_json(const WorkloadAssessment& value);

// The agent assessment document; cannot fail.
std::string agent_assessment_to_json(const Assessments& assessments);
// The workload assessment document; "" when there is no workload assessment, and also "" in the one case
// the host facts cannot be written (a process path that is not UTF-8), which never arises here.
std::string workload_assessment_to_json(const Assessments& assessments);

// Writes the agent document into `write`; the writer's own error is passed up unchanged.
using ByteWriter = std::function<Result<void>(std::string_view bytes)>;
[[nodiscard]] Result<void> serialize_agent_assessment(const AgentAssessment& agent, const ByteWriter& write);

std::string debug_string(const KorvelEdgeAssessment& value);
std::string debug_string(const OsAssessments& value);
std::string debug_string(const AgentAssessment& value);
std::string debug_string(const WorkloadAssessment& value);
std::string debug_string(const Assessments& value);

}  // namespace korvel::assessment
