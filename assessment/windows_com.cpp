/*
 * Runs the two COM set-up steps in order and remembers success in a thread-local flag.
 */
#include "assessment/windows_com.hpp"

namespace korvel::assessment {

Result<void> windows_com_for_thread(os::ComRuntime& com) {
  thread_local bool initialised = false;
  if (initialised) return {};
  std::int32_t hr = com.initialize_multithreaded();
  if (hr < 0) return fail("couldn't initialize Windows COM connection: " + os::hresult_failure_text(hr));
  hr = com.initialize_security();
  // Security is set once per process, so a second thread gets the too-late code and must still
  // pass.
  if (hr < 0 && hr != os::kRpcETooLate) {
    return fail("couldn't initialize Windows COM connection: " + os::hresult_failure_text(hr));
  }
  initialised = true;
  return {};
}

}  // namespace korvel::assessment
