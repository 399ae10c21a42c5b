#pragma once
// The start-up runtime: the main thread runs the program's main function on it. Internal failures
// (broken invariants) end the process with status 101.

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/error/error.hpp"

namespace korvel::runtime {

// Writes "internal failure: <message>" to stderr, flushes stdout and exits with status 101.
[[noreturn]] void internal_failure(std::string_view message);

inline constexpr int kInternalFailureStatus = 101;

class Runtime {
 public:
  // Holds no thread, so it cannot fail today; the start-up keeps its check and failure text.
  [[nodiscard]] static Result<std::unique_ptr<Runtime>> build();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `f` on the calling thread and gives its result.
  template <typename F>
  auto block_on(F&& f) -> std::invoke_result_t<F> {
    return std::forward<F>(f)();
  }

 private:
  Runtime() = default;
};

}  // namespace korvel::runtime
