/*
 * Collects the parts of one request and turns them into a Request value. The constructor checks
 * the method and then the URL, the chained calls append to the builder's own state, and build()
 * copies that state together with the client's options. Once an error is stored, later appends
 * change nothing and build() returns that error.
 */
#include "support/http/request_builder.hpp"

namespace korvel::http {

Result<Client> Client::create(ClientOptions options) { return Client(std::move(options)); }

RequestBuilder Client::request(std::string method, std::string_view url) const {
  return RequestBuilder(*this, std::move(method), url);
}

RequestBuilder::RequestBuilder(const Client& client, std::string method, std::string_view url)
    : options_(client.options()), method_(std::move(method)) {
  if (!is_valid_header_name(method_)) {
    set_error("invalid HTTP method");
    return;
  }
  Result<url::Url> parsed = url::Url::parse(url);
  if (!parsed) {
    set_error(parsed.error().message());
    return;
  }
  // A URL such as mailto:x@y parses but has no host to connect to, so parsing alone is not enough.
  if (!parsed->host() || std::holds_alternative<url::EmptyHost>(*parsed->host())) {
    set_error("URL has no host");
    return;
  }
  url_ = std::move(*parsed);
}

void RequestBuilder::set_error(std::string cause) {
  if (!error_) error_ = Error("builder error", Error(std::move(cause)));
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value) {
  if (error_) return *this;
  if (Result<void> ok = check_header(name, value); !ok) {
    set_error(ok.error().message());
    return *this;
  }
  headers_.push_back({std::string(name), std::string(value)});
  return *this;
}

RequestBuilder& RequestBuilder::query(std::string_view key, std::string_view value) {
  if (error_) return *this;
  // url_ is empty only when the constructor stored an error, so the check above must stay before
  // this dereference.
  url_->append_query_pair(key, value);
  return *this;
}

RequestBuilder& RequestBuilder::body(std::string bytes) {
  if (error_) return *this;
  body_ = std::move(bytes);
  return *this;
}

bool RequestBuilder::has_header(std::string_view name) const { return find_header(headers_, name) != nullptr; }

Result<Request> RequestBuilder::build() const {
  if (error_) return fail(*error_);
  Request r;
  r.method = method_;
  r.url = url_->href();
  r.headers = headers_;
  // The caller's headers come first and suppress a default of the same name. The search covers
  // defaults already added, so of two defaults sharing a name only the first is sent.
  for (const Header& d : options_.default_headers) {
    if (find_header(r.headers, d.name) == nullptr) r.headers.push_back(d);
  }
  r.body = body_;
  r.connect_timeout = options_.connect_timeout;
  r.timeout = options_.timeout;
  r.redirects = options_.redirects;
  r.proxy = options_.proxy;
  r.extra_root_pems = options_.extra_root_pems;
  return r;
}

}  // namespace korvel::http
