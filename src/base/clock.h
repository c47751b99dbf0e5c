// An injectable clock and sleep, so expiries and back-offs are tested without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

using SysTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
public:
    virtual ~Clock() = default;
    virtual SysTime now() const = 0;
    // Sleeps d or until stop is requested; false when stopped.
    virtual bool sleepFor(Duration d, std::stop_token stop) = 0;
};

// The real clock (process-wide).
Clock& systemClock();

// A clock for tests: time moves only through advance(); sleepers wake when it passes them.
class FakeClock final : public Clock {
public:
    explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1'700'000'000)));
    SysTime now() const override;
    bool sleepFor(Duration d, std::stop_token stop) override;
    void advance(Duration d);
    void set(SysTime t);

private:
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    SysTime now_;
};

// Unix seconds of a time point, and back.
int64_t unixSeconds(SysTime t);
inline int64_t nowUnix(const Clock& c = systemClock()) { return unixSeconds(c.now()); }
SysTime fromUnix(int64_t seconds);

// RFC 3339 text of a time in this machine's local time with its offset ("Z" when it is zero),
// with fractional seconds (trailing zeros dropped) only when they are not zero.
std::string rfc3339Local(SysTime t);
// RFC 3339 in UTC with whole seconds and the zone as "Z" ("2026-12-15T05:20:00Z").
std::string iso(int64_t unixSeconds);
// Reads RFC 3339 text ("2026-12-13T09:30:00.5+01:00", "…Z"); anything else is an error.
Result<SysTime> parseRfc3339(std::string_view text);

} // namespace vesk
