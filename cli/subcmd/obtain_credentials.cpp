#include "cli/subcmd/obtain_credentials.hpp"

namespace korvel::cli {

Result<std::vector<types::Credential>> obtain_credentials(std::string, std::uint16_t, std::vector<std::string>,
                                                          ControlPlaneHandle, const assessment::Assessments&,
                                                          const assessment::helper::AssessmentGatheringParameters&) {
  return fail(
      "credentials get is not built yet beyond the control-plane connection: no directive was asked for and no "
      "credentials were obtained");
}

}  // namespace korvel::cli
