// Trace-context propagation: the process-wide text-map propagator, a composite of the W3C
// Trace Context and W3C Baggage propagators as OTEL_PROPAGATORS selects. No message of the
// system carries trace context; the installed set is kept for whoever asks.
#pragma once

#include <string_view>
#include <vector>

namespace solvane::logging {

enum class Propagator { TraceContext, Baggage };

// The propagators a selection text names: "tracecontext" and "baggage" anywhere in it, as
// exact substrings, in that order.
std::vector<Propagator> select_propagators(std::string_view selection);

void install_propagators(std::vector<Propagator> propagators);
std::vector<Propagator> installed_propagators();

}  // namespace solvane::logging
