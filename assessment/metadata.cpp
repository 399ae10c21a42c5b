#include "assessment/metadata.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "support/url/url.hpp"

namespace korvel::assessment {


http::Outcome MetadataHttpClient::send(http::Request request) const {
  request.redirects = http::RedirectPolicy::none();
  request.proxy = http::ProxySetting::none();
  request.extra_root_pems.clear();
  return http::send(request);
}

const MetadataHttpClient& metadata_http_client() {
  static const MetadataHttpClient client;
  return client;
}

Result<std::string> fetch_metadata_url(const MetadataRequest& request, std::uint64_t timeout_ms, std::stop_token stop) {
  auto url = url::Url::parse(request.url);
  if (!url) return fail(url.error().message());
  // Error texts show the URL without user info or query.
  const std::string url_text = url->redacted();
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  const std::chrono::milliseconds timeout(static_cast<std::chrono::milliseconds::rep>(std::min(timeout_ms, limit)));

  http::Request r;
  r.method = request.method;
  r.url = url->href();
  r.headers = request.headers;
  r.timeout = timeout;
  r.connect_timeout = timeout;
  r.stop = std::move(stop);

  auto outcome = metadata_http_client().send(std::move(r));
  if (!outcome) {
    if (outcome.error().kind == http::Failure::Kind::kBody) return fail(std::move(outcome).error().error);
    return fail(outcome.error().error.chain_text("; "));
  }
  if (!outcome->success()) {
    return fail(fmt::format("Non-success status code ({}) while accessing metadata URL: {}", outcome->status,
                            url_text));
  }
  return outcome->text();
}

}  // namespace korvel::assessment
