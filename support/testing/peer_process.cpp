/*
 * Runs a helper program as a child process with its stdout on a pipe, and ties the child's life to
 * the owning object. Starting forks and execs, then by default reads the pipe until the port line
 * arrives; destruction kills and reaps the child and closes the pipe.
 */
#include "support/testing/peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/testing/testing.hpp"

namespace korvel::testing {

std::unique_ptr<PeerProcess> PeerProcess::start(const std::vector<std::string>& argv, bool port_line) {
  int out[2];
  // Close-on-exec keeps both ends out of exec'd programs; dup2 clears the flag on its copy, so the
  // peer still has its stdout.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Built before fork: the child of a threaded process may only make async-signal-safe calls.
  std::vector<char*> args;
  // These pointers borrow from argv's strings; nothing is copied.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // The peer must not outlive a test that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Owned before the port is read, so a throw from read_port still kills and reaps the child.
  std::unique_ptr<PeerProcess> p(new PeerProcess(pid, out[0]));
  if (port_line) p->port_ = p->read_port();
  return p;
}

PeerProcess::~PeerProcess() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ::close(out_);
}

int PeerProcess::read_port() {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Recomputed for each byte, so the 30 seconds bound the whole wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("peer did not report its port");
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    if (::read(out_, &c, 1) != 1) throw std::runtime_error("peer exited before reporting its port");
    if (c != '\n') {
      line += c;
      continue;
    }
    // "PORT 8080" gives 8080; other lines are dropped.
    if (line.rfind("PORT ", 0) == 0) return std::stoi(line.substr(5));
    line.clear();
  }
}

std::unique_ptr<PeerProcess> start_python_peer(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kPeerPython, source_dir() + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return PeerProcess::start(argv);
}

}  // namespace korvel::testing
