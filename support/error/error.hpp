#pragma once
// korvel::Error: a message with the chain of causes below it, and Result<T>.
//
// Callers add context in front of a cause (`Error::context`). The main function prints the
// whole chain once as "context: cause: cause"; other formatters walk `causes()`.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace korvel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // This error's own text, without its causes.
  const std::string& message() const { return message_; }
  // The error directly below this one, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // A new error whose text is `context` and whose cause is this error.
  Error context(std::string context) const& { return Error(std::move(context), *this); }
  Error context(std::string context) && { return Error(std::move(context), std::move(*this)); }

  // This error's text followed by each cause's, outermost first.
  std::vector<std::string> chain() const;
  // The chain joined with `separator` (": " for the main function's report).
  std::string chain_text(std::string_view separator = ": ") const;

  friend bool operator==(const Error& a, const Error& b) { return a.chain() == b.chain(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = tl::expected<T, Error>;

// `return fail("text");` from a function returning Result<T>.
inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }
// `return fail_with("context", std::move(result).error());`
inline tl::unexpected<Error> fail_with(std::string context, Error cause) {
  return tl::unexpected<Error>(Error(std::move(context), std::move(cause)));
}

}  // namespace korvel
