#pragma once
// Test helper: a child process in a network namespace of its own, where the metadata address is local.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace korvel::assessment::testing {

// Runs `body` in a child inside a new network namespace holding only loopback and 169.254.169.254;
// its return value is the child's exit status (0 when every check held), 77 or 78 where namespaces
// cannot be made (not root).
inline int in_private_network(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    if (std::system("ip link set lo up && ip addr add 169.254.169.254/32 dev lo") != 0) _exit(78);
    int rc = 1;
    try {
      rc = body();
    } catch (...) {
      rc = 2;
    }
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace korvel::assessment::testing
