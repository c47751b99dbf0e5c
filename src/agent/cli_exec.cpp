// `vesk exec "command"`: the project's secrets (and the global project's) injected into a shell
// command, their values scrubbed from what it prints, the run recorded in the secret activity.
#include <algorithm>
#include <csignal>
#include <cerrno>
#include <stop_token>
#include <unistd.h>

#include "agent/cli_run.h"
#include "agent/exec.h"
#include "store/secrets.h"
#include "store/vault.h"

namespace vesk {

namespace {

struct ExecSecrets {
    std::map<std::string, std::string> values;
    std::vector<std::string> ids;
};

// The enabled secrets of the global project, then of the project (a project secret replaces a
// global one of the same key); rows whose value does not open are left out.
ExecSecrets execSecrets(Vault& v, const std::string& project, const std::optional<std::string>& global) {
    ExecSecrets out;
    std::map<std::string, std::string> idOf;
    for (const std::string* p : {global ? &*global : nullptr, &project}) {
        if (!p) continue;
        auto list = listSecrets(v, *p, false);
        if (!list) continue;
        for (auto& s : *list) {
            auto value = secretValue(v, s.id);
            if (!value) continue;
            out.values[s.key] = *value;
            idOf[s.key] = s.id;
        }
    }
    for (auto& [k, id] : idOf) out.ids.push_back(id);
    std::sort(out.ids.begin(), out.ids.end());
    return out;
}

} // namespace

int cmdExec(CliRun& run) {
    const CliArgs& a = run.args;
    if (a.positional.size() < 2) return cliErr("usage: vesk exec \"command\"");
    auto project = projectByFlagOrFolder(run);
    if (!project) return noProject();
    if (!vaultReady(run)) return 1;
    auto companion = globalCompanion(run, *project);
    // Whatever secrets could be read are used.
    ExecSecrets secrets = execSecrets(*run.vault, project->id, companion);

    std::string command;
    for (size_t i = 1; i < a.positional.size(); ++i) {
        if (i > 1) command += ' ';
        command += a.positional[i];
    }
    std::string dir = currentDir();

    // When our reader goes away (`vesk exec … | head`), the command is stopped as a pipeline's
    // writer would be.
    ::signal(SIGPIPE, SIG_IGN);
    std::stop_source outputGone;
    ExecRequest req;
    req.command = command;
    req.secrets = secrets.values;
    req.forwardSignals = true;
    req.stop = outputGone.get_token();
    req.onOutput = [&](std::string_view data) {
        while (!data.empty() && !outputGone.stop_requested()) {
            ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                outputGone.request_stop();
                return;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
    };
    ExecResult res = runWithSecrets(req);
    int code = res.exitCode;
    if (outputGone.stop_requested() && res.stopped) code = 128 + SIGPIPE;
    if (res.startError) return cliFail(*res.startError);
    return code;
}

} // namespace vesk
