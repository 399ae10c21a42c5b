#pragma once
// Root certificates for TLS clients (OpenSSL), kept as DER and parsed only when a chain needs
// them. The gRPC transport and the HTTP client install the same lookup into their stores.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/error/error.hpp"

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;

namespace korvel::tls {

// An ordered list of trust anchors (root certificates), shared read-only once built.
// Certificates are kept as DER and parsed only when a chain needs them: OpenSSL 3 takes tens of
// milliseconds to parse a whole system bundle, while a handshake needs one or two roots.
class TrustAnchors {
 public:
  ~TrustAnchors();
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;

  // Every certificate of a PEM text (other sections skipped).
  static std::shared_ptr<const TrustAnchors> from_pem_text(std::string_view pem);
  // Every certificate of a PEM file.
  [[nodiscard]] static Result<std::shared_ptr<const TrustAnchors>> from_pem_file(const std::string& path);
  // The first certificate section of a PEM file alone, parsed at once (none when it does not
  // parse).
  [[nodiscard]] static Result<std::shared_ptr<const TrustAnchors>> first_of_pem_file(const std::string& path);

  size_t size() const { return entries_.size(); }
  // The certificate, parsed on first use; nullptr when it does not parse.
  X509* certificate(size_t i) const;
  // The indexes of the anchors whose subject is `name` (a DER-encoded Name), by bytes.
  std::vector<size_t> by_subject(std::string_view name) const;
  const std::string& subject(size_t i) const { return entries_[i].subject; }
  // How many certificates have been parsed so far.
  size_t parsed_count() const;

 private:
  struct Entry {
    std::string der;
    std::string subject;  // the DER of the subject Name
    X509* parsed = nullptr;
    bool failed = false;
  };
  TrustAnchors() = default;
  void add(std::string der);
  // `der` and `subject` never change once built; `parsed` and `failed` only under `mu_`.
  mutable std::vector<Entry> entries_;
  mutable std::mutex mu_;
};

// Lets `store` find its roots in `anchors` by subject, parsing each on first use. `anchors` must
// outlive the store. False when OpenSSL refuses the lookup.
bool install_trust_anchors(X509_STORE* store, const TrustAnchors* anchors);

}  // namespace korvel::tls
