/*
 * Fetches a tenant's root CA certificate over https and keeps trying until it has one. A single
 * attempt builds a client, sends the GET and checks status, content type and PEM body in that
 * order, returning the first failure as an error. The retry loop logs that error, sleeps on the
 * given clock and tries again, and it writes to the shared slot just once, on success. The spawn
 * function runs the loop on a detached thread and signals its end through a future.
 */
#include "controlplane/agent/root_ca.hpp"

#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "controlplane/agent/connection/https_only.hpp"
#include "support/http/request_builder.hpp"
#include "support/log/log.hpp"
#include "support/os/root_store.hpp"
#include "types/retry_backoff.hpp"
#include "types/shared_user_agent.hpp"

namespace korvel::controlplane {
namespace {

constexpr std::string_view kTarget = "korvel_controlplane::tenancy";
constexpr std::string_view kPemType = "application/x-pem-file";

}  // namespace

Result<RootCertificate> fetch_tenant_root_ca_once(std::string_view url, std::chrono::milliseconds timeout) {
  log::info(kTarget, "Fetching Korvel tenant root CA certificate.");
  http::ClientOptions options;
  options.timeout = timeout;
  options.connect_timeout = timeout;
  options.redirects = http::RedirectPolicy::limited(10);
  options.default_headers = {{"user-agent", types::get_shared_user_agent().value}};
  Result<http::Client> client = http::Client::create(std::move(options));
  if (!client) return fail(std::move(client).error());

  Result<http::Request> request = client->request("GET", url).header("accept", kPemType).build();
  // Joins the cause chain into one message, so the caller gets a single error with no cause below
  // it.
  if (!request) return fail(request.error().chain_text("; "));
  http::Outcome outcome = send_https_only(std::move(*request));
  if (!outcome) {
    // A failure while reading the body is passed on as it is, with its chain intact; the other
    // kinds are flattened like the build error above.
    if (outcome.error().kind == http::Failure::Kind::kBody) return fail(std::move(outcome.error().error));
    return fail(outcome.error().error.chain_text("; "));
  }
  const http::Response& response = *outcome;
  // Other 2xx replies fail too: a 204 has no certificate to offer, and a 201 is refused even with
  // the right content type.
  if (response.status != 200) {
    return fail(fmt::format("Unable to fetch the tenant root CA certificate ({}). Status code: {}.", url::redact_url_text(url),
                            http::status_text(response.status)));
  }
  // Tested apart from the value, because header_text also gives none for a header that is present
  // but not ASCII, and that case has its own message below.
  if (response.header("content-type") == nullptr) {
    return fail("Missing content-type for tenant root CA certificate response.");
  }
  std::optional<std::string> type = response.header_text("content-type");
  // An exact comparison: a charset parameter or different letter case is refused.
  if (!type || *type != kPemType) {
    return fail(fmt::format("Unexpected content-type for tenant root CA cert call: {}",
                            type ? *type : std::string("<non-ascii header value>")));
  }
  // Refused here rather than when a client that trusts it is built.
  if (Result<std::vector<os::X509Ptr>> certs = os::parse_pem_certificates(response.body); !certs) {
    return fail(fmt::format("Could not decode PEM certificate: {}", certs.error().message()));
  }
  log::info(kTarget, "Successfully fetched Korvel tenant root CA certificate.");
  return RootCertificate{RootCertificate::Encoding::Pem, response.body};
}

void fetch_tenant_root_ca(const std::string& url, const std::shared_ptr<RootCertificateSlot>& slot,
                          runtime::Clock& clock) {
  // The delay doubles from 2 seconds up to the 180 second limit: after 128 comes 180, not 256, and
  // it stays there.
  types::RetryBackoff backoff;
  backoff.current_delay = types::Duration::from_secs(2);
  backoff.initial_delay = types::Duration::from_secs(2);
  backoff.max_delay = types::Duration::from_secs(180);
  backoff.multiplier = 2;
  for (;;) {
    Result<RootCertificate> certificate = fetch_tenant_root_ca_once(url, kTenantRootCaFetchTimeout);
    if (certificate) {
      slot->set(std::move(*certificate));
      return;
    }
    log::error(kTarget, "{}", certificate.error().chain_text("; "));
    log::error(kTarget, "Tenant root CA certificate could not be fetched. Will try again in {} seconds.",
               backoff.current_delay.secs);
    // Sleeps before the delay grows, so the wait is the number of seconds just logged.
    clock.sleep_for(backoff.current_delay.to_chrono());
    types::retry_backoff_grow_delay(backoff);
  }
}

std::shared_future<void> spawn_tenant_root_ca_fetch(const TenantRootCa& ca, std::shared_ptr<runtime::Clock> clock) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = done->get_future().share();
  // The thread owns copies of the address and of the shared pointers, so `ca` and the caller's
  // clock pointer may go away while it still runs. `done` is shared as well, which keeps the
  // promise alive after this function returns.
  std::thread([url = ca.url(), slot = ca.slot(), clock = std::move(clock), done] {
    fetch_tenant_root_ca(url, slot, *clock);
    // Nobody joins this thread: its OpenSSL state goes before the waiter is woken, not at thread exit.
    OPENSSL_thread_stop();
    done->set_value();
  }).detach();
  return future;
}

}  // namespace korvel::controlplane
