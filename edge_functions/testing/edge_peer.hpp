#pragma once
// Test-only: the loopback peer of testdata/edge_peer.py, which echoes each request as JSON and
// re-verifies AWS SigV4 signatures with the secret keys it is started with.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/testing/testing.hpp"

namespace korvel::edge_functions::testing {

class EdgePeer {
 public:
  // `secrets`: "ACCESSKEYID=secret" arguments.
  explicit EdgePeer(std::vector<std::string> secrets = {}) {
    std::vector<std::string> args = {korvel::testing::kPeerPython,
                                     korvel::testing::source_dir() + "/edge_functions/testdata/edge_peer.py"};
    args.insert(args.end(), secrets.begin(), secrets.end());
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      // The peer must not outlive a test that crashes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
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
    if (line.empty()) throw std::runtime_error("edge peer did not start");
    port_ = std::stoi(line);
  }
  ~EdgePeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  EdgePeer(const EdgePeer&) = delete;
  EdgePeer& operator=(const EdgePeer&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace korvel::edge_functions::testing
