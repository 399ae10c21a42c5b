#pragma once
// A peer process started by a test on loopback, which prints "PORT <n>" once it listens.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace korvel::testing {

class PeerProcess {
 public:
  // Starts `argv` and waits until it prints "PORT <n>" (or, when `port_line` is false, does
  // not wait and reports port 0). Throws when it cannot start.
  static std::unique_ptr<PeerProcess> start(const std::vector<std::string>& argv, bool port_line = true);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  PeerProcess(pid_t pid, int out) : pid_(pid), out_(out) {}
  int read_port();

  pid_t pid_;
  int out_;
  int port_ = 0;
};

// The python peer `script` (a path below the source tree) on kPeerPython, with `args`.
std::unique_ptr<PeerProcess> start_python_peer(const std::string& script, const std::vector<std::string>& args = {});

}  // namespace korvel::testing
