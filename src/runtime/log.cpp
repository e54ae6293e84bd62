#include "runtime/log.hpp"

#include <atomic>

namespace solvane::log {

namespace {
std::atomic<std::shared_ptr<Sink>>& sink_cell() {
  static std::atomic<std::shared_ptr<Sink>> cell;
  return cell;
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

void set_sink(std::shared_ptr<Sink> sink) { sink_cell().store(std::move(sink)); }

bool enabled(Level level, std::string_view target) {
  auto sink = sink_cell().load();
  return sink && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto sink = sink_cell().load();
  if (!sink || !sink->enabled(level, target)) return;
  sink->write(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace solvane::log
