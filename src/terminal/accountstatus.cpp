/*
 * Runs Claude Code as a child process, with a folder's environment and a timeout, to ask its
 * sign-in status or to sign it out. It reads the usage figures Claude Code cached in a
 * .claude.json file. claudeAccountStatuses builds one status per account, the default first, each
 * filled on its own thread.
 */
#include "terminal/accountstatus.h"

#include <cmath>
#include <thread>

#include "base/files.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"
#include "claude/accountprofile.h"
#include "claude/integrations.h"
#include "store/config.h"
#include "terminal/accounts.h"

namespace vesk {

// One shared Error value, so callers can match it with is(), as removeClaudeAccount does.
const Error errClaudeNotFound = Error::make("Claude Code was not found on this computer");

namespace {

// 64 MiB (64 << 20 bytes) at most is read from a .claude.json.
constexpr size_t kClaudeJSONLimit = 64u << 20;

// Why a run of Claude Code did not succeed, as its error text; empty when it did.
std::string runFailure(const ProcessResult& r, std::chrono::milliseconds timeout) {
    // A timeout is checked first, so a process killed for running too long is reported as a
    // timeout rather than as a signal. An exit code of 3 gives "exit status 3".
    if (r.timedOut) return "timed out after " + durationText(timeout);
    if (r.signal) return format("signal: %d", r.signal);
    if (r.exitCode != 0) return format("exit status %d", r.exitCode);
    return "";
}

// combine merges stderr into out. Logout uses it so Claude Code's own message can be shown.
Result<ProcessResult> runClaude(const std::string& claude, std::vector<std::string> args, const std::string& configDir,
                                std::chrono::milliseconds timeout, bool combine) {
    ProcessSpec spec;
    spec.argv = {claude};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = claudeEnv(configDir);
    spec.timeout = timeout;
    spec.combineOutput = combine;
    return runProcess(spec);
}

} // namespace

Result<void> authStatus(const std::string& configDir, ClaudeAccountStatus& into, std::chrono::milliseconds timeout) {
    std::string claude = findClaude();
    if (claude.empty()) return fail(errClaudeNotFound);
    auto run = runClaude(claude, {"auth", "status", "--json"}, configDir, timeout, false);
    if (!run) return fail("claude auth status: " + run.error().message());
    std::string failure = runFailure(*run, timeout);
    // The output is parsed even when the run failed. Readable JSON wins over a non-zero exit, and
    // the run failure only shapes the error when the output cannot be read.
    auto answer = parseJson(run->out);
    bool ok = answer && answer->is_object();
    bool loggedIn = false;
    std::string email, org, plan;
    if (ok) {
        // Each named key must be of its type when present; null counts as absent.
        auto text = [&](const char* key, std::string& out) {
            auto it = answer->find(key);
            if (it == answer->end() || it->is_null()) return true;
            if (!it->is_string()) return false;
            out = it->get<std::string>();
            return true;
        };
        // A missing or null loggedIn leaves loggedIn false. A non-boolean one makes the whole
        // answer unreadable.
        auto it = answer->find("loggedIn");
        if (it != answer->end() && !it->is_null()) {
            if (it->is_boolean()) loggedIn = it->get<bool>();
            else ok = false;
        }
        ok = ok && text("email", email) && text("orgName", org) && text("subscriptionType", plan);
    }
    if (!ok) {
        if (!failure.empty()) return fail("claude auth status: " + failure);
        return fail("claude auth status gave no answer Vesk can read");
    }
    // into is only written on success. On failure it keeps whatever it held.
    into.loggedIn = loggedIn;
    into.email = email;
    into.org = org;
    into.plan = plan;
    return {};
}

Result<void> logoutClaudeAccount(const std::string& configDir, std::chrono::milliseconds timeout) {
    std::string claude = findClaude();
    if (claude.empty()) return fail(errClaudeNotFound);
    auto run = runClaude(claude, {"auth", "logout"}, configDir, timeout, true);
    if (!run) return fail(run.error());
    std::string failure = runFailure(*run, timeout);
    if (failure.empty()) return {};
    // Claude Code's trimmed combined output is preferred as the error. The timeout, signal or exit
    // text is used only when that output is empty.
    std::string out(trimSpace(run->out));
    return fail(out.empty() ? failure : out);
}

// An unreadable file, a non-object, a non-integer fetchedAtMs or a non-object utilization returns
// early with into unchanged. A single bad window only makes that window nullopt.
void cachedUsage(const std::string& claudeJSON, ClaudeAccountStatus& into) {
    auto text = readFileCapped(claudeJSON, kClaudeJSONLimit);
    if (!text) return;
    auto j = parseJson(*text);
    if (!j || !j->is_object()) return;
    auto cached = j->find("cachedUsageUtilization");
    if (cached == j->end() || !cached->is_object()) return;
    int64_t fetchedAtMs = 0;
    if (auto f = cached->find("fetchedAtMs"); f != cached->end() && !f->is_null()) {
        if (!f->is_number_integer()) return;
        fetchedAtMs = f->get<int64_t>();
    }
    auto windows = cached->find("utilization");
    if (windows != cached->end() && !windows->is_null() && !windows->is_object()) return;
    auto window = [&](const char* name) -> std::optional<ClaudeUsageWindow> {
        if (windows == cached->end() || windows->is_null()) return std::nullopt;
        auto w = windows->find(name);
        if (w == windows->end() || !w->is_object()) return std::nullopt;
        auto u = w->find("utilization");
        if (u == w->end() || !u->is_number()) return std::nullopt;
        // Adding 0.5 and then truncating rounds half up for positive values: 42.5 becomes 43 and
        // 42.4 becomes 42. The 1e9 bound keeps the int cast in range.
        double v = u->get<double>() + 0.5;
        if (!std::isfinite(v) || std::fabs(v) > 1e9) return std::nullopt;
        ClaudeUsageWindow out;
        out.percent = static_cast<int>(std::trunc(v));
        if (auto r = w->find("resets_at"); r != w->end() && r->is_string()) out.resetsAt = r->get<std::string>();
        return out;
    };
    into.fiveHour = window("five_hour");
    into.sevenDay = window("seven_day");
    // Milliseconds become whole seconds: 1234567 becomes 1234.
    into.usageFetchedAt = fetchedAtMs / 1000;
}

ClaudeAccountStatus defaultAccountEntry() {
    ClaudeAccountStatus s;
    s.command = "claude";
    s.isDefault = true;
    // The default account's command is claude itself, so it always counts as installed.
    s.commandInstalled = true;
    return s;
}

ClaudeAccountStatus accountEntry(const ClaudeAccountConfig& a) {
    ClaudeAccountStatus s;
    s.id = a.id;
    s.alias = a.alias;
    s.command = a.command;
    s.commandInstalled = accountCommandInstalled(a);
    return s;
}

void fillAccountStatus(ClaudeAccountStatus& s, const std::string& configDir, const std::string& claudeJSON,
                       std::chrono::milliseconds timeout) {
    if (auto r = authStatus(configDir, s, timeout); !r) s.error = r.error().message();
    // Usage is only read when signed in. A failed status leaves loggedIn at its default of false,
    // so no usage is read.
    if (s.loggedIn) cachedUsage(claudeJSON, s);
}

std::vector<ClaudeAccountStatus> claudeAccountStatuses(configStore& store, const ClaudeTimeouts& t) {
    auto accounts = store.claudeAccounts();
    // Slot 0 is the default account and slot i+1 is accounts[i]. Each thread writes only its own
    // slot, so no lock is needed. The jthreads join when the inner block ends, before out is
    // returned.
    std::vector<ClaudeAccountStatus> out(accounts.size() + 1);
    {
        std::vector<std::jthread> threads;
        threads.emplace_back([&] {
            out[0] = defaultAccountEntry();
            fillAccountStatus(out[0], "", defaultClaudeJSON(), t.status);
        });
        for (size_t i = 0; i < accounts.size(); i++) {
            threads.emplace_back([&, i] {
                auto& s = out[i + 1];
                s = accountEntry(accounts[i]);
                std::string dir = accounts[i].dir();
                // A hand-edited id names no folder: never ask about the default one in its place.
                if (dir.empty()) s.error = "this account's id is not one Vesk made";
                else fillAccountStatus(s, dir, joinPath(dir, ".claude.json"), t.status);
            });
        }
    }
    return out;
}

} // namespace vesk
