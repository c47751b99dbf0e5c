// Cancellation contexts: a call that may block is given a Ctx and ends soon after the context
// is cancelled or its deadline passes. Contexts form a tree: cancelling one cancels every
// context derived from it, and a derived context's deadline is never later than its parent's.
//
// A blocked call learns of the end in one of two ways: it polls fd() (readable from the moment
// the context ends), or it registers a callback with onDone that interrupts it from outside.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace vesk {

// The error of a cancelled context; one whose deadline passed says "timed out after <time>".
extern const Error errCancelled; // "cancelled"

class Ctx {
public:
    using Clock = std::chrono::steady_clock;

    // A context that never ends (also what a default-made context is).
    Ctx() = default;
    static Ctx background();
    // A child that ends with its parent or when cancelled through its cancel().
    static Ctx withCancel(const Ctx& parent);
    // A child that also ends `after` from now ("timed out after <after>").
    static Ctx withTimeout(const Ctx& parent, Clock::duration after);

    // Ends this context and its children with errCancelled; later calls do nothing.
    void cancel() const;
    bool done() const;
    // Ended because its deadline (or an ancestor's) passed.
    bool timedOut() const;
    // Why it ended; success while it runs.
    Result<void> err() const;
    // The earliest deadline on the way to the root, if any.
    std::optional<Clock::time_point> deadline() const;
    // Milliseconds left until the deadline (at least 0), or -1 without one.
    int remainingMs() const;
    // A descriptor that becomes readable once the context ended (made on first use; stays
    // valid while any copy of this context lives). -1 when no descriptor could be made.
    int fd() const;

    // Runs fn once when the context ends (at once, on this thread, when it already has).
    // Dropping the returned handle unregisters it; fn never runs after the drop returns.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept = default;
        // Unregisters the one it replaces as the destructor does.
        Registration& operator=(Registration&& o) noexcept;
        ~Registration();

    private:
        friend class Ctx;
        struct Slot;
        std::shared_ptr<Slot> slot_;
    };
    [[nodiscard]] Registration onDone(std::function<void()> fn) const;

    struct State;

private:
    explicit Ctx(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

} // namespace vesk
