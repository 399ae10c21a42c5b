#pragma once
// The body of `credentials get`: client ID, identity token, access token, assessments, the
// control-plane connection, the credentials, and their printing.

#include <string>

#include "cli/args.hpp"
#include "cli/output.hpp"
#include "support/cli/cli.hpp"
#include "support/error/error.hpp"

namespace korvel::cli {

inline constexpr const char* kCredentialsGetTarget = "korvel_agent_cli::subcmd::credentials_get";

// The whole run, printing to standard output.
Result<void> run_credentials_get(const AgentCliArgs& args, const CredentialsGetArgs& get, const cmdline::Env& env);
// The same, printing to `out`.
Result<void> run_credentials_get_to(const AgentCliArgs& args, const CredentialsGetArgs& get, const cmdline::Env& env,
                                    OutputStream& out);

// Logs at debug the decoded header and payload of a JSON Web Token; pieces that are not
// base64url without padding are skipped. The signature is never touched.
void log_id_token_parts(const std::string& token);

}  // namespace korvel::cli
