#pragma once
// Asks whether the proxy agent is registered with its tenant. The program declares it only.

namespace korvel::controlplane {

class RegistrationChecking {
 public:
  virtual ~RegistrationChecking() = default;
  virtual bool agent_proxy_is_registered() const = 0;
};

}  // namespace korvel::controlplane
