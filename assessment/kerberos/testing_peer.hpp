#pragma once
// Test helper: the HTTPS peer of testdata/controller_peer.py, with a test CA trusted through
// SSL_CERT_FILE for as long as the peer lives.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http/test_peer.hpp"
#include "support/testing/testing.hpp"

namespace korvel::assessment::kerberos::testing {

class ControllerPeer {
 public:
  ControllerPeer() {
    pki_ = http::testing::TestPki::make();
    dir_ = korvel::testing::make_temp_dir("controller-peer");
    if (const char* old = ::getenv("SSL_CERT_FILE")) saved_cert_file_ = old;
    ::setenv("SSL_CERT_FILE", (pki_.dir + "/ca.pem").c_str(), 1);
    set_routes(nlohmann::json::object());
    std::vector<std::string> args = {korvel::testing::kPeerPython,
                                     korvel::testing::source_dir() + "/assessment/kerberos/testdata/controller_peer.py",
                                     pki_.good_cert, pki_.good_key, dir_ + "/routes.json", dir_ + "/log.jsonl"};
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    if (line.empty()) throw std::runtime_error("peer did not start");
    port_ = std::stoi(line);
  }
  ~ControllerPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (saved_cert_file_) {
      ::setenv("SSL_CERT_FILE", saved_cert_file_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  ControllerPeer(const ControllerPeer&) = delete;
  ControllerPeer& operator=(const ControllerPeer&) = delete;

  // {"/path": {"status": 200, "headers": [["k", "v"]], "body": "...", "stall": 1.0, "gss": true}}
  void set_routes(const nlohmann::json& routes) { std::ofstream(dir_ + "/routes.json") << routes.dump(); }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  http::testing::TestPki pki_;
  std::string dir_;
  std::optional<std::string> saved_cert_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace korvel::assessment::kerberos::testing
