#pragma once
// Kubernetes evidence: the pod's service-account token and the values of config maps mounted as files.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "directive/directive.hpp"

namespace korvel::assessment::kubernetes {

struct KubernetesPaths {
  std::string mount_dir = "/mnt/agent-proxy/";
  std::string token_file = "/var/run/secrets/kubernetes.io/serviceaccount/token";
};

// {"configmap": {name: {key: text or null}}, "serviceAccountToken": text}, keys in byte order, each
// member only when it has content; null when neither has. Never fails: each failed read is logged.
// A name or key that would leave the mount folder ('/', "..") is refused like an unreadable file.
nlohmann::ordered_json get_kubernetes_assessment(const std::optional<std::vector<directive::ConfigMapPath>>& references,
                                                 const KubernetesPaths& paths = {});

}  // namespace korvel::assessment::kubernetes
