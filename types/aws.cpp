/*
 * Matches the whole header value against one regular expression, captures the credential text and
 * hands it to the credential parser, which cuts the key at the first slash and checks its
 * characters. The credential parser also works on its own, so it repeats the character check that
 * the expression already makes.
 */
#include "types/aws.hpp"

#include <re2/re2.h>

namespace korvel::types {

namespace {

// \s and \d in their Unicode sense (RE2's own are ASCII only).
#define KORVEL_WS "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

const RE2& sigv4_authorization_regex() {
  static const RE2 re(
      "^AWS4-[^" KORVEL_WS "]+[" KORVEL_WS "]+Credential=([A-Z0-9]+/\\p{Nd}{8}/[^/]+(?:/[^/]+)?/aws4_request),[" KORVEL_WS
      "]*SignedHeaders=([a-z0-9;-]+),[" KORVEL_WS "]*Signature=([a-fA-F0-9]+)$");
  return re;
}

#undef KORVEL_WS

}  // namespace

Result<std::string> extract_sigv4_access_key_id(std::string_view header_value) {
  const RE2& re = sigv4_authorization_regex();
  re2::StringPiece groups[2];
  // UNANCHORED leaves the anchoring to ^ and $ in the pattern. In RE2 this $ matches only at the
  // very end of the text, so even a trailing newline is refused.
  if (!re.Match(re2::StringPiece(header_value.data(), header_value.size()), 0, header_value.size(), RE2::UNANCHORED,
                groups, 2))
    return fail("Header is not a valid AWS SigV4 format or is incomplete.");
  if (groups[1].data() == nullptr) return fail("Regex matched but did not capture credential string.");
  return access_key_id_from_credential(std::string_view(groups[1].data(), groups[1].size()));
}

Result<std::string> access_key_id_from_credential(std::string_view credential) {
  std::string_view key = credential.substr(0, credential.find('/'));
  if (key.empty()) return fail("Invalid credential format: missing access key");
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')))
      return fail("Invalid credential format: access key contains invalid characters");
  return std::string(key);
}

}  // namespace korvel::types
