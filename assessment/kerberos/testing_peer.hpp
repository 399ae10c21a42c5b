#pragma once
// Test helper: the HTTPS peer of testdata/controller_peer.py, with a test CA trusted through
// SSL_CERT_FILE for as long as the peer lives.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http/test_peer.hpp"
#include "support/testing/json_files.hpp"
#include "support/testing/peer_process.hpp"
#include "support/testing/testing.hpp"

namespace korvel::assessment::kerberos::testing {

class ControllerPeer {
 public:
  ControllerPeer()
      : pki_(http::testing::TestPki::make()),
        dir_(korvel::testing::make_temp_dir("controller-peer")),
        roots_("SSL_CERT_FILE", pki_.dir + "/ca.pem") {
    set_routes(nlohmann::json::object());
    process_ = korvel::testing::start_python_peer(
        "assessment/kerberos/testdata/controller_peer.py",
        {pki_.good_cert, pki_.good_key, dir_ + "/routes.json", dir_ + "/log.jsonl"});
  }

  // {"/path": {"status": 200, "headers": [["k", "v"]], "body": "...", "stall": 1.0, "gss": true}}
  void set_routes(const nlohmann::json& routes) { korvel::testing::write_json(dir_ + "/routes.json", routes); }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(process_->port()); }
  std::vector<nlohmann::json> requests() const { return korvel::testing::read_json_lines(dir_ + "/log.jsonl"); }

 private:
  http::testing::TestPki pki_;
  std::string dir_;
  korvel::testing::ScopedEnv roots_;
  std::unique_ptr<korvel::testing::PeerProcess> process_;
};

}  // namespace korvel::assessment::kerberos::testing
