// The desktop process's keep-awake state: the user's mode (for good or until a time), the live
// agent holds and the power request that makes the mode in force take effect.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "platform/power.h"
#include "store/awakehold.h"

namespace vesk {

// 0 off, 1 the system stays awake, 2 the system stays awake and the screen on.
constexpr int kKeepAwakeOff = 0, kKeepAwakeSystem = 1, kKeepAwakeDisplay = 2;
constexpr int64_t kMaxKeepAwakeSeconds = 86400;

struct KeepAwakeState {
    int userMode = 0;
    std::optional<int64_t> userUntil; // Unix seconds; absent: no end
    int mode = 0;
    int agentMode = 1;
    std::vector<AwakeHold> holds;
};
inline auto recordFields(const KeepAwakeState*) {
    using R = KeepAwakeState;
    return rec::fields(rec::req("userMode", &R::userMode), rec::opt("userUntil", &R::userUntil),
                       rec::req("mode", &R::mode), rec::req("agentMode", &R::agentMode), rec::req("holds", &R::holds));
}

class keepAwake {
public:
    explicit keepAwake(std::shared_ptr<PowerRequests> power, const Clock& clock = systemClock());
    ~keepAwake();
    keepAwake(const keepAwake&) = delete;
    keepAwake& operator=(const keepAwake&) = delete;

    // The user's mode with no end; errors for a mode outside 0..2.
    Result<void> setUserMode(int64_t mode);
    // The user's mode for a number of seconds (1..86400), mode 1 or 2.
    Result<void> setUserModeFor(int64_t mode, int64_t seconds);

    struct Outcome {
        KeepAwakeState state;
        bool changed = false;   // worth an event
        Result<void> applied;   // the power request's failure
    };
    // Recomputes the mode from the user's choice and the live holds (already swept) and applies it.
    Outcome recompute(int agentMode, std::vector<AwakeHold> holds);
    // The state of the last recomputation (mode 0 and no holds before the first).
    KeepAwakeState state() const;
    // Ends the power request (mode 0).
    void release();

private:
    Result<void> apply(int mode);

    std::shared_ptr<PowerRequests> power_;
    const Clock& clock_;
    mutable std::mutex mu_;
    int userMode_ = 0;
    int64_t userUntil_ = 0;
    int mode_ = 0;
    std::vector<AwakeHold> holds_;
    int sentUserMode_ = 0;
    int64_t sentUserUntil_ = 0;
    PowerHandle request_ = 0;
    bool display_ = false;
    bool computed_ = false; // the first recomputation always counts as a change
    KeepAwakeState last_;
};

} // namespace vesk
