/* The floor of `make bench`: only the TLS handshakes a `korvel credentials get` cannot avoid, one after
 * the other, each verified against the given CA file alone (chain and host name), with SNI and, where
 * asked, ALPN that must come back as asked. No request is sent.
 *   handshakes CA-FILE HOST:PORT[/ALPN] ...
 * e.g. handshakes ca.pem acme.id.korvel.test:8443 acme.ec.korvel.test:8443/h2
 * Exits 0 only if every handshake succeeded and verified; says why on stderr otherwise. */
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

static int fail(const char *host, const char *what) {
  fprintf(stderr, "handshakes: %s: %s\n", host, what);
  ERR_print_errors_fp(stderr);
  return 1;
}

static int dial(const char *host, const char *port) {
  struct addrinfo hints = {0}, *list = NULL;
  hints.ai_socktype = SOCK_STREAM;
  int rc = getaddrinfo(host, port, &hints, &list);
  if (rc != 0) {
    fprintf(stderr, "handshakes: %s: %s\n", host, gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  for (struct addrinfo *a = list; a != NULL && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) fprintf(stderr, "handshakes: %s:%s: cannot connect\n", host, port);
  return fd;
}

/* One handshake to "host:port" or "host:port/alpn". */
static int handshake(SSL_CTX *ctx, const char *target) {
  char host[256], alpn[32] = "";
  const char *slash = strchr(target, '/');
  size_t hostport = slash ? (size_t)(slash - target) : strlen(target);
  if (hostport >= sizeof host || (slash && strlen(slash + 1) >= sizeof alpn)) return fail(target, "too long");
  memcpy(host, target, hostport);
  host[hostport] = '\0';
  if (slash) strcpy(alpn, slash + 1);
  char *colon = strrchr(host, ':');
  if (colon == NULL) return fail(target, "no port");
  *colon = '\0';
  const char *port = colon + 1;

  int fd = dial(host, port);
  if (fd < 0) return 1;
  SSL *ssl = SSL_new(ctx);
  int bad = ssl == NULL || !SSL_set_fd(ssl, fd) || !SSL_set_tlsext_host_name(ssl, host) || !SSL_set1_host(ssl, host);
  if (!bad && alpn[0]) {
    unsigned char wire[sizeof alpn + 1];
    wire[0] = (unsigned char)strlen(alpn);
    memcpy(wire + 1, alpn, wire[0]);
    bad = SSL_set_alpn_protos(ssl, wire, wire[0] + 1u) != 0;
  }
  int rc = 0;
  if (bad) {
    rc = fail(host, "cannot set up the TLS session");
  } else if (SSL_connect(ssl) != 1) {
    long verify = SSL_get_verify_result(ssl);
    rc = fail(host, verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "TLS handshake failed");
  } else if (SSL_get_verify_result(ssl) != X509_V_OK) {
    rc = fail(host, X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
  } else if (alpn[0]) {
    const unsigned char *got = NULL;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &got, &len);
    if (len != strlen(alpn) || memcmp(got, alpn, len) != 0) rc = fail(host, "the server did not select the ALPN asked for");
  }
  SSL_free(ssl);
  close(fd);
  return rc;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: handshakes CA-FILE HOST:PORT[/ALPN] ...\n");
    return 2;
  }
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == NULL) return fail(argv[1], "cannot make a TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  if (SSL_CTX_load_verify_locations(ctx, argv[1], NULL) != 1) return fail(argv[1], "cannot load the CA file");
  for (int i = 2; i < argc; i++) {
    if (handshake(ctx, argv[i]) != 0) return 1;
  }
  SSL_CTX_free(ctx);
  return 0;
}
