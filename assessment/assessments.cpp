/*
 * Turns assessment records into two text forms, compact JSON and a debug rendering. In both, the
 * function for an outer record calls the overloads for its nested members, down into the aws,
 * azure, host and token namespaces. The JSON path builds an ordered_json tree and hands it to
 * dump, and since that type keeps insertion order, the order of the key assignments is the order
 * in the document. Building the workload tree can fail, because host::to_json returns a Result,
 * while building the agent tree has no such step. No state is kept between calls.
 */
#include "assessment/assessments.hpp"

#include "support/debug/debug.hpp"

namespace korvel::assessment {

using nlohmann::ordered_json;

namespace {

// An empty optional becomes an explicit null, so the key stays in the document instead of
// disappearing. The to_json overload is chosen by T, which lets one template serve the record
// types of several namespaces.
template <typename T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? to_json(*value) : ordered_json(nullptr);
}

// Invalid UTF-8 becomes U+FFFD rather than an exception.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// Renders a free-form JSON value with its type spelled out, calling itself for nested values. For
// example, [1,null,true] gives Array [Number(1), Null, Bool(true)]. The k8s members need this
// because they hold raw JSON and have no record type with its own debug_string.
std::string json_debug(const ordered_json& j) {
  switch (j.type()) {
    case ordered_json::value_t::null: return "Null";
    case ordered_json::value_t::boolean: return j.get<bool>() ? "Bool(true)" : "Bool(false)";
    case ordered_json::value_t::string: return "String(" + debug::quote(j.get_ref<const std::string&>()) + ")";
    case ordered_json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ", ";
        first = false;
        out += json_debug(e);
      }
      return out + "]";
    }
    case ordered_json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ", ";
        first = false;
        out += debug::quote(k) + ": " + json_debug(v);
      }
      return out + "}";
    }
    // Signed, unsigned and floating-point values have separate type tags and all land here, so the
    // digits come from the JSON writer itself.
    default: return "Number(" + dump(j) + ")";
  }
}

}  // namespace

ordered_json to_json(const KorvelEdgeAssessment& value) {
  ordered_json j = ordered_json::object();
  // Keys here are the wire names and differ from the member names: net_identity is written as
  // netIdentity, while the debug form keeps net_identity.
  j["kerberos"] = optional_json(value.kerberos);
  j["netIdentity"] = optional_json(value.net_identity);
  return j;
}

ordered_json to_json(const OsAssessments& value) {
  ordered_json env = ordered_json::object();
  // The map iterates in key order and ordered_json keeps insertion order, so the variables come
  // out sorted by name. An empty map still gives {} rather than null.
  for (const auto& [k, v] : value.environment) env[k] = v;
  ordered_json j = ordered_json::object();
  j["environment"] = std::move(env);
  return j;
}

ordered_json to_json(const AgentAssessment& value) {
  ordered_json j = ordered_json::object();
  // Reordering these assignments changes the bytes of the document, even though the JSON would
  // mean the same.
  j["agent_proxy_version"] = value.agent_proxy_version;
  j["aws"] = optional_json(value.aws);
  j["azure"] = optional_json(value.azure);
  // Copied through as it stands; a default-constructed value is null and is written as "k8s":null.
  j["k8s"] = value.k8s;
  j["os"] = to_json(value.os);
  j["korvelEdge"] = to_json(value.korvel_edge);
  j["github"] = optional_json(value.github);
  j["gitlab"] = optional_json(value.gitlab);
  j["gcp"] = optional_json(value.gcp);
  j["terraform"] = optional_json(value.terraform);
  j["oidc"] = optional_json(value.oidc);
  j["version"] = value.version;
  return j;
}

Result<ordered_json> to_json(const WorkloadAssessment& value) {
  ordered_json j = ordered_json::object();
  j["aws"] = optional_json(value.aws);
  j["azure"] = optional_json(value.azure);
  j["k8s"] = value.k8s;
  if (value.host) {
    // The local variable may share its name with the namespace because lookup of a name before ::
    // ignores variables. The Result must be checked before it is dereferenced below.
    auto host = host::to_json(*value.host);
    if (!host) return fail(std::move(host).error());
    j["host"] = std::move(*host);
  } else {
    j["host"] = nullptr;
  }
  return j;
}

std::string agent_assessment_to_json(const Assessments& assessments) {
  return dump(to_json(assessments.agent_assessment));
}

std::string workload_assessment_to_json(const Assessments& assessments) {
  // The empty string is not a JSON document, so callers have to test for it before parsing. A
  // workload that is present but has nothing in it gives a full object with null members instead.
  if (!assessments.workload_assessment) return "";
  auto j = to_json(*assessments.workload_assessment);
  if (!j) return "";
  return dump(*j);
}

// The whole document is built first and handed over in a single write call. The view points into a
// temporary string that dies when this statement ends, so a writer that wants to keep the bytes
// must copy them.
Result<void> serialize_agent_assessment(const AgentAssessment& agent, const ByteWriter& write) {
  return write(dump(to_json(agent)));
}

std::string debug_string(const KorvelEdgeAssessment& value) {
  // A generic lambda, so the same code picks the right debug_string overload for both member
  // types. The result is already formatted text, hence a raw node rather than a string node.
  auto show = [](const auto& v) { return debug::Node::raw(debug_string(v)); };
  return debug::Node::record("KorvelEdgeAssessment", {{"kerberos", debug::optional_of(value.kerberos, show)},
                                                      {"net_identity", debug::optional_of(value.net_identity, show)}})
      .compact();
}

std::string debug_string(const OsAssessments& value) {
  std::vector<std::pair<debug::Node, debug::Node>> environment;
  for (const auto& [name, text] : value.environment) environment.emplace_back(debug::str(name), debug::str(text));
  return debug::Node::record("OsAssessments", {{"environment", debug::Node::map(std::move(environment))}}).compact();
}

std::string debug_string(const AgentAssessment& value) {
  using debug::optional_of;
  auto aws = [](const aws::AwsAssessment& v) { return debug::Node::raw(aws::debug_string(v)); };
  auto azure = [](const azure::AzureAttestedDocument& v) { return debug::Node::raw(azure::debug_string(v)); };
  // The five token members share one type, so one lambda renders them all.
  auto token = [](const trusted_oidc_tokens::OidcTokenWorkloadAssessment& v) {
    return debug::Node::raw(trusted_oidc_tokens::debug_string(v));
  };
  return debug::Node::record("AgentAssessment", {{"agent_proxy_version", debug::str(value.agent_proxy_version)},
                                                 {"aws", optional_of(value.aws, aws)},
                                                 {"azure", optional_of(value.azure, azure)},
                                                 {"k8s", debug::Node::raw(json_debug(value.k8s))},
                                                 {"os", debug::Node::raw(debug_string(value.os))},
                                                 {"korvel_edge", debug::Node::raw(debug_string(value.korvel_edge))},
                                                 {"github", optional_of(value.github, token)},
                                                 {"gitlab", optional_of(value.gitlab, token)},
                                                 {"gcp", optional_of(value.gcp, token)},
                                                 {"terraform", optional_of(value.terraform, token)},
                                                 {"oidc", optional_of(value.oidc, token)},
                                                 {"version", debug::str(value.version)}})
      .compact();
}

std::string debug_string(const WorkloadAssessment& value) {
  using debug::Node;
  return Node::record(
             "WorkloadAssessment",
             {{"aws", debug::optional_of(value.aws, [](const aws::AwsAssessment& v) { return Node::raw(aws::debug_string(v)); })},
              {"azure", debug::optional_of(value.azure, [](const azure::AzureAttestedDocument& v) {
                 return Node::raw(azure::debug_string(v));
               })},
              {"k8s", Node::raw(json_debug(value.k8s))},
              {"host",
               debug::optional_of(value.host, [](const host::HostAssessment& v) { return Node::raw(host::debug_string(v)); })}})
      .compact();
}

std::string debug_string(const Assessments& value) {
  // The workload comes first, matching the member order of the struct, and an absent one shows as
  // None.
  return debug::Node::record("Assessments", {{"workload_assessment", debug::optional_of(value.workload_assessment,
                                                                                      [](const WorkloadAssessment& w) {
                                                                                        return debug::Node::raw(debug_string(w));
                                                                                      })},
                                             {"agent_assessment", debug::Node::raw(debug_string(value.agent_assessment))}})
      .compact();
}

}  // namespace korvel::assessment
