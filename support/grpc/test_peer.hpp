#pragma once
// Test helpers (header-only, used by the tests of this folder and its users): a peer process
// started by the test on loopback that prints "PORT <n>" when listening, and the test CA.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
    // Built before fork: the child of a threaded process may only make async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::dup2(out[1], 1);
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

namespace korvel::grpc::testing {

// A loopback port nobody listens on right now.
inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// Waits until something accepts connections on 127.0.0.1:`port`.
inline void wait_listening(int port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(s);
    if (rc == 0) return;
    ::usleep(20000);
  }
  throw std::runtime_error("peer did not start listening");
}

// tinyproxy on 127.0.0.1 with its own config in a temp dir, allowing CONNECT to
// `connect_port`; with `basic_auth` it demands credentials (and answers 407).
struct Tinyproxy {
  std::unique_ptr<PeerProcess> process;
  int port = 0;
};
inline Tinyproxy start_tinyproxy(int connect_port, bool basic_auth = false) {
  std::string dir = korvel::testing::make_temp_dir("korvel-tinyproxy");
  Tinyproxy t;
  t.port = free_port();
  std::string conf = "Port " + std::to_string(t.port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n" +
                     "Allow 127.0.0.1\nConnectPort " + std::to_string(connect_port) + "\nLogLevel Critical\n" +
                     (basic_auth ? "BasicAuth user secret\n" : "");
  std::string path = dir + "/tinyproxy.conf";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write the tinyproxy config");
  std::fputs(conf.c_str(), f);
  std::fclose(f);
  t.process = PeerProcess::start({"/usr/bin/tinyproxy", "-d", "-c", path}, false);
  wait_listening(t.port);
  return t;
}

}  // namespace korvel::grpc::testing
