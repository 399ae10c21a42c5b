#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include <gtest/gtest.h>

#include "support/os/adapters.hpp"
#include "support/os/file_identity.hpp"
#include "support/os/process_info.hpp"
#include "support/os/registry.hpp"
#include "support/os/wide.hpp"
#include "support/os/windows_error.hpp"
#include "support/os/wmi.hpp"
#include "support/testing/testing.hpp"

namespace korvel::os {
namespace {

// Malformed input is replaced, not rejected: a lone surrogate or a stray byte becomes U+FFFD (EF
// BF BD in UTF-8) and the text around it survives.
TEST(Wide, RoundTripsAndReplacesBrokenInput) {
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16("h\xC3\xA9llo \xF0\x9F\x98\x80")), "h\xC3\xA9llo \xF0\x9F\x98\x80");
  // The expected literal is split before "b" because b is a hex digit and would otherwise be taken
  // into the \xBD escape.
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf16_to_utf8(std::u16string{char16_t(0xDC00)}), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_to_utf16("\xFF"), std::u16string(1, char16_t(0xFFFD)));
  // The explicit length keeps the embedded NULs. Five bytes make two whole units, a and b, and the
  // odd last byte is dropped.
  EXPECT_EQ(utf16_from_le_bytes(std::string("a\0b\0c", 5)), u"ab");
  EXPECT_EQ(reg_sz_data("A"), std::string("A\0\0\0", 4));
}

TEST(WindowsError, TextCarriesCode) {
  EXPECT_EQ(windows_error_text(2), "The system cannot find the file specified. (os error 2)");
  EXPECT_EQ(windows_error_text(222), "The file type being saved or retrieved has been blocked. (os error 222)");
}

TEST(LinuxRegistry, ComputerNameIsTheHostName) {
  // The array is zeroed and the call gets one byte less than its size, so the name stays
  // terminated even if it was cut to fit.
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  auto v = linux_registry()->read_local_machine(kComputerNameKey, kComputerNameValue, kKeyRead);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->type, kRegSz);
  EXPECT_EQ(v->data, reg_sz_data(name));
}

// The expected data is the file's text untrimmed, so the line feed that usually ends it has to
// appear in the value too. A host without the file leaves `id` empty, and there the read must
// fail.
TEST(LinuxRegistry, MachineGuidIsTheMachineId) {
  std::ifstream in("/etc/machine-id");
  std::string id((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = linux_registry()->read_local_machine(kCryptographyKey, kMachineGuidValue, kKeyRead);
  if (id.empty()) {
    ASSERT_FALSE(v.has_value());
    return;
  }
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->type, kRegSz);
  EXPECT_EQ(v->data, reg_sz_data(id));
}

// The two failure steps are told apart: an unknown key fails at OpenKey, while an unknown value
// under a key that is served fails at QueryValue.
TEST(LinuxRegistry, SensorKeyIsAbsent) {
  auto v = linux_registry()->read_local_machine("SYSTEM\\CurrentControlSet\\Services\\CSAgent\\Sim", "AG", kKeyRead);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), (RegistryFailure{RegistryFailure::Step::OpenKey, kErrorFileNotFound}));
  auto other = linux_registry()->read_local_machine(kCryptographyKey, "Other", kKeyRead);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().step, RegistryFailure::Step::QueryValue);
}

// Covers each outcome of a fake read. K exists because `set_value` creates it, so W reaches its
// forced failure and X is merely not found; L fails at opening as forced, and M was never
// mentioned, so it is an absent key.
TEST(FakeRegistry, ServesValuesAndFailures) {
  FakeRegistry reg;
  reg.set_value("K", "V", RegistryValue{kRegBinary, "\x01"});
  reg.fail_query("K", "W", kErrorAccessDenied);
  reg.fail_open("L", kErrorAccessDenied);
  ASSERT_TRUE(reg.read_local_machine("K", "V", kKeyRead).has_value());
  EXPECT_EQ(reg.last_access(), kKeyRead);
  EXPECT_EQ(reg.read_local_machine("K", "W", 0).error(),
            (RegistryFailure{RegistryFailure::Step::QueryValue, kErrorAccessDenied}));
  EXPECT_EQ(reg.read_local_machine("K", "X", 0).error(),
            (RegistryFailure{RegistryFailure::Step::QueryValue, kErrorFileNotFound}));
  EXPECT_EQ(reg.read_local_machine("L", "V", 0).error(),
            (RegistryFailure{RegistryFailure::Step::OpenKey, kErrorAccessDenied}));
  EXPECT_EQ(reg.read_local_machine("M", "V", 0).error(),
            (RegistryFailure{RegistryFailure::Step::OpenKey, kErrorFileNotFound}));
}

// The code is printed as its 32-bit pattern in eight upper-case digits: a negative value shows no
// sign, and 0x1A is padded to 0x0000001A.
TEST(Wmi, HresultText) {
  EXPECT_EQ(hresult_failure_text(std::int32_t(0x80041017u)), "HRESULT Call failed with: 0x80041017");
  EXPECT_EQ(hresult_failure_text(0x1A), "HRESULT Call failed with: 0x0000001A");
}

TEST(Wmi, SerialNumberFromSysfsDropsTheLineFeed) {
  std::string dir = testing::make_temp_dir("wmi");
  std::ofstream(dir + "/serial") << "ABC 123\n";
  auto rows = product_serial_rows(dir + "/serial");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows->front().at("SerialNumber")), "ABC 123");
  auto missing = product_serial_rows(dir + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("HRESULT Call failed with: 0x80004005: cannot read ", 0), 0u);
}

// Whether a default realm is configured depends on the host, so both outcomes pass. A success must
// be exactly one row with a domain that is not empty, and a failure must carry the HRESULT prefix.
TEST(Wmi, LinuxComputerSystemIsTheDefaultRealm) {
  auto domain = linux_wmi()->computer_system();
  if (domain.has_value()) {
    ASSERT_EQ(domain->size(), 1u);
    EXPECT_FALSE(std::get<std::string>(domain->front().at("Domain")).empty());
  } else {
    EXPECT_EQ(domain.error().message().rfind("HRESULT Call failed with: ", 0), 0u);
  }
}

TEST(Adapters, LinuxListHasLoopbackTyped) {
  auto list = linux_adapter_list()->list();
  ASSERT_TRUE(list.has_value());
  bool found = false;
  for (const Adapter& a : *list) {
    if (a.adapter_name != "lo") continue;
    found = true;
    EXPECT_EQ(a.if_type, kIfTypeSoftwareLoopback);
    EXPECT_TRUE(a.flags & kAdapterFlagLoopback);
    // The loopback interface may hold several addresses, IPv6 among them, so one IPv4 address
    // starting with 127 is enough.
    bool has_127 = false;
    for (const auto& addr : a.unicast) {
      if (addr.family == AdapterAddress::Family::Ipv4 && addr.bytes[0] == 127) has_127 = true;
    }
    EXPECT_TRUE(has_127);
  }
  EXPECT_TRUE(found);
  // Names must be unique in the list: an interface with several addresses has to gather them in
  // `unicast` and not turn up once per address.
  for (std::size_t i = 0; i < list->size(); ++i) {
    for (std::size_t j = i + 1; j < list->size(); ++j) EXPECT_NE((*list)[i].adapter_name, (*list)[j].adapter_name);
  }
}

TEST(ProcessInfo, ReadsThisProcess) {
  auto pid = std::uint32_t(::getpid());
  char self[4096] = {};
  // `readlink` adds no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(process_exe_path(pid).value(), self);
  std::string name = process_name(pid).value();
  EXPECT_FALSE(name.empty());
  // The kernel cuts the name in comm to 15 bytes, so only its first 8 characters are looked for in
  // the executable's path.
  EXPECT_EQ(std::string(self).find(name.substr(0, 8)) != std::string::npos, true);
  // This ties the test to its binary: the command line must contain "os_tests", so renaming the
  // executable breaks it.
  EXPECT_NE(process_command_line(pid).value().find("os_tests"), std::string::npos);
  EXPECT_FALSE(process_user_name(pid).value().empty());
  EXPECT_GT(process_start_time(pid).value(), 0u);
  // 0x7FFFFFF0 is 2147483632, far above the highest pid Linux hands out, so no process can have
  // it.
  EXPECT_FALSE(process_exe_path(0x7FFFFFF0u).has_value());
  EXPECT_EQ(process_name(0x7FFFFFF0u).error().message().rfind("cannot read /proc/2147483632/comm: ", 0), 0u);
}

// Both files hold the same three bytes, so size alone cannot tell them apart and the inode must.
// They exist at the same time, which rules out a reused inode number.
TEST(FileIdentity, TracksSizeAndInode) {
  std::string dir = testing::make_temp_dir("fileid");
  std::ofstream(dir + "/a") << "abc";
  auto a = file_identity(dir + "/a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size, 3u);
  std::ofstream(dir + "/b") << "abc";
  auto b = file_identity(dir + "/b");
  EXPECT_NE(a->inode, b->inode);
  EXPECT_EQ(file_identity(dir + "/none").error().message(), "No such file or directory");
}

}  // namespace
}  // namespace korvel::os
