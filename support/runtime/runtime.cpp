/*
 * Ends the process on a broken invariant and builds the runtime object.
 */
#include "support/runtime/runtime.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace korvel::runtime {

void internal_failure(std::string_view message) {
  // _Exit skips stdio's own flushing, so buffered output would be lost without this.
  std::fflush(stdout);
  std::string text = "internal failure: " + std::string(message) + "\n";
  (void)!::write(2, text.data(), text.size());
  std::_Exit(kInternalFailureStatus);
}

// std::make_unique cannot reach the private constructor.
Result<std::unique_ptr<Runtime>> Runtime::build() { return std::unique_ptr<Runtime>(new Runtime()); }

}  // namespace korvel::runtime
