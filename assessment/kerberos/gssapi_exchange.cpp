/*
 * Fetches the attested document with a single HTTP GET authenticated by Kerberos.
 * KerberosAssessmentExchange::get turns the host's domain into a realm, starts a security context
 * for the controller's service principal and sends the first token. The token in the reply must
 * complete that context before the body is parsed, so a document is returned only after
 * completion. Each step ends the run with its own error text, and nothing is sent until the
 * domain, the host and the context are there.
 */
#include "assessment/kerberos/gssapi_exchange.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "assessment/detail/record_reader.hpp"
#include "assessment/host/serial_number_gathering.hpp"
#include "assessment/metadata.hpp"
#include "assessment/windows_com.hpp"
#include "support/http/client.hpp"
#include "support/json/read_helpers.hpp"
#include "support/text/base64.hpp"

namespace korvel::assessment::kerberos {
namespace {

constexpr std::string_view kDocumentPath = "/api/v1/attested-document/kerberos";

// Full Unicode case mapping, independent of the process locale.
std::string upper_case(const std::string& text) {
  std::string out;
  // Full mapping may lengthen the text: "straße" becomes "STRASSE". The root locale keeps "i" from
  // becoming a dotted capital, as Turkish rules would have it; realm names are case-sensitive, so
  // this matters.
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The server's token from the reply head (step by step as the errors are told apart).
Result<std::string> server_token(const http::Response& reply) {
  const http::Header* header = reply.header("WWW-Authenticate");
  if (header == nullptr) return fail("WWW-Authenticate header missing when retrieving Kerberos attested document");
  // Tab and printable ASCII pass; a byte such as 0xE9 ends the reading before a token is cut out.
  for (unsigned char c : header->value) {
    if (c != '\t' && (c < 32 || c > 126)) {
      return fail("WWW-Authenticate header contains invalid characters: failed to convert header to a str");
    }
  }
  const std::string& value = header->value;
  std::size_t first_blank = value.find(' ');
  if (first_blank == std::string::npos) return fail("Token is missing from WWW-Authenticate header");
  // The token runs from the first blank to the second, or to the end. In "Negotiate abc more" the
  // blanks are at 9 and 13, so the length is 13 - 9 - 1 = 3. The word before the first blank is
  // not compared, and two blanks in a row give an empty token.
  std::size_t end = value.find(' ', first_blank + 1);
  std::string_view token = std::string_view(value).substr(
      first_blank + 1, end == std::string::npos ? std::string::npos : end - first_blank - 1);
  auto decoded = text::base64_decode(token);
  if (!decoded) return fail("Token in WWW-Authenticate header is not valid base64: " + text::describe(decoded.error()));
  return std::move(*decoded);
}

}  // namespace

Result<KerberosAssessment> read_kerberos_assessment(std::string_view text) {
  KerberosAssessment out;
  auto r = detail::read_text_record(
      text, "struct KerberosAssessment",
      {detail::text_field("document", out.document), detail::text_field("signature", out.signature)});
  if (!r) return fail(std::move(r).error());
  return out;
}

Result<std::string> query_computer_system_domain(const os::Wmi& wmi, os::ComRuntime& com) {
  if (auto com_ready = windows_com_for_thread(com); !com_ready) return fail(std::move(com_ready).error());
  auto rows = wmi.computer_system();
  if (!rows) return fail(std::move(rows).error());
  return host::first_text_property(*rows, "Win32_ComputerSystem", "Domain");
}

Result<os::StartedSecurityContext> start_kerberos_client_context(const os::KerberosSecurity& security,
                                                                 std::string_view service_principal_name) {
  auto started = security.start_client_context(service_principal_name);
  if (!started) return fail("Unable to initialize Kerberos authentication: " + started.error().chain_text());
  return started;
}

Result<KerberosAssessment> KerberosAssessmentExchange::get() const {
  auto domain = domain_->get();
  if (!domain) return fail("Failed to gather the domain of the host: " + domain.error().chain_text());
  const std::string realm = upper_case(*domain);

  const std::string host = agent_controller_url_.host_text();
  // A URL such as mailto:someone parses but has no host, and the principal would have nothing
  // between "HTTP/" and "@".
  if (host.empty()) return fail("Agent Control URL does not contain a host");
  const std::string service_principal_name = "HTTP/" + host + "@" + realm;

  auto started = start_kerberos_client_context(*security_, service_principal_name);
  if (!started) return fail(std::move(started).error());
  // Released on every path out of this function.
  std::unique_ptr<os::SecurityContext> context = std::move(started->context);
  const std::string client_token = text::base64_encode(started->token);

  // The path starts with a slash, so resolving it replaces the controller URL's own path, query
  // and fragment and keeps its host and port.
  auto target = url::Url::parse(kDocumentPath, &agent_controller_url_);
  if (!target) return fail(target.error().chain_text());

  http::Request request;
  request.method = "GET";
  request.url = target->href();
  request.headers.push_back({"Authorization", "Negotiate " + client_token});
  request.timeout = timeout_;
  request.connect_timeout = timeout_;
  auto reply = metadata_http_client().send(std::move(request));
  if (!reply) {
    const http::Failure& failure = reply.error();
    const std::string cause = failure.error.chain_text("; ");
    // The kind is tested before the time-out flag, so a failure while reading the body is reported
    // as a parsing error even if timed_out is set.
    if (failure.kind == http::Failure::Kind::kBody) return fail("Unable to parse Kerberos attested document: " + cause);
    if (failure.timed_out) {
      return fail("Timeout reached when retrieving Kerberos attested document from the Revuv Azoridiror: " + cause);
    }
    return fail("Unable to retrieve Kerberos attested document from the Revuv Azoridiror: " + cause);
  }
  // The status comes before the token: a 401 that carries a good token is still reported by its
  // status.
  if (!reply->success()) {
    return fail(fmt::format("Error when retrieving Kerberos attested document from Revuv Azoridiror. Status code: {}",
                            reply->status));
  }
  auto token = server_token(*reply);
  if (!token) return fail(std::move(token).error());
  if (auto done = context->complete_context(*token); !done) {
    return fail("Unable to complete the Kerberos security context: " + done.error().chain_text());
  }
  // The context has done its work and is released before the body is parsed; on the earlier
  // returns the unique_ptr does this.
  context.reset();

  auto document = read_kerberos_assessment(reply->body);
  if (!document) return fail("Unable to parse Kerberos attested document: " + document.error().chain_text());
  return std::move(*document);
}

std::shared_ptr<const KerberosAssessmentGathering> gssapi_kerberos_assessment_gathering(url::Url agent_controller_url,
                                                                                     std::chrono::milliseconds timeout) {
  auto domain = std::make_shared<WmiDomainGathering>(os::linux_wmi(), os::no_com_runtime());
  return std::make_shared<KerberosAssessmentExchange>(std::move(agent_controller_url), std::move(domain),
                                                              os::gssapi_kerberos_security(), timeout);
}

}  // namespace korvel::assessment::kerberos
