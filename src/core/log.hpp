#pragma once
// The one process-wide logger: "YYYY/MM/DD HH:MM:SS message" lines on standard error, local time.
#include <string_view>

namespace kelm {

void logLine(std::string_view message);
// Logs the message and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

// Where lines go; tests capture them. Null restores standard error.
using LogSink = void (*)(std::string_view line);
void setLogSink(LogSink sink);

}  // namespace kelm
