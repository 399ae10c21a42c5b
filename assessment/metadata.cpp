#include "assessment/metadata.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace korvel::assessment {

namespace {

// URLs in error texts lose their user info and query.
std::string url_for_error(const std::string& url) {
  std::string out = url;
  const auto cut = out.find_first_of("?#");
  if (cut != std::string::npos) out.resize(cut);
  const auto scheme = out.find("://");
  if (scheme != std::string::npos) {
    const auto host_start = scheme + 3;
    const auto path = out.find('/', host_start);
    const auto at = out.rfind('@', path == std::string::npos ? std::string::npos : path);
    if (at != std::string::npos && at >= host_start) out.erase(host_start, at + 1 - host_start);
  }
  return out;
}

}  // namespace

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
  const std::string url_text = request.url;
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  const std::chrono::milliseconds timeout(static_cast<std::chrono::milliseconds::rep>(std::min(timeout_ms, limit)));

  http::Request r;
  r.method = request.method;
  r.url = request.url;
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
                            url_for_error(url_text)));
  }
  return outcome->text();
}

}  // namespace korvel::assessment
