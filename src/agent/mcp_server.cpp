#include "agent/mcp_server.h"

namespace vesk {

namespace {

constexpr const char* kInstructions =
    "Vesk is the project manager the user works in.\n"
    "- Inside a Vesk terminal, a progress bar for every Claude Code turn that uses tools, and keep-awake while it "
    "runs, are automatic; you need not call anything for them. When you know a task's steps, call progress (a label "
    "plus step N of M, or a percent, finishing with done or failed) so the bar names the step instead of \"Working\".\n"
    "- Outside a Vesk terminal nothing is automatic: call progress at each milestone and keep_awake (hold, then "
    "release) around long unattended work.\n"
    "- Whatever you make for the user to look at (review sheets, screenshots, generated images and videos, reports) "
    "goes into the project's Documents with add_document, not into loose folders; then give the user the vesk:// "
    "link it returns.\n"
    "- If a secret's value ever shows up in your output, call report_exposed_secret and tell the user to rotate it. "
    "Vesk warns about it until they dismiss the warning.\n"
    "- Boards of cards: claim a card with card_claim, report with card_progress, ask with card_comment, then finish "
    "with card_release (outcome review when a human should look, done when nothing is left). A tab opened from a "
    "card is already bound to it, so the card tools need no argument.\n"
    "- When wrapping up, offer to remove the project's worktrees whose work is all committed and merged, and remove "
    "only those the user picks (remove_worktree; the branch stays). A worktree can hold more than one piece of work, "
    "so never remove one on your own, nor one a session or process still runs in, your own included.\n"
    "Call status on session start to find the Vesk project for the directory.";

// Registers a handler method of the server as a typed tool.
template <class In, class Out>
void addTool(mcp::Endpoint& ep, mcpServer* srv, const char* name, const char* description,
             Result<Out> (mcpServer::*handler)(mcp::CallContext&, const In&)) {
    ep.addTool<In, Out>(name, description,
                        [srv, handler](mcp::CallContext& ctx, const In& in) { return (srv->*handler)(ctx, in); });
}

constexpr const char* kProgressDescription =
    "Report a long task's progress. Vesk shows a bar on the terminal session this agent runs in (or on the worktree "
    "of the directory when there is no Vesk session). Call it at milestones of multi-step work, at most once per "
    "step, never for quick single-step tasks. Pass a short label plus percent, or step and total; finish with state "
    "done or failed.";

constexpr const char* kKeepAwakeDescription =
    "Keep the computer awake while a long task runs, so it never sleeps mid-build or mid-test. Action hold takes (or "
    "renews) this agent's hold; release lets it sleep again after a grace period the user set (release_after_minutes "
    "overrides it, 0 = right away); status lists the holds. Holds release on their own when the agent's turn or "
    "session ends: take one at the start of long work, release it when done. The user's own keep-awake choice is "
    "never changed.";

} // namespace

std::string mcpInstructions(bool hosting) {
    std::string text = kInstructions;
    (void)hosting; // the hosting paragraph comes with the hosting tools
    return text;
}

mcp::Endpoint mcpServer::server() {
    mcp::Endpoint ep(kMcpServerName, kMcpServerVersion, mcpInstructions(hosting));
    addTool(ep, this, "progress", kProgressDescription, &mcpServer::progress);
    addTool(ep, this, "keep_awake", kKeepAwakeDescription, &mcpServer::keepAwake);
    return ep;
}

std::chrono::seconds mcpServer::awakeGrace() { return std::chrono::minutes(5); }

Result<std::unique_ptr<mcpServer>> openMcpServer() {
    auto srv = std::make_unique<mcpServer>();
    return srv;
}

} // namespace vesk
