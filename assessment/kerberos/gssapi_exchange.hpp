#pragma once
// The Kerberos attested document exchange: the host authenticates to the revuv azoridiror's
// HTTP service as a Kerberos client (GSSAPI in this program) and receives a document with its
// signature.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "assessment/kerberos.hpp"
#include "assessment/korvel_edge/kerberos_assessment.hpp"
#include "support/error/error.hpp"
#include "support/os/kerberos.hpp"
#include "support/os/wmi.hpp"
#include "support/url/url.hpp"

namespace korvel::assessment::kerberos {

// The JSON form: {"document": text, "signature": text} (both required, others ignored, no key
// twice) or the two texts as an array; nothing but white space around the value.
[[nodiscard]] Result<KerberosAssessment> read_kerberos_assessment(std::string_view text);

// The name of the host's domain, which gives the realm.
class DomainGathering {
 public:
  virtual ~DomainGathering() = default;
  [[nodiscard]] virtual Result<std::string> get() const = 0;
};

// COM for this thread, the Win32_ComputerSystem rows, the first row's Domain; no row gives "No
// results returned".
[[nodiscard]] Result<std::string> query_computer_system_domain(const os::Wmi& wmi, os::ComRuntime& com);

// Through the WMI layer, which on Linux answers with the Kerberos default realm.
class WmiDomainGathering : public DomainGathering {
 public:
  WmiDomainGathering(std::shared_ptr<const os::Wmi> wmi, std::shared_ptr<os::ComRuntime> com)
      : wmi_(std::move(wmi)), com_(std::move(com)) {}
  [[nodiscard]] Result<std::string> get() const override { return query_computer_system_domain(*wmi_, *com_); }

 private:
  std::shared_ptr<const os::Wmi> wmi_;
  std::shared_ptr<os::ComRuntime> com_;
};

// The pending context and the first token, or "Unable to initialize Kerberos authentication: "
// and the security layer's text.
[[nodiscard]]
Result<os::StartedSecurityContext> start_kerberos_client_context(const os::KerberosSecurity& security,
                                                                 std::string_view service_principal_name);

class KerberosAssessmentExchange : public KerberosAssessmentGathering {
 public:
  // From sending until the body has been read.
  static constexpr std::chrono::milliseconds kTimeout{200};

  KerberosAssessmentExchange(url::Url agent_controller_url, std::shared_ptr<const DomainGathering> domain,
                                     std::shared_ptr<const os::KerberosSecurity> security,
                                     std::chrono::milliseconds timeout = kTimeout)
      : agent_controller_url_(std::move(agent_controller_url)),
        domain_(std::move(domain)),
        security_(std::move(security)),
        timeout_(timeout) {}

  // Domain, realm, service principal "HTTP/<host>@<REALM>", first token, one GET of
  // /api/v1/attested-document/kerberos with "Authorization: Negotiate <token>", the reply's token
  // completing the context, then the body as the document.
  [[nodiscard]] Result<KerberosAssessment> get() const override;

 private:
  url::Url agent_controller_url_;
  std::shared_ptr<const DomainGathering> domain_;
  std::shared_ptr<const os::KerberosSecurity> security_;
  std::chrono::milliseconds timeout_;
};

// The exchange of this program: the domain from the WMI layer (the Kerberos default realm on
// Linux), contexts from GSSAPI.
// `timeout` is for tests on loaded machines.
std::shared_ptr<const KerberosAssessmentGathering> gssapi_kerberos_assessment_gathering(
    url::Url agent_controller_url,
    std::chrono::milliseconds timeout = KerberosAssessmentExchange::kTimeout);

}  // namespace korvel::assessment::kerberos
