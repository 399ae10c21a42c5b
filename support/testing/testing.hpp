#pragma once
// Small helpers shared by the unit tests.

#include <optional>
#include <string>

// Defined in AddressSanitizer builds, whichever compiler names it: CPU bounds and memory figures
// mean something else there.
#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_TEST_ASAN 1
#endif
#endif

namespace korvel::testing {

// The repository root (for fixtures under testdata folders).
std::string source_dir();
// A new empty directory under the build tree's temporary area, removed by nobody: tests are short-lived.
std::string make_temp_dir(const std::string& prefix);
// Debian's own python3, which carries the python3-* packages the test peers need.
inline constexpr const char* kPeerPython = "/usr/bin/python3";

// Sets an environment variable for as long as it lives, then puts the old value (or its absence) back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace korvel::testing
