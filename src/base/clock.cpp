#include "base/clock.h"

#include <thread>

namespace vesk {

namespace {
class RealClock final : public Clock {
public:
    SysTime now() const override { return std::chrono::system_clock::now(); }
    bool sleepFor(Duration d, std::stop_token stop) override {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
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

} // namespace vesk
