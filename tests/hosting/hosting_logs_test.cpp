#include <mutex>

#include "hosting/hostingapp.h"
#include "hosting_fixture.h"

namespace vesk::test {
namespace {

class HostingLogsTest : public HostingTest {
protected:
    void SetUp() override {
        HostingTest::SetUp();
        signIn();
        H("POST", "/apps", {{"name", "shop"}, {"mode", "always_on"}, {"size", "xs"}, {"project", "p"}});
        streams = std::make_unique<HostingLogStreams>([this](std::string_view name, const Json& data) {
            std::lock_guard lock(mu);
            events.push_back({std::string(name), data});
        });
    }
    void TearDown() override {
        streams.reset();
        HostingTest::TearDown();
    }
    void script(std::vector<std::string> chunks, const std::string& end = "close") {
        cloud->admin("POST", "/hosting/logs/stream-script",
                     {{"app", "shop"}, {"environment", "production"}, {"chunks", chunks}, {"end", end}});
    }
    // The texts delivered for a stream, and its end event once it came.
    std::vector<std::string> texts(const std::string& id) {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& [name, data] : events)
            if (name == "hosting:log" && data["stream"] == id)
                for (const auto& l : data["lines"]) out.push_back(l["text"]);
        return out;
    }
    std::optional<Json> ended(const std::string& id) {
        std::lock_guard lock(mu);
        for (const auto& [name, data] : events)
            if (name == "hosting:log:end" && data["stream"] == id) return std::optional<Json>(std::in_place, data);
        return std::nullopt;
    }
    bool endedLast(const std::string& id) {
        std::lock_guard lock(mu);
        bool seenEnd = false;
        for (const auto& [name, data] : events) {
            if (data["stream"] != id) continue;
            if (seenEnd) return false;
            seenEnd = name == "hosting:log:end";
        }
        return seenEnd;
    }

    std::unique_ptr<HostingLogStreams> streams;
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> events;
};

std::string line(const std::string& text) {
    return "data: " + dumpJson(Json{{"at", "2026-12-15T10:00:00Z"}, {"source", "app"}, {"text", text}}) + "\n";
}

TEST_F(HostingLogsTest, EventsAndLines) {
    script({"event: line\n" + line("one") + line("two") + "\n" + line("after the blank"),
            ": a comment\nevent:line\n" + line("no blank after the colon"),
            "event: other\n" + line("not a log line") + "\n",
            "event: line\r\ndata: {not json}\r\n" + line("three") + "\n"});
    auto id = streams->start("shop", "production", 10);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, "log-1");
    ASSERT_TRUE(eventually([&] { return ended(*id).has_value(); }));
    EXPECT_EQ(texts(*id), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_FALSE(ended(*id)->contains("error")) << ended(*id)->dump();
    EXPECT_TRUE(endedLast(*id));
    EXPECT_EQ(streams->running(), 0u);
    EXPECT_EQ(logged("/v1/hosting/apps/shop/environments/production/logs/stream").back()["query"], "tail=10");
}

TEST_F(HostingLogsTest, StopEndsWithoutError) {
    script({"event: line\n" + line("first") + "\n"}, "keep");
    auto id = streams->start("shop", "production", 0);
    ASSERT_TRUE(id);
    ASSERT_TRUE(eventually([&] { return !texts(*id).empty(); }));
    streams->stop(*id);
    streams->stop(*id);       // already stopped: nothing
    streams->stop("log-999"); // unknown: nothing
    ASSERT_TRUE(eventually([&] { return ended(*id).has_value(); }));
    EXPECT_FALSE(ended(*id)->contains("error"));
    EXPECT_TRUE(endedLast(*id));
    auto next = streams->start("shop", "production", 0);
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *id);
    streams->stop(*next);
}

TEST_F(HostingLogsTest, RefusedAndUnreachable) {
    cloud->admin("POST", "/faults", {{"path", "/v1/hosting/apps/shop/environments/production/logs/stream"},
                                     {"status", 401}, {"code", "NOPE"}, {"message", "not your logs"}, {"times", 1}});
    auto id = streams->start("shop", "production", 5);
    ASSERT_TRUE(id);
    ASSERT_TRUE(eventually([&] { return ended(*id).has_value(); }));
    EXPECT_EQ((*ended(*id))["error"], "not your logs");
    EXPECT_TRUE(texts(*id).empty());

    // A line over 1 MiB ends the stream with an error, after the lines before it.
    script({"event: line\n" + line("before") + "data: " + std::string(kHostingLogLineMax + 10, 'x') + "\n"}, "keep");
    auto big = streams->start("shop", "production", 5);
    ASSERT_TRUE(big);
    ASSERT_TRUE(eventually([&] { return ended(*big).has_value(); }));
    EXPECT_EQ(texts(*big), std::vector<std::string>{"before"});
    EXPECT_NE((*ended(*big))["error"].get<std::string>().find("longer than 1 MiB"), std::string::npos);

    ::setenv("VESK_CLOUD_API_BASE", "http://127.0.0.1:9", 1);
    auto gone = streams->start("shop", "production", 5);
    ASSERT_TRUE(gone);
    ASSERT_TRUE(eventually([&] { return ended(*gone).has_value(); }));
    EXPECT_EQ((*ended(*gone))["error"].get<std::string>().rfind("Vesk Cloud can't be reached right now", 0), 0u);

    keychainDelete(kCloudSessionItem);
    resetKeychainForTests();
    auto none = streams->start("shop", "production", 5);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "Vesk is not signed in to Vesk Cloud. Sign in under Settings, Cloud, then try again");
}

} // namespace
} // namespace vesk::test
