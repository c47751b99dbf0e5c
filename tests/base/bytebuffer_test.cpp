/*
 * Checks ByteBuffer against a std::string that receives the same scripted appends, consumes and
 * takes, with size and view compared after every step. A second test checks that move construction
 * and move assignment carry the bytes across, and that the target keeps working afterwards.
 */
#include "base/bytebuffer.h"

#include <gtest/gtest.h>

using namespace vesk;

// Appends across the buffer's growth, drops from the front and hands over to a string, checked
// against a plain string doing the same.
TEST(ByteBuffer, KeepsWhatAStringWould) {
    // One scripted action; n is read only by 'a' and 'c', so a take carries 0.
    struct Step {
        char op;     // 'a': append n bytes, 'c': consume n, 't': take
        size_t n;
    };
    // A named script that runs against a fresh buffer and a fresh model string.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"small", {{'a', 10}, {'c', 3}, {'a', 5}, {'t', 0}}},
        {"growing past many pages", {{'a', 1}, {'a', 70000}, {'a', 3 << 20}, {'a', 12345}, {'t', 0}}},
        {"a long line consumed, a short rest kept", {{'a', 5 << 20}, {'c', (5 << 20) - 7}, {'a', 100}, {'t', 0}}},
        {"everything consumed, then more", {{'a', 2 << 20}, {'c', 2 << 20}, {'a', 9}, {'c', 100}, {'a', 4}, {'t', 0}}},
        {"take of nothing", {{'t', 0}, {'a', 3}, {'t', 0}}},
        {"a take not at a page edge", {{'a', (3 << 20) + 4097}, {'t', 0}, {'a', 1}, {'t', 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer buf;
        std::string want;
        // The seed restarts at 1 for each case and carries on across that case's appends, so each
        // append writes varied bytes instead of one repeated value.
        unsigned seed = 1;
        for (const auto& s : c.steps) {
            if (s.op == 'a') {
                std::string more;
                for (size_t i = 0; i < s.n; i++) more.push_back(char(seed = seed * 1103515245 + 12345));
                buf.append(more);
                want += more;
            } else if (s.op == 'c') {
                buf.consume(s.n);
                // The model clamps a consume to what it holds, so the buffer must do the same:
                // with 9 bytes held, consume(100) leaves 0, and the following append of 4 gives
                // size 4.
                want.erase(0, std::min(s.n, want.size()));
            } else {
                std::string got = buf.take();
                EXPECT_EQ(got, want);
                // A take must hand over everything and leave the buffer empty, which is why the
                // model is cleared next.
                EXPECT_TRUE(buf.empty());
                want.clear();
            }
            // ASSERT rather than EXPECT, so a case stops at its first divergence instead of
            // reporting every later step too.
            ASSERT_EQ(buf.size(), want.size());
            ASSERT_TRUE(buf.view() == want);
        }
    }
}

TEST(ByteBuffer, MovesItsBytes) {
    ByteBuffer a;
    a.append("hello");
    ByteBuffer b(std::move(a));
    EXPECT_EQ(b.view(), "hello");
    ByteBuffer c;
    c.append("old");
    // c already holds "old", and the assignment must replace it rather than add to it: the later
    // take expects exactly "hello world".
    c = std::move(b);
    EXPECT_EQ(c.view(), "hello");
    c.append(" world");
    EXPECT_EQ(c.take(), "hello world");
}
