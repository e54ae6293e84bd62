// The core's log events. The core only describes events (level, target, message and
// named fields); where they go, their line format and the filter belong to the process's
// subscriber, which the Python layer installs as the sink. Without a sink every event is
// dropped at the cost of one atomic load.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace solvane::log {

// Most severe first, as the filter directives rank them.
enum class Level { Error = 1, Warn, Info, Debug, Trace };

// Upper-case name: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Field {
  std::string_view name;
  std::string_view value;
};

struct Event {
  Level level;
  std::string_view target;  // a module path such as "korvu::client"
  std::string_view message;
  std::span<const Field> fields;
};

// Receives every event of the process. Called from any thread, concurrently; must not
// throw and must not call back into the code that logged.
class Sink {
 public:
  virtual ~Sink() = default;
  // Asked before an event is built, so that disabled events cost no formatting.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink (nullptr removes it). Events being written on other
// threads at that moment finish with the sink they started with.
void set_sink(std::shared_ptr<Sink> sink);

bool enabled(Level level, std::string_view target);

// Writes one event if the sink enables it. The message is passed as built; build costly
// messages only after `enabled` said yes.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::Debug, target, message); }
inline void trace(std::string_view target, std::string_view message) { write(Level::Trace, target, message); }

}  // namespace solvane::log
