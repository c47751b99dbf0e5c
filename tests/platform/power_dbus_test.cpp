// The system's power requests over D-Bus: a stand-in logind on a private system bus and a
// stand-in portal / screen saver on a private session bus (tests/standins/power).
#include <gtest/gtest.h>
#include <filesystem>
#include <thread>

#include "agent/keepawake.h"
#include "base/json_record.h"
#include "base/process.h"
#include "platform/power.h"
#include "support/test_env.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

// These environment variables pass the log path and the portal choice from the outer test to the
// inner run.
constexpr const char* kInnerLog = "VESK_POWER_STANDIN_LOG";
constexpr const char* kInnerPortal = "VESK_POWER_STANDIN_PORTAL";

// Runs "command -v" in sh; the tool is present if that exits with 0.
bool haveTool(const char* name) {
    auto r = runProcess({.argv = {"sh", "-c", std::string("command -v ") + name}});
    return r && r->exitCode == 0;
}

// A bus with no service folders, so that nothing real is started on demand.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Starts a private "system" bus and the stand-in inside the session bus of dbus-run-session, then
// this program's inner tests.
constexpr const char* kScript = R"sh(
conf=$1 self=$2 standin=$3 log=$4 portal=$5
dbus-daemon --config-file="$conf" --fork --print-address=3 --print-pid=4 3>"$log.addr" 4>"$log.pid" || exit 90
DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 "$log.addr"); export DBUS_SYSTEM_BUS_ADDRESS
flag=; [ "$portal" = 1 ] || flag=--no-portal
/usr/bin/python3 "$standin" --log "$log" $flag >"$log.ready" 2>&1 &
standin_pid=$!
for i in $(seq 200); do grep -q ready "$log.ready" && break; sleep 0.05; done
"$self" --gtest_filter='PowerDbusInner.*'
rc=$?
kill $standin_pid; wait $standin_pid 2>/dev/null
kill "$(head -n1 "$log.pid")"
[ $rc = 0 ] || cat "$log.ready"
exit $rc
)sh";

std::vector<Json> readLog(const std::string& path) {
    std::vector<Json> out;
    std::string text = test::readFile(path);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) break;
        out.push_back(Json::parse(text.substr(at, nl - at)));
        at = nl + 1;
    }
    return out;
}

// The log once it holds `count` events (closes are noticed a moment later), each as
// "event:number".
std::vector<std::string> waitForEvents(const std::string& path, size_t count) {
    std::vector<std::string> events;
    // Up to 100 tries, 50 ms apart, so about five seconds. If the count is never reached, whatever
    // is there is returned.
    for (int i = 0; i < 100; ++i) {
        events.clear();
        for (const auto& e : readLog(path)) {
            std::string name = e.at("event").get<std::string>();
            // For example, an "inhibit" entry whose number is 1 becomes "inhibit:1".
            for (const char* k : {"lock", "request", "cookie"})
                if (e.contains(k)) name += ":" + std::to_string(e.at(k).get<int>());
            events.push_back(name);
        }
        if (events.size() >= count) break;
        std::this_thread::sleep_for(50ms);
    }
    return events;
}

} // namespace

class PowerDbusTest : public ::testing::TestWithParam<bool> {};

TEST_P(PowerDbusTest, UnderPrivateBuses) {
    auto modules = runProcess({.argv = {"/usr/bin/python3", "-c", "import dbus, gi"}, .combineOutput = true});
    VESK_NEEDS(haveTool("dbus-run-session") && haveTool("dbus-daemon") && modules && modules->exitCode == 0,
               "dbus-run-session or python3-dbus/python3-gi missing (scripts/install-deps installs them)");
    const bool portal = GetParam();
    test::TempDir dir;
    std::string conf = dir / "bus.conf", log = dir / "power.log";
    test::writeFile(conf, kBusConfig);
    // The script runs this same binary again, limited to the PowerDbusInner tests, inside the
    // private buses.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string standin = std::string(VESK_SOURCE_DIR) + "/tests/standins/power/power_standin.py";
    // The "sh" after the script becomes $0, so conf, self, standin, log and the portal flag arrive
    // as $1 to $5.
    auto r = runProcess({.argv = {"dbus-run-session", "--config-file=" + conf, "--", "sh", "-c", kScript, "sh", conf,
                                  self, standin, log, portal ? "1" : "0"},
                         .env = environWith({{kInnerLog, log}, {kInnerPortal, portal ? "1" : "0"}}),
                         .combineOutput = true,
                         .timeout = 120s});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitCode, 0) << r->out;
    // Looking for exactly one passed test makes sure the inner test really ran instead of
    // skipping.
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

INSTANTIATE_TEST_SUITE_P(ScreenBy, PowerDbusTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Portal" : "ScreenSaver"; });

// Going 1, 2, 0: each request is taken before the old one ends; at 0 the descriptor is closed and
// the screen's inhibit ended.
TEST(PowerDbusInner, OneTwoZero) {
    // Without the log variable, the test is running on its own rather than under the script, so it
    // skips.
    auto log = getEnv(kInnerLog);
    if (!log) GTEST_SKIP() << "runs inside PowerDbusTest";
    const bool portal = getEnv(kInnerPortal) == "1";
    keepAwake k(systemPowerRequests());
    // Each step sets the user mode, recomputes, and requires that the change was applied and that
    // the resulting state shows that mode.
    auto step = [&](int mode) {
        ASSERT_TRUE(k.setUserMode(mode));
        auto out = k.recompute(1, {});
        ASSERT_TRUE(out.applied) << out.applied.error().message();
        EXPECT_EQ(out.state.mode, mode);
    };
    step(1);
    auto events = waitForEvents(*log, 1);
    // Mode 1 takes a single inhibit, for sleep and idle, in blocking mode.
    ASSERT_EQ(events, std::vector<std::string>{"inhibit:1"});
    auto first = readLog(*log)[0];
    EXPECT_EQ(first.at("what"), "sleep:idle");
    EXPECT_EQ(first.at("who"), "Vesk");
    EXPECT_EQ(first.at("why"), "Vesk: keep awake while sessions run");
    EXPECT_EQ(first.at("mode"), "block");

    step(2);
    // Going to mode 2 takes the second inhibit before the first one's descriptor is closed, and
    // adds a screen inhibit through the portal or the screen saver.
    std::vector<std::string> want = {"inhibit:1", "inhibit:2", portal ? "portal-inhibit:1" : "saver-inhibit:1",
                                     "fd-closed:1"};
    EXPECT_EQ(waitForEvents(*log, want.size()), want);
    auto screen = readLog(*log)[2];
    EXPECT_EQ(screen.at("reason"), "Vesk: keep awake, screen on");
    if (portal) {
        EXPECT_EQ(screen.at("flags"), 8);
    }

    step(0);
    // At mode 0 the screen inhibit is ended and the second descriptor is closed, in that order.
    want.push_back(portal ? "portal-close:1" : "saver-uninhibit:1");
    want.push_back("fd-closed:2");
    EXPECT_EQ(waitForEvents(*log, want.size()), want);
}
