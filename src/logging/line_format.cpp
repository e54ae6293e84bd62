/*
 * Builds one log line per event: a UTC timestamp from the real-time clock, the level padded to
 * five characters, the target, the message and each field as name=value. With colour on, each
 * styled piece is wrapped in its escape code and followed by a reset; with colour off the same
 * text is written bare.
 */
#include "logging/line_format.hpp"

#include <cstdio>
#include <ctime>

namespace solvane::logging {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// The level's name right-aligned in five characters (" INFO").
std::string padded_level(log::Level level) {
  const std::string_view name = log::level_name(level);
  // Names shorter than five characters get leading spaces, so "INFO" becomes " INFO", while
  // "ERROR" gets none.
  std::string out(name.size() < 5 ? 5 - name.size() : 0, ' ');
  out += name;
  return out;
}

std::string_view level_color(log::Level level) {
  switch (level) {
    case log::Level::Error: return "\x1b[31m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Trace: return "\x1b[35m";
  }
  // A level outside the switch gets no colour code.
  return "";
}

void styled(std::string& out, bool color, std::string_view style, std::string_view text) {
  if (!color) {
    out += text;
    return;
  }
  out += style;
  out += text;
  out += kReset;
}

}  // namespace

std::string utc_timestamp() {
  timespec now{};
  std::tm parts{};
  // A failure of either the clock read or the calendar conversion yields the placeholder.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || gmtime_r(&now.tv_sec, &parts) == nullptr) return "<unknown time>";
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", parts.tm_year + 1900,
                              parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                              static_cast<long>(now.tv_nsec / 1000));
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return "<unknown time>";
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string format_line(const log::Event& event, std::string_view timestamp, bool color) {
  std::string out;
  out.reserve(64 + event.target.size() + event.message.size());
  styled(out, color, kDim, timestamp);
  out += ' ';
  styled(out, color, level_color(event.level), padded_level(event.level));
  out += ' ';
  styled(out, color, kDim, event.target);
  styled(out, color, kDim, ":");
  out += ' ';
  out += event.message;
  // With an empty message the first field follows ": " without an extra space; otherwise each
  // field is preceded by one, as in "target: hello k=v".
  bool first = event.message.empty();
  for (const log::Field& f : event.fields) {
    if (!first) out += ' ';
    first = false;
    styled(out, color, kItalic, f.name);
    styled(out, color, kDim, "=");
    out += f.value;
  }
  out += '\n';
  return out;
}

}  // namespace solvane::logging
