/*
 * Picks the root bundle's path, loads the file whole and returns its text once it holds at least
 * one certificate header. The environment is consulted on each call, so a later change of the
 * variable takes effect.
 */
#include "support/os/root_store.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace korvel::os {

std::string root_store_path() {
  const char* env = std::getenv("SSL_CERT_FILE");
  if (env != nullptr && *env != '\0') return env;
  return kDefaultRootBundle;
}

Result<std::string> read_root_bundle(const std::string& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!in) return fail(fmt::format("cannot open the root certificate bundle {}", path));
  // Read straight into the one string: a bundle is a few hundred KiB.
  std::string pem;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0) pem.append(buf, n);
  // `fread` returns 0 both at the end and on an error; only this check keeps a partial bundle from
  // passing as complete.
  if (std::ferror(in.get())) return fail(fmt::format("cannot read the root certificate bundle {}", path));
  // Looks for the marker only; the certificate's contents are not parsed here.
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return fail(fmt::format("no certificate in the root certificate bundle {}", path));
  }
  return pem;
}

Result<std::string> root_store_pem() { return read_root_bundle(root_store_path()); }

}  // namespace korvel::os
