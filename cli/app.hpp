#pragma once
// Start-up, the one command, and the exit status.

#include <string>
#include <vector>

#include "cli/args.hpp"
#include "support/cli/cli.hpp"
#include "support/log/log.hpp"

namespace korvel::cli {

inline constexpr std::string_view kUserAgentProduct = "KorvelEdgeCli";

// Every entry of `envp` ("NAME=value"); a name given twice keeps the later value.
cmdline::Env take_environment_snapshot(char** envp);

log::LevelFilter log_threshold(types::LogLevel level);

[[nodiscard]] Result<void> run_command(const AgentCliArgs& args, const cmdline::Env& env);

// The start-up sequence and the command; gives the exit status (0, 1 or 2).
int run_program(const std::vector<std::string>& argv, char** envp);

// The process entry: ignores SIGPIPE, builds the runtime, runs run_program on it.
int main(int argc, char** argv, char** envp);

}  // namespace korvel::cli
