/*
 * Runs a Python HTTP peer for a test and shares two files with it in a temporary directory, one
 * for the routes and one for the requests received.
 */
#pragma once
// Test helper: the loopback peer of tests/peers/scripted_http_peer.py, answering from a routes table.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/testing/json_files.hpp"
#include "support/testing/peer_process.hpp"
#include "support/testing/testing.hpp"

namespace korvel::assessment::testing {

class DocPeer {
 public:
  DocPeer() : dir_(korvel::testing::make_temp_dir("doc-peer")) {
    // The routes file must exist before the peer is started with its path.
    set_routes(nlohmann::json::object());
    process_ = korvel::testing::start_python_peer("tests/peers/scripted_http_peer.py",
                                                  {"--routes", dir_ + "/routes.json", "--log", dir_ + "/log.jsonl"});
  }

  // {"/path": {"status": 200, "body": "...", "headers": [["k", "v"]]}}
  void set_routes(const nlohmann::json& routes) { korvel::testing::write_json(dir_ + "/routes.json", routes); }
  // Adds or replaces one path and writes the whole table again. The table holds what came through
  // route(): a set_routes() call by the test is not recorded in it, so a later route() overwrites
  // those routes.
  void route(const std::string& path, int status, const std::string& body) {
    routes_[path] = {{"status", status}, {"body", body}};
    set_routes(routes_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(process_->port()); }
  // The requests received, oldest first.
  std::vector<nlohmann::json> requests() const { return korvel::testing::read_json_lines(dir_ + "/log.jsonl"); }

 private:
  std::string dir_;
  nlohmann::json routes_ = nlohmann::json::object();
  std::unique_ptr<korvel::testing::PeerProcess> process_;
};

}  // namespace korvel::assessment::testing
