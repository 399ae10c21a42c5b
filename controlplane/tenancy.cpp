/*
 * Joins scheme, tenant, a fixed service label and base domain by plain concatenation, so a port in
 * the base domain ends the address.
 */
#include "controlplane/tenancy.hpp"

namespace korvel::controlplane {

std::string identity_provider_url(const Tenancy& tenancy) {
  return "https://" + tenancy.tenant + ".id." + tenancy.base_domain;
}

std::string edge_controller_url(const Tenancy& tenancy) {
  return "https://" + tenancy.tenant + ".ec." + tenancy.base_domain;
}

std::string api_url(const Tenancy& tenancy) { return "https://" + tenancy.tenant + ".api." + tenancy.base_domain; }

}  // namespace korvel::controlplane
