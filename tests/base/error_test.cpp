/*
 * Exercises Error and Result: wrap puts context ahead of the cause, is() matches fixed errors by
 * identity rather than by text, and TRY and TRY_CTX return a failure early from functions that
 * return Result.
 */
#include <gtest/gtest.h>

#include "base/error.h"

using namespace vesk;

namespace {
const Error errFixed = Error::make("vault unavailable");

Result<int> half(int v) {
    if (v % 2) return fail(format("odd value %d", v));
    return v / 2;
}

Result<int> quarter(int v) {
    int h = TRY(half(v));
    // Traced for 6: half(6) gives 3, and half(3) fails with "odd value 3", to which TRY_CTX
    // prefixes "second half: ".
    return TRY_CTX(half(h), "second half");
}

Result<void> fixedFailure() { return fail(wrap(errFixed, "opening")); }
} // namespace

TEST(Error, WrapPrintsContextThenCause) {
    auto e = wrap(wrap(Error::make("disk full"), "saving"), "vault migration");
    EXPECT_EQ(e.message(), "vault migration: saving: disk full");
    EXPECT_EQ(e.root().message(), "disk full");
}

TEST(Error, FixedErrorsCompareByIdentity) {
    auto r = fixedFailure();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errFixed));
    EXPECT_FALSE(r.error().is(Error::make("vault unavailable"))); // same text, other error
}

TEST(Error, TryPropagates) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(3).error().message(), "odd value 3");
    EXPECT_EQ(quarter(6).error().message(), "second half: odd value 3");
}
