// `vesk progress` and `vesk awake`: the agent's bar and keep-awake hold as files the desktop
// process watches. Neither needs a project or the vault.
#include <charconv>
#include <chrono>

#include "agent/cli_run.h"
#include "store/awakehold.h"
#include "store/progress.h"

namespace vesk {

namespace {

constexpr std::string_view kProgressUsage =
    "usage: vesk progress [PERCENT] [\"label\"] [--step N --total M] [--done|--failed|--clear] [--session ID] [--dir PATH]";
constexpr std::string_view kAwakeUsage =
    "usage: vesk awake hold [\"label\"] [--ttl MIN] | release [--in MIN] | status   [--session ID]";

// A decimal integer with an optional sign, nothing else.
bool parseInt(std::string_view s, long long& out) {
    // from_chars rejects a leading '+', so one is removed here. A second '+' is refused
    // explicitly, so "++5" fails while "+5" gives 5.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] == '+') return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

std::string targetText(const Progress& bar) {
    return bar.session.empty() ? "worktree " + bar.path : "session " + bar.session;
}

// Declared ahead because cmdAwake uses it and the definition comes at the end of the file.
std::chrono::seconds awakeGrace(const CliRun& run);

} // namespace

int cmdProgress(CliRun& run) {
    const CliArgs& a = run.args;
    std::string folder = reporterProgressDir();

    bool percentGiven = false;
    long long percent = -1;
    std::string label;
    // The word after "progress" is the percent only if it is an integer, with an optional trailing
    // '%'; the words after it form the label. `progress 40% building` gives percent 40 and label
    // "building". `progress building 2` gives no percent and label "building 2".
    if (a.positional.size() > 1) {
        std::string_view first = a.positional[1];
        if (!first.empty() && first.back() == '%') first.remove_suffix(1);
        if (parseInt(first, percent)) {
            percentGiven = true;
            label = a.wordsFrom(2);
        } else {
            label = a.wordsFrom(1);
        }
    }
    std::string stepText = a.flagValue({"step"}), totalText = a.flagValue({"total"});
    long long step = 0, total = 0;
    // Step and total must fit in int for the casts below, and a given percent must lie between 0
    // and 100. Any breach prints the usage and changes nothing.
    bool bad = (!stepText.empty() && (!parseInt(stepText, step) || step < 0 || step > INT32_MAX)) ||
               (!totalText.empty() && (!parseInt(totalText, total) || total < 0 || total > INT32_MAX)) ||
               (percentGiven && (percent < 0 || percent > 100));
    if (bad) return cliErr(kProgressUsage);

    std::string state = a.has("done") ? "done" : a.has("failed") ? "failed" : "";
    Progress target = resolveProgressTarget(a.flagValue({"session"}), a.flagValue({"dir", "directory"}));

    // --clear is checked before everything else, so it ignores any percent or label given with it.
    if (a.has("clear")) {
        clearProgress(folder, target);
        cliOut(targetText(target) + ": cleared\n");
        return 0;
    }
    // With nothing to report, the command lists every stored bar instead of writing one.
    if (!percentGiven && label.empty() && state.empty() && stepText.empty() && totalText.empty()) {
        auto bars = readProgress(folder);
        if (bars.empty()) cliOut("No running tasks.\n");
        for (auto& bar : bars) cliOut(targetText(bar) + ": " + progressSummary(bar) + "\n");
        return 0;
    }
    Progress bar = target;
    bar.label = label;
    bar.step = static_cast<int>(step);
    bar.total = static_cast<int>(total);
    bar.state = state;
    // -1 marks a bar with no percent. percentGiven is also passed to reportProgress to tell it
    // apart from an explicit value.
    bar.percent = percentGiven ? static_cast<int>(percent) : -1;
    auto stored = reportProgress(folder, percentGiven, std::move(bar));
    if (!stored) return cliFail(stored.error());
    cliOut(targetText(*stored) + ": " + progressSummary(*stored) + "\n");
    return 0;
}

int cmdAwake(CliRun& run) {
    const CliArgs& a = run.args;
    std::string folder = reporterAwakeHoldDir();
    AwakeHoldKey key = resolveAwakeHoldKey(a.flagValue({"session"}));
    std::string action = a.word(1);

    if (action == "hold") {
        std::string ttlText = a.flagValue({"ttl"});
        long long ttl = 0;
        // With no --ttl, ttl stays 0 and is passed as zero minutes. A given value must be between
        // 1 and 1,000,000,000 minutes.
        if (!ttlText.empty() && (!parseInt(ttlText, ttl) || ttl < 1 || ttl > 1'000'000'000))
            return cliFail("--ttl takes minutes");
        auto hold = takeAwakeHold(folder, key.key, key.session, a.wordsFrom(2), std::chrono::minutes(ttl));
        if (!hold) return cliFail(hold.error());
        cliOut(awakeHoldSummary(*hold) + "\n");
        return 0;
    }
    if (action == "status" || action.empty()) {
        auto holds = readAwakeHolds(folder, awakeGrace(run));
        if (holds.empty()) cliOut("No agent is keeping the computer awake.\n");
        for (auto& h : holds) cliOut(awakeHoldSummary(h) + "\n");
        return 0;
    }
    if (action == "release") {
        std::string inText = a.flagValue({"in"});
        long long in = -1;
        if (!inText.empty() && (!parseInt(inText, in) || in < 0 || in > 1'000'000'000))
            return cliFail("--in takes minutes (0 releases right away)");
        // Without --in the delay is -1 second, kept apart from --in 0, which the error text calls
        // releasing right away.
        std::chrono::seconds delay = in < 0 ? std::chrono::seconds(-1) : std::chrono::minutes(in);
        AwakeRelease r = releaseAwakeHold(folder, key.key, delay);
        // A release that could not be written leaves the hold in force: say so.
        if (r.error) return cliFail(wrap(*r.error, "release"));
        if (!r.found) cliOut("No hold to release.\n");
        else if (r.delayed) cliOut("Released; the computer may sleep again after the grace period.\n");
        else cliOut("Released.\n");
        return 0;
    }
    return cliErr(kAwakeUsage);
}

namespace {

// The user's grace period from the configuration this run opened.
std::chrono::seconds awakeGrace(const CliRun& run) {
    // Falls back to five minutes when this run opened no configuration.
    if (!run.config) return std::chrono::minutes(5);
    return std::chrono::minutes(run.config->keepAwakePrefs().graceMinutes);
}

} // namespace

} // namespace vesk
