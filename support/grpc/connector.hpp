#pragma once
// Connectors make the encrypted byte stream an HTTP/2 connection runs on: straight to the
// server (TCP, then TLS), or through an upstream HTTP proxy (TCP to the proxy, an HTTP/1.1
// CONNECT tunnel to the server, then TLS through the tunnel). Each `connect` makes one new
// connection; the deadline bounds the whole attempt.

#include <cstdint>
#include <memory>
#include <string>

#include "support/error/error.hpp"
#include "support/grpc/http2_connection.hpp"
#include "support/grpc/socket.hpp"
#include "support/grpc/tls.hpp"

namespace korvel::grpc {

class Connector {
 public:
  virtual ~Connector() = default;
  virtual Result<SecureStream> connect(Deadline deadline) const = 0;
};

// TCP to `host`:`port`, then TLS with `host` as the server name (SNI and certificate check;
// an IP address is checked as such).
class DirectConnector final : public Connector {
 public:
  DirectConnector(std::string host, std::uint16_t port, std::shared_ptr<const TlsConfig> tls)
      : host_(std::move(host)), port_(port), tls_(std::move(tls)) {}
  Result<SecureStream> connect(Deadline deadline) const override;

 private:
  std::string host_;
  std::uint16_t port_;
  std::shared_ptr<const TlsConfig> tls_;
};

// The upstream-proxy connector. No proxy credentials, user agent or other header is ever
// sent: the CONNECT request carries the one Host field. Error texts:
//   "TCP connect to {proxy_host}:{proxy_port} failed: {e}"
//   "CONNECT handshake to {target} failed: unable to send HTTP CONNECT request: {e}"
//   "CONNECT handshake to {target} failed: non-success status from HTTP CONNECT request: {status}"
//   "CONNECT handshake to {target} failed: could not build HTTP CONNECT request: {e}"
//   "invalid server name: {e}"
//   "TLS handshake through upstream HTTP proxy failed: {e}"
class ProxyConnector final : public Connector {
 public:
  ProxyConnector(std::string proxy_host, std::uint16_t proxy_port, std::string target_host, std::uint16_t target_port,
                 std::shared_ptr<const TlsConfig> tls)
      : proxy_host_(std::move(proxy_host)),
        proxy_port_(proxy_port),
        target_host_(std::move(target_host)),
        target_port_(target_port),
        tls_(std::move(tls)) {}
  Result<SecureStream> connect(Deadline deadline) const override;

 private:
  std::string proxy_host_;
  std::uint16_t proxy_port_;
  std::string target_host_;
  std::uint16_t target_port_;
  std::shared_ptr<const TlsConfig> tls_;
};

// The CONNECT request for `target` ("host:port"), byte for byte.
std::string connect_request(const std::string& target);

// Sends the CONNECT request and reads the reply head. Returns the bytes that followed the
// head (they belong to the tunnel). Errors are the inner texts ("unable to send HTTP CONNECT
// request: ...", "non-success status from HTTP CONNECT request: ...", ...).
Result<std::string> connect_handshake(int fd, const std::string& target, Deadline deadline);

}  // namespace korvel::grpc
