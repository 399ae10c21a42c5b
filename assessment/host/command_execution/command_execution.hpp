#pragma once
// Running an external command with its standard output and standard error captured.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/error/error.hpp"

namespace korvel::assessment::host {

// A prepared command: everything but the two output streams is the caller's.
struct ProcessCommand {
  std::string program;  // looked up on PATH when it holds no '/'
  std::vector<std::string> args;
  std::optional<std::map<std::string, std::string>> environment;  // absent: this process's
  std::optional<std::string> working_directory;                  // absent: this process's
};

struct ExitStatus {
  std::optional<int> code;    // the exit code of a normal exit
  std::optional<int> signal;  // the signal that ended it otherwise
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct CommandOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

class CommandExecution {
 public:
  virtual ~CommandExecution() = default;
  // Starts the command, reads both pipes to their end while waiting for it, and gives the exit
  // status with the bytes; a failure to start, wait or read is the I/O error.
  [[nodiscard]] virtual Result<CommandOutput> execute(const ProcessCommand& command) const = 0;
};

class SpawnedCommandExecution : public CommandExecution {
 public:
  [[nodiscard]] Result<CommandOutput> execute(const ProcessCommand& command) const override;
};

}  // namespace korvel::assessment::host
