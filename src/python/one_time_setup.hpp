// The process's one-time set-up, run by the first awaited get_client: logging and
// trace-context propagators, then the TLS library. A failure marks it failed for good; every
// later call then fails again as an internal fault, without retrying.
#pragma once

namespace solvane::py {

// Runs the set-up unless it has run; throws InternalFault when it fails or failed before.
// Called with the interpreter lock held; it never gives the lock up, so the lock serialises
// concurrent first calls.
void ensure_one_time_setup();

}  // namespace solvane::py
