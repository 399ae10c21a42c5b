#include "support/os/kerberos_library.hpp"

#include <dlfcn.h>

#include <optional>
#include <string>

namespace korvel::os {
namespace {

Error unavailable(std::string_view what) { return Error("Kerberos is not available: " + std::string(what)); }

std::string loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown loader failure";
}

// Resolves each named symbol of `handle` into its slot; the first one missing gives the error.
class Resolver {
 public:
  explicit Resolver(void* handle) : handle_(handle) {}
  template <typename T>
  void operator()(T& slot, const char* name) {
    if (failure_) return;
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) {
      failure_ = unavailable(loader_error());
      return;
    }
    slot = reinterpret_cast<T>(address);
  }
  // For a data symbol that holds a value of type T: the value.
  template <typename T>
  void value(T& slot, const char* name) {
    T* address = nullptr;
    (*this)(address, name);
    if (!failure_) slot = *address;
  }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  void* handle_;
  std::optional<Error> failure_;
};

Result<void*> open(std::string_view file) {
  // Never closed: the library keeps per-process state (error tables, its context) until exit.
  void* handle = ::dlopen(std::string(file).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(unavailable(loader_error()));
  return handle;
}

}  // namespace

Result<GssapiLibrary> open_gssapi_library(std::string_view file) {
  auto handle = open(file);
  if (!handle) return fail(std::move(handle).error());
  GssapiLibrary lib{};
  Resolver resolve(*handle);
  resolve(lib.acquire_cred, "gss_acquire_cred");
  resolve(lib.import_name, "gss_import_name");
  resolve(lib.init_sec_context, "gss_init_sec_context");
  resolve(lib.delete_sec_context, "gss_delete_sec_context");
  resolve(lib.display_status, "gss_display_status");
  resolve(lib.release_buffer, "gss_release_buffer");
  resolve(lib.release_name, "gss_release_name");
  resolve(lib.release_cred, "gss_release_cred");
  resolve.value(lib.mech_krb5, "gss_mech_krb5");
  resolve.value(lib.krb5_nt_principal_name, "GSS_KRB5_NT_PRINCIPAL_NAME");
  if (resolve.failure()) return fail(*resolve.failure());
  return lib;
}

Result<Krb5Library> open_krb5_library(std::string_view file) {
  auto handle = open(file);
  if (!handle) return fail(std::move(handle).error());
  Krb5Library lib{};
  Resolver resolve(*handle);
  resolve(lib.init_context, "krb5_init_context");
  resolve(lib.free_context, "krb5_free_context");
  resolve(lib.get_default_realm, "krb5_get_default_realm");
  resolve(lib.free_default_realm, "krb5_free_default_realm");
  resolve(lib.get_error_message, "krb5_get_error_message");
  resolve(lib.free_error_message, "krb5_free_error_message");
  if (resolve.failure()) return fail(*resolve.failure());
  return lib;
}

Result<const GssapiLibrary*> gssapi_library() {
  static const Result<GssapiLibrary> lib = open_gssapi_library(kGssapiLibrary);
  if (!lib) return fail(lib.error());  // a copy: the outcome stays for later calls
  return &*lib;
}

Result<const Krb5Library*> krb5_library() {
  static const Result<Krb5Library> lib = open_krb5_library(kKrb5Library);
  if (!lib) return fail(lib.error());  // a copy: the outcome stays for later calls
  return &*lib;
}

}  // namespace korvel::os
