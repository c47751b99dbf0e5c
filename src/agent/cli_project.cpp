// Commands on projects, secrets and context.
#include <algorithm>
#include <unistd.h>

#include "agent/cli_run.h"
#include "store/config.h"
#include "store/crypto.h"
#include "store/git.h"
#include "store/projects.h"
#include "store/secretactivity.h"
#include "store/secretexposure.h"
#include "store/secrets.h"
#include "store/vault.h"

namespace vesk {

// Reads into a 4096-byte zeroed buffer. A failed getcwd, including a path too long for that
// buffer, yields the empty string, which callers treat as "no folder".
std::string currentDir() {
    std::string buf(4096, '\0');
    if (!::getcwd(buf.data(), buf.size())) return {};
    // Cuts the buffer at its first zero so the string carries no trailing padding.
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

// Reloads the config first so projects created or edited since the run began are seen. A non-empty
// name is matched against each project's name ignoring case, or its id exactly, and the first
// match in list order wins. A name that matches nothing gives no project, never the folder's; only
// an empty name falls back to the current folder.
std::optional<Project> cliProject(CliRun& run, std::string_view name) {
    run.config->reloadIfChanged();
    if (!name.empty()) {
        for (auto& p : run.config->projects())
            if (sameName(p.name, name) || p.id == name) return p;
        return std::nullopt;
    }
    std::string dir = currentDir();
    if (dir.empty()) return std::nullopt;
    return run.config->projectForDirectory(dir);
}

std::optional<Project> projectByFlagOrFolder(CliRun& run) {
    // The -p/--project value goes straight to cliProject, so an empty value means the current
    // folder's project.
    return cliProject(run, run.args.flagValue({"project", "p"}));
}

std::optional<Project> projectGlobalFirst(CliRun& run) {
    // -g or --global takes precedence over -p and the folder. It reloads here because cliProject,
    // which would reload, is skipped.
    if (run.args.has("g") || run.args.has("global")) {
        run.config->reloadIfChanged();
        return run.config->globalProject();
    }
    return projectByFlagOrFolder(run);
}

std::optional<std::string> globalCompanion(CliRun& run, const Project& project) {
    // Reads the config without reloading and relies on the caller's lookup having just reloaded
    // it. The global project has no companion of its own, so with -g its entries are never listed
    // or searched twice.
    auto g = run.config->globalProject();
    if (g && g->id != project.id) return g->id;
    return std::nullopt;
}

int noProject() { return cliFail("no project here"); }

// Only reports. The vault is not opened here, so a run whose vault failed at the start stays
// without one.
bool vaultReady(CliRun& run) {
    if (run.vault) return true;
    cliErr("vesk: vault unavailable: " + (run.vaultError ? run.vaultError->message() : std::string("not opened")));
    return false;
}

namespace {

// Gives " - description" to append after a name, or nothing, so entries without a description end
// at the name.
std::string suffixDescription(const std::string& description) {
    return description.empty() ? std::string() : " - " + description;
}

// Orders by lowerName of the extracted name. The stable sort keeps entries whose folded names are
// equal in the order the store listed them.
template <class T, class Name>
void sortFolded(std::vector<T>& items, Name name) {
    std::stable_sort(items.begin(), items.end(),
                     [&](const T& a, const T& b) { return lowerName(name(a)) < lowerName(name(b)); });
}

// The enabled secrets and context files of one project under a label.
void printHeaders(Vault& v, const std::string& projectId, const std::string& label) {
    // A listing that fails or is empty prints nothing, not even its label line.
    if (auto secrets = listSecrets(v, projectId, false); secrets && !secrets->empty()) {
        sortFolded(*secrets, [](const SecretMeta& s) { return s.key; });
        std::string out = label + " secrets:\n";
        for (auto& s : *secrets) out += "  ${" + s.key + "}" + suffixDescription(s.description) + "\n";
        cliOut(out);
    }
    if (auto files = listContexts(v, projectId, false); files && !files->empty()) {
        sortFolded(*files, [](const ContextMeta& c) { return c.name; });
        std::string out = label + " context (vesk context -f <name>):\n";
        for (auto& c : *files) out += "  " + c.name + suffixDescription(c.description) + "\n";
        cliOut(out);
    }
}

} // namespace

// Prints the project before checking the vault, so a vault that did not open still shows name,
// description and repos, yet exits 1. A missing project is told on standard output rather than
// through cliFail.
int cmdStatus(CliRun& run) {
    auto project = projectByFlagOrFolder(run);
    if (!project) {
        cliOut("No Vesk project for this directory. Create one: vesk init \"name\"\n");
        return 1;
    }
    std::string out = "Project: " + project->name + "\n";
    if (!project->description.empty()) out += "Description: " + project->description + "\n";
    for (auto& repo : project->repos) out += "  repo " + repo + "\n";
    cliOut(out);
    if (!vaultReady(run)) return 1;
    // The project's own entries come under Available. The global project's entries follow under
    // Global, unless the project is the global one.
    printHeaders(*run.vault, project->id, "Available");
    if (auto g = globalCompanion(run, *project)) printHeaders(*run.vault, *g, "Global");
    return 0;
}

int cmdInit(CliRun& run) {
    // The first positional counts as the command word, so fewer than two means no name was given.
    if (run.args.positional.size() < 2) return cliErr("usage: vesk init \"name\" [-d description]");
    auto project = run.config->createProject(run.args.word(1), run.args.flagValue({"d", "description"}));
    if (!project) return cliFail(project.error());
    std::string dir = currentDir();
    // A folder that is a git repository is attached to the new project. The addRepo result is
    // discarded, so init reports success whether or not the repo was attached.
    if (!dir.empty() && isGitRepo(dir))
        if (auto repo = repoFromDirectory(dir)) (void)run.config->addRepo(project->id, *repo);
    cliOut("Created project " + project->name + "\n");
    return 0;
}

// Lists bare keys unsorted: the project's first, then the global companion's with a "(global)"
// suffix. A listing that fails adds nothing, and the command still exits 0.
int cmdKeys(CliRun& run) {
    auto project = projectGlobalFirst(run);
    if (!project) return noProject();
    if (!vaultReady(run)) return 1;
    std::string out;
    if (auto secrets = listSecrets(*run.vault, project->id, false))
        for (auto& s : *secrets) out += s.key + "\n";
    if (auto g = globalCompanion(run, *project))
        if (auto secrets = listSecrets(*run.vault, *g, false))
            for (auto& s : *secrets) out += s.key + " (global)\n";
    cliOut(out);
    return 0;
}

int cmdGet(CliRun& run) {
    if (run.args.positional.size() < 2) return cliErr("usage: vesk get KEY [--unmask]");
    std::string key = run.args.word(1);
    auto project = projectGlobalFirst(run);
    if (!project) return noProject();
    if (!vaultReady(run)) return 1;
    auto companion = globalCompanion(run, *project);
    // Looks in the project first and turns to the global companion only when that lookup fails.
    auto value = secretValueByKey(*run.vault, project->id, key);
    if (!value && companion) {
        // The project's secret that does not open is reported as such, not as missing.
        auto global = secretValueByKey(*run.vault, *companion, key);
        // The global result wins unless the project's lookup failed authentication and the global
        // one also failed. For example, a project value that does not decrypt plus a key absent
        // from global reports the decryption failure; if global holds the key, its value is
        // printed instead.
        if (global || !value.error().is(errMessageAuthentication)) value = std::move(global);
    }
    if (!value) return cliFail(value.error());
    bool unmask = run.args.has("unmask");
    // Recorded only after a value was found: as "read" when unmasked, as "lookup" when only a
    // preview is shown. An empty string stands for no companion.
    recordSecretReadByKey(*run.vault, unmask ? "read" : "lookup", "cli", callerAgent(), project->id,
                          companion.value_or(""), key);
    cliOut((unmask ? *value : secretPreview(*value)) + "\n");
    return 0;
}

int cmdAddSecret(CliRun& run) {
    if (run.args.positional.size() < 2) return cliErr("usage: vesk add-secret KEY -v value [--description d] [-g]");
    std::string key = run.args.word(1);
    auto project = projectGlobalFirst(run);
    if (!project) return noProject();
    if (!vaultReady(run)) return 1;
    // An absent -v gives an empty value. putSecret still stores it, and the message below calls it
    // a placeholder.
    std::string value = run.args.flagValue({"v", "value"});
    auto put = putSecret(*run.vault, project->id, key, value, run.args.flagValue({"description"}));
    if (!put) return cliFail(put.error());
    cliOut("secret " + key + ": " + (value.empty() ? "placeholder created — fill it in the Vesk app" : "stored") + "\n");
    return 0;
}

int cmdReportExposed(CliRun& run) {
    if (run.args.positional.size() < 2)
        return cliErr("usage: vesk report-exposed KEY [--how \"where its value showed up\"]");
    std::string key = run.args.word(1);
    auto project = projectByFlagOrFolder(run);
    // Unlike projectGlobalFirst, -g is not consulted here. The global project is the fallback when
    // neither -p nor the folder names a project.
    if (!project) project = run.config->globalProject();
    if (!project) return noProject();
    if (!vaultReady(run)) return 1;
    auto meta = reportExposure(*run.vault, project->id, globalCompanion(run, *project).value_or(""), key,
                               run.args.flagValue({"how"}), currentDir());
    if (!meta) return cliFail(meta.error());
    cliOut("Vesk now warns that " + meta->key +
           " was exposed, until the user dismisses it. Ask them to rotate it: a new value where it was issued, the "
           "old one revoked, the new one saved in Vesk.\n");
    return 0;
}

int cmdContext(CliRun& run) {
    auto project = projectGlobalFirst(run);
    if (!project) return noProject();
    if (!vaultReady(run)) return 1;
    auto companion = globalCompanion(run, *project);
    std::string name = run.args.flagValue({"f", "file"});
    // With -f the one file's content is printed. Without it, names are listed the way cmdKeys
    // lists keys.
    if (!name.empty()) {
        auto file = contextByName(*run.vault, project->id, name);
        if (!file && companion) {
            auto global = contextByName(*run.vault, *companion, name);
            // The same choice as in cmdGet: an authentication failure in the project is kept over
            // a global miss.
            if (global || !file.error().is(errMessageAuthentication)) file = std::move(global);
        }
        if (!file) return cliFail(file.error());
        // A disabled file is refused even though the lookup found it.
        if (file->meta.disabled) return cliFail("context file is disabled");
        cliOut(file->content + "\n");
        return 0;
    }
    std::string out;
    if (auto files = listContexts(*run.vault, project->id, false))
        for (auto& c : *files) out += c.name + suffixDescription(c.description) + "\n";
    if (companion)
        if (auto files = listContexts(*run.vault, *companion, false))
            for (auto& c : *files) out += c.name + " (global)" + suffixDescription(c.description) + "\n";
    cliOut(out);
    return 0;
}

int cmdAddContext(CliRun& run) {
    if (run.args.positional.size() < 2)
        return cliErr("usage: vesk add-context \"name\" -c content [--description d] [-g]");
    std::string name = run.args.word(1);
    auto project = projectGlobalFirst(run);
    if (!project) return noProject();
    if (!vaultReady(run)) return 1;
    std::string content = run.args.flagValue({"c", "content"});
    auto put = putContext(*run.vault, project->id, name, content, run.args.flagValue({"description"}), "cli");
    if (!put) return cliFail(put.error());
    cliOut(put->added ? "stored context " + name + "\n" : "updated context " + name + " (previous version kept)\n");
    return 0;
}

} // namespace vesk
