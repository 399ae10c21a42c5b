#pragma once
// Small helpers shared by the unit tests.

#include <string>

namespace korvel::testing {

// The repository root (for fixtures under testdata folders).
std::string source_dir();
// A new empty directory under the build tree's temporary area, removed by nobody: tests are short-lived.
std::string make_temp_dir(const std::string& prefix);
// Debian's own python3, which carries the python3-* packages the test peers need.
inline constexpr const char* kPeerPython = "/usr/bin/python3";

}  // namespace korvel::testing
