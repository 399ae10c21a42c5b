#pragma once
// The one routine through which every cloud metadata request goes, on one process-wide client that
// never follows redirects and never uses a proxy (metadata services are link-local).

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "support/error/error.hpp"
#include "support/http/client.hpp"
#include "support/http/exchange.hpp"
#include "support/http/headers.hpp"
#include "support/net/poll_loop.hpp"

namespace korvel::assessment {

struct MetadataRequest {
  std::string method = "GET";
  std::string url;  // absolute http URL, e.g. "http://169.254.169.254/latest/api/token"
  http::HeaderList headers;
};

// The shared metadata client: no redirects, no proxy, no user agent, no default headers.
class MetadataHttpClient {
 public:
  // Sends `request` with the client's settings forced over the request's own.
  [[nodiscard]] http::Outcome send(http::Request request) const;
  // The same, as an exchange the caller polls beside others on its own thread.
  [[nodiscard]] std::unique_ptr<http::Exchange> start(http::Request request) const;
};

// Built on the first call, thread-safe.
const MetadataHttpClient& metadata_http_client();

// Sends `request` with a time-out of `timeout_ms` and returns the body decoded as text.
// Errors: a send failure as its chain joined with "; "; a status outside 200-299 as
// "Non-success status code (<n>) while accessing metadata URL: <url>"; a body failure as the client's error.
[[nodiscard]]
Result<std::string> fetch_metadata_url(const MetadataRequest& request, std::uint64_t timeout_ms,
                                       std::stop_token stop = {});

// fetch_metadata_url as a polled operation (support/net/poll_loop.hpp), so that requests race in one
// loop on the caller's thread: the same request and time-out, and it ends with what
// fetch_metadata_url returns. Dropped early, it closes its connection at once.
class MetadataFetch final : public net::PolledResult<Result<std::string>> {
 public:
  MetadataFetch(const MetadataRequest& request, std::uint64_t timeout_ms, std::stop_token stop = {});

  net::Deadline wants(std::vector<pollfd>& fds) const override { return exchange_->wants(fds); }
  void advance(std::span<const pollfd> ready) override;
  void wait_failed(const Error& cause) override;

 private:
  void settle();

  std::string url_text_;
  std::unique_ptr<http::Exchange> exchange_;  // while it runs
};

}  // namespace korvel::assessment
