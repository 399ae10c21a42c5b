/*
 * Loads root certificates from PEM text and serves them to OpenSSL while it builds a chain.
 * Loading decodes the base64 and walks each DER just far enough to copy the subject Name; the full
 * parse waits until an entry is asked for. Installing adds a lookup to the store with the list as
 * its data. OpenSSL then calls back with a name, and the matching entries are parsed, added to the
 * store and one of them returned. The list is filled before it is shared; after that only the
 * parse results change, under the mutex.
 */
#include "support/tls/trust_anchors.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

namespace korvel::tls {

namespace {

// One DER TLV: its tag, and where its content and the whole element end.
struct Tlv {
  // `header` counts the tag and length bytes and `length` the content alone, so the next element
  // starts header + length further on. The bytes 30 82 01 0A give header 4 and length 266.
  unsigned char tag = 0;
  size_t header = 0;
  size_t length = 0;
};

bool read_tlv(std::string_view in, size_t at, Tlv& out) {
  if (at + 2 > in.size()) return false;
  out.tag = static_cast<unsigned char>(in[at]);
  auto first = static_cast<unsigned char>(in[at + 1]);
  size_t len = 0, header = 2;
  if (first < 0x80) {
    len = first;
  } else {
    size_t n = first & 0x7f;
    // A count of 0 is the indefinite form, which DER forbids. At most four length bytes are taken,
    // and they must lie inside the input before the loop reads them.
    if (n == 0 || n > 4 || at + 2 + n > in.size()) return false;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[at + 2 + i]);
    header += n;
  }
  // The checks above ensure that at + header is within the input, so the subtraction cannot wrap,
  // and no sum with an unchecked `len` is formed.
  if (len > in.size() - at - header) return false;
  out.header = header;
  out.length = len;
  return true;
}

// The subject Name of a certificate, by walking tbsCertificate; empty when the structure is off.
std::string subject_of(std::string_view der) {
  Tlv cert, tbs, t;
  // The outer element must fill the input exactly; trailing bytes give an empty subject.
  if (!read_tlv(der, 0, cert) || cert.tag != 0x30 || cert.header + cert.length != der.size()) return {};
  if (!read_tlv(der, cert.header, tbs) || tbs.tag != 0x30) return {};
  size_t at = cert.header + tbs.header;
  size_t end = at + tbs.length;
  // [0] version (optional), serial, signature algorithm, issuer, validity, subject.
  const unsigned char want[] = {0x02, 0x30, 0x30, 0x30};
  if (!read_tlv(der, at, t)) return {};
  // Version 1 certificates leave the version out, so the first element is looked at before it is
  // skipped.
  if (t.tag == 0xa0) at += t.header + t.length;
  for (unsigned char tag : want) {
    // read_tlv checks only against the whole certificate, so `end` stops the walk from going on
    // into the signature fields.
    if (at >= end || !read_tlv(der, at, t) || t.tag != tag) return {};
    at += t.header + t.length;
  }
  if (at >= end || !read_tlv(der, at, t) || t.tag != 0x30) return {};
  // Tag and length are kept, because the name OpenSSL asks for is encoded as a whole element too
  // and the two are compared byte by byte.
  return std::string(der.substr(at, t.header + t.length));
}

// Decodes the base64 body of one PEM section, skipping line breaks and blanks; none when a
// character is outside the alphabet. A bundle holds a few hundred KiB of it, read once per run.
std::optional<std::string> pem_body_to_der(std::string_view body) {
  // Built at compile time. Alphabet characters map to 0 to 63 and the rest to negative classes, so
  // one lookup sorts each character.
  static constexpr auto kValues = [] {
    std::array<signed char, 256> v{};
    v.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    v['\n'] = v['\r'] = v[' '] = v['\t'] = -2;  // skipped
    v['='] = -3;                                // padding: the end
    return v;
  }();
  std::string der;
  der.reserve(body.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : body) {
    const signed char v = kValues[static_cast<unsigned char>(c)];
    if (v >= 0) {
      // Four characters of 6 bits make three bytes: "TWFu" gathers 0x4D616E, which is "Man".
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      if (++count == 4) {
        der += static_cast<char>(bits >> 16);
        der += static_cast<char>(bits >> 8);
        der += static_cast<char>(bits);
        bits = 0;
        count = 0;
      }
    } else if (v == -3) {
      break;
    } else if (v == -1) {
      return std::nullopt;
    }
  }
  // Two characters left over hold 12 bits, one byte and 4 spare bits: "TQ" gives 1232 >> 4 = 77,
  // 'M'. Three hold 18 bits, two bytes and 2 spare.
  if (count == 2) der += static_cast<char>(bits >> 4);
  if (count == 3) {
    der += static_cast<char>(bits >> 10);
    der += static_cast<char>(bits >> 2);
  }
  // A single character left over has only 6 bits, too few for a byte, so the text was cut short.
  if (count == 1) return std::nullopt;
  return der;
}

// The DER of each CERTIFICATE section of a PEM text.
std::vector<std::string> pem_certificates(std::string_view pem, bool first_only) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = pem.find(kBegin, at)) != std::string_view::npos) {
    size_t body = at + kBegin.size();
    size_t end = pem.find(kEnd, body);
    // A section without an end marker stops the scan, and the sections before it are kept.
    if (end == std::string_view::npos) break;
    at = end + kEnd.size();
    std::optional<std::string> der = pem_body_to_der(pem.substr(body, end - body));
    // A section that does not decode is passed over and the search goes on, also with first_only.
    if (!der) continue;
    out.push_back(std::move(*der));
    if (first_only) break;
  }
  return out;
}

}  // namespace

TrustAnchors::~TrustAnchors() {
  for (Entry& e : entries_) {
    // Frees only the list's own references; a store that was given a certificate holds another.
    if (e.parsed != nullptr) X509_free(e.parsed);
  }
}

void TrustAnchors::add(std::string der) {
  // The subject must be taken before `der` is moved into the entry. A certificate without a
  // readable subject is dropped, so size() can be smaller than the number of sections.
  std::string subject = subject_of(der);
  if (subject.empty()) return;
  entries_.push_back(Entry{std::move(der), std::move(subject), nullptr, false});
}

X509* TrustAnchors::certificate(size_t i) const {
  // Held during the parse, so threads that ask for the same entry parse it once. The returned
  // pointer belongs to the list and stays valid as long as the list does.
  std::lock_guard lock(mu_);
  Entry& e = entries_[i];
  if (e.parsed == nullptr && !e.failed) {
    // d2i_X509 advances the pointer it is given, so it gets a copy.
    const auto* p = reinterpret_cast<const unsigned char*>(e.der.data());
    e.parsed = d2i_X509(nullptr, &p, static_cast<long>(e.der.size()));
    if (e.parsed == nullptr) {
      // The failure is remembered so that the parse is not tried again, and the error queue is
      // cleared so that a later OpenSSL call on this thread does not seem to have failed.
      e.failed = true;
      ERR_clear_error();
    }
  }
  return e.parsed;
}

size_t TrustAnchors::parsed_count() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Entry& e : entries_) n += e.parsed != nullptr ? 1 : 0;
  return n;
}

std::vector<size_t> TrustAnchors::by_subject(std::string_view name) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    // Needs no lock, since subjects do not change once the list is shared. Several roots may carry
    // one name, so the search goes on after a match.
    if (entries_[i].subject == name) out.push_back(i);
  }
  return out;
}

std::shared_ptr<const TrustAnchors> TrustAnchors::from_pem_text(std::string_view pem) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<TrustAnchors> out(new TrustAnchors());
  for (std::string& der : pem_certificates(pem, false)) out->add(std::move(der));
  return out;
}

namespace {

Result<std::string> read_file(const std::string& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return fail(fmt::format("could not open {}", path));
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  // fread gives 0 both at the end and on an error; only ferror tells them apart.
  if (std::ferror(f.get())) return fail(fmt::format("could not read {}", path));
  return out;
}

}  // namespace

Result<std::shared_ptr<const TrustAnchors>> TrustAnchors::from_pem_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) return fail(std::move(text).error());
  return from_pem_text(*text);
}

Result<std::shared_ptr<const TrustAnchors>> TrustAnchors::first_of_pem_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) return fail(std::move(text).error());
  std::shared_ptr<TrustAnchors> out(new TrustAnchors());
  for (std::string& der : pem_certificates(*text, true)) out->add(std::move(der));
  // Parses now, while nobody else has the list, so that an unusable certificate shows as an empty
  // list to the caller.
  if (out->size() == 1 && out->certificate(0) == nullptr) out->entries_.clear();
  return std::shared_ptr<const TrustAnchors>(std::move(out));
}

namespace {

// Finds the roots of a chain in the lazily parsed anchors. OpenSSL asks by subject name;
// the matches are added to the context's store, where its own search then finds them.
int find_by_subject(X509_LOOKUP* ctx, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509) return 0;
  auto* anchors = static_cast<const TrustAnchors*>(X509_LOOKUP_get_method_data(ctx));
  if (anchors == nullptr) return 0;
  unsigned char* der = nullptr;
  // With a null `der` OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free. The matches are indexes and do not depend on it.
  int len = i2d_X509_NAME(name, &der);
  if (len <= 0) return 0;
  std::vector<size_t> matches = anchors->by_subject(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  if (matches.empty()) {
    // The same name may be encoded differently; compare canonical forms.
    for (size_t i = 0; i < anchors->size(); ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(anchors->subject(i).data());
      // This slower path decodes each stored Name but no certificate, so it keeps the parsing
      // lazy.
      X509_NAME* n = d2i_X509_NAME(nullptr, &p, static_cast<long>(anchors->subject(i).size()));
      if (n != nullptr && X509_NAME_cmp(n, name) == 0) matches.push_back(i);
      X509_NAME_free(n);
    }
  }
  bool found = false;
  X509_STORE* store = X509_LOOKUP_get_store(ctx);
  for (size_t i : matches) {
    X509* cert = anchors->certificate(i);
    if (cert == nullptr) continue;
    // All matches are added, not just the returned one, because roots of the same name can have
    // different keys and OpenSSL may need to try another.
    X509_STORE_add_cert(store, cert);
    // The set1 call takes a reference and the free below gives it back; the certificate stays
    // alive through the list's own.
    if (!found && X509_OBJECT_set1_X509(ret, cert) == 1) {
      // OpenSSL takes its own reference of what a lookup returns; `ret` must not hold one.
      X509_free(cert);
      found = true;
    }
  }
  // Entries or names that did not parse may have left errors, which must not leak into the
  // handshake.
  ERR_clear_error();
  return found ? 1 : 0;
}

// OpenSSL calls this from C: nothing may be thrown through it.
int lookup_by_subject(X509_LOOKUP* ctx, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  // The vectors and strings used in the search can throw when memory runs out; that is reported as
  // not found.
  try {
    return find_by_subject(ctx, type, name, ret);
  } catch (...) {
    ERR_clear_error();
    return 0;
  }
}

X509_LOOKUP_METHOD* anchors_lookup_method() {
  // Made once, even with several threads, and kept for the life of the process because installed
  // lookups go on using it. If creation fails the null is kept too, and each install returns
  // false.
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("korvel trust anchors");
    if (m != nullptr) X509_LOOKUP_meth_set_get_by_subject(m, &lookup_by_subject);
    return m;
  }();
  return method;
}

}  // namespace


bool install_trust_anchors(X509_STORE* store, const TrustAnchors* anchors) {
  X509_LOOKUP_METHOD* method = anchors_lookup_method();
  X509_LOOKUP* lookup = method == nullptr ? nullptr : X509_STORE_add_lookup(store, method);
  if (lookup == nullptr) return false;
  // OpenSSL's slot takes a plain void pointer, hence the cast; find_by_subject reads it back as
  // const. The list is borrowed, not owned.
  X509_LOOKUP_set_method_data(lookup, const_cast<TrustAnchors*>(anchors));
  return true;
}

}  // namespace korvel::tls
