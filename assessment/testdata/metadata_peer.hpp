#pragma once
// Test-only: the loopback peer of tests/peers/scripted_http_peer.py, with its routes and the requests it received.

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/testing/json_files.hpp"
#include "support/testing/peer_process.hpp"
#include "support/testing/testing.hpp"

namespace korvel::assessment::testing {

class MetadataPeer {
 public:
  // Listens on 127.0.0.1 and a free port unless told otherwise.
  explicit MetadataPeer(const nlohmann::json& routes = nlohmann::json::object(), std::string address = "127.0.0.1",
                        int port = 0)
      : address_(std::move(address)), dir_(korvel::testing::make_temp_dir("metadata-peer")) {
    set_routes(routes);
    std::ofstream(dir_ + "/requests.jsonl").close();
    process_ = korvel::testing::start_python_peer(
        "tests/peers/scripted_http_peer.py", {"--routes", dir_ + "/routes.json", "--log", dir_ + "/requests.jsonl",
                                              "--address", address_, "--port", std::to_string(port)});
  }

  void set_routes(const nlohmann::json& routes) { korvel::testing::write_json(dir_ + "/routes.json", routes); }
  // "127.0.0.1:<port>"
  std::string host() const { return address_ + ":" + std::to_string(process_->port()); }
  std::string url(const std::string& path) const { return "http://" + host() + path; }
  std::vector<nlohmann::json> requests() const {
    return korvel::testing::read_json_lines(dir_ + "/requests.jsonl");
  }

 private:
  std::string address_;
  std::string dir_;
  std::unique_ptr<korvel::testing::PeerProcess> process_;
};

// The headers of a logged request without the ones every client sends (Host, Accept, Content-Length).
inline std::vector<std::pair<std::string, std::string>> own_headers(const nlohmann::json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : request["headers"]) {
    const auto name = h[0].get<std::string>();
    if (name == "Host" || name == "Accept" || name == "Content-Length") continue;
    out.emplace_back(name, h[1].get<std::string>());
  }
  return out;
}

}  // namespace korvel::assessment::testing
