#include "support/os/kerberos_library.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/os/kerberos.hpp"

namespace korvel::os {
namespace {

using ::testing::HasSubstr;

std::string oid_bytes(gss_OID oid) { return std::string(static_cast<const char*>(oid->elements), oid->length); }

TEST(KerberosLibrary, OpensTheInstalledLibraries) {
  auto gss = open_gssapi_library(kGssapiLibrary);
  ASSERT_TRUE(gss) << gss.error().message();
  // 1.2.840.113554.1.2.2, and its principal name type .1
  EXPECT_EQ(oid_bytes(gss->mech_krb5), "\x2a\x86\x48\x86\xf7\x12\x01\x02\x02");
  EXPECT_EQ(oid_bytes(gss->krb5_nt_principal_name), "\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01");
  auto krb5 = open_krb5_library(kKrb5Library);
  ASSERT_TRUE(krb5) << krb5.error().message();
  krb5_context ctx = nullptr;
  ASSERT_EQ(krb5->init_context(&ctx), 0);
  krb5->free_context(ctx);
}

TEST(KerberosLibrary, MissingLibraryOrEntryPointIsNamed) {
  const std::string missing = "libgssapi_krb5.so.0-absent";
  auto gss = open_gssapi_library(missing);
  ASSERT_FALSE(gss);
  EXPECT_EQ(gss.error().message(),
            "Kerberos is not available: " + missing + ": cannot open shared object file: No such file or directory");
  auto krb5 = open_krb5_library(missing);
  ASSERT_FALSE(krb5);
  EXPECT_EQ(krb5.error().message(), gss.error().message());

  // A library that is there but is not the one asked for: the first entry point it lacks.
  struct Case {
    Result<void> (*open)();
    const char* first_entry_point;
  } cases[] = {
      {[] { return open_gssapi_library("libc.so.6").map([](auto&&) {}); }, "gss_acquire_cred"},
      {[] { return open_krb5_library("libc.so.6").map([](auto&&) {}); }, "krb5_init_context"},
  };
  for (const auto& c : cases) {
    auto r = c.open();
    ASSERT_FALSE(r) << c.first_entry_point;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("Kerberos is not available: "));
    EXPECT_THAT(r.error().message(), HasSubstr(std::string("undefined symbol: ") + c.first_entry_point));
  }
}

bool mapped(const std::string& file) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("/" + file) != std::string::npos;
}

// Reports which of the libraries are mapped before and after each stage, then ends the process.
[[noreturn]] void report_first_use() {
  const std::string gss(kGssapiLibrary);
  const std::string krb5(kKrb5Library);
  const bool at_start = mapped(gss) || mapped(krb5);
  (void)gssapi_kerberos_security();
  const bool after_setup = mapped(gss) || mapped(krb5);
  const bool opened = gssapi_library().has_value() && krb5_library().has_value();
  std::fprintf(stderr, "at start %d, after set-up %d, opened %d, after use %d %d\n", at_start, after_setup, opened,
               mapped(gss), mapped(krb5));
  std::exit(0);
}

// In a process of its own, so that no other test has opened the libraries before.
TEST(KerberosLibraryDeathTest, LoadedAtFirstUseOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(report_first_use(), ::testing::ExitedWithCode(0), "at start 0, after set-up 0, opened 1, after use 1 1");
}

}  // namespace
}  // namespace korvel::os
