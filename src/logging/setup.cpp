/*
 * Reads the logging variables once, installs the propagators, then the filter and line subscriber,
 * writing the filter's complaints to standard error first.
 */
#include "logging/setup.hpp"

#include <unistd.h>

#include "logging/env.hpp"
#include "logging/propagators.hpp"
#include "logging/subscriber.hpp"

namespace solvane::logging {

LoggingSettings LoggingSettings::from_environment() {
  return {env::text("OTEL_PROPAGATORS"), env::text(kLevelVariable), env::text(kConventionalVariable),
          env::text("NO_COLOR")};
}

void init_propagators(const LoggingSettings& settings) {
  // An unset variable means "tracecontext"; a set but empty value selects nothing.
  install_propagators(select_propagators(settings.propagators.value_or("tracecontext")));
}

bool init_logging(const LoggingSettings& settings) {
  init_propagators(settings);
  // Only the first set variable counts, even when its value holds no valid directive.
  const std::string text = settings.level ? *settings.level : settings.conventional.value_or("info");
  std::string complaints;
  Filter filter = Filter::parse_lossy(text, complaints);
  write_all(STDERR_FILENO, complaints);
  // Only a non-empty NO_COLOR turns colour off.
  const bool color = !(settings.no_color && !settings.no_color->empty());
  return install_global_subscriber(std::make_shared<LineSubscriber>(std::move(filter), color));
}

}  // namespace solvane::logging
