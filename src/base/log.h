// One process-wide logger to standard error: "YYYY/MM/DD HH:MM:SS area: detail".
#pragma once

#include <functional>
#include <string_view>

namespace vesk {

void logLine(std::string_view area, std::string_view detail);
// printf-style detail.
void logf(std::string_view area, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Tests may capture lines; an empty function restores standard error.
void setLogSink(std::function<void(std::string_view line)> sink);

} // namespace vesk
