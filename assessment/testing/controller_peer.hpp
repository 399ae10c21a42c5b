/*
 * Runs a Python HTTPS peer for as long as the object lives and talks to it through a temporary
 * directory: routes go in as routes.json, received requests come back from log.jsonl. It makes its
 * own certificates and points SSL_CERT_FILE at their CA.
 */
#pragma once
// Test helper: the HTTPS GSSAPI peer of kerberos/testdata/controller_peer.py, CA in SSL_CERT_FILE; kerberos tests.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http/testing/test_peer.hpp"
#include "support/testing/json_files.hpp"
#include "support/testing/peer_process.hpp"
#include "support/testing/testing.hpp"

namespace korvel::assessment::testing {

class ControllerPeer {
 public:
  ControllerPeer()
      : pki_(http::testing::TestPki::make()),
        dir_(korvel::testing::make_temp_dir("controller-peer")),
        roots_("SSL_CERT_FILE", pki_.dir + "/ca.pem") {
    // An empty table is written first, because the peer is given the path of this file at its
    // start.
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
  // The order of the members counts: roots_ is initialised from pki_, and process_, declared last,
  // is destroyed first.
  http::testing::TestPki pki_;
  std::string dir_;
  korvel::testing::ScopedEnv roots_;
  std::unique_ptr<korvel::testing::PeerProcess> process_;
};

}  // namespace korvel::assessment::testing
