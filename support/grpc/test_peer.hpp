#pragma once
// Test helpers (header-only, used by the tests of this folder and its users): a peer process
// started by the test on loopback that prints "PORT <n>" when listening, and the test CA.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/testing/testing.hpp"

namespace korvel::grpc::testing {

class PeerProcess {
 public:
  // Starts `argv` and waits until it prints "PORT <n>" (or, when `port_line` is false, does
  // not wait and reports port 0). Throws when it cannot start.
  static std::unique_ptr<PeerProcess> start(const std::vector<std::string>& argv, bool port_line = true) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::unique_ptr<PeerProcess> p(new PeerProcess(pid, out[0]));
    if (port_line) p->port_ = p->read_port();
    return p;
  }

  ~PeerProcess() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  PeerProcess(pid_t pid, int out) : pid_(pid), out_(out) {}

  int read_port() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("peer did not report its port");
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) throw std::runtime_error("peer exited before reporting its port");
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("PORT ", 0) == 0) return std::stoi(line.substr(5));
      line.clear();
    }
  }

  pid_t pid_;
  int out_;
  int port_ = 0;
};

// A directory with the test CAs and certificates of testdata/make_test_ca.sh: ca.pem,
// server.pem/key (localhost, 127.0.0.1, ::1), wrongname.pem/key (other.test),
// otherca.pem, foreign.pem/key (signed by otherca).
inline const std::string& test_ca_dir() {
  static const std::string dir = [] {
    std::string d = korvel::testing::make_temp_dir("korvel-grpc-ca");
    std::string cmd = "/bin/sh " + korvel::testing::source_dir() + "/support/grpc/testdata/make_test_ca.sh " + d;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("making the test CA failed");
    return d;
  }();
  return dir;
}

inline std::string testdata(const std::string& name) {
  return korvel::testing::source_dir() + "/support/grpc/testdata/" + name;
}

// The h2 test server (testdata/h2_server.py) with the given certificate name.
inline std::unique_ptr<PeerProcess> start_h2_server(const std::string& cert = "server", const std::string& alpn = "h2",
                                                    const std::string& host = "127.0.0.1") {
  const std::string& d = test_ca_dir();
  return PeerProcess::start({korvel::testing::kPeerPython, testdata("h2_server.py"), "--cert", d + "/" + cert + ".pem",
                             "--key", d + "/" + cert + ".key", "--alpn", alpn, "--host", host});
}

}  // namespace korvel::grpc::testing
