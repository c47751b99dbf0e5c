/*
 * Tests FsNotifier, which watches folders for changes. After create and add, next() blocks until
 * an event arrives, or waits only up to a given timeout, and reports the changed path. close() may
 * come from another thread. After it, next() returns nullopt and add() fails, while a timeout
 * alone leaves the notifier open.
 */
#include <gtest/gtest.h>
#include <thread>

#include "platform/fswatch.h"
#include "support/test_env.h"

using namespace vesk;

TEST(FsNotifier, ReportsChangedPathsAndEndsOnClose) {
    test::TempDir d;
    auto n = FsNotifier::create();
    ASSERT_TRUE(n);
    ASSERT_TRUE((*n)->add(d.path()));
    test::writeFile(d / "progress.json", "{}");
    auto ev = (*n)->next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->path, d / "progress.json");

    // The 50 ms sleep lets the main thread get blocked inside next() first, so close() must wake a
    // waiter that is already blocked.
    std::jthread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (*n)->close();
    });
    // Drain whatever the write produced; next() must return nullopt once closed.
    while ((*n)->next()) {}
    EXPECT_FALSE((*n)->add(d.path()));
}

TEST(FsNotifier, MissingFolderFails) {
    auto n = FsNotifier::create();
    ASSERT_TRUE(n);
    EXPECT_FALSE((*n)->add("/no/such/folder"));
}

TEST(FsNotifier, WaitingWithATimeoutGivesUpWithoutClosing) {
    test::TempDir d;
    auto n = FsNotifier::create();
    ASSERT_TRUE(n);
    ASSERT_TRUE((*n)->add(d.path()));
    // Nothing has changed yet, so the 20 ms wait runs out. closed() stays false, which tells a
    // timeout apart from a close.
    EXPECT_FALSE((*n)->next(std::chrono::milliseconds(20)));
    EXPECT_FALSE((*n)->closed());
    test::writeFile(d / "a.json", "{}");
    auto ev = (*n)->next(std::chrono::seconds(5));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->path, d / "a.json");
    (*n)->close();
    EXPECT_FALSE((*n)->next(std::chrono::seconds(5)));
    EXPECT_TRUE((*n)->closed());
}
