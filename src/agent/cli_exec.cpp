// `vesk exec "command"`: the project's secrets (and the global project's) injected into a shell
// command, their values scrubbed from what it prints, the run recorded in the secret activity.
#include <csignal>
#include <cerrno>
#include <stop_token>
#include <unistd.h>

#include "agent/cli_run.h"
#include "agent/exec.h"
#include "store/secretactivity.h"
#include "store/vault.h"

namespace vesk {

int cmdExec(CliRun& run) {
    const CliArgs& a = run.args;
    if (a.positional.size() < 2) return cliErr("usage: vesk exec \"command\"");
    auto project = projectByFlagOrFolder(run);
    if (!project) return noProject();
    if (!vaultReady(run)) return 1;
    auto companion = globalCompanion(run, *project);
    // Whatever secrets could be read are used.
    std::string command = a.wordsFrom(1);
    auto read = execSecrets(*run.vault, project->id, companion.value_or(""), execCommandLineBytes(command));
    ExecSecrets secrets = read ? std::move(*read) : ExecSecrets{};
    for (const auto& line : secrets.leftOut) cliFail(line);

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
    // Printing went along with the run, so the record comes after it.
    recordExec(*run.vault, project->id, secrets.ids, command, res.startError ? -1 : code, dir, "cli", res.duration,
               &secrets.values);
    if (res.startError) return cliFail(*res.startError);
    return code;
}

} // namespace vesk
