// The boards in the desktop process: the page's methods are bound, and the key confirmations the
// cloud asks are kept once on the board runtime.
#include <gtest/gtest.h>

#include "boards/runtime.h"
#include "cloud/account.h"
#include "cloud/bound/cloud.h"
#include "store/config.h"
#include "support/app_fixture.h"

namespace vesk::test {
namespace {

class BoardAppTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        keep("VESK_CLOUD_API_BASE", "http://127.0.0.1:9");
        ASSERT_NO_FATAL_FAILURE(startApp());
    }
};

TEST_F(BoardAppTest, TheBoardMethodsAnswerThePage) {
    auto p = app->config->createProject("Harbour", "");
    ASSERT_TRUE(p);
    auto notSynced = call("ProjectBoardSummary", {p->id});
    ASSERT_FALSE(notSynced);
    EXPECT_EQ(notSynced.error().message(), "Harbour is not synced to Vesk Cloud yet");
    ASSERT_TRUE(app->config->updateProject(p->id, [](Project& q) -> Result<void> {
        q.cloudSync = true;
        q.cloudProjectId = "cloud-1";
        return {};
    }));
    auto gated = call("ProjectBoardSummary", {p->id});
    ASSERT_FALSE(gated);
    EXPECT_EQ(gated.error().message(), "Sign in to Vesk Cloud under Settings, Cloud account.");
    auto viewerless = call("CreateDefaultBoard", {"nope"});
    ASSERT_FALSE(viewerless);
    EXPECT_EQ(viewerless.error().message(), "no such project");
    EXPECT_TRUE(call("OpenCardRef", {"   "}));
}

TEST_F(BoardAppTest, KeyConfirmationsAreNotedOnTheBoardRuntime) {
    ASSERT_TRUE(app->boardRT);
    cloudState& st = cloudOf(*app);
    EXPECT_TRUE(st.asked.noteOnce("user-1", st.now()));
    EXPECT_FALSE(st.asked.noteOnce("user-1", st.now()));
    EXPECT_FALSE(app->boardRT->rt.noteOnce(boardRuntime::once::confirms, "user-1", st.now()));
    st.asked.forgetOnce("user-1");
    EXPECT_TRUE(app->boardRT->rt.noteOnce(boardRuntime::once::confirms, "user-1", st.now()));
}

TEST_F(BoardAppTest, TheCloudReachesTheBoardsThroughItsHooks) {
    cloudState& st = cloudOf(*app);
    ASSERT_TRUE(st.host.boardUpdated);
    ASSERT_TRUE(st.host.pruneBoardCaches);
    ASSERT_TRUE(writeBoardCache("gone", 1, "t", {}, {}, {}));
    app->boardRT->rt.project("gone");
    st.host.pruneBoardCaches();
    EXPECT_TRUE(app->boardRT->rt.cached().empty());
    EXPECT_FALSE(readBoardCache("gone"));
    // An event for a project this computer does not have asks nothing.
    st.host.boardUpdated("unknown", 0);
    EXPECT_TRUE(app->boardRT->rt.cached().empty());
}

} // namespace
} // namespace vesk::test
