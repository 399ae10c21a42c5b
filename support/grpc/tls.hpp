#pragma once
// TLS client for the gRPC transport (OpenSSL): TLS 1.2 and 1.3, groups X25519, P-256 and
// P-384, the peer's certificate chain and host name (or IP address) always verified, ALPN as
// configured. The session runs over memory buffers, so it can sit on any byte stream: a
// socket, or a CONNECT tunnel whose first bytes were already read with the proxy's reply.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/error/error.hpp"
#include "support/grpc/socket.hpp"
#include "support/tls/trust_anchors.hpp"

typedef struct x509_st X509;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace korvel::grpc {

using TrustAnchors = tls::TrustAnchors;

// The name a TLS client presents and checks: a DNS name or an IP address.
struct ServerName {
  std::string text;
  bool is_ip = false;
};
// Fails with "invalid dns name" for a host that is neither an IP literal nor a DNS name.
Result<ServerName> make_server_name(std::string_view host);

// Client settings shared by every connection built from them.
class TlsConfig {
 public:
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // `alpn`: the protocols offered, in order (the transport offers exactly "h2").
  static Result<std::shared_ptr<const TlsConfig>> create(std::shared_ptr<const TrustAnchors> anchors,
                                                         std::vector<std::string> alpn = {"h2"});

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

  // Runs the handshake over the blocking-with-deadline socket `fd`. `early_bytes` are bytes
  // already read from the stream that belong to the TLS peer.
  static Result<std::unique_ptr<TlsSession>> handshake(const TlsConfig& config, int fd, const ServerName& name,
                                                      std::string early_bytes, Deadline deadline);

  // The protocol the server chose by ALPN ("" when none).
  std::string alpn_selected() const;

  void feed(std::string_view ciphertext);
  // Decrypts into `out` what the fed bytes allow: > 0 bytes read, 0 = needs more input.
  // `closed()` turns true at the peer's close_notify.
  Result<size_t> read(char* out, size_t capacity);
  bool closed() const { return closed_; }
  Result<void> write(std::string_view plaintext);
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

}  // namespace korvel::grpc
