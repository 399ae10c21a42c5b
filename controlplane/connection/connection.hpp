#pragma once
// The one gRPC channel to the tenant's control plane, and the process-wide state where every
// control-plane call finds it.
//
// The front end: `SystemProxyResolver::from_system()`, `build_root_store()`, then
// `connect_to_cloud(resolver, edge_controller_url(tenancy), token_manager, roots, no CA path)`
// and `store_control_plane_client(client)`. Calls take `current_control_plane_client()`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controlplane/connection/bearer_auth.hpp"
#include "controlplane/connection/token.hpp"
#include "support/error/error.hpp"
#include "support/grpc/http2_connection.hpp"
#include "support/net/connector.hpp"
#include "support/net/system_proxy.hpp"
#include "support/net/tls.hpp"
#include "support/net/uri.hpp"

namespace korvel::controlplane {

// The system proxy settings are read by the shared transport (support/net).
using net::InternetSettings;
using net::ProxyAddress;
using net::SystemProxyResolver;
using net::parse_proxy_value;
using net::read_internet_settings;

using TrustAnchorStore = net::TrustAnchors;
// TLS 1.3 and 1.2, no client certificate, the given anchors; the connection offers ALPN "h2".
using TunnelTlsConfig = net::TlsConfig;

// The system's roots (SSL_CERT_FILE, else the system bundle), the same set the run's HTTP
// requests trust; certificates that do not parse are skipped. Error: "failed to load native
// certificates: {reason}".
[[nodiscard]] Result<std::shared_ptr<const TrustAnchorStore>> build_root_store();

// With a CA file, its first certificate alone is trusted (the roots are not); else `roots`.
// Error: "error reading CA cert file at {path}".
[[nodiscard]]
Result<std::shared_ptr<const TunnelTlsConfig>> build_tls_config(const std::optional<std::string>& ca_cert_path,
                                                                std::shared_ptr<const TrustAnchorStore> roots);

// Makes each connection of the proxied path: TCP to the proxy, CONNECT to the target, TLS.
struct UpstreamProxyConnector {
  std::string proxy_host;
  std::uint16_t proxy_port = 0;
  std::shared_ptr<const TunnelTlsConfig> tls_config;

  // `target` is the endpoint URI "http://{host}:{port}"; errors are the proxy connector's
  // (support/net/connector.hpp) and "target URI missing host".
  [[nodiscard]] Result<net::Stream> call(const std::string& target, net::Deadline deadline) const;
};

struct ConnectOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // The connect deadline and the calls' timers; system clock when null. Its monotonic time must be
  // the steady clock's: the sockets wait for the deadline in real time.
  std::shared_ptr<runtime::Clock> clock;
};

// Connects (TCP, tunnel if the proxy rules say so, TLS, HTTP/2) and wraps the channel in the
// bearer-token layer. `ca_cert_path` is used on the proxied path only.
[[nodiscard]]
Result<BearerAuthService> connect_to_cloud(SystemProxyResolver proxy_resolver, const std::string& control_plane_url,
                                           TokenManager token_manager, std::shared_ptr<const TrustAnchorStore> roots,
                                           const std::optional<std::string>& ca_cert_path,
                                           const ConnectOptions& options = {});

struct ControlPlaneState {
  std::optional<BearerAuthService> client;
  std::optional<ControlPlaneToken> token;
};

// The held lock of the process-wide state; released when dropped.
class ControlPlaneStateLock {
 public:
  ControlPlaneStateLock(std::unique_lock<std::mutex> lock, ControlPlaneState& state)
      : lock_(std::move(lock)), state_(&state) {}
  ControlPlaneState& state() { return *state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  ControlPlaneState* state_;
};

class ControlPlaneStateAccess {
 public:
  virtual ~ControlPlaneStateAccess() = default;
  virtual ControlPlaneStateLock lock_state() const = 0;
};

class GlobalControlPlaneState final : public ControlPlaneStateAccess {
 public:
  ControlPlaneStateLock lock_state() const override;
};

std::unique_ptr<ControlPlaneStateAccess> global_control_plane_state();

// Replaces the stored client (also named set_control_plane_client).
void store_control_plane_client(BearerAuthService client);
inline void set_control_plane_client(BearerAuthService client) { store_control_plane_client(std::move(client)); }
// A copy of the stored client (sharing its connection and token manager), or none.
std::optional<BearerAuthService> current_control_plane_client();
// For the end of the process: takes the stored client out and closes its connection, also while
// copies are held, so that the connection has ended before the process's static state is torn
// down. Later calls on a copy are refused.
void close_control_plane_client();

// A token store whose slot is the `token` member of the process-wide state.
class GlobalTokenStore final : public TokenStoring {
 public:
  std::optional<ControlPlaneToken> token() const override;
  void set_token(ControlPlaneToken token) override;
};

}  // namespace korvel::controlplane
