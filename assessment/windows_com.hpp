#pragma once
// COM set up once per thread before WMI queries. Linux has none (os::no_com_runtime()), so here
// the first call only marks the thread.

#include "support/error/error.hpp"
#include "support/os/wmi.hpp"

namespace korvel::assessment {

// The first successful call on a thread initialises COM (multithreaded apartment, default
// security; RPC_E_TOO_LATE counts as success) and marks the thread; later calls do nothing.
// A failure leaves the thread unmarked: "couldn't initialize Windows COM connection: HRESULT ...".
[[nodiscard]] Result<void> windows_com_for_thread(os::ComRuntime& com);

}  // namespace korvel::assessment
