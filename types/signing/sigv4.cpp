/*
 * Turns a request and its signing parameters into the headers that authenticate it. The request is
 * first reduced to a canonical text: method, path, sorted query, sorted headers and payload hash.
 * The hash of that text, with the time and the credential scope, forms the string to sign. V4
 * signs it with an HMAC key derived through date, region and service; V4a derives a P-256 key from
 * the credentials and signs with ECDSA. The canonical form must match what the receiver rebuilds,
 * so changes to ordering, blanks or escaping invalidate signatures.
 */
#include "types/signing/sigv4.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "support/text/form_urlencoded.hpp"
#include "support/text/hex.hpp"
#include "types/signing/crypto.hpp"

namespace korvel::types::signing {
namespace {

// The names appear in both the string to sign and the authorization header. The V4a name is also
// the label in its key derivation, so changing it would change the keys.
constexpr std::string_view kAlgorithmV4 = "AWS4-HMAC-SHA256";
constexpr std::string_view kAlgorithmV4a = "AWS4-ECDSA-P256-SHA256";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Escapes use upper-case hex, which matters because the output is signed byte for byte. A blank
// (0x20) becomes "%20", and '/' becomes "%2F" unless it is kept.
std::string encode(std::string_view bytes, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  // The unsigned type keeps the shift below within 0 to 15 for bytes from 0x80 up.
  for (unsigned char c : bytes) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// application/x-www-form-urlencoded decoding: '+' is a blank; a broken %-escape stays as written.
std::string form_decode(std::string_view s) {
  // '+' is replaced before the escapes are decoded, so an escaped plus survives: "a+b%2Bc" gives
  // "a b+c".
  std::string blanks(s);
  std::replace(blanks.begin(), blanks.end(), '+', ' ');
  return text::percent_decode(blanks);
}

// Changes ASCII letters alone and ignores the locale, so header names sort and compare the same
// everywhere.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Leading and trailing blanks removed, runs of blanks made one.
std::string trim_all(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool pending_blank = false;
  for (char c : v) {
    if (c == ' ') {
      // A blank is remembered, not written. Leading blanks are dropped because the output is still
      // empty, and trailing ones because no character follows to flush them: "  one   two " gives
      // "one two". Tabs are kept as ordinary characters.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out += c;
  }
  return out;
}

// Refuses control characters other than tab, line breaks included, but lets bytes from 0x80 up
// through.
bool is_text_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

struct UriParts {
  std::string authority;  // empty in origin form
  std::string path;
  std::string query;
};

// Accepts an absolute URI or one that starts with '/'. The latter leaves the authority empty, and
// the caller then needs a host header.
Result<UriParts> split_uri(std::string_view uri) {
  if (uri.empty()) return fail("Invalid request URI: empty");
  for (unsigned char c : uri)
    if (c < 0x20 || c == 0x7F) return fail("Invalid request URI: control character");
  uri = uri.substr(0, uri.find('#'));
  UriParts parts;
  std::string_view rest = uri;
  if (rest.front() != '/') {
    size_t sep = rest.find("://");
    if (sep == std::string_view::npos || sep == 0) return fail("Invalid request URI: neither absolute nor a path");
    rest.remove_prefix(sep + 3);
    size_t end = std::min(rest.find('/'), rest.find('?'));
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return fail("Invalid request URI: no host");
    parts.authority = std::string(authority);
  }
  size_t q = rest.find('?');
  parts.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
  return parts;
}

// Decodes and re-encodes the names and values, then sorts them, so that different spellings of one
// query sign alike: "b=2&a=x+y" gives "a=x%20y&b=2". A name without '=' gets an empty value, so
// "a" gives "a=".
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      // Splits at the first '='; later ones belong to the value and come out as "%3D".
      size_t eq = pair.find('=');
      std::string_view name = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      params.emplace_back(uri_encode(form_decode(name)), uri_encode(form_decode(value)));
    }
    // At the last pair end equals the query's size, so start moves one past it and the loop stops.
    start = end + 1;
  }
  // Sorting follows encoding because the order is defined on the encoded bytes. Equal names are
  // ordered by value.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

Result<std::tm> utc_fields(std::chrono::system_clock::time_point time) {
  // Rounds down, not towards zero, so half a second before the epoch counts as second -1 and not
  // as 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The range keeps the year at four digits, which the fixed-width date formats and the
  // eight-character date prefix rely on.
  if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999)
    return fail("Signing time is outside the years 0 to 9999");
  return tm;
}

}  // namespace

std::string uri_encode(std::string_view bytes) { return encode(bytes, false); }
std::string uri_encode_path(std::string_view bytes) { return encode(bytes, true); }

// Resolves "." and ".." and drops empty segments: "/v1/a%20b/./c//d" gives "/v1/a%20b/c/d". The
// result starts with '/', even for an empty or relative path.
std::string normalize_uri_path(std::string_view path) {
  if (path.empty()) return "/";
  std::string full = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  // Without a dot or a doubled slash there is nothing to resolve, so the path is returned as it
  // is, trailing slash included.
  if (full.find('.') == std::string::npos && full.find("//") == std::string::npos) return full;
  // The segments are views into the full path, which must stay unchanged until the output is
  // built.
  std::vector<std::string_view> kept;
  std::string_view rest = full;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "..") {
      // A ".." above the root is ignored: "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (auto s : kept) {
    out += '/';
    out += s;
  }
  if (out.empty()) out = "/";
  bool ends_with_slash = false;
  // These endings name a directory, so the slash lost in splitting is put back: "/a/b/.." gives
  // "/a/". A bare "/" already ends in one and gets no second.
  for (std::string_view end : {"/", "/.", "/./", "/..", "/../"})
    if (full.size() >= end.size() && full.compare(full.size() - end.size(), end.size(), end) == 0)
      ends_with_slash = true;
  if (ends_with_slash && out.back() != '/') out += '/';
  return out;
}

Result<std::string> format_amz_date_time(std::chrono::system_clock::time_point time) {
  auto tm = utc_fields(time);
  if (!tm) return fail(std::move(tm).error());
  // tm counts months from 0 and years from 1900, hence the two offsets.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour,
                     tm->tm_min, tm->tm_sec);
}

Result<std::string> format_amz_date(std::chrono::system_clock::time_point time) {
  auto tm = utc_fields(time);
  if (!tm) return fail(std::move(tm).error());
  return fmt::format("{:04}{:02}{:02}", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday);
}

// Chains four HMACs, using each raw 32-byte result as the key of the next. The key therefore holds
// for one date, region and service. Intermediate keys are wiped here; wiping the returned key is
// left to the caller.
std::string signing_key_v4(std::string_view secret_access_key, std::string_view date, std::string_view region,
                           std::string_view service_name) {
  std::string secret = "AWS4";
  secret.append(secret_access_key);
  std::string k_date = hmac_sha256(secret, date);
  OPENSSL_cleanse(secret.data(), secret.size());
  std::string k_region = hmac_sha256(k_date, region);
  std::string k_service = hmac_sha256(k_region, service_name);
  std::string k_signing = hmac_sha256(k_service, "aws4_request");
  for (std::string* k : {&k_date, &k_region, &k_service}) OPENSSL_cleanse(k->data(), k->size());
  return k_signing;
}

Result<SigV4aKeyPair> signing_key_v4a(std::string_view access_key_id, std::string_view secret_access_key) {
  // n - 2 for P-256, big-endian: a candidate above it is rejected, so that candidate + 1 < n.
  static constexpr unsigned char kOrderMinusTwo[32] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x4F};
  std::string input_key = "AWS4A";
  input_key.append(secret_access_key);
  std::string candidate;
  bool found = false;
  // The counter is hashed in as a single byte, so each retry gives a new candidate, and the limit
  // of 254 keeps it within that byte.
  for (int counter = 1; counter <= 254 && !found; ++counter) {
    // NIST SP 800-108 counter mode, one round: i || label || 0x00 || context || L (256 bits).
    std::string fixed("\x00\x00\x00\x01", 4);
    fixed.append(kAlgorithmV4a);
    fixed.push_back('\0');
    fixed.append(access_key_id);
    fixed.push_back(char(counter));
    // The explicit length is needed because the bytes begin with NUL, at which a plain C string
    // would end.
    fixed.append(std::string("\x00\x00\x01\x00", 4));
    if (!candidate.empty()) OPENSSL_cleanse(candidate.data(), candidate.size());
    candidate = hmac_sha256(input_key, fixed);
    // Both sides are big-endian and of equal length, so the byte comparison orders them as
    // numbers.
    found = std::memcmp(candidate.data(), kOrderMinusTwo, 32) <= 0;
  }
  OPENSSL_cleanse(input_key.data(), input_key.size());
  if (!found) return fail("Failed to derive the SigV4a signing key");
  // candidate + 1, big-endian; no carry out of the top byte since candidate <= n - 2.
  for (int i = 31; i >= 0; --i) {
    auto& b = reinterpret_cast<unsigned char&>(candidate[size_t(i)]);
    // Stops at the first byte that doesn't wrap: an ending of 0x12 0xFF becomes 0x13 0x00. The sum
    // is at least 1, as a private scalar must be.
    if (++b != 0) break;
  }
  auto key = ecdsa_p256_key_from_scalar(candidate);
  // Wiped before the error check, so a failed key setup leaves no copy here either.
  OPENSSL_cleanse(candidate.data(), candidate.size());
  if (!key) return fail(std::move(key).error());
  return SigV4aKeyPair{std::move(key->private_scalar), std::move(key->public_x), std::move(key->public_y)};
}

std::string sign_string_v4(std::string_view signing_key, std::string_view string_to_sign) {
  return text::hex_lower(hmac_sha256(signing_key, string_to_sign));
}

// ECDSA is randomised and DER varies in length, so the text differs between calls and may differ
// in length.
Result<std::string> sign_string_v4a(std::string_view private_scalar, std::string_view string_to_sign) {
  auto der = ecdsa_p256_sha256_sign(private_scalar, string_to_sign);
  if (!der) return fail(std::move(der).error());
  return text::hex_lower(*der);
}

// Works in a fixed order: validate, collect the headers to add, build the canonical request, then
// sign. Since the signature covers the added headers, their values must be final before the
// canonical text is built.
Result<SigningOutput> sign_request(const SignableRequest& request, const SigningParams& params) {
  const SigningSettings& settings = params.settings;
  const bool v4a = params.algorithm == SigningAlgorithm::V4a;
  auto uri = split_uri(request.uri);
  if (!uri) return fail(std::move(uri).error());
  if (request.method.empty()) return fail("Invalid request method: empty");
  auto date_time = format_amz_date_time(params.time);
  if (!date_time) return fail(std::move(date_time).error());
  // Taken from the formatted time, so the scope's date can't disagree with the x-amz-date header.
  const std::string date = date_time->substr(0, 8);

  // A hash supplied by the caller is used as given, and the payload is then not read.
  const std::string payload_hash = request.payload_hash ? *request.payload_hash : sha256_hex(request.payload);
  const std::optional<std::string>& token = params.identity.session_token;
  // In other modes a token is still sent as a header but left out of the signature.
  const bool sign_token = token && settings.session_token_mode == SessionTokenMode::Include;
  const bool content_header = settings.payload_checksum_kind == PayloadChecksumKind::XAmzSha256;

  // The headers this signer sets; values of the same names on the request are replaced.
  HeaderFields added;
  added.push_back({"x-amz-date", *date_time});
  if (content_header) added.push_back({"x-amz-content-sha256", payload_hash});
  if (token) added.push_back({"x-amz-security-token", *token});
  if (v4a) added.push_back({"x-amz-region-set", params.region});

  auto is_excluded = [&](const std::string& lower) {
    for (const auto& ex : settings.excluded_headers)
      if (ascii_lower(ex) == lower) return true;
    return false;
  };
  std::vector<std::pair<std::string, std::string>> canon;  // (lower-case name, trimmed value)
  bool has_host = false;
  for (const auto& h : request.headers) {
    std::string name = ascii_lower(h.name);
    if (name.empty()) return fail("Invalid header name: empty");
    // Checked before the exclusions below, so a bad value fails the call even in a header that
    // would not be signed.
    if (!is_text_value(h.value)) return fail(fmt::format("Invalid value of header '{}': not text", name));
    // The authorization header is skipped whatever the exclusion list says, as it is to carry the
    // signature itself.
    if (name == "authorization" ||
        std::any_of(added.begin(), added.end(), [&](const HeaderField& a) { return a.name == name; }))
      continue;
    // Comes before the host check: if host is excluded it counts as missing and is taken from the
    // URI.
    if (is_excluded(name)) continue;
    if (name == "host") has_host = true;
    canon.emplace_back(std::move(name), trim_all(h.value));
  }
  if (!has_host) {
    if (uri->authority.empty()) return fail("Invalid request: no host header and no host in the URI");
    canon.emplace_back("host", uri->authority);
  }
  // The exclusion list isn't applied to these headers.
  for (const auto& a : added)
    if (a.name != "x-amz-security-token" || sign_token) canon.emplace_back(a.name, a.value);
  // Stability matters for repeated names, whose values are joined in request order.
  std::stable_sort(canon.begin(), canon.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonical_headers, signed_headers;
  for (size_t i = 0; i < canon.size(); ++i) {
    if (i > 0 && canon[i].first == canon[i - 1].first) {
      // A repeated name overwrites the previous line break with a comma, so values "a" and "b"
      // give "x:a,b" on one line.
      canonical_headers.back() = ',';
    } else {
      if (!signed_headers.empty()) signed_headers += ';';
      signed_headers += canon[i].first;
      canonical_headers += canon[i].first;
      canonical_headers += ':';
    }
    canonical_headers += canon[i].second;
    canonical_headers += '\n';
  }

  std::string path = uri->path.empty() ? "/" : uri->path;
  // Normalising works on the path before it is encoded again.
  if (settings.uri_path_normalization_mode == UriPathNormalizationMode::Enabled) path = normalize_uri_path(path);
  // A path that is already escaped is escaped once more, so "%20" becomes "%2520". In single mode
  // it is signed exactly as it stands in the URI.
  if (settings.percent_encoding_mode == PercentEncodingMode::Double) path = uri_encode_path(path);

  SigningOutput out;
  // The canonical headers end in a line break of their own, so a blank line separates them from
  // the signed names.
  out.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, path, canonical_query(uri->query),
                                      canonical_headers, signed_headers, payload_hash);
  const std::string_view algorithm = v4a ? kAlgorithmV4a : kAlgorithmV4;
  // V4a leaves the region out of the scope; it is signed through the x-amz-region-set header
  // instead.
  const std::string scope = v4a ? fmt::format("{}/{}/aws4_request", date, params.service_name)
                                : fmt::format("{}/{}/{}/aws4_request", date, params.region, params.service_name);
  out.string_to_sign =
      fmt::format("{}\n{}\n{}\n{}", algorithm, *date_time, scope, sha256_hex(out.canonical_request));

  if (v4a) {
    auto key = signing_key_v4a(params.identity.access_key_id, params.identity.secret_access_key);
    if (!key) return fail(std::move(key).error());
    auto sig = sign_string_v4a(key->private_scalar, out.string_to_sign);
    // Wiped before the result is checked, so the failure path clears the key too.
    OPENSSL_cleanse(key->private_scalar.data(), key->private_scalar.size());
    if (!sig) return fail(std::move(sig).error());
    out.signature = std::move(*sig);
  } else {
    std::string key = signing_key_v4(params.identity.secret_access_key, date, params.region, params.service_name);
    out.signature = sign_string_v4(key, out.string_to_sign);
    OPENSSL_cleanse(key.data(), key.size());
  }

  // The canonical list holds its own copies, so the headers can be moved out here. They keep their
  // order, and authorization follows them.
  out.headers = std::move(added);
  out.headers.push_back({"authorization", fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", algorithm,
                                                      params.identity.access_key_id, scope, signed_headers,
                                                      out.signature)});
  // Credentials, region and service come from outside: a line break in them must not split a header.
  for (const auto& h : out.headers)
    if (!is_text_value(h.value)) return fail(fmt::format("Invalid value of signing header '{}': not text", h.name));
  return out;
}

}  // namespace korvel::types::signing
