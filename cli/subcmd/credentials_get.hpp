#pragma once
// The body of `credentials get`.

#include "cli/args.hpp"
#include "support/cli/cli.hpp"
#include "support/error/error.hpp"

namespace korvel::cli {

Result<void> run_credentials_get(const AgentCliArgs& args, const CredentialsGetArgs& get, const cmdline::Env& env);

}  // namespace korvel::cli
