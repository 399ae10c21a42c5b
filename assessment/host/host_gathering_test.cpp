/*
 * Exercises the readers of single host facts against fake registry, WMI, COM and adapter sources,
 * then the assembly of the record and the choice of the process member against a gatherer with
 * fixed answers. The reader tests pin down decoding rules and exact error texts, since those texts
 * end up in log lines. Log output is captured around a call and compared as whole lines. One test
 * runs the real wiring on the current machine and compares it with what the system itself reports.
 */
#include "assessment/host/host_gathering.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assessment/testing/log_lines.hpp"
#include "support/os/wide.hpp"
#include "support/os/windows_error.hpp"

namespace korvel::assessment::host {
namespace {

using namespace std::string_literals;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::log_lines;

// Encodes the text as little-endian UTF-16 and adds no terminator, so a case that wants one writes
// it: u"abc" gives 6 bytes, u"abc\0"s gives 8. The s suffix matters, because a plain literal would
// be cut at its first NUL when converted to a string.
os::RegistryValue sz(std::u16string text, std::uint32_t type = os::kRegSz) {
  return os::RegistryValue{type, os::utf16_to_le_bytes(text)};
}

// One registry state and the hostname result it must lead to. An open_failure of 0 leaves opening
// the key alone; another value is the error code the fake returns for it.
struct HostnameCase {
  const char* name;
  std::optional<os::RegistryValue> value;  // none: the value is missing
  bool key_present = true;
  std::uint32_t open_failure = 0;
  Result<std::string> expected;
};

// The hostname accepts only the plain string type, in whole UTF-16 units, with a NUL present. Text
// after the first NUL is ignored, so ab, NUL, cd gives "ab", and a lone surrogate becomes U+FFFD,
// the bytes EF BF BD. Three bytes cannot be split into 2-byte units and are refused by size.
TEST(Hostname, DecodingRules) {
  std::vector<HostnameCase> cases = {
      {"sz", sz(u"WORKER-7\0"s), true, 0, std::string("WORKER-7")},
      {"up to the first NUL", sz(u"ab\0cd\0"s), true, 0, std::string("ab")},
      {"unpaired surrogate", sz(std::u16string{u'a', char16_t(0xD800), u'\0'}), true, 0,
       std::string("a\xEF\xBF\xBD")},
      {"no NUL", sz(u"abc"), true, 0, fail("Missing null terminator in string")},
      {"odd size", os::RegistryValue{os::kRegSz, std::string("a\0\0", 3)}, true, 0,
       fail("Invalid buffer size for UTF-16 string: 3")},
      {"expand sz", sz(u"abc\0"s, os::kRegExpandSz), true, 0, fail("couldn't get the computer name from the registry")},
      {"dword", os::RegistryValue{os::kRegDword, std::string(4, '\0')}, true, 0,
       fail("couldn't get the computer name from the registry")},
      {"value missing", std::nullopt, true, 0, fail("Data not found for value with name 'ComputerName'")},
      {"key missing", std::nullopt, false, 0,
       fail("Provided path not found: \"SYSTEM\\\\CurrentControlSet\\\\Control\\\\ComputerName\\\\ActiveComputerName\"")},
      {"key denied", std::nullopt, true, 5,
       fail("Permission denied for given path: \"SYSTEM\\\\CurrentControlSet\\\\Control\\\\ComputerName\\\\ActiveComputerName\"")},
      {"key other error", std::nullopt, true, 1015,
       fail("An unknown IO error occurred for given path: \"SYSTEM\\\\CurrentControlSet\\\\Control\\\\ComputerName\\\\ActiveComputerName\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = std::make_shared<os::FakeRegistry>();
    if (c.key_present) reg->add_key(std::string(os::kComputerNameKey));
    if (c.value) reg->set_value(std::string(os::kComputerNameKey), "ComputerName", *c.value);
    // Code 5 maps to the permission text, while 1015 has no text of its own and falls into the
    // unknown IO error message.
    if (c.open_failure != 0) reg->fail_open(std::string(os::kComputerNameKey), c.open_failure);
    HostnameGatherer gatherer(reg);
    EXPECT_EQ(gatherer.get(), c.expected);
    // The requested access mask is checked in every case, including those where the key is missing
    // or cannot be opened.
    EXPECT_EQ(reg->last_access(), 0x20019u);
  }
}

// Here the key opens and reading the value fails, so the message names the value instead of the
// key path. The second fail_query replaces the first on the same registry.
TEST(Hostname, ValueReadFailures) {
  auto reg = std::make_shared<os::FakeRegistry>();
  reg->add_key(std::string(os::kComputerNameKey));
  reg->fail_query(std::string(os::kComputerNameKey), "ComputerName", 5);
  EXPECT_EQ(HostnameGatherer(reg).get(), fail("Permission denied for given value name: 'ComputerName'"));
  reg->fail_query(std::string(os::kComputerNameKey), "ComputerName", 1015);
  EXPECT_EQ(HostnameGatherer(reg).get(), fail("An unknown IO error occurred for given value name: 'ComputerName'"));
}

// The machine identifier is decoded more loosely than the hostname: the expandable type is
// accepted with %ID% left as it is, and the strings a and b of a multi-string value are joined as
// "a\nb". Outer white space and trailing NULs are removed. Failures carry the system's own error
// text with its number.
TEST(MachineId, DecodingRules) {
  struct Case {
    const char* name;
    std::optional<os::RegistryValue> value;
    Result<std::string> expected;
  };
  std::vector<Case> cases = {
      {"trimmed", sz(u"  1234-abcd \r\n\0"s), std::string("1234-abcd")},
      {"expand sz not expanded", sz(u"%ID%\0"s, os::kRegExpandSz), std::string("%ID%")},
      {"multi sz joined", sz(u"a\0b\0\0"s, os::kRegMultiSz), std::string("a\nb")},
      {"trailing NULs only removed", sz(u"x\0\0\0"s), std::string("x")},
      {"binary", os::RegistryValue{os::kRegBinary, "ab"},
       fail("The file type being saved or retrieved has been blocked. (os error 222)")},
      {"missing", std::nullopt, fail("The system cannot find the file specified. (os error 2)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os::FakeRegistry reg;
    reg.add_key(std::string(os::kCryptographyKey));
    if (c.value) reg.set_value(std::string(os::kCryptographyKey), "MachineGuid", *c.value);
    EXPECT_EQ(read_machine_guid(reg), c.expected);
  }
  // A failure to open the key is passed on in the same form as a failure to read the value.
  os::FakeRegistry denied;
  denied.fail_open(std::string(os::kCryptographyKey), os::kErrorAccessDenied);
  EXPECT_EQ(read_machine_guid(denied), fail("Access is denied. (os error 5)"));
}

// Two BIOS rows and a row of another class are offered; the result must come from the first BIOS
// row, S-1.
TEST(SerialNumber, FirstRowOfTheBiosClass) {
  os::FakeWmi wmi;
  os::FakeComRuntime com;
  wmi.bios_rows = {os::WmiRow{{"SerialNumber", std::string("S-1")}}, os::WmiRow{{"SerialNumber", std::string("S-2")}}};
  wmi.computer_system_rows = {os::WmiRow{{"SerialNumber", std::string("not this class")}}};
  // COM initialisation is remembered per thread, so a new thread keeps this test independent of
  // what ran before it.
  std::thread([&] { EXPECT_EQ(query_bios_serial_number(wmi, com), std::string("S-1")); }).join();
}

// All rows are converted before the first is taken: a good first row followed by one without
// SerialNumber still fails. An empty result, a number and a null are errors too, each with its own
// text.
TEST(SerialNumber, Failures) {
  struct Case {
    const char* name;
    Result<std::vector<os::WmiRow>> rows;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"no rows", std::vector<os::WmiRow>{}, "No results returned"},
      {"a later row without the property",
       std::vector<os::WmiRow>{os::WmiRow{{"SerialNumber", std::string("S")}}, os::WmiRow{}},
       "Conversion error: Win32_BIOS row without field `SerialNumber`"},
      {"not text", std::vector<os::WmiRow>{os::WmiRow{{"SerialNumber", std::int64_t(7)}}},
       "Conversion error: field `SerialNumber` of Win32_BIOS is not text"},
      {"null", std::vector<os::WmiRow>{os::WmiRow{{"SerialNumber", std::monostate{}}}},
       "Conversion error: field `SerialNumber` of Win32_BIOS is not text"},
      {"query failed", tl::unexpected(Error(os::hresult_failure_text(os::kEFail))),
       "HRESULT Call failed with: 0x80004005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wmi = std::make_shared<os::FakeWmi>();
    wmi->bios_rows = c.rows;
    auto com = std::make_shared<os::FakeComRuntime>();
    // Each case has its own fake COM runtime and needs a thread on which COM has not been
    // initialised yet.
    std::thread([&] { EXPECT_EQ(SerialNumberGatherer(wmi, com).get(), fail(c.expected)); }).join();
  }
}

TEST(SerialNumber, ComInitialisedOncePerThreadAndRetriedAfterFailure) {
  os::FakeWmi wmi;
  wmi.bios_rows = {os::WmiRow{{"SerialNumber", std::string("S")}}};
  os::FakeComRuntime com;
  com.init_result = std::int32_t(0x80004005u);
  // The three queries share one thread on purpose, because both the retry and the reuse depend on
  // per-thread state.
  std::thread([&] {
    EXPECT_EQ(query_bios_serial_number(wmi, com),
              fail("couldn't initialize Windows COM connection: HRESULT Call failed with: 0x80004005"));
    com.init_result = os::kSOk;
    com.security_result = os::kRpcETooLate;  // security already set by the process
    EXPECT_EQ(query_bios_serial_number(wmi, com), std::string("S"));
    EXPECT_EQ(query_bios_serial_number(wmi, com), std::string("S"));
  }).join();
  // The first query fails while initialising and gets no further. The second initialises again,
  // sets security and queries; the third only queries. That makes 2 initialisations, 1 security
  // call and 2 queries.
  EXPECT_EQ(com.init_calls, 2);
  EXPECT_EQ(com.security_calls, 1);
  EXPECT_EQ(wmi.queries(), 2);
}

// The agent identifier must be a binary value and is written as lowercase hex, so the bytes AB 01
// become "ab01". An empty value still counts as an agent, with an empty identifier. The attempt is
// logged first in each case, followed by either the success line or one warning with the reason.
TEST(Sensors, AgentIdentifier) {
  struct Case {
    const char* name;
    std::optional<os::RegistryValue> value;
    std::optional<SensorAssessments> expected;
    std::vector<std::string> lines;
  };
  const std::string attempt = "INFO korvel_assessment::host::sensors Attempting to retrieve CrowdStrike Falcon agent information.";
  const std::string ok = "INFO korvel_assessment::host::sensors Retrieved CrowdStrike Falcon agent information.";
  std::vector<Case> cases = {
      {"bytes", os::RegistryValue{os::kRegBinary, "\xAB\x01"}, SensorAssessments{CrowdstrikeFalconAssessment{"ab01"}},
       {attempt, ok}},
      {"empty", os::RegistryValue{os::kRegBinary, ""}, SensorAssessments{CrowdstrikeFalconAssessment{""}}, {attempt, ok}},
      {"not binary", sz(u"ab\0"s), std::nullopt,
       {attempt,
        "WARN korvel_assessment::host::sensors Unable to retrieve CrowdStrike Falcon agent information: couldn't parse "
        "the CrowdStrike Falcon agent ID in the registry"}},
      {"no sensor", std::nullopt, std::nullopt,
       {attempt,
        "WARN korvel_assessment::host::sensors Unable to retrieve CrowdStrike Falcon agent information: Provided path "
        "not found: \"SYSTEM\\\\CurrentControlSet\\\\Services\\\\CSAgent\\\\Sim\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = std::make_shared<os::FakeRegistry>();
    // Without a value the key is not created either, so the "no sensor" case fails on the path and
    // not on the value name.
    if (c.value) reg->set_value(std::string(kCrowdstrikeKey), "AG", *c.value);
    // Created inside the loop so that the lines of one case do not show up in the next.
    log::ScopedCapture capture;
    EXPECT_EQ(get_sensor_assessments(CrowdstrikeGatherer(reg)), c.expected);
    EXPECT_EQ(log_lines(capture.sink()), c.lines);
  }
}

// Leaves the hardware address and the unicast list at their defaults; tests that need them fill
// them in afterwards.
os::Adapter adapter(std::string name, std::uint32_t type, std::uint32_t flags) {
  os::Adapter a;
  a.adapter_name = std::move(name);
  a.if_type = type;
  a.flags = flags;
  return a;
}

// The family is left at its default, which these tests rely on being IPv4.
os::AdapterAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  os::AdapterAddress x;
  x.bytes = {a, b, c, d};
  return x;
}

// An adapter is dropped as loopback by its type or by its flag: "lo" has only the type, "flagged"
// only the flag. The two that remain must keep their order in the list.
TEST(NetworkInterfaces, LoopbackFilterOrderAndAddresses) {
  auto list = std::make_shared<os::FakeAdapterList>();
  os::Adapter eth = adapter("{GUID-1}", os::kIfTypeEthernet, 0);
  // Eight bytes are given but a MAC address has six, so the last two, 6f and 70, must not appear
  // in the text.
  eth.physical_address = {0x00, 0x1A, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x70};
  eth.physical_address_length = 8;
  eth.unicast = {v4(10, 0, 0, 5), v4(192, 168, 1, 9)};
  os::AdapterAddress six;
  six.family = os::AdapterAddress::Family::Ipv6;
  six.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  // The scope must not show up in the formatted address checked below.
  six.scope_id = 3;
  eth.unicast.push_back(six);
  // The byte FF is not valid UTF-8 and must come out as U+FFFD in the name. The missing hardware
  // address is reported as six zero bytes, not as an absent value.
  os::Adapter tun = adapter("tun\xFF", 53, 0);  // no hardware address
  list->answer = std::vector<os::Adapter>{adapter("lo", os::kIfTypeSoftwareLoopback, 0), eth,
                                          adapter("flagged", os::kIfTypeEthernet, os::kAdapterFlagLoopback), tun};
  auto got = NetworkInterfacesGatherer(list).get();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "{GUID-1}");
  EXPECT_EQ((*got)[0].mac_address, "00:1a:2b:3c:4d:5e");
  ASSERT_EQ((*got)[0].ipv4_addresses.size(), 2u);
  EXPECT_EQ(to_string((*got)[0].ipv4_addresses[0]), "10.0.0.5");
  EXPECT_EQ(to_string((*got)[0].ipv4_addresses[1]), "192.168.1.9");
  ASSERT_EQ((*got)[0].ipv6_addresses.size(), 1u);
  // The groups are 2001, db8, 0, 0, 1, 0, 0, 1. Both zero runs have length two, so the first one
  // is shortened.
  EXPECT_EQ(to_string((*got)[0].ipv6_addresses[0]), "2001:db8::1:0:0:1");
  EXPECT_EQ((*got)[1].name, "tun\xEF\xBF\xBD");
  EXPECT_EQ((*got)[1].mac_address, "00:00:00:00:00:00");
  EXPECT_THAT((*got)[1].ipv4_addresses, IsEmpty());
}

// A failed listing is turned into an empty list here, so the caller gets the same value as for a
// machine with only loopback adapters.
TEST(NetworkInterfaces, OnlyLoopbackOrFailedListingGivesEmptyList) {
  auto list = std::make_shared<os::FakeAdapterList>();
  list->answer = std::vector<os::Adapter>{adapter("lo", os::kIfTypeSoftwareLoopback, os::kAdapterFlagLoopback)};
  EXPECT_EQ(NetworkInterfacesGatherer(list).get(), std::vector<NetworkInterface>{});
  list->answer = tl::unexpected(Error("getifaddrs failed"));
  EXPECT_EQ(NetworkInterfacesGatherer(list).get(), std::vector<NetworkInterface>{});
}

// A gatherer whose five facts are given.
class FixedFacts : public HostAssessmentGathering {
 public:
  // The defaults are successful answers, so a test changes only the facts it is about. The sensors
  // are the exception and start absent.
  Result<std::string> hostname = std::string("h");
  Result<std::string> machine_id = std::string("m");
  Result<std::string> serial = std::string("s");
  std::optional<SensorAssessments> sensors;
  Result<std::vector<NetworkInterface>> interfaces = std::vector<NetworkInterface>{};
  // Records each call with its hash flag, in order; mutable because the overridden getter is
  // const.
  mutable std::vector<std::pair<TimestampedPid, bool>> process_calls;

  Result<std::string> get_hostname() const override { return hostname; }
  Result<std::string> get_machine_id() const override { return machine_id; }
  Result<std::string> get_system_serial_number() const override { return serial; }
  std::optional<SensorAssessments> get_sensor_assessments() const override { return sensors; }
  Result<std::vector<NetworkInterface>> get_network_interfaces() const override { return interfaces; }
  // Returns a record with only the pid set and does not act on the hash flag, which tests check
  // through process_calls.
  std::optional<ProcessAssessment> get_process_assessments(const TimestampedPid& pid, bool hash) const override {
    process_calls.emplace_back(pid, hash);
    ProcessAssessment p;
    p.pid = pid.pid;
    return p;
  }
};

// A complete gathering must log nothing, and the process member stays absent because it is chosen
// elsewhere.
TEST(GatherHostAssessment, AllFactsPresent) {
  FixedFacts facts;
  facts.sensors = SensorAssessments{CrowdstrikeFalconAssessment{"ab"}};
  log::ScopedCapture capture;
  HostAssessment host = gather_host_assessment(facts);
  EXPECT_EQ(host.hostname, "h");
  EXPECT_EQ(host.machine_id, "m");
  EXPECT_EQ(host.system_serial_number, "s");
  EXPECT_EQ(host.sensors, facts.sensors);
  EXPECT_EQ(host.network_interfaces, std::vector<NetworkInterface>{});
  EXPECT_FALSE(host.process.has_value());
  EXPECT_THAT(log_lines(capture.sink()), IsEmpty());
}

// Four reads fail and the sensors are absent, yet only three lines are expected: the serial number
// is dropped silently, and sensor warnings come from the real reader, which is not used here. The
// quotes inside the interface error check that messages are escaped.
TEST(GatherHostAssessment, EachFailureLeavesItsMemberEmpty) {
  FixedFacts facts;
  facts.hostname = fail("couldn't get the computer name from the registry");
  facts.machine_id = fail("Access is denied. (os error 5)");
  facts.serial = fail("No results returned");
  facts.interfaces = fail("job \"failed\"");
  log::ScopedCapture capture;
  HostAssessment host = gather_host_assessment(facts);
  EXPECT_EQ(host.hostname, "");
  EXPECT_EQ(host.machine_id, "");
  EXPECT_FALSE(host.system_serial_number.has_value());
  EXPECT_FALSE(host.sensors.has_value());
  EXPECT_FALSE(host.network_interfaces.has_value());
  EXPECT_THAT(log_lines(capture.sink()),
              ElementsAre("WARN korvel_assessment::host failed to read hostname, \"couldn't get the computer name from the registry\"",
                          "WARN korvel_assessment::host failed to read machine-id, \"Access is denied. (os error 5)\"",
                          "WARN korvel_assessment::host Failed to read network interfaces, \"job \\\"failed\\\"\""));
  // The two strings are written even when empty, while absent optional members are left out of the
  // JSON.
  EXPECT_EQ(to_json_text(host).value(), R"({"hostname":"","machineId":""})");
}

TEST(GatherHostAssessment, FromThisMachine) {
  // Zero-filled and passed with one byte less than its size, so the name ends in a NUL even if
  // gethostname cuts it off.
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::ifstream in("/etc/machine-id");
  std::string id;
  // If the file cannot be read, id stays empty, which is also what the record holds after a failed
  // read.
  std::getline(in, id);
  log::ScopedCapture capture;
  auto gatherer = host_assessment_gatherer(host_gatherer_caches(), runtime::system_clock());
  HostAssessment host = gather_host_assessment(*gatherer);
  EXPECT_EQ(host.hostname, name);
  EXPECT_EQ(host.machine_id, id);
  // Expects a machine without the sensor, as does the warning checked at the end.
  EXPECT_FALSE(host.sensors.has_value());
  ASSERT_TRUE(host.network_interfaces.has_value());
  for (const auto& ni : *host.network_interfaces) EXPECT_NE(ni.name, "lo");
  // Whether this can be opened depends on the machine and the user running the test, so the
  // expectation follows the outcome.
  std::ifstream serial{std::string(os::kProductSerialPath)};
  EXPECT_EQ(host.system_serial_number.has_value(), bool(serial));
  auto lines = log_lines(capture.sink());
  // Looks for one line among the captured ones, because the others vary with the machine.
  EXPECT_THAT(lines, ::testing::Contains(
                         "WARN korvel_assessment::host::sensors Unable to retrieve CrowdStrike Falcon agent information: "
                         "Provided path not found: \"SYSTEM\\\\CurrentControlSet\\\\Services\\\\CSAgent\\\\Sim\""));
}

TEST(SelectProcess, Rules) {
  const std::string warn =
      "WARN korvel_assessment::host Process assessment gathering is disabled, but directive specifies collection of "
      "the client process hash. Unable to collect client process hash. Suggest enabling process-assessment gathering "
      "or updating your access policy.";
  TimestampedPid pid{42, 7};
  const directive::CollectRequest k8s{directive::K8sCollectRequest{{"cm", "key"}}};
  const directive::CollectRequest hash{directive::HashCollectRequest{}};
  // Built from raw JSON with some other type, it must not be taken for a hash request.
  const directive::CollectRequest other{nlohmann::json{{"type", "x"}}};
  const std::vector<directive::CollectRequest> without_hash{k8s, other};
  // The hash request comes last, so a search that looked only at the first entries would miss it.
  const std::vector<directive::CollectRequest> with_hash{k8s, other, hash};
  struct Case {
    const char* name;
    std::optional<TimestampedPid> process;
    std::optional<std::vector<directive::CollectRequest>> requests;
    // The calls the gatherer must receive; an empty list means it must not be asked at all.
    std::vector<std::pair<TimestampedPid, bool>> calls;
    bool present;
    std::vector<std::string> lines;
  };
  // With a process the gatherer is asked exactly once, and the flag is true only if the list holds
  // a hash request. Without a process only the wish for a hash produces the warning.
  std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, {}, false, {}},
      {"no list, process", pid, std::nullopt, {{pid, false}}, true, {}},
      {"list without hash, process", pid, without_hash, {{pid, false}}, true, {}},
      {"hash, process", pid, with_hash, {{pid, true}}, true, {}},
      {"hash, no process", std::nullopt, with_hash, {}, false, {warn}},
      {"list without hash, no process", std::nullopt, without_hash, {}, false, {}},
      {"empty list, process", pid, std::vector<directive::CollectRequest>{}, {{pid, false}}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedFacts facts;
    log::ScopedCapture capture;
    auto got = select_process_assessment(facts, c.process, c.requests);
    EXPECT_EQ(got.has_value(), c.present);
    EXPECT_EQ(facts.process_calls, c.calls);
    EXPECT_EQ(log_lines(capture.sink()), c.lines);
  }
}

}  // namespace
}  // namespace korvel::assessment::host
