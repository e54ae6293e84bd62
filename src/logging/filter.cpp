/*
 * Turns a comma-separated directive text into a list of directives and judges events against it.
 * parse_lossy splits the text, parses each piece with parse_directive, keeps one directive per
 * target, falls back to WARN when none is left and sorts the longest target first, so enabled can
 * stop at the first directive that applies.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace solvane::logging {
namespace {

constexpr std::string_view kInvalid = "invalid filter directive";

std::optional<LevelFilter> parse_level(std::string_view s) {
  // A single digit 0 to 5 is the level itself; otherwise the level is the name's position in
  // names, so "WARN" or "warn" gives 2. Only the input is lowercased, since the names already are.
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return s[0] - '0';
  static constexpr std::array<std::string_view, 6> names = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (s.size() == names[i].size() &&
        std::equal(s.begin(), s.end(), names[i].begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return static_cast<LevelFilter>(i);
    }
  }
  return std::nullopt;
}

// Characters of a target name: word characters (letters, digits, "_", and any non-ASCII
// character), ":" and "-".
bool is_target_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) != 0 || c == '_' || c == ':' || c == '-';
}

DirectiveParse invalid() { return {std::nullopt, std::string(kInvalid)}; }

}  // namespace

DirectiveParse parse_directive(std::string_view piece) {
  // A piece that reads as a level becomes a targetless directive, so "info" is never taken as a
  // target name.
  if (auto level = parse_level(piece)) return {Directive{std::nullopt, false, *level}, {}};
  Directive d;
  std::size_t pos = 0;
  while (pos < piece.size() && is_target_char(piece[pos])) ++pos;
  if (pos > 0) d.target = std::string(piece.substr(0, pos));
  // A bracketed span or field filter is skipped up to the first "]" and only marks the directive
  // dynamic; a missing "]" rejects the piece.
  if (pos < piece.size() && piece[pos] == '[') {
    const std::size_t close = piece.find(']', pos);
    if (close == std::string_view::npos) return invalid();
    d.dynamic = true;
    pos = close + 1;
  }
  if (!d.target && !d.dynamic) return invalid();
  if (pos == piece.size()) return {d, {}};  // a target alone: every level
  if (piece[pos] != '=') return invalid();
  const std::string_view level = piece.substr(pos + 1);
  // Nothing after "=" keeps the default level 5, the same as a target alone.
  if (level.empty()) return {d, {}};
  auto parsed = parse_level(level);
  if (!parsed) return invalid();
  d.level = *parsed;
  return {d, {}};
}

Filter Filter::parse_lossy(std::string_view text, std::string& complaints) {
  Filter f;
  std::size_t start = 0;
  // The "<=" lets the piece after the last comma be read too; empty pieces, from ",," or from the
  // empty text, are skipped.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    DirectiveParse p = parse_directive(piece);
    if (!p.directive) {
      complaints += "ignoring `";
      complaints += piece;
      complaints += "`: ";
      complaints += p.reason;
      complaints += "\n";
      continue;
    }
    // A later directive for the same target replaces an earlier one.
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(), [&](const Directive& d) {
      return d.target == p.directive->target && d.dynamic == p.directive->dynamic;
    });
    if (same != f.directives_.end()) {
      *same = *p.directive;
    } else {
      f.directives_.push_back(*p.directive);
    }
  }
  if (f.directives_.empty()) f.directives_.push_back(Directive{std::nullopt, false, static_cast<LevelFilter>(log::Level::Warn)});
  // Most specific first: longer targets before shorter ones, targetless last.
  std::stable_sort(f.directives_.begin(), f.directives_.end(), [](const Directive& a, const Directive& b) {
    // The +1 puts every targeted directive ahead of the targetless ones; stable_sort keeps the
    // input order among equal lengths.
    const std::size_t la = a.target ? a.target->size() + 1 : 0;
    const std::size_t lb = b.target ? b.target->size() + 1 : 0;
    return la > lb;
  });
  return f;
}

bool Filter::enabled(log::Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    if (d.dynamic) continue;
    if (d.target && !target.starts_with(*d.target)) continue;
    // The first non-dynamic directive whose target is a plain string prefix of the event's target
    // decides. With "warn,korvu::client=debug", a DEBUG (4) event from "korvu::client::conn"
    // passes (4 <= 4), and an INFO (3) event from "other" is dropped (3 > 2).
    return static_cast<LevelFilter>(level) <= d.level;
  }
  return false;
}

}  // namespace solvane::logging
