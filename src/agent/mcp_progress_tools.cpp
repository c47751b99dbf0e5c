// The progress and keep_awake tools: the agent's bar and keep-awake holds as files the desktop
// process watches.
#include <chrono>

#include "agent/mcp_server.h"
#include "base/text.h"
#include "store/awakehold.h"
#include "store/progress.h"

namespace vesk {

// Handles the progress and keep_awake tool calls by turning each request into a store call on a
// per-reporter folder, then copying the stored record back into the tool's answer. progress either
// clears the bar resolved from the session or directory, or checks the percent and reports a new
// bar. keepAwake branches on its action to take, release or list awake holds, and refuses any
// other action.
Result<progressOut> mcpServer::progress(mcp::CallContext&, const progressIn& in) {
    Progress target = resolveProgressTarget(in.session, in.directory);
    std::string folder = reporterProgressDir();
    progressOut out;
    // An empty session in the resolved target means the bar belongs to the worktree rather than a
    // session.
    out.target = target.session.empty() ? "worktree" : "session";
    if (in.state == "clear") {
        clearProgress(folder, target);
        out.session = target.session;
        out.path = target.path;
        // -1 stands for no percent, the same placeholder an absent percent gets below.
        out.percent = -1;
        out.state = "cleared";
        return out;
    }
    // Only a given percent is range-checked: 0 and 100 pass, 101 fails before anything is stored.
    if (in.percent && (*in.percent < 0 || *in.percent > 100)) return fail("percent must be between 0 and 100");
    Progress bar = target;
    bar.label = in.label;
    // An absent percent is stored as -1, and whether one was given goes to reportProgress
    // separately, so the placeholder is not mistaken for a value.
    bar.percent = in.percent.value_or(-1);
    bar.step = in.step;
    bar.total = in.total;
    bar.state = in.state;
    Progress stored = TRY(reportProgress(folder, in.percent.has_value(), std::move(bar)));
    out.session = stored.session;
    out.path = stored.path;
    out.label = stored.label;
    out.percent = stored.percent;
    out.state = stored.state;
    return out;
}

Result<keepAwakeOut> mcpServer::keepAwake(mcp::CallContext&, const keepAwakeIn& in) {
    std::string folder = reporterAwakeHoldDir();
    AwakeHoldKey key = resolveAwakeHoldKey(in.session);
    keepAwakeOut out;
    if (in.action == "hold") {
        // A ttl of 0 is accepted and passed on as zero minutes; only negatives are refused.
        if (in.ttl_minutes < 0) return fail("ttl_minutes must not be negative");
        AwakeHold hold = TRY(takeAwakeHold(folder, key.key, key.session, in.label, std::chrono::minutes(in.ttl_minutes)));
        out.state = "held";
        out.hold = std::move(hold);
        return out;
    }
    if (in.action == "release") {
        // Negatives are refused here because a negative delay is reserved for the grace-setting
        // case; e.g. 5 minutes becomes 300 seconds.
        if (in.release_after_minutes && *in.release_after_minutes < 0)
            return fail("release_after_minutes must not be negative");
        // A negative delay stands for the user's grace setting.
        std::chrono::seconds delay = in.release_after_minutes
                                         ? std::chrono::seconds(std::chrono::minutes(*in.release_after_minutes))
                                         : std::chrono::seconds(-1);
        AwakeRelease r = releaseAwakeHold(folder, key.key, delay);
        // The hold is attached only when one was found for the key.
        out.state = r.delayed ? "releasing" : "released";
        if (r.found) out.hold = std::move(r.hold);
        return out;
    }
    // An empty action counts as status, so a call without an action lists the holds.
    if (in.action == "status" || in.action.empty()) {
        out.state = "status";
        out.holds = readAwakeHolds(folder, awakeGrace());
        return out;
    }
    return fail("action must be hold, release or status (got " + goQuote(in.action) + ")");
}

} // namespace vesk
