#pragma once
// A client made per use, with its time-outs and default headers, and a request builder on it
// that keeps the first error met. The builder never throws and never sends anything.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error/error.hpp"
#include "support/http/client.hpp"
#include "support/http/request.hpp"
#include "support/url/url.hpp"

namespace korvel::http {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Sent with every request that does not name the header itself.
  HeaderList default_headers = {{"Accept", "*/*"}};
  RedirectPolicy redirects = RedirectPolicy::none();
  ProxySetting proxy = ProxySetting::from_environment();
  std::vector<std::string> extra_root_pems;
};

class RequestBuilder;

class Client {
 public:
  // Fails only when the transport cannot be set up.
  [[nodiscard]] static Result<Client> create(ClientOptions options);

  const ClientOptions& options() const { return options_; }

  // A request of `method` to the URL text `url` (WHATWG rules).
  RequestBuilder request(std::string method, std::string_view url) const;

  // Sends a request finished by a builder of this client.
  [[nodiscard]] Outcome execute(const Request& request) const { return send(request); }

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

class RequestBuilder {
 public:
  // Appends a header line; a name or value that is not allowed fails the request.
  RequestBuilder& header(std::string_view name, std::string_view value);
  // Appends key=value (form-urlencoded) to the URL's query.
  RequestBuilder& query(std::string_view key, std::string_view value);
  RequestBuilder& body(std::string bytes);

  // Whether a header of that name (any letter case) was appended.
  bool has_header(std::string_view name) const;
  bool failed() const { return error_.has_value(); }

  // The finished request, with the client's time-outs, policies and missing default headers; or the
  // first error met ("builder error" and its cause).
  [[nodiscard]] Result<Request> build() const;

 private:
  friend class Client;
  RequestBuilder(const Client& client, std::string method, std::string_view url);
  void set_error(std::string cause);

  ClientOptions options_;
  std::string method_;
  std::optional<url::Url> url_;
  HeaderList headers_;
  std::optional<std::string> body_;
  std::optional<Error> error_;
};

}  // namespace korvel::http
