/*
 * Builds each log line as a local-time stamp, the area, ": " and the detail, then hands it whole
 * to a replaceable sink or writes it to descriptor 2, under one mutex. logf formats into a
 * 1024-byte stack buffer and allocates only for longer text. setLogSink swaps the sink under the
 * same mutex, so no line reaches a sink while it is being replaced.
 */
#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

#include "base/error.h"

namespace vesk {

namespace {
std::mutex logMu;
// A function-local static is built on first use, so the sink exists even when logging runs during
// static initialization.
std::function<void(std::string_view)>& sinkRef() {
    static std::function<void(std::string_view)> sink;
    return sink;
}
} // namespace

void logLine(std::string_view area, std::string_view detail) {
    time_t now = ::time(nullptr);
    struct tm tm;
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = stamp;
    line.append(area);
    line += ": ";
    line.append(detail);
    line += '\n';
    // Formatting happens before the lock, so only the single write or sink call is serialized.
    std::lock_guard lock(logMu);
    if (auto& sink = sinkRef()) {
        sink(line);
        return;
    }
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

void logf(std::string_view area, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof buf) {
        logLine(area, std::string_view(buf, static_cast<size_t>(n)));
        return;
    }
    // vsnprintf returns the full length it needed: a 1500-byte message gives n = 1500, so it is
    // formatted again into an exact-size string.
    std::string big(static_cast<size_t>(n), '\0');
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size() + 1, fmt, ap);
    va_end(ap);
    logLine(area, big);
}

void setLogSink(std::function<void(std::string_view line)> sink) {
    std::lock_guard lock(logMu);
    sinkRef() = std::move(sink);
}

} // namespace vesk
