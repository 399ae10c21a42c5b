#pragma once
// Connectors make the byte stream a request runs on: straight to the server (TCP, then TLS), or
// through an upstream HTTP proxy (TCP to the proxy, an HTTP/1.1 CONNECT tunnel to the server,
// then TLS through the tunnel). The HTTP/1.1 client and the HTTP/2 transport both use them.
// Each `connect` makes one new connection; the deadline bounds the whole attempt.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error/error.hpp"
#include "support/net/socket.hpp"
#include "support/net/stream.hpp"
#include "support/net/tls.hpp"

namespace korvel::net {

class Connector {
 public:
  virtual ~Connector() = default;
  [[nodiscard]] virtual Result<Stream> connect(Deadline deadline, const Cancellation* cancel = nullptr) const = 0;
};

// The context over a failed TCP connect to the server itself.
inline constexpr const char* kTcpConnectError = "tcp connect error";

// TCP to `host`:`port`, then TLS with `host` as the server name (SNI and certificate check;
// an IP address is checked as such), offering `alpn`. Without a TLS config the stream stays
// plain TCP. Error texts: "invalid server name", "tcp connect error", "TLS handshake failed",
// each over its cause.
class DirectConnector final : public Connector {
 public:
  DirectConnector(std::string host, std::uint16_t port, std::shared_ptr<const TlsConfig> tls,
                  std::vector<std::string> alpn = {"h2"})
      : host_(std::move(host)), port_(port), tls_(std::move(tls)), alpn_(std::move(alpn)) {}
  [[nodiscard]] Result<Stream> connect(Deadline deadline, const Cancellation* cancel = nullptr) const override;

 private:
  std::string host_;
  std::uint16_t port_;
  std::shared_ptr<const TlsConfig> tls_;
  std::vector<std::string> alpn_;
};

// The upstream-proxy connector. The CONNECT request carries the Host field and, only when the
// caller gives one, a Proxy-Authorization field; nothing else. Its debug lines go to the caller's
// log target. Error texts:
//   "TCP connect to {proxy_host}:{proxy_port} failed: {e}"
//   "CONNECT handshake to {target} failed: unable to send HTTP CONNECT request: {e}"
//   "CONNECT handshake to {target} failed: non-success status from HTTP CONNECT request: {status}"
//   "CONNECT handshake to {target} failed: could not build HTTP CONNECT request: {e}"
//   "invalid server name: {e}"
//   "TLS handshake through upstream HTTP proxy failed: {e}"
class ProxyConnector final : public Connector {
 public:
  ProxyConnector(std::string proxy_host, std::uint16_t proxy_port, std::string target_host, std::uint16_t target_port,
                 std::shared_ptr<const TlsConfig> tls, std::vector<std::string> alpn = {"h2"},
                 std::optional<std::string> proxy_authorization = std::nullopt,
                 std::string log_target = "korvel_controlplane::connection")
      : proxy_host_(std::move(proxy_host)),
        proxy_port_(proxy_port),
        target_host_(std::move(target_host)),
        target_port_(target_port),
        tls_(std::move(tls)),
        alpn_(std::move(alpn)),
        proxy_authorization_(std::move(proxy_authorization)),
        log_target_(std::move(log_target)) {}
  [[nodiscard]] Result<Stream> connect(Deadline deadline, const Cancellation* cancel = nullptr) const override;

 private:
  std::string proxy_host_;
  std::uint16_t proxy_port_;
  std::string target_host_;
  std::uint16_t target_port_;
  std::shared_ptr<const TlsConfig> tls_;
  std::vector<std::string> alpn_;
  std::optional<std::string> proxy_authorization_;  // a secret: never logged or shown
  std::string log_target_;
};

// The CONNECT request for `target` ("host:port"), byte for byte.
std::string connect_request(const std::string& target,
                            const std::optional<std::string>& proxy_authorization = std::nullopt);

// Sends the CONNECT request and reads the reply head (at most 64 KiB; a malformed one fails as soon
// as it is seen). Returns the bytes that followed the head (they belong to the tunnel). Errors are
// the inner texts ("unable to send HTTP CONNECT request: ...", "non-success status from HTTP
// CONNECT request: ...", ...).
[[nodiscard]]
Result<std::string> connect_handshake(int fd, const std::string& target, Deadline deadline,
                                      const Cancellation* cancel = nullptr,
                                      const std::optional<std::string>& proxy_authorization = std::nullopt);

}  // namespace korvel::net
