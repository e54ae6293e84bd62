// The process's logging set-up: trace-context propagators, then the log filter and line
// writer installed as the one global subscriber. Settings are read from the environment
// once, here.
#pragma once

#include <optional>
#include <string>

namespace solvane::logging {

// The filter text's variables, first choice first; the second is the conventional filter
// variable of RUST_LOG-style directives.
inline constexpr const char* kLevelVariable = "BREVANTO_LOGGING_LEVEL";
inline constexpr const char* kConventionalVariable = "RUST_LOG";

struct LoggingSettings {
  std::optional<std::string> propagators;    // OTEL_PROPAGATORS
  std::optional<std::string> level;          // BREVANTO_LOGGING_LEVEL
  std::optional<std::string> conventional;   // RUST_LOG
  std::optional<std::string> no_color;       // NO_COLOR

  static LoggingSettings from_environment();
};

// Installs the propagators (OTEL_PROPAGATORS, default "tracecontext").
void init_propagators(const LoggingSettings& settings);

// init_propagators, then the filter (its "ignoring" lines written to standard error) and the
// subscriber. False when a global subscriber was already installed in the process.
bool init_logging(const LoggingSettings& settings);

}  // namespace solvane::logging
