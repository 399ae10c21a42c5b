#pragma once
// Test-only: the loopback peer of testdata/edge_peer.py, which echoes each request as JSON and
// re-verifies AWS SigV4 signatures with the secret keys it is started with.

#include <memory>
#include <string>
#include <vector>

#include "support/testing/peer_process.hpp"

namespace korvel::edge_functions::testing {

class EdgePeer {
 public:
  // `secrets`: "ACCESSKEYID=secret" arguments.
  explicit EdgePeer(const std::vector<std::string>& secrets = {})
      : process_(korvel::testing::start_python_peer("edge_functions/testdata/edge_peer.py", secrets)) {}

  int port() const { return process_->port(); }

 private:
  std::unique_ptr<korvel::testing::PeerProcess> process_;
};

}  // namespace korvel::edge_functions::testing
