/*
 * Turns a table of paths and replies into a JSON script, runs a Python HTTP server on it and reads
 * back the requests that server logged. The constructor must write the script before it starts the
 * process, which gets the paths of the script and the log as arguments. Tests then build addresses
 * from the process's port and inspect the log with the header helper.
 */
#pragma once
// Test-only: tests/peers/scripted_http_peer.py on 127.0.0.1, answering each path from a script.

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/grpc/testing/test_peer.hpp"
#include "support/testing/json_files.hpp"
#include "support/testing/peer_process.hpp"
#include "support/testing/testing.hpp"
#include "support/text/base64.hpp"

namespace korvel::controlplane::testing {

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using Routes = std::map<std::string, std::vector<Reply>>;

class ScriptedPeer {
 public:
  // With `tls`, the peer serves the certificate of grpc::testing::test_ca_dir() for 127.0.0.1.
  explicit ScriptedPeer(const Routes& routes, bool tls = true) : tls_(tls) {
    dir_ = korvel::testing::make_temp_dir("scripted-peer");
    nlohmann::json script = nlohmann::json::object();
    for (const auto& [path, replies] : routes) {
      nlohmann::json list = nlohmann::json::array();
      for (const Reply& r : replies) {
        nlohmann::json headers = nlohmann::json::array();
        // Each header becomes a two-element array, so order and repeated names survive, which a
        // JSON object would lose.
        for (const auto& [k, v] : r.headers) headers.push_back({k, v});
        // The body goes in as base64 because a JSON string cannot carry arbitrary bytes.
        list.push_back({{"status", r.status}, {"headers", headers}, {"body_b64", text::base64_encode(r.body)}});
      }
      script[path] = list;
    }
    korvel::testing::write_json(dir_ + "/routes.json", script);
    std::vector<std::string> args = {"--routes", dir_ + "/routes.json", "--log", dir_ + "/requests.jsonl"};
    if (tls) {
      const std::string& ca = grpc::testing::test_ca_dir();
      args.insert(args.end(), {"--tls", ca + "/server.pem", ca + "/server.key"});
    }
    process_ = korvel::testing::start_python_peer("tests/peers/scripted_http_peer.py", args);
  }

  int port() const { return process_->port(); }
  // `path` is appended unchanged, so it must begin with "/".
  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
  }
  // The requests received so far: {"method", "target", "headers": [[k, v]...], "body"}.
  std::vector<nlohmann::json> requests() const {
    // Reads the log file again on each call, so a vector returned earlier does not grow with later
    // requests.
    return korvel::testing::read_json_lines(dir_ + "/requests.jsonl");
  }

 private:
  bool tls_;
  std::string dir_;
  std::unique_ptr<korvel::testing::PeerProcess> process_;
};

// The value of the first header named `name` (any case) of a logged request, or "<absent>".
inline std::string request_header(const nlohmann::json& request, const std::string& name) {
  auto lower = [](std::string s) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char above 127 may be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& h : request["headers"]) {
    if (lower(h[0].get<std::string>()) == lower(name)) return h[1].get<std::string>();
  }
  return "<absent>";
}

// The test CA's certificate, PEM.
inline std::string test_ca_pem() {
  // If the file cannot be opened, nothing is copied and the result is an empty string, not an
  // error.
  std::ifstream in(grpc::testing::test_ca_dir() + "/ca.pem");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace korvel::controlplane::testing
