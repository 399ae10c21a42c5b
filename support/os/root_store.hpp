#pragma once
// The trusted root certificates: the Linux stand-in for the current user's "ROOT" store.
// The PEM bundle named by SSL_CERT_FILE when that is set and not empty, otherwise
// /etc/ssl/certs/ca-certificates.crt. Every connection of a run trusts the same roots.

#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/error/error.hpp"

namespace korvel::os {

inline constexpr const char* kDefaultRootBundle = "/etc/ssl/certs/ca-certificates.crt";

// The path of the bundle, from the live environment.
std::string root_store_path();

// The bundle's PEM text; fails when it cannot be read or holds no certificate.
[[nodiscard]] Result<std::string> root_store_pem();
[[nodiscard]] Result<std::string> read_root_bundle(const std::string& path);

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate of a PEM text, in order. Fails when there is none or one is malformed.
// Inline so that only the users of OpenSSL link it.
[[nodiscard]] inline Result<std::vector<X509Ptr>> parse_pem_certificates(const std::string& pem) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail("cannot read PEM certificates");
  std::vector<X509Ptr> out;
  while (true) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    out.emplace_back(cert);
  }
  // The loop ends on "no start line" at the end of the text; anything else is a broken certificate.
  unsigned long err = ERR_peek_last_error();
  bool at_end = ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (err != 0 && !at_end) return fail("malformed PEM certificate");
  if (out.empty()) return fail("no PEM certificate found");
  return out;
}

// The roots of the store, parsed.
[[nodiscard]] inline Result<std::vector<X509Ptr>> root_store_certificates() {
  Result<std::string> pem = root_store_pem();
  if (!pem) return fail(std::move(pem).error());
  return parse_pem_certificates(*pem);
}

}  // namespace korvel::os
