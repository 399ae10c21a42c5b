/*
 * Starts a child process with its output streams connected to two pipes, drains both and then
 * collects how it ended. The order in execute matters: create the pipes, spawn, close the parent's
 * write ends, read until both pipes end, then wait. Standard input is not redirected, so the child
 * shares the one of this process.
 */
#include "assessment/host/command_execution/command_execution.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/error/errno_text.hpp"

extern char** environ;

namespace korvel::assessment::host {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

}  // namespace

Result<CommandOutput> SpawnedCommandExecution::execute(const ProcessCommand& command) const {
  Pipe out, err;
  // O_CLOEXEC keeps these descriptors out of other programs started meanwhile; the copies that
  // dup2 makes on 1 and 2 lack the flag and survive the exec.
  if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0) return fail(errno_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  if (command.working_directory) {
    posix_spawn_file_actions_addchdir_np(&actions, command.working_directory->c_str());
  }

  std::vector<std::string> argv_text;
  argv_text.push_back(command.program);
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete, since growing it could invalidate them.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  // An empty map gives the child an empty environment; only an absent one falls back to environ.
  if (command.environment) {
    for (const auto& [k, v] : *command.environment) env_text.push_back(k + "=" + v);
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(),
                          command.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(errno_text(rc));
  // While this process holds a write end, read cannot report the end of the stream and the loop
  // below would not finish.
  out.close_end(1);
  err.close_end(1);

  CommandOutput output;
  Error read_error;
  bool read_failed = false;
  pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&output.stdout_bytes, &output.stderr_bytes};
  int open_count = 2;
  char buf[8192];
  // Both pipes are served together because a child blocks once a pipe is full; draining one to its
  // end first could leave both sides waiting.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      read_error = Error(errno_text(errno));
      read_failed = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-up can be reported without POLLIN, so a non-zero revents of whatever kind leads to a
      // read, which then returns 0 at the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, std::size_t(n));
      } else if (n == 0 || errno != EINTR) {
        if (n < 0) {
          read_error = Error(errno_text(errno));
          read_failed = true;
        }
        fds[i].fd = -1;
        --open_count;
      }
    }
    if (read_failed) break;
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errno_text(errno));
  }
  if (read_failed) return fail(std::move(read_error));
  if (WIFEXITED(status)) output.status.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) output.status.signal = WTERMSIG(status);
  return output;
}

}  // namespace korvel::assessment::host
