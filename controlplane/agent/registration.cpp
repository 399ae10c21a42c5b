/*
 * Registers the agent with the control plane by one authenticated POST, and holds the URL, body
 * and certificate helpers this needs. register_agent sets up the client options, adds the
 * configured root certificates if there are any, builds the request with the bearer token and
 * turns the outcome into success or an error text. A failure at any step ends the attempt at once,
 * and there is no retry here.
 */
#include "controlplane/agent/registration.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "support/error/errno_text.hpp"
#include "support/http/request_builder.hpp"
#include "support/log/log.hpp"
#include "support/os/root_store.hpp"
#include "support/runtime/runtime.hpp"
#include "types/shared_user_agent.hpp"

// Set by the build for this file only, so a new commit rebuilds nothing else.
#ifndef KORVEL_GIT_SHA
#define KORVEL_GIT_SHA "0000000000000000000000000000000000000000"
#endif

namespace korvel::controlplane {
namespace {

constexpr std::string_view kTarget = "korvel_controlplane::registration";
constexpr std::string_view kGitSha = KORVEL_GIT_SHA;

constexpr bool is_git_sha(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
// Stops the build when the define is malformed, for example a short 7-digit hash or one with
// capital letters.
static_assert(is_git_sha(kGitSha), "KORVEL_GIT_SHA must be 40 lowercase hex digits");

}  // namespace

const RE2& tenant_url_regex() {
  // A function-local static, so the pattern is compiled once, on first use, and shared by later
  // calls.
  static const RE2 re(R"(.*?//(?P<tenant>.*?)\.id.(?P<base_domain>.*))");
  if (!re.ok()) runtime::internal_failure("the tenant URL pattern does not compile");
  return re;
}

std::optional<Tenancy> tenancy_from_url(std::string_view url) {
  Tenancy t;
  // The submatches are written into the fields in the order of the groups: tenant first, then base
  // domain.
  if (!RE2::PartialMatch(url, tenant_url_regex(), &t.tenant, &t.base_domain)) return std::nullopt;
  return t;
}

std::string registration_url(const Tenancy& tenancy) { return api_url(tenancy) + "/api/agents"; }

url::Url with_token_path(url::Url url) {
  url.set_path("/api/token");
  return url;
}

std::string_view build_git_sha() { return kGitSha; }

std::string registration_body() {
  nlohmann::json body = {{"id", 0},
                         {"assessment", {{"version", std::string(types::kProgramVersion)}, {"gitSha", std::string(kGitSha)}}}};
  return body.dump();
}

Result<RootCertificate> load_pem_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again and the bytes
      // gathered so far are kept.
      if (errno == EINTR) continue;
      // Saved before close, which may itself change errno and hide the real cause.
      int err = errno;
      ::close(fd);
      return fail("Failed to read file: " + errno_text(err));
    }
    // Zero means end of file. A short read is not the end, so the loop goes on until then.
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked here: our HTTP client reads extra roots only when it sends.
  if (Result<std::vector<os::X509Ptr>> certs = os::parse_pem_certificates(bytes); !certs) {
    return fail("Failed to parse PEM: " + certs.error().message());
  }
  // The file's bytes are handed on unchanged; the parsed certificates served only as a check.
  return RootCertificate{RootCertificate::Encoding::Pem, std::move(bytes)};
}

std::string registration_error(const Error& cause) {
  return "Error when attempting to register the Agent Proxy: " + cause.chain_text("; ");
}

Result<void> DefaultRegistrant::register_agent(std::string_view url, const ControlPlaneToken& token,
                                               std::chrono::milliseconds timeout) const {
  log::info(kTarget, "Attempting to register the Agent Proxy");
  http::ClientOptions options;
  options.redirects = http::RedirectPolicy::limited(10);
  // The same limit applies to connecting and to the request as a whole, so a slow connection uses
  // up part of the one budget.
  options.timeout = timeout;
  options.connect_timeout = timeout;
  options.default_headers = {{"user-agent", types::get_shared_user_agent().value}};
  if (root_store_filepath_) {
    Result<RootCertificate> cert = load_pem_file(*root_store_filepath_);
    // The certificate is loaded before the client exists, so an unreadable or malformed file fails
    // the registration without any request being sent.
    if (!cert) return fail("Failed to load certificate for registration: " + cert.error().message());
    options.extra_root_pems.push_back(std::move(cert->bytes));
  }
  Result<http::Client> client = http::Client::create(std::move(options));
  if (!client) return fail(std::move(client).error());

  Result<http::Request> request = client->request("POST", url)
                                      .header("content-type", "application/json")
                                      .header("authorization", "Bearer " + token.access_token())
                                      .body(registration_body())
                                      .build();
  // Failures to build or send the request get the registration prefix and the full chain of
  // causes, while a client that cannot be created, just above, passes its error on as it is.
  if (!request) return fail(registration_error(request.error()));
  http::Outcome outcome = http::send(*request);
  if (!outcome) {
    // Our transport reads the body with the head, so a broken body has no status to judge by.
    if (outcome.error().kind == http::Failure::Kind::kBody) return fail(std::move(outcome.error().error));
    return fail(registration_error(outcome.error().error));
  }
  if (outcome->success()) return {};
  // Checked first so that the status and body texts are not prepared when warnings are off.
  if (log::enabled(log::Level::Warn, kTarget)) {
    log::warn(kTarget, "Registration unsuccessful: {} {}", http::status_text(outcome->status), outcome->text());
  }
  // The returned error has neither status nor body; those appear only in the warning above.
  return fail("non-success status code from Korvel Cloud");
}

}  // namespace korvel::controlplane
