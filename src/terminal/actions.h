// Run and copy actions taken from Claude's newest replies in a tab's transcript: a code span
// written as "!" and a command is a run action, any other short span with a letter or digit a
// copy action.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace vesk {

struct TerminalAction {
    std::string kind; // "run" or "copy"
    std::string text; // the code span as found
    std::optional<std::string> command; // run actions: what to type
};
inline auto recordFields(const TerminalAction*) {
    using R = TerminalAction;
    return rec::fields(rec::req("kind", &R::kind), rec::req("text", &R::text), rec::opt("command", &R::command));
}

struct SessionActions {
    bool claude = false; // the tab has a Claude transcript
    std::vector<TerminalAction> actions;
};
inline auto recordFields(const SessionActions*) {
    using R = SessionActions;
    return rec::fields(rec::req("claude", &R::claude), rec::req("actions", &R::actions));
}

// The transcript path of a tab's Claude session record; empty when none.
std::string tabTranscript(const std::string& tab);
// The actions of a tab, answered from a cache while the transcript's size and time stay put.
SessionActions terminalActions(const std::string& tab);

// The newest `count` assistant replies of a transcript's last 768 KiB, newest first.
std::vector<std::string> latestReplies(const std::string& path, size_t count);
// At most 160 actions, newest reply first, each text once.
std::vector<TerminalAction> actionsFromReplies(const std::vector<std::string>& replies);
std::optional<TerminalAction> actionFor(std::string_view span);
// Inline spans of paragraphs and one-line fenced blocks, in order.
std::vector<std::string> codeSpans(std::string_view reply);
// Markdown's inline code spans of one paragraph.
std::vector<std::string> inlineCode(std::string_view text);

} // namespace vesk
