#pragma once
// The proxy agent's announcement to its tenant's API: one POST with the control-plane token, and
// the address helpers around it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "controlplane/agent/root_ca.hpp"
#include "controlplane/connection/token.hpp"
#include "controlplane/tenancy.hpp"
#include "support/error/error.hpp"
#include "support/url/url.hpp"

namespace korvel::controlplane {

// ".*?//(?P<tenant>.*?)\.id.(?P<base_domain>.*)", compiled once.
const RE2& tenant_url_regex();
// The two groups of `tenant_url_regex` in an identity-provider address; none when it does not match.
std::optional<Tenancy> tenancy_from_url(std::string_view url);

// "https://{tenant}.api.{base_domain}/api/agents"
std::string registration_url(const Tenancy& tenancy);
// The same URL with its path replaced by "/api/token".
url::Url with_token_path(url::Url url);

// The source revision of this build: 40 lowercase hex digits (zeros outside a checkout).
std::string_view build_git_sha();
// {"assessment":{"gitSha":"...","version":"1.31.4670"},"id":0}
std::string registration_body();

// The file as a PEM root certificate. Errors: the OS error ("No such file or directory (os error
// 2)"), "Failed to read file: {os error}", "Failed to parse PEM: {why}".
[[nodiscard]] Result<RootCertificate> load_pem_file(const std::string& path);

// "Error when attempting to register the Agent Proxy: " and the cause chain joined with "; ".
std::string registration_error(const Error& cause);

class Registrant {
 public:
  virtual ~Registrant() = default;
  // POSTs the registration body to `url` with the token as bearer credential; `timeout` bounds the
  // whole request. ("register" is a C++ keyword.)
  [[nodiscard]]
  virtual Result<void> register_agent(std::string_view url, const ControlPlaneToken& token,
                                      std::chrono::milliseconds timeout) const = 0;
};

class DefaultRegistrant final : public Registrant {
 public:
  // `root_store_filepath` is the proxy agent's option of that name: a PEM file trusted in addition
  // to the system roots.
  explicit DefaultRegistrant(std::optional<std::string> root_store_filepath = std::nullopt)
      : root_store_filepath_(std::move(root_store_filepath)) {}

  // Errors: "Failed to load certificate for registration: {e}", `registration_error` of a send
  // failure, "non-success status code from Korvel Cloud" (after a WARN line with the status and
  // body when WARN is enabled).
  [[nodiscard]]
  Result<void> register_agent(std::string_view url, const ControlPlaneToken& token,
                              std::chrono::milliseconds timeout) const override;

 private:
  std::optional<std::string> root_store_filepath_;
};

}  // namespace korvel::controlplane
