/*
 * Finds the source tree, makes temporary directories and overrides environment variables, which
 * are shared by the whole process.
 */
#include "support/testing/testing.hpp"

#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

namespace korvel::testing {

std::string source_dir() {
  // The environment wins over the built-in path; an empty value counts as unset.
  if (const char* d = std::getenv("KORVEL_SOURCE_DIR"); d != nullptr && *d != '\0') return d;
#ifdef KORVEL_SOURCE_DIR
  return KORVEL_SOURCE_DIR;
#else
  return ".";
#endif
}

std::string make_temp_dir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  return std::string(buf.data());
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copied, since setenv may invalidate the pointer. An empty old value still counts as set.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace korvel::testing
