#include "support/os/root_store.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace korvel::os {

std::string root_store_path() {
  const char* env = std::getenv("SSL_CERT_FILE");
  if (env != nullptr && *env != '\0') return env;
  return kDefaultRootBundle;
}

Result<std::string> read_root_bundle(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open the root certificate bundle {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(fmt::format("cannot read the root certificate bundle {}", path));
  std::string pem = text.str();
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return fail(fmt::format("no certificate in the root certificate bundle {}", path));
  }
  return pem;
}

Result<std::string> root_store_pem() { return read_root_bundle(root_store_path()); }

}  // namespace korvel::os
