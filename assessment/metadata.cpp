/*
 * Turns a metadata request into body text or an error, in a blocking and a polled form. Both build
 * the call with metadata_call, pass it through the client that forces redirects and proxy off, and
 * read the outcome with metadata_result, which is why their results agree. The polled form holds
 * either a running exchange or a result; settle makes the switch once the exchange has finished.
 */
#include "assessment/metadata.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "support/url/url.hpp"

namespace korvel::assessment {
namespace {

// Overrides what the request carried, so no caller of the client can turn redirects, a proxy or
// extra roots back on.
void force_settings(http::Request& request) {
  request.redirects = http::RedirectPolicy::none();
  request.proxy = http::ProxySetting::none();
  request.extra_root_pems.clear();
}

// What fetch_metadata_url sends, and the URL text its errors show.
struct MetadataCall {
  http::Request request;
  std::string url_text;
};

Result<MetadataCall> metadata_call(const MetadataRequest& request, std::uint64_t timeout_ms, std::stop_token stop) {
  auto url = url::Url::parse(request.url);
  if (!url) return fail(url.error().message());
  // Clamped because the tick count is signed: UINT64_MAX cast directly would become -1.
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  const std::chrono::milliseconds timeout(static_cast<std::chrono::milliseconds::rep>(std::min(timeout_ms, limit)));

  MetadataCall call;
  // Error texts show the URL without user info or query.
  call.url_text = url->redacted();
  http::Request& r = call.request;
  r.method = request.method;
  r.url = url->href();
  r.headers = request.headers;
  r.timeout = timeout;
  r.connect_timeout = timeout;
  r.stop = std::move(stop);
  return call;
}

Result<std::string> metadata_result(http::Outcome outcome, const std::string& url_text) {
  if (!outcome) {
    // A body failure keeps its error object as it is; the others are joined into one message and
    // lose the chain.
    if (outcome.error().kind == http::Failure::Kind::kBody) return fail(std::move(outcome).error().error);
    return fail(outcome.error().error.chain_text("; "));
  }
  if (!outcome->success()) {
    return fail(fmt::format("Non-success status code ({}) while accessing metadata URL: {}", outcome->status,
                            url_text));
  }
  return outcome->text();
}

}  // namespace

http::Outcome MetadataHttpClient::send(http::Request request) const {
  force_settings(request);
  return http::send(request);
}

std::unique_ptr<http::Exchange> MetadataHttpClient::start(http::Request request) const {
  force_settings(request);
  return std::make_unique<http::Exchange>(request);
}

const MetadataHttpClient& metadata_http_client() {
  static const MetadataHttpClient client;
  return client;
}

Result<std::string> fetch_metadata_url(const MetadataRequest& request, std::uint64_t timeout_ms, std::stop_token stop) {
  auto call = metadata_call(request, timeout_ms, std::move(stop));
  if (!call) return fail(std::move(call).error());
  return metadata_result(metadata_http_client().send(std::move(call->request)), call->url_text);
}

MetadataFetch::MetadataFetch(const MetadataRequest& request, std::uint64_t timeout_ms, std::stop_token stop) {
  auto call = metadata_call(request, timeout_ms, std::move(stop));
  if (!call) {
    // An unparsable URL ends the fetch here with exchange_ null, so wants, advance and wait_failed
    // must not be called once a result is set.
    result_ = fail(std::move(call).error());
    return;
  }
  url_text_ = std::move(call->url_text);
  exchange_ = metadata_http_client().start(std::move(call->request));
  // The exchange may already be finished after start, and then there is nothing left to poll.
  settle();
}

void MetadataFetch::settle() {
  if (!exchange_->finished()) return;
  result_ = metadata_result(exchange_->take(), url_text_);
  exchange_.reset();
}

void MetadataFetch::advance(std::span<const pollfd> ready) {
  exchange_->advance(ready);
  settle();
}

void MetadataFetch::wait_failed(const Error& cause) {
  exchange_->wait_failed(cause);
  settle();
}

}  // namespace korvel::assessment
