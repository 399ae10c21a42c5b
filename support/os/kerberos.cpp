/*
 * Starts and completes Kerberos client contexts through a GSSAPI function table, with a fake for
 * tests. start_client_context acquires credentials, imports the principal name and makes the first
 * step, then returns the context along with the token for the server. The caller passes the
 * server's answer to complete_context, which must finish in that single step. The context object
 * owns the GSSAPI handles and gives them back in its destructor.
 */
#include "support/os/kerberos.hpp"

#include "support/os/kerberos_library.hpp"

namespace korvel::os {
namespace {

// Mutual authentication makes the server prove itself too, which is why its token is needed before
// the context is complete.
constexpr OM_uint32 kRequirements = GSS_C_MUTUAL_FLAG | GSS_C_CONF_FLAG;
constexpr const char* kIncomplete = "unable to complete security context";

// The status texts of one code kind, joined with "; ".
std::string status_texts(const GssapiLibrary& gss, OM_uint32 code, int kind) {
  std::string out;
  OM_uint32 more = 0;
  // One status code can have several messages. display_status keeps its position in more, which
  // must start at 0 and returns to 0 after the last message. An error ends the loop with the texts
  // gathered so far.
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = gss.display_status(&minor, code, kind, gss.mech_krb5, &more, &text);
    if (GSS_ERROR(major)) break;
    if (!out.empty()) out += "; ";
    out.append(static_cast<const char*>(text.value), text.length);
    gss.release_buffer(&minor, &text);
  } while (more != 0);
  return out;
}

// Joins both levels as "major text: mechanism text". A minor code of 0 adds nothing, and the fixed
// text stands in when neither level gives a message.
std::string gss_failure_text(const GssapiLibrary& gss, OM_uint32 major, OM_uint32 minor) {
  std::string text = status_texts(gss, major, GSS_C_GSS_CODE);
  if (minor != 0) {
    std::string mech = status_texts(gss, minor, GSS_C_MECH_CODE);
    if (!mech.empty()) text += (text.empty() ? "" : ": ") + mech;
  }
  return text.empty() ? "GSSAPI failure" : text;
}

// Takes ownership of the credentials and the target name. The library is held by reference and
// must outlive the context, since the destructor still calls it.
class GssapiSecurityContext : public SecurityContext {
 public:
  GssapiSecurityContext(const GssapiLibrary& gss, gss_cred_id_t credentials, gss_name_t target)
      : gss_(gss), credentials_(credentials), target_(target) {}
  ~GssapiSecurityContext() override {
    OM_uint32 minor = 0;
    if (context_ != GSS_C_NO_CONTEXT) gss_.delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
    if (target_ != GSS_C_NO_NAME) gss_.release_name(&minor, &target_);
    if (credentials_ != GSS_C_NO_CREDENTIAL) gss_.release_cred(&minor, &credentials_);
  }
  GssapiSecurityContext(const GssapiSecurityContext&) = delete;
  GssapiSecurityContext& operator=(const GssapiSecurityContext&) = delete;

  // One context step; the output token goes to `token` (may stay empty).
  OM_uint32 step(gss_buffer_t input, std::string& token, OM_uint32& minor) {
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    // The first call creates the context in context_, and a later call continues it through the
    // same handle.
    OM_uint32 major = gss_.init_sec_context(&minor, credentials_, &context_, target_, gss_.mech_krb5, kRequirements,
                                            0, GSS_C_NO_CHANNEL_BINDINGS, input, nullptr, &output, nullptr, nullptr);
    if (output.length > 0) token.assign(static_cast<const char*>(output.value), output.length);
    OM_uint32 ignored = 0;
    // The token was copied above, so the library's buffer can go. The separate status variable
    // keeps this call from overwriting the minor code the caller needs for its error text.
    gss_.release_buffer(&ignored, &output);
    return major;
  }

  Result<void> complete_context(std::string_view server_token) override {
    // With no context handle, the step would begin a new context instead of finishing this one.
    if (context_ == GSS_C_NO_CONTEXT) return fail(kIncomplete);
    gss_buffer_desc input{server_token.size(), const_cast<char*>(server_token.data())};
    std::string discarded;
    OM_uint32 minor = 0;
    OM_uint32 major = step(&input, discarded, minor);
    // GSS_S_CONTINUE_NEEDED is not an error code, but it fails here as well, since a further round
    // trip is not supported.
    if (major != GSS_S_COMPLETE) return fail(kIncomplete);
    return {};
  }

 private:
  const GssapiLibrary& gss_;
  gss_cred_id_t credentials_;
  gss_name_t target_;
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
};

class GssapiKerberosSecurity : public KerberosSecurity {
 public:
  Result<StartedSecurityContext> start_client_context(std::string_view service_principal_name) const override {
    auto library = gssapi_library();
    if (!library) return fail(std::move(library).error());
    const GssapiLibrary& gss = **library;
    OM_uint32 minor = 0;
    // Limits the credentials to krb5, so that no other mechanism is picked.
    gss_OID_set_desc mechanisms{1, gss.mech_krb5};
    gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
    OM_uint32 major = gss.acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms, GSS_C_INITIATE,
                                       &credentials, nullptr, nullptr);
    if (GSS_ERROR(major)) return fail(gss_failure_text(gss, major, minor));

    // GSSAPI buffers take a non-const pointer, so the name is copied into a string that lives
    // until import_name has returned.
    std::string name_text(service_principal_name);
    gss_buffer_desc name_buffer{name_text.size(), name_text.data()};
    gss_name_t target = GSS_C_NO_NAME;
    major = gss.import_name(&minor, &name_buffer, gss.krb5_nt_principal_name, &target);
    if (GSS_ERROR(major)) {
      // No context object owns the credentials yet, so they are released by hand, with a separate
      // status so that minor still describes the failed import.
      OM_uint32 ignored = 0;
      gss.release_cred(&ignored, &credentials);
      return fail(gss_failure_text(gss, major, minor));
    }

    // From here on the context owns both handles, and the early returns below release them through
    // its destructor.
    auto context = std::make_unique<GssapiSecurityContext>(gss, credentials, target);
    std::string token;
    major = context->step(GSS_C_NO_BUFFER, token, minor);
    // GSS_ERROR looks at the error bits only, so GSS_S_CONTINUE_NEEDED, the usual answer while the
    // server's token is awaited, passes.
    if (GSS_ERROR(major)) return fail(gss_failure_text(gss, major, minor));
    if (token.empty()) return fail("the security package produced no token");
    return StartedSecurityContext{std::move(context), std::move(token)};
  }
};

// Shares the log with the fake that made it, so a test can still read the released count after the
// context is gone.
class FakeSecurityContext : public SecurityContext {
 public:
  FakeSecurityContext(std::string completing, std::shared_ptr<FakeKerberosSecurity::Log> log)
      : completing_(std::move(completing)), log_(std::move(log)) {}
  ~FakeSecurityContext() override { ++log_->released; }
  Result<void> complete_context(std::string_view server_token) override {
    log_->completed_with.emplace_back(server_token);
    if (server_token != completing_) return fail(kIncomplete);
    return {};
  }

 private:
  std::string completing_;
  std::shared_ptr<FakeKerberosSecurity::Log> log_;
};

}  // namespace

std::shared_ptr<const KerberosSecurity> gssapi_kerberos_security() {
  static const auto security = std::make_shared<const GssapiKerberosSecurity>();
  return security;
}

Result<StartedSecurityContext> FakeKerberosSecurity::start_client_context(std::string_view service_principal_name) const {
  // The name is logged before the failure check, so failed starts show up in started but not in
  // created. Comparing created with released then shows whether any context is still alive.
  log_->started.emplace_back(service_principal_name);
  if (start_failure) return fail(*start_failure);
  ++log_->created;
  return StartedSecurityContext{std::make_unique<FakeSecurityContext>(completing_token, log_), first_token};
}

}  // namespace korvel::os
