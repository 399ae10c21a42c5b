#pragma once
// Test helper: tests/peers/scripted_http_peer.py on loopback, answering from a routes table; assessment, agent tests.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/testing/peer_process.hpp"

namespace korvel::testing {

// One reply of a route. It converts to the peer's reply JSON (the body as body_b64, so any bytes go
// through), so a typed table stands where the routes JSON goes: ScriptedHttpPeer peer(Routes{{"/ca", {Reply{}}}}).
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
void to_json(nlohmann::json& out, const Reply& reply);
// Route key ("/path", "METHOD /path" or "* /path") to the replies taken in turn, the last one repeating.
using Routes = std::map<std::string, std::vector<Reply>>;

struct ScriptedHttpPeerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // a free one
  // Both set: HTTPS with this certificate chain and key.
  std::string tls_cert = {};
  std::string tls_key = {};
};

class ScriptedHttpPeer {
 public:
  using Options = ScriptedHttpPeerOptions;

  // `routes`: the JSON the peer reads at every request (see the peer's docstring).
  explicit ScriptedHttpPeer(const nlohmann::json& routes = nlohmann::json::object(), Options options = {});

  void set_routes(const nlohmann::json& routes);
  // Adds or replaces the one route `key`.
  void route(const std::string& key, int status, const std::string& body);

  int port() const { return process_->port(); }
  // "127.0.0.1:<port>"
  std::string host() const { return options_.address + ":" + std::to_string(port()); }
  // "http://127.0.0.1:<port>", or https
  std::string base() const { return (options_.tls_cert.empty() ? "http://" : "https://") + host(); }
  std::string url(const std::string& path) const { return base() + path; }
  // The requests received so far, oldest first: {"method", "target", "headers": [[k, v]...], "body",
  // "body_b64"}.
  std::vector<nlohmann::json> requests() const;

 private:
  Options options_;
  std::string dir_;
  nlohmann::json routes_;
  std::unique_ptr<PeerProcess> process_;
};

// The value of the first header named `name` (any case) of a logged request, or "<absent>".
std::string request_header(const nlohmann::json& request, const std::string& name);
// The headers of a logged request without the ones every client sends (Host, Accept, Content-Length).
std::vector<std::pair<std::string, std::string>> own_headers(const nlohmann::json& request);

}  // namespace korvel::testing
