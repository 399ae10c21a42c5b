#pragma once
// The TLS client (OpenSSL) under every connection of a run: TLS 1.2 (ECDHE with AEAD suites only)
// and 1.3, groups X25519, P-256 and P-384, the peer's certificate chain and host name (against
// subjectAltName only) or IP address always verified, ALPN as each connection asks. The session
// runs over memory buffers, so it can sit on any byte stream: a socket, or a CONNECT tunnel whose
// first bytes were already read with the proxy's reply.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error/error.hpp"
#include "support/net/socket.hpp"
#include "support/tls/trust_anchors.hpp"

typedef struct x509_st X509;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace korvel::net {

using TrustAnchors = tls::TrustAnchors;

// The system's roots (SSL_CERT_FILE, else the system bundle), read once and shared by every
// connection while the file stays the same. Errors are the root store's texts ("cannot open the
// root certificate bundle ...").
[[nodiscard]] Result<std::shared_ptr<const TrustAnchors>> system_trust_anchors();

// The name a TLS client presents and checks: a DNS name or an IP address.
struct ServerName {
  std::string text;
  bool is_ip = false;
};
// Fails with "invalid dns name" for a host that is neither an IP literal nor a DNS name. A DNS
// name's one trailing dot is left out ("host." is presented and checked as "host").
[[nodiscard]] Result<ServerName> make_server_name(std::string_view host);

// One trust setting (anchors plus extra PEM roots) as a client context, shared by every
// connection that trusts the same.
class TlsConfig {
 public:
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // A new context. `extra_root_pems`: PEM texts whose certificates are trusted besides the
  // anchors (sections that do not parse are skipped).
  [[nodiscard]]
  static Result<std::shared_ptr<const TlsConfig>> create(std::shared_ptr<const TrustAnchors> anchors,
                                                         const std::vector<std::string>& extra_root_pems = {});
  // The context of this trust setting that is alive already, else a new one.
  [[nodiscard]]
  static Result<std::shared_ptr<const TlsConfig>> shared(std::shared_ptr<const TrustAnchors> anchors,
                                                         const std::vector<std::string>& extra_root_pems = {});

  SSL_CTX* ctx() const { return ctx_; }
  const TrustAnchors& anchors() const { return *anchors_; }

 private:
  TlsConfig() = default;
  SSL_CTX* ctx_ = nullptr;
  std::shared_ptr<const TrustAnchors> anchors_;
};

// One client session. Ciphertext moves in with `feed` and out with `take_output`; the owner
// moves it to and from the socket.
class TlsSession {
 public:
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Runs the handshake over the non-blocking socket `fd`, offering `alpn` (in order; none when
  // empty). `early_bytes` are bytes already read from the stream that belong to the TLS peer.
  [[nodiscard]]
  static Result<std::unique_ptr<TlsSession>> handshake(const TlsConfig& config, int fd, const ServerName& name,
                                                       const std::vector<std::string>& alpn, std::string early_bytes,
                                                       Deadline deadline, const Cancellation* cancel = nullptr);

  // The protocol the server chose by ALPN ("" when none).
  std::string alpn_selected() const;

  void feed(std::string_view ciphertext);
  // Decrypts into `out` what the fed bytes allow: > 0 bytes read, 0 = needs more input.
  // `closed()` turns true at the peer's close_notify.
  [[nodiscard]] Result<size_t> read(char* out, size_t capacity);
  bool closed() const { return closed_; }
  [[nodiscard]] Result<void> write(std::string_view plaintext);
  // Ciphertext waiting to be sent.
  std::string take_output();

 private:
  TlsSession() = default;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  bool closed_ = false;
};

// The text of the most recent OpenSSL errors of this thread, cleared afterwards.
std::string openssl_error_text(std::string_view fallback);

}  // namespace korvel::net
