#pragma once
// A tenant's identifier and its stack's base domain, and the three tenant addresses built from
// them. Both parts are pasted into the addresses as given.

#include <string>

namespace korvel::controlplane {

struct Tenancy {
  std::string tenant;
  std::string base_domain;
};

// "https://{tenant}.id.{base_domain}"
std::string identity_provider_url(const Tenancy& tenancy);
// "https://{tenant}.ec.{base_domain}"
std::string edge_controller_url(const Tenancy& tenancy);
// "https://{tenant}.api.{base_domain}"
std::string api_url(const Tenancy& tenancy);

}  // namespace korvel::controlplane
