#pragma once
// Where a gathering reads environment variables: the snapshot the front end took at start-up, or the
// live process environment. A lookup has three outcomes: absent, a Unicode (UTF-8) text, or a value
// that is not valid Unicode, which counts as unreadable.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::assessment::helper {

struct EnvironmentValue {
  enum class State { kAbsent, kText, kNotUnicode };
  State state = State::kAbsent;
  std::string text;  // the value; when kNotUnicode the raw bytes, only for error texts

  // The text, or nothing when absent or not Unicode.
  std::optional<std::string> unicode() const {
    if (state != State::kText) return std::nullopt;
    return text;
  }
};

class EnvironmentSource {
 public:
  virtual ~EnvironmentSource() = default;
  virtual EnvironmentValue lookup(std::string_view name) const = 0;
};

// The environment snapshot: raw operating-system names and values ordered by name (ascending byte order).
using EnvironmentSnapshot = std::map<std::string, std::string>;

// Lookups by exact name in a snapshot held by value.
class SnapshotEnvironment : public EnvironmentSource {
 public:
  explicit SnapshotEnvironment(EnvironmentSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
  EnvironmentValue lookup(std::string_view name) const override;
  const EnvironmentSnapshot& snapshot() const { return snapshot_; }
  // The same lookup in a snapshot the caller holds.
  static EnvironmentValue lookup_in(const EnvironmentSnapshot& snapshot, std::string_view name);

 private:
  EnvironmentSnapshot snapshot_;
};

// The live process environment, read at each lookup.
class LiveEnvironment : public EnvironmentSource {
 public:
  EnvironmentValue lookup(std::string_view name) const override;
};

// The process environment as a snapshot (what the front end takes at start-up).
EnvironmentSnapshot snapshot_process_environment();

// A raw value classified as text or not Unicode.
EnvironmentValue classify_environment_value(std::string raw);

}  // namespace korvel::assessment::helper
