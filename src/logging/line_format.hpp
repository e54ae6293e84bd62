// The log line: "<timestamp> <LEVEL> <target>: <message> <name>=<value>...\n", with the
// level right-aligned in five characters, optionally with ANSI colour codes.
#pragma once

#include <string>
#include <string_view>

#include "runtime/log.hpp"

namespace solvane::logging {

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.ffffffZ", or "<unknown time>".
std::string utc_timestamp();

// Formats one event as a whole line (ending with a line feed).
std::string format_line(const log::Event& event, std::string_view timestamp, bool color);

}  // namespace solvane::logging
