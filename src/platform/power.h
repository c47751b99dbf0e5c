// Power requests: keep the computer from sleeping (and, when asked, the screen on) while a
// request is held. On Linux the system part is logind's inhibitor lock ("sleep:idle", held by a
// descriptor), the screen part the desktop portal's idle inhibit, else the freedesktop screen
// saver's. Tests use FakePowerRequests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace vesk {

// 0 is no request.
using PowerHandle = uint64_t;

class PowerRequests {
public:
    virtual ~PowerRequests() = default;
    // A new request; the reason is what the system shows for it.
    virtual Result<PowerHandle> acquire(bool display, const std::string& reason) = 0;
    // Ends a request; nothing for 0 or a handle already ended.
    virtual void release(PowerHandle handle) = 0;
};

// The system's power requests; each D-Bus call waits at most `timeout`.
std::shared_ptr<PowerRequests> systemPowerRequests(std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Records every call; `refuse` makes acquire fail with that text.
class FakePowerRequests : public PowerRequests {
public:
    struct Call {
        std::string op; // "acquire" or "release"
        PowerHandle handle = 0;
        bool display = false;
        std::string reason;
    };
    Result<PowerHandle> acquire(bool display, const std::string& reason) override;
    void release(PowerHandle handle) override;

    std::vector<Call> calls() const;
    std::vector<PowerHandle> live() const;
    void refuse(std::string why);

private:
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::vector<PowerHandle> live_;
    std::string refuse_;
    PowerHandle next_ = 1;
};

} // namespace vesk
