/*
 * Provides the real process-wide clock, a test clock that moves only when told to, and conversions
 * between time points, Unix seconds and RFC 3339 text. RealClock sleeps on a private condition
 * variable that nothing notifies, so only the timeout or the stop token wakes it. FakeClock
 * sleepers share one condition variable, which advance() and set() notify after changing the time.
 * parseRfc3339 reads fixed-width fields in order, checks their ranges, then converts with timegm
 * and subtracts the offset.
 */
#include "base/clock.h"

#include <cstdio>
#include <ctime>
#include <thread>

#include "base/text.h"

namespace vesk {

namespace {
class RealClock final : public Clock {
public:
    SysTime now() const override { return std::chrono::system_clock::now(); }
    bool sleepFor(Duration d, std::stop_token stop) override {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate is always false, so wait_for returns false on both timeout and stop; the
        // stop_requested check tells them apart, giving true only for a full sleep.
        return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
    }
};
} // namespace

Clock& systemClock() {
    static RealClock clock;
    return clock;
}

FakeClock::FakeClock(SysTime start) : now_(start) {}

SysTime FakeClock::now() const {
    std::lock_guard lock(mu_);
    return now_;
}

bool FakeClock::sleepFor(Duration d, std::stop_token stop) {
    std::unique_lock lock(mu_);
    auto until = now_ + d;
    // The wake time is fixed on entry; if set() moves time backwards, sleepers wait until it again
    // reaches that point.
    cv_.wait(lock, stop, [&] { return now_ >= until; });
    return !stop.stop_requested();
}

void FakeClock::advance(Duration d) {
    {
        std::lock_guard lock(mu_);
        now_ += std::chrono::duration_cast<SysTime::duration>(d);
    }
    cv_.notify_all();
}

void FakeClock::set(SysTime t) {
    {
        std::lock_guard lock(mu_);
        now_ = t;
    }
    cv_.notify_all();
}

int64_t unixSeconds(SysTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

SysTime fromUnix(int64_t seconds) { return SysTime(std::chrono::seconds(seconds)); }

std::string rfc3339Local(SysTime t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    int64_t secs = ns / 1'000'000'000;
    int64_t frac = ns % 1'000'000'000;
    // Before 1970 the remainder is negative: -0.25 s gives secs 0 and frac -250000000, which is
    // corrected to secs -1 and frac 750000000.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    ::localtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (frac != 0) {
        char f[16];
        std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
        std::string fs = f;
        while (fs.back() == '0') fs.pop_back();
        out += fs;
    }
    long off = tm.tm_gmtoff;
    if (off == 0) return out + "Z";
    char o[48];
    // The offset in seconds printed as ±hh:mm; -19800 gives "-05:30".
    std::snprintf(o, sizeof o, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, std::labs(off) % 3600 / 60);
    return out + o;
}

std::string iso(int64_t unixSeconds) {
    time_t tt = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    ::gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

namespace {

// Reads exactly n digits at s[i]; false when they are not all digits.
bool digits(std::string_view s, size_t& i, size_t n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    i += n;
    return true;
}

bool expect(std::string_view s, size_t& i, char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
}

} // namespace

Result<SysTime> parseRfc3339(std::string_view s) {
    auto bad = [&] { return fail(format("cannot parse %s as an RFC 3339 time", goQuote(s).c_str())); };
    size_t i = 0;
    int year, mon, day, hour, min, sec;
    if (!digits(s, i, 4, year) || !expect(s, i, '-') || !digits(s, i, 2, mon) || !expect(s, i, '-') ||
        !digits(s, i, 2, day) || !(expect(s, i, 'T') || expect(s, i, 't')) || !digits(s, i, 2, hour) ||
        !expect(s, i, ':') || !digits(s, i, 2, min) || !expect(s, i, ':') || !digits(s, i, 2, sec))
        return bad();
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The table allows February 29 in every year; the leap-year check below rejects it outside
    // leap years.
    if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] || hour > 23 || min > 59 || sec > 59) return bad();
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (mon == 2 && day == 29 && !leap) return bad();
    int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t start = i;
        int64_t scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Each digit weighs a tenth of the one before, starting at 0.1 s, so ".5" gives
            // 500000000 ns. Digits past the ninth add nothing because scale reaches zero.
            nanos += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return bad();
    }
    int offset = 0;
    if (expect(s, i, 'Z') || expect(s, i, 'z')) {
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int sign = s[i] == '-' ? -1 : 1;
        ++i;
        int oh, om;
        if (!digits(s, i, 2, oh) || !expect(s, i, ':') || !digits(s, i, 2, om) || oh > 23 || om > 59) return bad();
        // "+01:00" gives 3600, which is subtracted below, so 09:30+01:00 becomes 08:30 UTC.
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return bad();
    }
    if (i != s.size()) return bad();
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // timegm reads the fields as UTC, which is why the offset is subtracted.
    int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
    return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

} // namespace vesk
