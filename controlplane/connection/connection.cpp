/*
 * Opens the channel to the control plane and keeps the resulting client and token in one
 * process-wide slot. Connecting asks the proxy rules about the URL, then takes either a direct
 * path or a CONNECT tunnel; both end in an HTTP/2 connection wrapped in the bearer-token layer.
 * Connecting does not store the client: the caller does that afterwards. One mutex guards client
 * and token together, and it is held just long enough to copy, swap or set them, except by a
 * caller that takes the lock object.
 */
#include "controlplane/connection/connection.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "support/log/log.hpp"

namespace korvel::controlplane {
namespace {

constexpr std::string_view kLogTarget = "korvel_controlplane::connection";

struct Global {
  // Guards both members of `state`. It is not recursive, so a thread holding it must not call the
  // functions below that lock it again.
  std::mutex mu;
  ControlPlaneState state;
};

Global& global() {
  static Global* g = new Global();  // never destroyed: calls may still run at exit
  return *g;
}

// An explicit port wins. Otherwise "http" gives 80 and everything else, an empty scheme included,
// gives 443.
std::uint16_t default_port(const net::Uri& uri) {
  if (uri.port) return *uri.port;
  return uri.scheme == "http" ? 80 : 443;
}

}  // namespace

Result<std::shared_ptr<const TrustAnchorStore>> build_root_store() {
  auto anchors = net::system_trust_anchors();
  if (!anchors) return fail(fmt::format("failed to load native certificates: {}", anchors.error().message()));
  return *anchors;
}

Result<std::shared_ptr<const TunnelTlsConfig>> build_tls_config(const std::optional<std::string>& ca_cert_path,
                                                                std::shared_ptr<const TrustAnchorStore> roots) {
  std::shared_ptr<const TrustAnchorStore> anchors = std::move(roots);
  if (ca_cert_path) {
    auto one = TrustAnchorStore::first_of_pem_file(*ca_cert_path);
    // An unreadable file and a file that yields no certificate end in the same error, so an empty
    // anchor set is not used by mistake.
    if (!one || (*one)->size() == 0) return fail(fmt::format("error reading CA cert file at {}", *ca_cert_path));
    anchors = *one;
  }
  auto config = TunnelTlsConfig::shared(std::move(anchors));
  if (!config) return fail(std::move(config).error());
  return *config;
}

Result<net::Stream> UpstreamProxyConnector::call(const std::string& target, net::Deadline deadline) const {
  auto uri = net::parse_uri(target);
  if (!uri || uri->host.empty()) return fail("target URI missing host");
  // The default here is 443 although the endpoint URI says "http", because the tunnel's far end
  // speaks TLS.
  std::uint16_t port = uri->port.value_or(443);
  return net::ProxyConnector(proxy_host, proxy_port, uri->host, port, tls_config, {"h2"}).connect(deadline);
}

Result<BearerAuthService> connect_to_cloud(SystemProxyResolver proxy_resolver, const std::string& control_plane_url,
                                           TokenManager token_manager, std::shared_ptr<const TrustAnchorStore> roots,
                                           const std::optional<std::string>& ca_cert_path,
                                           const ConnectOptions& options) {
  const std::string& url = control_plane_url;
  auto uri = net::parse_uri(url);
  if (!uri) return fail(fmt::format("invalid URL ({}) to connect to Korvel Cloud: {}", url, uri.error().message()));
  auto proxy = proxy_resolver.proxy_for(*uri);
  const std::shared_ptr<runtime::Clock> clock = options.clock ? options.clock : runtime::system_clock();
  // The sockets wait on the steady clock, the time a Clock's monotonic reading is given in.
  static_assert(std::is_same_v<runtime::Clock::MonoTime, net::Deadline>);
  // One absolute deadline, fixed before the first socket opens, so the connector's steps share a
  // single budget instead of getting a full timeout each.
  const net::Deadline deadline = clock->mono_now() + options.connect_timeout;
  grpc::Http2ConnectionOptions h2;
  h2.clock = clock;
  std::shared_ptr<grpc::Http2Connection> connection;

  if (!proxy) {
    log::debug(kLogTarget, "connection to {} will not be sent via an upstream HTTP proxy", url);
    if (uri->host.empty()) {
      return fail(fmt::format("could not create an endpoint from the provided Korvel Cloud URL ({}): missing host", url));
    }
    auto tls = TunnelTlsConfig::shared(std::move(roots));
    if (!tls) return fail(fmt::format("could not add TLS configuration to endpoint: {}", tls.error().message()));
    net::DirectConnector connector(net::bare_host(uri->host), default_port(*uri), *tls, {"h2"});
    auto stream = connector.connect(deadline);
    if (!stream) return fail(fmt::format("failed to connect to {}: {}", url, stream.error().chain_text("; ")));
    h2.authority = uri->authority;
    h2.scheme = uri->scheme.empty() ? "https" : uri->scheme;
    auto started = grpc::Http2Connection::start(std::move(*stream), std::move(h2));
    if (!started) return fail(fmt::format("failed to connect to {}: {}", url, started.error().chain_text("; ")));
    connection = *started;
  } else {
    log::debug(kLogTarget, "connection to {} will be sent via upstream HTTP proxy ({})", url, proxy->text());
    // The TLS configuration is built before the proxy is contacted, so a bad CA file is reported
    // even when the proxy cannot be reached.
    auto tls = build_tls_config(ca_cert_path, std::move(roots));
    if (!tls) return fail(std::move(tls).error());
    if (proxy->host.empty()) return fail("no host specified in the upstream proxy configuration");
    UpstreamProxyConnector connector{proxy->host, proxy->port.value_or(80), *tls};
    if (uri->host.empty()) return fail("Korvel Cloud URL is missing a hostname");
    std::string authority = fmt::format("{}:{}", uri->host, uri->port.value_or(443));
    std::string endpoint = "http://" + authority;
    if (auto e = net::parse_uri(endpoint); !e) {
      return fail(fmt::format("failed to create the gRPC endpoint: {}", e.error().message()));
    }
    auto stream = connector.call(endpoint, deadline);
    if (!stream) {
      return fail(fmt::format("failed to connect to {} via proxy: {}", url, stream.error().chain_text("; ")));
    }
    h2.authority = authority;
    h2.scheme = "http";
    // On this path a server that selects no ALPN protocol is still accepted and spoken to in
    // HTTP/2. The direct path leaves the option at its default and refuses such a server.
    h2.require_h2_alpn = false;
    auto started = grpc::Http2Connection::start(std::move(*stream), std::move(h2));
    if (!started) {
      return fail(fmt::format("failed to connect to {} via proxy: {}", url, started.error().chain_text("; ")));
    }
    connection = *started;
  }
  return with_bearer_auth(GrpcChannel(std::move(connection)), std::move(token_manager));
}

ControlPlaneStateLock GlobalControlPlaneState::lock_state() const {
  Global& g = global();
  // The held lock moves into the returned object, so the state reference stays usable exactly as
  // long as that object lives.
  return ControlPlaneStateLock(std::unique_lock<std::mutex>(g.mu), g.state);
}

std::unique_ptr<ControlPlaneStateAccess> global_control_plane_state() {
  return std::make_unique<GlobalControlPlaneState>();
}

void store_control_plane_client(BearerAuthService client) {
  std::optional<BearerAuthService> old;
  {
    std::lock_guard lock(global().mu);
    old = std::move(global().state.client);
    global().state.client = std::move(client);
  }
  // `old` is dropped outside the lock: closing a connection may wait for the call driving it.
}

std::optional<BearerAuthService> current_control_plane_client() {
  std::lock_guard lock(global().mu);
  // The copy is made under the lock but used after it is released, so a long call does not block
  // others, and a client replaced meanwhile stays alive for its holders.
  return global().state.client;
}

void close_control_plane_client() {
  std::optional<BearerAuthService> client;
  {
    std::lock_guard lock(global().mu);
    // The swap empties the slot under the lock, so a second call finds nothing. The close itself
    // runs after the lock is released.
    client.swap(global().state.client);
  }
  if (client) client->inner().connection()->close();
}

std::optional<ControlPlaneToken> GlobalTokenStore::token() const {
  std::lock_guard lock(global().mu);
  return global().state.token;
}

void GlobalTokenStore::set_token(ControlPlaneToken token) {
  std::lock_guard lock(global().mu);
  global().state.token = std::move(token);
}

}  // namespace korvel::controlplane
