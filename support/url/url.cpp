/*
 * Turns URL text into its separate components, edits single components and writes them back as
 * text. Parsing decodes the bytes to code points and walks them with a state machine that fills a
 * Url in place; the text between authority and path goes to the host parser, which chooses between
 * IPv6, opaque, IPv4 and domain forms. The setters re-enter the same machine at a later state, so
 * their text gets the same percent-encoding as parsed text. A state that appends to an optional
 * component needs it engaged beforehand, which is done by the preceding state or by the setter.
 */
#include "support/url/url.hpp"

#include <memory>

#include <fmt/format.h>
#include <unicode/uidna.h>

#include "support/text/form_urlencoded.hpp"
#include "support/text/hex.hpp"
#include "support/text/utf8.hpp"

namespace korvel::url {
namespace {

// Lies above U+10FFFF, so it cannot equal a real code point, and it fails every range test in the
// character predicates. States can therefore test for the end of input like any other character.
constexpr char32_t kEof = 0xFFFFFFFF;

constexpr const char* kEmptyHost = "empty host";
constexpr const char* kIdnaError = "invalid international domain name";
constexpr const char* kInvalidPort = "invalid port number";
constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kInvalidDomainCharacter = "invalid domain character";
constexpr const char* kRelativeWithoutBase = "relative URL without a base";
constexpr const char* kRelativeWithOpaqueBase = "relative URL with a cannot-be-a-base base";

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Percent-encode sets, as predicates on ASCII code points (everything above 0x7E is always encoded).
bool in_c0_control_set(char32_t c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(char32_t c) { return in_query_set(c) || c == '\''; }
// '?' and, through the query set, '#' belong here because the path setter treats both as ordinary
// text: setting "a?b" stores "a%3Fb", which cannot turn into a query when the URL is written out
// and parsed again.
bool in_path_set(char32_t c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// '%' is in none of the sets passed here, so escapes already in the input pass through unchanged
// and are not encoded twice.
void percent_encode(std::string& out, char32_t cp, bool (*in_set)(char32_t)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (cp < 0x80 && !in_set(cp)) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  // Encoding works per UTF-8 byte, not per code point: U+00E9 becomes the bytes C3 A9 and is
  // written as "%C3%A9".
  std::string bytes;
  text::append_utf8(bytes, cp);
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

// Lossy UTF-8 decoding: a lead byte with the continuation bytes after it becomes one U+FFFD.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  // The loop has no increment of its own; it relies on next_code_point moving i past what it
  // consumed.
  for (std::size_t i = 0; i < s.size();) {
    out.push_back(text::next_code_point(s, i, text::Utf8Replacement::kAnnouncedSequence));
  }
  return out;
}

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied to domains after percent-decoding and IDNA mapping. A '%' still present at that point is
// rejected here, whereas an opaque host keeps its escapes and so uses the smaller host set.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || (c <= 0x1F) || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hex after 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is not a number, which is what makes "1..2" fail as an IPv4 address.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Reached with nothing left only for a bare "0x", which counts as zero. A lone "0" stays
  // decimal, and the octal branch needs a second character.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = text::hex_digit_value(ch);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The clamp keeps the next multiplication by at most 16 within 64 bits, and the clamped value
    // still fails each range check in parse_ipv4, even the widest one for a single part.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // stays too big without overflowing
  }
  return value;
}

// Returns at least one part, so callers may use back() unchecked: "" gives one empty part and
// "a.b." gives "a", "b" and "". The views point into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts as well.
bool ends_in_a_number(std::string_view s) {
  std::vector<std::string_view> parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    // Plain digits are tested separately because parse_ipv4_number refuses "09" as bad octal. With
    // this test "foo.09" is still taken for an address and then fails, instead of passing as a
    // domain name.
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(static_cast<unsigned char>(c));
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view s) {
  std::vector<std::string_view> parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> n = parse_ipv4_number(part);
    if (!n) return fail(kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(kInvalidIpv4);
  }
  // The last part fills all the bytes the earlier parts leave over: four parts give a limit of
  // 256, two parts 2^24, one part 2^32. So "1.256" is accepted and becomes 256 + (1 << 24), which
  // is 1.0.1.0.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(kInvalidIpv4);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  // The test for "xn--" runs on the lowered text so that "XN--" is found too. Such labels go to
  // ICU even when they are pure ASCII, because their punycode has to be validated.
  bool simple = true;
  for (unsigned char c : domain) {
    if (c >= 0x80) simple = false;
  }
  std::string lowered;
  for (char c : domain) lowered.push_back(static_cast<char>(lower(static_cast<unsigned char>(c))));
  // Plain ASCII names without punycode labels map to their lower case; ICU is asked for the rest.
  if (simple && lowered.find("xn--") == std::string::npos) {
    if (lowered.empty()) return fail(kIdnaError);
    return lowered;
  }
  UErrorCode status = U_ZERO_ERROR;
  // Nontransitional processing keeps characters such as the sharp s distinct instead of mapping
  // them to "ss". The smart pointer closes the handle on each return path.
  std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status),
      uidna_close);
  if (U_FAILURE(status)) return fail(kIdnaError);
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                          out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // On overflow ICU returns the length it needs, so a second call with exactly that size is
  // enough. Status must be reset first, since ICU functions return at once when they are handed a
  // failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(length), '\0');
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return fail(kIdnaError);
  // CheckHyphens and VerifyDnsLength are off in the URL Standard.
  const uint32_t ignored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                           UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // Problems with the name itself are reported in info.errors while status still says success, so
  // both have to be checked.
  if ((info.errors & ~ignored) != 0) return fail(kIdnaError);
  out.resize(static_cast<std::size_t>(length));
  // Mapping can remove characters, so a non-empty input may still end up as an empty name.
  if (out.empty()) return fail(kIdnaError);
  return out;
}

// Works on the text as given: it is neither percent-decoded nor lowercased. The forbidden
// characters are refused before encoding, and what remains has just controls and non-ASCII
// escaped.
Result<Host> parse_opaque_host(std::string_view input) {
  for (char32_t c : decode_utf8(input)) {
    if (is_forbidden_host_code_point(c)) return fail(kInvalidDomainCharacter);
  }
  std::string out;
  for (char32_t c : decode_utf8(input)) percent_encode(out, c, in_c0_control_set);
  return Host(OpaqueHost{out});
}

std::string ipv4_text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots count as dots, in either case, so "%2E." climbs a level just as ".." does. The path
// state leaves '%' alone, so these spellings arrive here intact.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(lower(static_cast<unsigned char>(c))));
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {
bool scheme_is_special(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp";
}
}  // namespace

// The order of the tests matters. Brackets mean IPv6 for any scheme; a non-special scheme then
// takes an empty or opaque host; only special schemes go on to decoding, IDNA and the IPv4 test.
Result<Host> parse_host(std::string_view input, bool is_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(kInvalidIpv6);
    std::optional<text::Ipv6Pieces> pieces = text::parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return fail(kInvalidIpv6);
    return Host(Ipv6{*pieces});
  }
  if (!is_special) {
    if (input.empty()) return Host(EmptyHost{});
    return parse_opaque_host(input);
  }
  if (input.empty()) return fail(kEmptyHost);
  // Decoding comes before the forbidden character check, so "a%2Fb" turns into "a/b" and is
  // refused for its slash. The check also covers characters that IDNA mapping produces.
  std::string domain = text::percent_decode(input);
  Result<std::string> ascii = domain_to_ascii(domain);
  if (!ascii) return fail(std::move(ascii).error());
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return fail(kInvalidDomainCharacter);
  }
  if (ends_in_a_number(*ascii)) {
    Result<std::uint32_t> v4 = parse_ipv4(*ascii);
    if (!v4) return fail(v4.error());
    return Host(Ipv4{*v4});
  }
  return Host(Domain{*ascii});
}

std::string host_to_text(const Host& host) {
  // There is no catch-all overload, so adding an alternative to Host fails to compile until its
  // text form is given here.
  struct Visitor {
    std::string operator()(const Domain& d) const { return d.name; }
    std::string operator()(const Ipv4& a) const { return ipv4_text(a.address); }
    std::string operator()(const Ipv6& a) const { return "[" + text::ipv6_to_text(a.pieces) + "]"; }
    std::string operator()(const OpaqueHost& h) const { return h.text; }
    std::string operator()(const EmptyHost&) const { return ""; }
  };
  return std::visit(Visitor{}, host);
}

// The setters start at kPathStart, kQuery or kFragment; a full parse starts at kSchemeStart.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Keeps no data of its own: progress lives in locals of run, and results go straight into the
// private fields of the Url. After a failure that Url may be partly filled, so Url::parse returns
// the error and drops the object.
class Parser {
 public:
  // The basic URL parser; `state_override` is used by the setters.
  static Result<void> run(std::string_view raw, const Url* base, Url& url, std::optional<State> state_override) {
    std::u32string in = decode_utf8(raw);
    // Outer spaces and controls are trimmed just for a full parse. In a setter they are part of
    // the value and get percent-encoded.
    if (!state_override) {
      std::size_t b = 0;
      std::size_t e = in.size();
      while (b < e && in[b] <= 0x20) ++b;
      while (e > b && in[e - 1] <= 0x20) --e;
      in = in.substr(b, e - b);
    }
    // Tabs and line breaks are dropped wherever they stand, for setters too, so a URL wrapped over
    // two lines still parses.
    std::u32string cleaned;
    for (char32_t c : in) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    in.swap(cleaned);

    State state = state_override.value_or(State::kSchemeStart);
    std::u32string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    // `p` may step one before the start; signed arithmetic keeps that well defined.
    std::ptrdiff_t p = 0;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
    auto remaining_starts_with = [&](char32_t c) { return p + 1 < n && in[p + 1] == c; };

    // Each pass handles one code point and then advances. A state that does --p hands the same
    // character to the next state. This works at the end as well: p drops to n - 1, the exit test
    // below fails, and the next state sees kEof itself.
    for (;; ++p) {
      const char32_t c = p < n ? in[p] : kEof;
      // Taken before the switch, so it is stale once a state assigns scheme_. The branches that do
      // so call url.is_special() again.
      const bool special = url.is_special();
      switch (state) {
        case State::kSchemeStart:
          if (is_alpha(c)) {
            buffer.push_back(lower(c));
            state = State::kScheme;
          } else {
            state = State::kNoScheme;
            --p;
          }
          break;
        case State::kScheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer.push_back(lower(c));
          } else if (c == ':') {
            url.scheme_ = to_ascii(buffer);
            buffer.clear();
            if (url.is_special()) {
              // With a base of the same special scheme, "http:foo" is a relative reference. With
              // another base or none, the same text names the host "foo".
              if (base != nullptr && base->scheme_ == url.scheme_) {
                state = State::kSpecialRelativeOrAuthority;
              } else {
                state = State::kSpecialAuthoritySlashes;
              }
            } else if (remaining_starts_with('/')) {
              state = State::kPathOrAuthority;
              ++p;
            } else {
              // Engaged even if nothing follows, since its presence marks the URL as opaque and
              // kOpaquePath appends through it.
              url.opaque_path_ = std::string();
              state = State::kOpaquePath;
            }
          } else {
            buffer.clear();
            state = State::kNoScheme;
            // What looked like a scheme was not one, as in "foo/bar". The loop increment turns -1
            // into 0, so the whole input is read again as a relative reference.
            p = -1;
          }
          break;
        case State::kNoScheme:
          if (base == nullptr) return fail(kRelativeWithoutBase);
          if (base->has_opaque_path() && c != '#') return fail(kRelativeWithOpaqueBase);
          // An opaque base has no segments to resolve against, so only a fragment can be applied
          // to it: "#f" on "mailto:x" gives "mailto:x#f".
          if (base->has_opaque_path() && c == '#') {
            url.scheme_ = base->scheme_;
            url.opaque_path_ = base->opaque_path_;
            url.query_ = base->query_;
            url.fragment_ = std::string();
            state = State::kFragment;
          } else {
            state = State::kRelative;
            --p;
          }
          break;
        case State::kSpecialRelativeOrAuthority:
          if (c == '/' && remaining_starts_with('/')) {
            state = State::kSpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::kRelative;
            --p;
          }
          break;
        case State::kPathOrAuthority:
          if (c == '/') {
            state = State::kAuthority;
          } else {
            state = State::kPath;
            --p;
          }
          break;
        case State::kRelative:
          // base is non-null here, because kNoScheme fails without one and
          // kSpecialRelativeOrAuthority is entered only with one.
          url.scheme_ = base->scheme_;
          if (c == '/' || (url.is_special() && c == '\\')) {
            state = State::kRelativeSlash;
          } else {
            url.username_ = base->username_;
            url.password_ = base->password_;
            url.host_ = base->host_;
            url.port_ = base->port_;
            url.path_ = base->path_;
            url.query_ = base->query_;
            // An empty reference keeps the base's path and query but not its fragment. "?x" keeps
            // the path and replaces the query.
            if (c == '?') {
              url.query_ = std::string();
              state = State::kQuery;
            } else if (c == '#') {
              url.fragment_ = std::string();
              state = State::kFragment;
            } else if (c != kEof) {
              url.query_.reset();
              // The last segment is the base's file name, so "c" against "/a/b" leaves "/a" and
              // ends as "/a/c".
              if (!url.path_.empty()) url.path_.pop_back();
              state = State::kPath;
              --p;
            }
          }
          break;
        case State::kRelativeSlash:
          if (url.is_special() && (c == '/' || c == '\\')) {
            state = State::kSpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::kAuthority;
          } else {
            // One slash keeps the base's authority but none of its path. Two slashes, as in
            // "//other/x", replace the authority too and keep just the scheme.
            url.username_ = base->username_;
            url.password_ = base->password_;
            url.host_ = base->host_;
            url.port_ = base->port_;
            state = State::kPath;
            --p;
          }
          break;
        case State::kSpecialAuthoritySlashes:
          if (c == '/' && remaining_starts_with('/')) {
            state = State::kSpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::kSpecialAuthorityIgnoreSlashes;
            --p;
          }
          break;
        case State::kSpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::kAuthority;
            --p;
          }
          break;
        case State::kAuthority:
          if (c == '@') {
            if (at_sign_seen) buffer.insert(0, U"%40");
            at_sign_seen = true;
            for (char32_t b : buffer) {
              // The first ':' separates the user name from the password and is dropped. Later ones
              // are data and are encoded as "%3A".
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              percent_encode(password_token_seen ? url.password_ : url.username_, b, in_userinfo_set);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::kHost;
          } else {
            buffer.push_back(c);
          }
          break;
        case State::kHost:
          // Inside brackets a colon belongs to the IPv6 address, so in "[::1]:80" only the last
          // one starts the port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return fail(kEmptyHost);
            Result<Host> host = parse_host(to_utf8(buffer), special);
            if (!host) return fail(std::move(host).error());
            url.host_ = *host;
            buffer.clear();
            state = State::kPort;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            --p;
            if (special && buffer.empty()) return fail(kEmptyHost);
            Result<Host> host = parse_host(to_utf8(buffer), special);
            if (!host) return fail(std::move(host).error());
            url.host_ = *host;
            buffer.clear();
            state = State::kPathStart;
            if (state_override) return {};
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer.push_back(c);
          }
          break;
        case State::kPort:
          if (is_digit(c)) {
            buffer.push_back(c);
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\') || state_override) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char32_t d : buffer) {
                port = port * 10 + (d - '0');
                // Checking after each digit keeps the sum far below overflow however long the
                // digit run is; leading zeros do no harm.
                if (port > 65535) return fail(kInvalidPort);
              }
              std::optional<std::uint16_t> def = default_port(url.scheme_);
              if (def && *def == port) {
                url.port_.reset();
              } else {
                url.port_ = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            if (state_override) return {};
            state = State::kPathStart;
            --p;
          } else {
            return fail(kInvalidPort);
          }
          break;
        case State::kPathStart:
          if (special) {
            state = State::kPath;
            if (c != '/' && c != '\\') --p;
          } else if (!state_override && c == '?') {
            url.query_ = std::string();
            state = State::kQuery;
          } else if (!state_override && c == '#') {
            url.fragment_ = std::string();
            state = State::kFragment;
          } else if (c != kEof) {
            state = State::kPath;
            if (c != '/') --p;
          } else if (state_override && !url.host_) {
            // Reached when set_path gets empty text on a non-special URL without a host; the path
            // then becomes "/". With a host it stays empty.
            url.path_.emplace_back();
          }
          break;
        case State::kPath:
          if (c == kEof || c == '/' || (special && c == '\\') || (!state_override && (c == '?' || c == '#'))) {
            const bool slash = c == '/' || (special && c == '\\');
            std::string segment = to_utf8(buffer);
            if (is_double_dot(segment)) {
              if (!url.path_.empty()) url.path_.pop_back();
              // A trailing ".." leaves an empty segment so that the slash survives: "/a/b/.."
              // becomes "/a/". At the root there is nothing to pop, so the path cannot climb above
              // it.
              if (!slash) url.path_.emplace_back();
            } else if (is_single_dot(segment) && !slash) {
              url.path_.emplace_back();
            } else if (!is_single_dot(segment)) {
              url.path_.push_back(segment);
            }
            buffer.clear();
            if (c == '?') {
              url.query_ = std::string();
              state = State::kQuery;
            } else if (c == '#') {
              url.fragment_ = std::string();
              state = State::kFragment;
            }
          } else {
            std::string encoded;
            percent_encode(encoded, c, in_path_set);
            // The encoded text is pure ASCII, so widening it byte by byte and converting it back
            // with to_utf8 leaves it unchanged.
            for (char e : encoded) buffer.push_back(static_cast<unsigned char>(e));
          }
          break;
        case State::kOpaquePath:
          if (c == '?') {
            url.query_ = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::kFragment;
          } else if (c != kEof) {
            percent_encode(*url.opaque_path_, c, in_c0_control_set);
          }
          break;
        case State::kQuery:
          if ((!state_override && c == '#') || c == kEof) {
            if (c == '#') {
              url.fragment_ = std::string();
              state = State::kFragment;
            }
          } else {
            // In the query setter '#' does not end the query; it lands here and is stored as
            // "%23".
            percent_encode(*url.query_, c, special ? in_special_query_set : in_query_set);
          }
          break;
        case State::kFragment:
          if (c != kEof) percent_encode(*url.fragment_, c, in_fragment_set);
          break;
      }
      // Tested after the switch so that kEof is processed once in the final state, which flushes
      // the last path segment or host.
      if (p >= n) break;
    }
    return {};
  }

 private:
  static std::string to_ascii(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) out.push_back(static_cast<char>(c));
    return out;
  }
  static std::string to_utf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) text::append_utf8(out, c);
    return out;
  }
};

Result<Url> Url::parse(std::string_view input, const Url* base) {
  Url url;
  Result<void> r = Parser::run(input, base, url, /*state_override=*/std::nullopt);
  if (!r) return fail(std::move(r).error());
  return url;
}

bool Url::is_special() const { return scheme_is_special(scheme_); }

std::string Url::host_text() const { return host_ ? host_to_text(*host_) : std::string(); }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// Each segment brings its own leading slash, so one empty segment gives "/" and no segments give
// "".
std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const std::string& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_text();
    if (port_) out += fmt::format(":{}", *port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::redacted() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//" + host_text();
    if (port_) out += fmt::format(":{}", *port_);
  }
  out += path();
  return out;
}

void Url::set_path(std::string_view path) {
  if (opaque_path_) return;
  // Must be emptied first because the parser appends segments. The result can be ignored: no state
  // reachable from kPathStart in a setter run fails.
  path_.clear();
  Url& self = *this;
  (void)Parser::run(path, nullptr, self, State::kPathStart);
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    return;
  }
  std::string_view q = *query;
  // One leading '?' is taken as the separator; a second one is kept as part of the query.
  if (!q.empty() && q.front() == '?') q.remove_prefix(1);
  query_ = std::string();
  (void)Parser::run(q, nullptr, *this, State::kQuery);
}

void Url::append_query_pair(std::string_view key, std::string_view value) {
  if (!query_) query_ = std::string();
  // No '&' is written into an empty query, so "?" becomes "?k=v" and not "?&k=v".
  if (!query_->empty()) query_->push_back('&');
  *query_ += text::form_urlencode(key);
  query_->push_back('=');
  *query_ += text::form_urlencode(value);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    return;
  }
  std::string_view f = *fragment;
  if (!f.empty() && f.front() == '#') f.remove_prefix(1);
  fragment_ = std::string();
  (void)Parser::run(f, nullptr, *this, State::kFragment);
}

std::string redact_url_text(std::string_view text) {
  if (Result<Url> url = Url::parse(text)) return url->redacted();
  std::size_t cut = text.find_first_of("?#");
  std::string_view s = text.substr(0, cut);
  std::size_t authority = s.find("://");
  if (authority != std::string_view::npos) {
    std::size_t start = authority + 3;
    std::size_t end = s.find_first_of("/\\", start);
    std::size_t at = s.rfind('@', end == std::string_view::npos ? s.npos : end);
    if (at != std::string_view::npos && at >= start) {
      return std::string(s.substr(0, start)) + std::string(s.substr(at + 1));
    }
  }
  return std::string(s);
}

}  // namespace korvel::url
