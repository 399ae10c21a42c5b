#pragma once
// GSSAPI and krb5, opened at their first use instead of linked: Debian ships no static archive of them,
// and a run that makes no Kerberos exchange should load neither.

#include <gssapi/gssapi.h>
#include <krb5.h>

#include <string_view>

#include "support/error/error.hpp"

namespace korvel::os {

inline constexpr std::string_view kGssapiLibrary = "libgssapi_krb5.so.2";
inline constexpr std::string_view kKrb5Library = "libkrb5.so.3";

// The entry points of libgssapi_krb5 that the Kerberos client context calls.
struct GssapiLibrary {
  decltype(&::gss_acquire_cred) acquire_cred;
  decltype(&::gss_import_name) import_name;
  decltype(&::gss_init_sec_context) init_sec_context;
  decltype(&::gss_delete_sec_context) delete_sec_context;
  decltype(&::gss_display_status) display_status;
  decltype(&::gss_release_buffer) release_buffer;
  decltype(&::gss_release_name) release_name;
  decltype(&::gss_release_cred) release_cred;
  gss_OID mech_krb5;               // gss_mech_krb5
  gss_OID krb5_nt_principal_name;  // GSS_KRB5_NT_PRINCIPAL_NAME
};

// The entry points of libkrb5 that reading the default realm calls.
struct Krb5Library {
  decltype(&::krb5_init_context) init_context;
  decltype(&::krb5_free_context) free_context;
  decltype(&::krb5_get_default_realm) get_default_realm;
  decltype(&::krb5_free_default_realm) free_default_realm;
  decltype(&::krb5_get_error_message) get_error_message;
  decltype(&::krb5_free_error_message) free_error_message;
};

// Opened once per process, by the first call from any thread; later calls give the same outcome. The error
// names the library and what the loader said, e.g. "Kerberos is not available: libgssapi_krb5.so.2: cannot
// open shared object file: No such file or directory".
[[nodiscard]] Result<const GssapiLibrary*> gssapi_library();
[[nodiscard]] Result<const Krb5Library*> krb5_library();

// The same from the named library, every call anew; for tests.
[[nodiscard]] Result<GssapiLibrary> open_gssapi_library(std::string_view file);
[[nodiscard]] Result<Krb5Library> open_krb5_library(std::string_view file);

}  // namespace korvel::os
