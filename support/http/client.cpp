#include "support/http/client.hpp"

#include <climits>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "support/os/root_store.hpp"
#include "support/tls/trust_anchors.hpp"
#include "support/url/url.hpp"

namespace korvel::http {
namespace {

constexpr const char* kTimedOut = "operation timed out";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl would parse every root of a CA blob before each handshake (tens of milliseconds for a
// system bundle); the lookup parses only the roots a chain asks for.
CURLcode install_roots(CURL*, void* ssl_ctx, void* anchors) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  return tls::install_trust_anchors(store, static_cast<const tls::TrustAnchors*>(anchors)) ? CURLE_OK
                                                                                           : CURLE_SSL_CERTPROBLEM;
}

struct Transfer {
  HeaderList headers;
  std::string body;
  bool head_complete = false;  // a final (non-1xx) reply head was read
  std::stop_token stop;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new reply head: an interim 1xx, or the next hop of a followed redirect.
    t->headers.clear();
    t->head_complete = false;
    return size * count;
  }
  if (line.empty()) {
    t->head_complete = true;
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * count);
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

long clamp_ms(std::chrono::milliseconds ms) {
  return ms.count() > LONG_MAX ? LONG_MAX : static_cast<long>(ms.count());
}

// Removes every occurrence of `secret` (query, user info) from a curl message.
std::string scrub(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "...");
    pos += 3;
  }
  return text;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

Failure make_failure(Failure::Kind kind, std::string context, std::string cause, bool timed_out = false,
                     bool canceled = false) {
  Failure f;
  f.kind = kind;
  f.timed_out = timed_out;
  f.canceled = canceled;
  f.error = Error(std::move(context), Error(std::move(cause)));
  return f;
}

std::string without_user_info(const url::Url& u) {
  std::string out = u.redacted();
  if (u.query()) out += "?" + *u.query();
  return out;
}

}  // namespace

Outcome send(const Request& request) {
  Result<url::Url> parsed = url::Url::parse(request.url);
  if (!parsed) return tl::unexpected(make_failure(Failure::Kind::kRequest, "builder error", parsed.error().message()));
  const url::Url& u = *parsed;
  const std::string shown = u.redacted();
  const std::string context = fmt::format("error sending request for url ({})", shown);
  if (u.scheme() != "http" && u.scheme() != "https") {
    return tl::unexpected(make_failure(Failure::Kind::kRequest, "builder error", "URL scheme is not allowed"));
  }
  for (const Header& h : request.headers) {
    Result<void> ok = check_header(h.name, h.value);
    if (!ok) return tl::unexpected(make_failure(Failure::Kind::kRequest, "builder error", ok.error().message()));
  }
  if (request.method.empty() || !is_valid_header_name(request.method)) {
    return tl::unexpected(make_failure(Failure::Kind::kRequest, "builder error", "invalid HTTP method"));
  }
  if (request.stop.stop_requested()) {
    return tl::unexpected(make_failure(Failure::Kind::kSend, context, "request canceled", false, true));
  }
  // curl reads a zero time-out as "no limit"; ours means there is no time at all.
  if (request.connect_timeout.count() <= 0 || request.timeout.count() <= 0) {
    return tl::unexpected(make_failure(Failure::Kind::kSend, context, kTimedOut, true));
  }

  // Plain http that cannot be redirected never meets TLS: the roots are not read (metadata probes
  // run on tight time-outs).
  const bool may_need_tls = u.scheme() == "https" || request.redirects.follow ||
                            request.proxy.mode != ProxySetting::Mode::kNone;
  std::shared_ptr<const tls::TrustAnchors> anchors;  // outlives the handle below
  if (may_need_tls) {
    std::string roots_pem;
    if (Result<std::string> roots = os::root_store_pem()) {
      roots_pem = std::move(*roots);
    } else if (u.scheme() == "https" || request.redirects.follow) {
      // Without readable roots no TLS peer can be checked.
      return tl::unexpected(make_failure(Failure::Kind::kSend, context, roots.error().message()));
    }
    for (const std::string& pem : request.extra_root_pems) {
      roots_pem += "\n";
      roots_pem += pem;
    }
    if (!roots_pem.empty()) anchors = tls::TrustAnchors::from_pem_text(roots_pem);
  }

  global_init();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return tl::unexpected(make_failure(Failure::Kind::kSend, context, "cannot create an HTTP handle"));
  CURL* h = easy.get();

  Transfer transfer;
  transfer.stop = request.stop;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The fragment is never sent.
  url::Url target = u;
  target.set_fragment(std::nullopt);
  const std::string href = target.href();

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, href.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(request.connect_timeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(request.timeout));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.redirects.follow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.redirects.follow ? request.redirects.max_redirects : 0));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, "X25519:P-256:P-384");
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  if (anchors) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &install_roots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<tls::TrustAnchors*>(anchors.get()));
  }
  switch (request.proxy.mode) {
    case ProxySetting::Mode::kNone:
      curl_easy_setopt(h, CURLOPT_PROXY, "");  // empty disables the environment's proxies too
      break;
    case ProxySetting::Mode::kFromEnvironment:
      break;
    case ProxySetting::Mode::kUrl:
      curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.url.c_str());
      break;
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (request.method == "HEAD" && request.body) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  }

  // curl's own defaults are taken out unless the caller sent the header.
  std::unique_ptr<curl_slist, SlistFree> list;
  bool list_ok = true;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      list_ok = false;
      return;
    }
    (void)list.release();
    list.reset(grown);
  };
  for (const Header& hdr : request.headers) {
    add(hdr.value.empty() ? hdr.name + ";" : hdr.name + ": " + hdr.value);
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (find_header(request.headers, name) == nullptr) add(std::string(name) + ":");
  }
  if (!list_ok) return tl::unexpected(make_failure(Failure::Kind::kSend, context, "out of memory"));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    const bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
    const bool canceled = code == CURLE_ABORTED_BY_CALLBACK;
    std::string cause;
    if (timed_out) {
      cause = kTimedOut;
    } else if (canceled) {
      cause = "request canceled";
    } else {
      cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      while (!cause.empty() && cause.back() == '\n') cause.pop_back();
      cause = scrub(scrub(scrub(std::move(cause), u.query().value_or("")), u.password()), u.username());
    }
    if (transfer.head_complete) {
      return tl::unexpected(make_failure(Failure::Kind::kBody, "error reading response body", cause, timed_out,
                                         canceled));
    }
    return tl::unexpected(make_failure(Failure::Kind::kSend, context, cause, timed_out, canceled));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Response response;
  response.status = static_cast<std::uint16_t>(status);
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  response.url = without_user_info(target);
  char* effective = nullptr;
  if (request.redirects.follow && curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    if (Result<url::Url> e = url::Url::parse(effective)) response.url = without_user_info(*e);
  }
  return response;
}

Result<Response> fetch(const Request& request) {
  Outcome outcome = send(request);
  if (!outcome) return fail(std::move(outcome.error().error));
  return std::move(*outcome);
}

}  // namespace korvel::http
