#pragma once
// Kerberos client security contexts: the Linux stand-in for an SSPI "Kerberos" client context,
// built on MIT GSSAPI with the krb5 mechanism (credentials of the default credentials cache).
//
// Error texts carry the security layer's status messages only, never token bytes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error/error.hpp"

namespace korvel::os {

// A client context that sent its first token and waits for the server's answer.
// Its handles are released when the object is destroyed, on every path.
class SecurityContext {
 public:
  virtual ~SecurityContext() = default;
  // Feeds the server's token. Succeeds only when that token finishes the context in this one step
  // (mutual authentication done); a further step, or any failure, gives
  // "unable to complete security context". Any token produced along with completion is dropped.
  [[nodiscard]] virtual Result<void> complete_context(std::string_view server_token) = 0;
};

struct StartedSecurityContext {
  std::unique_ptr<SecurityContext> context;
  std::string token;  // the first token, to be sent to the server
};

class KerberosSecurity {
 public:
  virtual ~KerberosSecurity() = default;
  // Acquires the outbound credentials of the account the process runs as and makes the first
  // context step for `service_principal_name` ("HTTP/host@REALM") with mutual authentication and
  // confidentiality requested. Fails when a step fails or yields no token; the error text is the
  // security layer's.
  [[nodiscard]]
  virtual Result<StartedSecurityContext> start_client_context(std::string_view service_principal_name) const = 0;
};

// MIT GSSAPI, krb5 mechanism; the principal name is taken literally (no host canonicalisation).
std::shared_ptr<const KerberosSecurity> gssapi_kerberos_security();

// For tests: a first token and the one server token that completes the context.
class FakeKerberosSecurity : public KerberosSecurity {
 public:
  struct Log {
    std::vector<std::string> started;  // the principal names asked for
    std::vector<std::string> completed_with;
    int created = 0;
    int released = 0;  // contexts destroyed
  };

  std::string first_token = "client-token";
  std::string completing_token = "server-token";
  std::optional<std::string> start_failure;  // the layer's text when starting fails

  const std::shared_ptr<Log>& log() const { return log_; }

  [[nodiscard]]
  Result<StartedSecurityContext> start_client_context(std::string_view service_principal_name) const override;

 private:
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

}  // namespace korvel::os
