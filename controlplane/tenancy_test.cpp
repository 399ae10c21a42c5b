#include "controlplane/tenancy.hpp"

#include <gtest/gtest.h>

namespace korvel::controlplane {
namespace {

TEST(Tenancy, Addresses) {
  struct Case {
    Tenancy t;
    std::string id, ec, api;
  } cases[] = {
      {{"acme", "korvel.cloud"}, "https://acme.id.korvel.cloud", "https://acme.ec.korvel.cloud",
       "https://acme.api.korvel.cloud"},
      {{"t1", "korvel.test:8443"}, "https://t1.id.korvel.test:8443", "https://t1.ec.korvel.test:8443",
       "https://t1.api.korvel.test:8443"},
      {{"", ""}, "https://.id.", "https://.ec.", "https://.api."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identity_provider_url(c.t), c.id);
    EXPECT_EQ(edge_controller_url(c.t), c.ec);
    EXPECT_EQ(api_url(c.t), c.api);
  }
}

}  // namespace
}  // namespace korvel::controlplane
