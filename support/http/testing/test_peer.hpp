#pragma once
// Test helpers: the echo and hostile peer of ../testdata/http_peer.py and an openssl test CA; for HTTP client tests.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/testing/peer_process.hpp"
#include "support/testing/testing.hpp"

namespace korvel::http::testing {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One peer process on 127.0.0.1; stopped by the destructor.
class Peer {
 public:
  explicit Peer(std::vector<std::string> extra_args = {})
      : log_(korvel::testing::make_temp_dir("http-peer") + "/requests.jsonl") {
    extra_args.insert(extra_args.begin(), {"--log", log_});
    process_ = korvel::testing::start_python_peer("support/http/testdata/http_peer.py", extra_args);
  }

  int port() const { return process_->port(); }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port()) + path;
  }
  // The JSON lines of the requests received so far.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string log_;
  std::unique_ptr<korvel::testing::PeerProcess> process_;
};

// A CA and two server certificates signed by it: one for 127.0.0.1, one for another name only.
struct TestPki {
  std::string dir;
  std::string ca_pem;
  std::string good_cert, good_key;    // SAN IP:127.0.0.1, DNS:localhost
  std::string wrong_cert, wrong_key;  // SAN DNS:other.example
  std::string foreign_ca_pem;         // a CA that signed nothing here

  static TestPki make() {
    TestPki p;
    p.dir = korvel::testing::make_temp_dir("http-pki");
    const std::string d = p.dir;
    auto run = [](const std::string& cmd) {
      if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
    };
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    for (const char* ca : {"ca", "foreign"}) {
      run("openssl req -x509" + key + "-keyout " + d + "/" + ca + ".key -out " + d + "/" + ca +
          ".pem -days 2 -subj /CN=Korvel-Test-" + ca +
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    }
    auto leaf = [&](const std::string& name, const std::string& san) {
      std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
      run("openssl req" + key + "-keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".csr -subj /CN=" +
          name);
      run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext");
    };
    leaf("good", "IP:127.0.0.1,DNS:localhost");
    leaf("wrong", "DNS:other.example");
    p.ca_pem = read_file(d + "/ca.pem");
    p.foreign_ca_pem = read_file(d + "/foreign.pem");
    p.good_cert = d + "/good.pem";
    p.good_key = d + "/good.key";
    p.wrong_cert = d + "/wrong.pem";
    p.wrong_key = d + "/wrong.key";
    return p;
  }
};

}  // namespace korvel::http::testing
