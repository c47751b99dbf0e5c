/*
 * Keeps one system power request in step with the keep-awake mode in force. The setters only
 * record the user's mode and its end time under the mutex. recompute then expires a timed mode,
 * combines it with the agent holds, applies the result and stores the snapshot that state()
 * returns. apply takes a new request before dropping the old one, and release, which the
 * destructor calls, brings the mode to off.
 */
#include "agent/keepawake.h"

#include "base/json_record.h"
#include "base/text.h"

namespace vesk {

namespace {

const char* reasonFor(int mode) {
    return mode == kKeepAwakeDisplay ? "Vesk: keep awake, screen on" : "Vesk: keep awake while sessions run";
}

} // namespace

keepAwake::keepAwake(std::shared_ptr<PowerRequests> power, const Clock& clock)
    : power_(std::move(power)), clock_(clock) {}

keepAwake::~keepAwake() { release(); }

Result<void> keepAwake::setUserMode(int64_t mode) {
    if (mode < kKeepAwakeOff || mode > kKeepAwakeDisplay)
        return fail(format("unknown keep-awake mode %lld", static_cast<long long>(mode)));
    std::lock_guard lock(mu_);
    userMode_ = static_cast<int>(mode);
    // An untimed mode clears any end time left from an earlier timed call.
    userUntil_ = 0;
    return {};
}

Result<void> keepAwake::setUserModeFor(int64_t mode, int64_t seconds) {
    if (mode != kKeepAwakeSystem && mode != kKeepAwakeDisplay) return fail("a timed keep-awake needs a mode other than off");
    if (seconds < 1 || seconds > kMaxKeepAwakeSeconds)
        return fail(format("seconds must be between 1 and %lld", static_cast<long long>(kMaxKeepAwakeSeconds)));
    std::lock_guard lock(mu_);
    userMode_ = static_cast<int>(mode);
    userUntil_ = nowUnix(clock_) + seconds;
    return {};
}

keepAwake::Outcome keepAwake::recompute(int agentMode, std::vector<AwakeHold> holds) {
    Outcome out;
    std::lock_guard lock(mu_);
    // A timed mode past its end falls back to off only here, so it ends at the next recompute
    // rather than at the moment it expires.
    if (userUntil_ != 0 && nowUnix(clock_) >= userUntil_) {
        userMode_ = 0;
        userUntil_ = 0;
    }
    // Live holds raise the mode to agentMode when the user's mode is lower; otherwise the user's
    // mode wins. For example, user 0, agent 1 and one hold give 1; user 2 with holds stays 2; with
    // no holds the user's mode stands.
    int wanted = !holds.empty() && userMode_ < agentMode ? agentMode : userMode_;
    // The first call always counts as a change. After that, any difference in wanted mode, user
    // mode, end time or holds does.
    out.changed = !computed_ || !(wanted == mode_ && userMode_ == sentUserMode_ && userUntil_ == sentUserUntil_ && holds == holds_);
    computed_ = true;
    holds_ = std::move(holds);
    sentUserMode_ = userMode_;
    sentUserUntil_ = userUntil_;
    out.applied = apply(wanted);
    out.state.userMode = userMode_;
    if (userUntil_) out.state.userUntil = userUntil_;
    out.state.mode = mode_;
    out.state.agentMode = agentMode;
    out.state.holds = holds_;
    last_ = out.state;
    return out;
}

KeepAwakeState keepAwake::state() const {
    std::lock_guard lock(mu_);
    return last_;
}

void keepAwake::release() {
    std::lock_guard lock(mu_);
    (void)apply(kKeepAwakeOff);
}

Result<void> keepAwake::apply(int mode) {
    // An unchanged mode keeps the current request. If the system refuses a new one, mode_ and the
    // old request stay as they were, so the next recompute tries again.
    if (mode == mode_) return {};
    PowerHandle next = 0;
    if (mode != kKeepAwakeOff) {
        // The new request first: the machine is never left without one in between.
        auto made = power_->acquire(mode == kKeepAwakeDisplay, reasonFor(mode));
        if (!made) return fail("the system refused the keep-awake request: " + made.error().message());
        next = *made;
    }
    if (request_) power_->release(request_);
    request_ = next;
    display_ = mode == kKeepAwakeDisplay;
    mode_ = mode;
    return {};
}

} // namespace vesk
