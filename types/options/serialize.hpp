#pragma once
// The JSON form of the proxy agent's option set: members in declaration order, pretty-printed with
// two-space indentation, absent values as null.

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "types/options/agent_proxy_args.hpp"

namespace korvel::types::options {

// "Off", "Trace", "Debug", "Info", "Warn", "Error".
nlohmann::ordered_json log_level_serialize(LogLevel level);
// "Immediate", "AwaitSigkill".
nlohmann::ordered_json termination_strategy_serialize(TerminationStrategy strategy);
// "Vm", "Kubernetes", "EcsFargate", "LambdaContainer", "VirtualAppliance".
nlohmann::ordered_json agent_proxy_deployment_model_serialize(AgentProxyDeploymentModel model);
nlohmann::ordered_json windows_kerberos_args_serialize(const WindowsKerberosArgs& args);
nlohmann::ordered_json aws_environment_variables_args_serialize(const AwsEnvironmentVariablesArgs& args);
// {"Domain": "..."}, {"Ipv4": "..."} or {"Ipv6": "..."} (compressed, without brackets).
nlohmann::ordered_json issuer_host_serialize(const IssuerHost& host);
nlohmann::ordered_json agent_proxy_args_serialize(const AgentProxyExternalArgs& args);

// The whole pretty text, without a final line break.
std::string format_agent_proxy_args(const AgentProxyExternalArgs& args);
// Writes that text to `out` in one piece.
std::ostream& format_agent_proxy_args(std::ostream& out, const AgentProxyExternalArgs& args);

}  // namespace korvel::types::options
