/*
 * Runs TLS client sessions over two memory buffers: `handshake` itself carries ciphertext between
 * them and the socket, and afterwards the owner does so around `read` and `write`. A session takes
 * versions, suites and trust from a shared `TlsConfig`, and the name to verify from a
 * `ServerName`. Two process-wide caches, each under its own mutex, keep the contexts and the
 * system's roots; contexts are found by the address of their anchors, so an unchanged root file
 * leads back to the same context. Error texts come from OpenSSL's per-thread queue, which is
 * cleared at several points so that old entries do not colour later results.
 */
#include "support/net/tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <algorithm>
#include <vector>
#include <mutex>

#include <fmt/format.h>

#include "support/os/root_store.hpp"

namespace korvel::net {

// ERR_get_error removes the oldest entry on each call, so the loop joins the reasons oldest first
// ("a; b") and leaves the queue empty. A code without a known reason appears in its generic form
// from `buf`.
std::string openssl_error_text(std::string_view fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    if (!text.empty()) text += "; ";
    text += reason != nullptr ? reason : buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

Result<ServerName> make_server_name(std::string_view host) {
  std::string h(host);
  // A URI writes an IPv6 host in brackets, which inet_pton rejects: "[::1]" becomes "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    return ServerName{h, true};
  }
  // A DNS name: labels of letters, digits, '-' and '_', 1..63 bytes each, 253 in all. One trailing
  // dot (an absolute name) is allowed and left out: SNI carries no dot and certificates name none.
  std::string_view name = h;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  bool ok = !name.empty() && name.size() <= 253;
  size_t label = 0;
  // Goes one step past the end so that the last label is checked like the others; the end test
  // must come before name[i]. In "a..b" the second dot finds a label of length 0 and the name
  // fails.
  for (size_t i = 0; ok && i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63) ok = false;
      label = 0;
      continue;
    }
    char c = name[i];
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) ok = false;
    ++label;
  }
  if (!ok) return fail("invalid dns name");
  return ServerName{std::string(name), false};
}

// The body runs before the members are destroyed, so this reference to the context is dropped
// before the anchors, which its store was given as a raw pointer.
TlsConfig::~TlsConfig() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

Result<std::shared_ptr<const TlsConfig>> TlsConfig::create(std::shared_ptr<const TrustAnchors> anchors,
                                                           const std::vector<std::string>& extra_root_pems) {
  // Owned from the start, so every early return below also frees the context.
  std::shared_ptr<TlsConfig> cfg(new TlsConfig());
  cfg->anchors_ = std::move(anchors);
  cfg->ctx_ = SSL_CTX_new(TLS_client_method());
  if (cfg->ctx_ == nullptr) return fail(openssl_error_text("could not create the TLS context"));
  SSL_CTX* ctx = cfg->ctx_;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail(openssl_error_text("TLS versions 1.2 and 1.3 are not supported"));
  }
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) {
    return fail(openssl_error_text("the key-exchange groups are not supported"));
  }
  // TLS 1.2 with forward secrecy and AEAD only: no RSA key exchange, no CBC. TLS 1.3 keeps its
  // suites.
  if (SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                   "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                   "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
    return fail(openssl_error_text("the TLS 1.2 cipher suites are not supported"));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // With VERIFY_PEER a client aborts the handshake on a bad chain; the null callback leaves
  // OpenSSL's verdict as it is.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!tls::install_trust_anchors(store, cfg->anchors_.get())) {
    return fail(openssl_error_text("could not install the trust anchors"));
  }
  // A caller's few extra roots are parsed at once; the anchors stay lazy.
  for (const std::string& pem : extra_root_pems) {
    auto extra = TrustAnchors::from_pem_text(pem);
    for (size_t i = 0; i < extra->size(); ++i) {
      // The store takes its own reference, so `extra` may go at the end of the iteration.
      if (X509* cert = extra->certificate(i)) X509_STORE_add_cert(store, cert);
    }
  }
  // Skipped PEM sections can leave errors in the queue that would surface in a later, unrelated
  // message.
  ERR_clear_error();
  return std::shared_ptr<const TlsConfig>(std::move(cfg));
}

Result<std::shared_ptr<const TlsConfig>> TlsConfig::shared(std::shared_ptr<const TrustAnchors> anchors,
                                                           const std::vector<std::string>& extra_root_pems) {
  // A run has one or two trust settings; the last few stay alive between its requests, so the
  // identity-provider request and the control-plane connection share one context.
  constexpr size_t kKept = 8;
  struct Entry {
    // Compared by address only. The config beside it keeps these anchors alive, so the address
    // cannot be reused while the entry exists.
    const TrustAnchors* anchors;
    std::vector<std::string> extra;
    std::shared_ptr<const TlsConfig> config;
  };
  static std::mutex mu;
  static auto* kept = new std::vector<Entry>();
  // Held during `create` too, so threads asking for the same new setting get one context instead
  // of building several.
  std::lock_guard lock(mu);
  for (auto it = kept->begin(); it != kept->end(); ++it) {
    if (it->anchors == anchors.get() && it->extra == extra_root_pems) {
      // Moves the hit to the front and keeps the order of the rest: a hit on C in A, B, C gives C,
      // A, B. The last entry is thus the least recently used, the one dropped when a ninth
      // arrives.
      std::rotate(kept->begin(), it, it + 1);
      return kept->front().config;
    }
  }
  auto made = create(anchors, extra_root_pems);
  // A failure is not kept; the next call tries again.
  if (!made) return made;
  kept->insert(kept->begin(), Entry{anchors.get(), extra_root_pems, *made});
  if (kept->size() > kKept) kept->pop_back();
  return made;
}

Result<std::shared_ptr<const TrustAnchors>> system_trust_anchors() {
  struct Loaded {
    std::string path;
    struct stat st {};
    std::shared_ptr<const TrustAnchors> anchors;
  };
  static std::mutex mu;
  static auto* loaded = new Loaded();
  const std::string path = os::root_store_path();
  struct stat st {};
  // Taken before the file is read: if the file changes in between, the older stamp is stored and
  // the next call reads again.
  const bool exists = ::stat(path.c_str(), &st) == 0;
  std::lock_guard lock(mu);
  // The same file, unchanged, is not read again.
  if (exists && loaded->anchors && loaded->path == path && loaded->st.st_dev == st.st_dev &&
      loaded->st.st_ino == st.st_ino && loaded->st.st_size == st.st_size &&
      loaded->st.st_mtim.tv_sec == st.st_mtim.tv_sec && loaded->st.st_mtim.tv_nsec == st.st_mtim.tv_nsec) {
    return loaded->anchors;
  }
  auto pem = os::read_root_bundle(path);
  if (!pem) return fail(std::move(pem).error());
  loaded->path = path;
  loaded->st = st;
  // A changed file yields a new object at a new address, so `TlsConfig::shared` builds a new
  // context for it, while existing configs keep their old anchors.
  loaded->anchors = TrustAnchors::from_pem_text(*pem);
  return loaded->anchors;
}

// Frees both buffers too, since SSL_set_bio handed them over.
TlsSession::~TlsSession() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

namespace {

Result<void> flush(TlsSession& s, int fd, Deadline deadline, const Cancellation* cancel) {
  std::string out = s.take_output();
  if (out.empty()) return {};
  return write_all(fd, out, deadline, cancel);
}

std::string handshake_error(SSL* ssl, int rc) {
  // Checked first because a rejected certificate names the cause more exactly than the general
  // handshake error.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(verify));
  }
  int err = SSL_get_error(ssl, rc);
  if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return "connection closed during the TLS handshake";
  }
  return openssl_error_text("TLS handshake failed");
}

}  // namespace

Result<std::unique_ptr<TlsSession>> TlsSession::handshake(const TlsConfig& config, int fd, const ServerName& name,
                                                          const std::vector<std::string>& alpn, std::string early_bytes,
                                                          Deadline deadline, const Cancellation* cancel) {
  // SSL_get_error looks at the queue, so a stale entry could make a plain wait for input look like
  // a failure.
  ERR_clear_error();
  std::unique_ptr<TlsSession> s(new TlsSession());
  s->ssl_ = SSL_new(config.ctx());
  if (s->ssl_ == nullptr) return fail(openssl_error_text("could not create the TLS session"));
  s->in_ = BIO_new(BIO_s_mem());
  s->out_ = BIO_new(BIO_s_mem());
  if (s->in_ == nullptr || s->out_ == nullptr) {
    // Until SSL_set_bio the session does not own the buffers, so they are freed by hand here.
    if (s->in_ != nullptr) BIO_free(s->in_);
    if (s->out_ != nullptr) BIO_free(s->out_);
    s->in_ = s->out_ = nullptr;
    return fail(openssl_error_text("out of memory"));
  }
  // An empty buffer must mean "try again", not end of stream; the loop below and `read` rely on
  // SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(s->in_, -1);
  SSL_set_bio(s->ssl_, s->in_, s->out_);
  X509_VERIFY_PARAM* param = SSL_get0_param(s->ssl_);
  if (name.is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.text.c_str()) != 1) return fail("invalid IP address");
  } else {
    // The subject CN is never a name: subjectAltName only.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // The first call sets the name sent as SNI, the second the name the certificate must carry.
    // Without the second, a valid certificate for another host would pass.
    if (SSL_set_tlsext_host_name(s->ssl_, name.text.c_str()) != 1 || SSL_set1_host(s->ssl_, name.text.c_str()) != 1) {
      return fail(openssl_error_text("invalid dns name"));
    }
  }
  std::string wire;
  for (const std::string& p : alpn) {
    if (p.empty() || p.size() > 255) return fail("invalid ALPN protocol name");
    // ALPN's wire form puts a length byte before each name, hence the limit of 255: "h2" and
    // "http/1.1" take 3 + 9 = 12 bytes.
    wire += static_cast<char>(p.size());
    wire += p;
  }
  if (!wire.empty() && SSL_set_alpn_protos(s->ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                                           static_cast<unsigned>(wire.size())) != 0) {
    return fail(openssl_error_text("could not set the ALPN protocols"));
  }
  SSL_set_connect_state(s->ssl_);
  if (!early_bytes.empty()) s->feed(early_bytes);
  for (;;) {
    int rc = SSL_do_handshake(s->ssl_);
    // Sent before `rc` is looked at: on success the client's last message is still in the buffer,
    // and on failure the alert for the peer may be.
    if (auto sent = flush(*s, fd, deadline, cancel); !sent) return fail(std::move(sent).error());
    if (rc == 1) break;
    int err = SSL_get_error(s->ssl_, rc);
    if (err != SSL_ERROR_WANT_READ) return fail(handshake_error(s->ssl_, rc));
    auto got = read_some(fd, deadline, cancel);
    if (!got) return fail(std::move(got).error());
    if (got->empty()) return fail("connection closed during the TLS handshake");
    s->feed(*got);
  }
  return s;
}

std::string TlsSession::alpn_selected() const {
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
}

void TlsSession::feed(std::string_view ciphertext) {
  if (!ciphertext.empty()) BIO_write(in_, ciphertext.data(), static_cast<int>(ciphertext.size()));
}

// Zero can mean "feed more" or "peer closed"; `closed()` tells them apart. One call returns data
// from at most one record, so call again until it gives 0.
Result<size_t> TlsSession::read(char* out, size_t capacity) {
  if (closed_) return size_t{0};
  size_t got = 0;
  int rc = SSL_read_ex(ssl_, out, capacity, &got);
  if (rc == 1) return got;
  int err = SSL_get_error(ssl_, rc);
  if (err == SSL_ERROR_WANT_READ) return size_t{0};
  if (err == SSL_ERROR_ZERO_RETURN) {
    closed_ = true;
    return size_t{0};
  }
  return fail(openssl_error_text("TLS read failed"));
}

// Only encrypts into the output buffer; nothing reaches the peer until the owner sends what
// `take_output` returns.
Result<void> TlsSession::write(std::string_view plaintext) {
  while (!plaintext.empty()) {
    size_t written = 0;
    if (SSL_write_ex(ssl_, plaintext.data(), plaintext.size(), &written) != 1) {
      return fail(openssl_error_text("TLS write failed"));
    }
    plaintext.remove_prefix(written);
  }
  return {};
}

// Hands out each byte once, so the caller must send the pieces completely and in order.
std::string TlsSession::take_output() {
  std::string out;
  size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return out;
  out.resize(pending);
  int n = BIO_read(out_, out.data(), static_cast<int>(pending));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace korvel::net
