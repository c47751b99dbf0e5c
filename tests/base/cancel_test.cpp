#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/cancel.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

// A registration ends by its destructor or by being replaced; either way its function must not
// be running, nor run later, once that returns (callers free what the function uses right after).
TEST(CtxRegistration, DropAndReplaceWaitForARunInProgress) {
    enum class How { destroy, replace };
    for (How how : {How::destroy, How::replace}) {
        SCOPED_TRACE(how == How::destroy ? "destroyed" : "replaced");
        Ctx ctx = Ctx::withCancel(Ctx::background());
        std::atomic<bool> started{false}, finished{false};
        auto reg = std::make_unique<Ctx::Registration>(ctx.onDone([&] {
            started = true;
            std::this_thread::sleep_for(200ms);
            finished = true;
        }));
        std::jthread canceller([&] { ctx.cancel(); });
        while (!started) std::this_thread::yield();
        if (how == How::destroy) reg.reset();
        else *reg = Ctx::Registration();
        EXPECT_TRUE(finished) << "the drop returned while its function still ran";
    }
}

TEST(CtxRegistration, ReplacedBeforeTheEndNeverRuns) {
    Ctx ctx = Ctx::withCancel(Ctx::background());
    std::atomic<int> first{0}, second{0};
    Ctx::Registration reg = ctx.onDone([&] { first++; });
    reg = ctx.onDone([&] { second++; });
    ctx.cancel();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

} // namespace
