// The log filter: which events (by level and target) reach the log, from a directive text
// such as "info", "warn,korvu::client=debug" or "3".
//
// Directives are separated by commas; each is a level ("off", "error", "warn", "info",
// "debug", "trace" in any letter case, or a number 0 to 5), a target prefix with "=" and a
// level, or a target prefix alone (every level of that target). Span and field filters
// ("target[span{field}]=level") are accepted but never match, since the system opens no
// spans. An event is judged by the most specific directive whose target is a prefix of the
// event's target (a directive without a target matches every event); with no matching
// directive it is dropped. A text without any valid directive (the empty text included)
// lets WARN and ERROR through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.hpp"

namespace solvane::logging {

// 0 is "off"; otherwise the most verbose level let through (log::Level values 1 to 5).
using LevelFilter = int;
inline constexpr LevelFilter kOff = 0;

struct Directive {
  std::optional<std::string> target;  // a prefix of the event targets it applies to
  bool dynamic = false;               // has a span or field filter: never matches an event
  LevelFilter level = 5;
};

class Filter {
 public:
  // Parses leniently: each piece that does not parse is skipped after one line
  // "ignoring `<piece>`: <reason>\n" is appended to `complaints`.
  static Filter parse_lossy(std::string_view text, std::string& complaints);

  bool enabled(log::Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // most specific first
};

// One directive, or the reason it is not one.
struct DirectiveParse {
  std::optional<Directive> directive;
  std::string reason;
};
DirectiveParse parse_directive(std::string_view piece);

}  // namespace solvane::logging
