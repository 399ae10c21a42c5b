/*
 * Takes the process from its raw arguments and environment to an exit status. main prepares the
 * signal handling and the runtime, then blocks on run_program. That parses the arguments against
 * one environment snapshot and, only if they are good, sets the user agent, the log and OpenSSL
 * before the command runs. A command's error comes back as a Result and is printed once to
 * descriptor 2, with status 1.
 */
#include "cli/app.hpp"

#include <openssl/ssl.h>
#include <signal.h>

#include <cstdio>

#include "cli/output.hpp"
#include "cli/subcmd/credentials_get.hpp"
#include "controlplane/connection/connection.hpp"
#include "support/runtime/runtime.hpp"
#include "types/shared_user_agent.hpp"

namespace korvel::cli {

cmdline::Env take_environment_snapshot(char** envp) {
  cmdline::Env env;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=', so "EQ=a=b" gives the value "a=b"; an entry without one is skipped.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return env;
}

log::LevelFilter log_threshold(types::LogLevel level) {
  switch (level) {
    case types::LogLevel::Off: return log::LevelFilter::Off;
    case types::LogLevel::Trace: return log::LevelFilter::Trace;
    case types::LogLevel::Debug: return log::LevelFilter::Debug;
    case types::LogLevel::Info: return log::LevelFilter::Info;
    case types::LogLevel::Warn: return log::LevelFilter::Warn;
    case types::LogLevel::Error: return log::LevelFilter::Error;
  }
  // Reached only by a value outside the enumeration, which gets the same threshold as when no
  // level is given.
  return log::LevelFilter::Warn;
}

Result<void> run_command(const AgentCliArgs& args, const cmdline::Env& env) {
  return run_credentials_get(args, args.credentials.get, env);
}

int run_program(const std::vector<std::string>& argv, char** envp) {
  const cmdline::Env env = take_environment_snapshot(envp);

  auto parsed = parse_agent_cli_args(argv, env);
  // Without arguments to run, the outcome already carries the text, the stream and the status, so
  // nothing else is set up.
  if (!parsed.args) {
    const auto& o = parsed.outcome;
    if (o.to_stdout) {
      FdOutput out(1);
      if (auto written = out.write(o.text); !written) {
        // Help that did not reach its reader is no success.
        (void)FdOutput(2).write(written.error().chain_text() + "\n");
        return 1;
      }
    } else {
      (void)FdOutput(2).write(o.text);
    }
    return o.status;
  }
  const AgentCliArgs& args = *parsed.args;

  types::set_shared_user_agent(kUserAgentProduct, types::kProgramVersion);
  log::install(log::program_config(log_threshold(args.log_level.value_or(types::LogLevel::Warn))));
  // No exit handler tears OpenSSL down: the process ends right after, and the teardown cost about
  // 5 % of a run's instructions.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT,
                       nullptr) != 1)
    runtime::internal_failure("unable to configure crypto provider");

  auto result = run_command(args, env);
  if (!result) {
    (void)FdOutput(2).write(result.error().chain_text(": ") + "\n");
    return 1;
  }
  return 0;
}

int main(int argc, char** argv, char** envp) {
  // A closed stdout must give a write error and status 1, not death by signal.
  ::signal(SIGPIPE, SIG_IGN);
  auto runtime = runtime::Runtime::build();
  // Without a runtime there is nothing to run the command on, so this ends in an internal failure,
  // not a status.
  if (!runtime) runtime::internal_failure("Failed building the Runtime: " + runtime.error().chain_text());
  std::vector<std::string> args(argv, argv + argc);
  // The lambda refers to the local `args`, which stays alive because this call blocks until the
  // status is there.
  int status = (*runtime)->block_on([&] { return run_program(args, envp); });
  // The control-plane connection ends here, before the exit handlers run.
  controlplane::close_control_plane_client();
  std::fflush(stdout);
  return status;
}

}  // namespace korvel::cli
