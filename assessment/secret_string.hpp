#pragma once
// A text that holds a secret: compares and hashes like its text, but its debug form is "<redacted>"
// (nothing at all when empty). The JSON form is the plain text.

#include <functional>
#include <string>
#include <utility>

namespace korvel::assessment {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string text) : text_(std::move(text)) {}

  const std::string& expose() const { return text_; }
  std::string debug_string() const { return text_.empty() ? std::string() : std::string("<redacted>"); }

  friend bool operator==(const SecretString&, const SecretString&) = default;

 private:
  std::string text_;
};

}  // namespace korvel::assessment

template <>
struct std::hash<korvel::assessment::SecretString> {
  size_t operator()(const korvel::assessment::SecretString& s) const noexcept {
    return std::hash<std::string>{}(s.expose());
  }
};
