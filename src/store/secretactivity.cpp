#include "store/secretactivity.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <unistd.h>

#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"

namespace vesk {

std::string callerAgent() { return getEnv("CLAUDECODE").value_or("") == "1" ? "claude" : "you"; }

namespace {

std::string terminalSession() { return getEnv("VESK_TERMINAL_SESSION").value_or(""); }

struct Loaded {
    std::string id;
    std::string value;
    std::optional<std::string> problem; // why it cannot be injected
};

Result<void> loadProjectSecrets(Vault& v, std::string_view project, std::map<std::string, Loaded>& out) {
    auto rows = TRY(v.db().query("SELECT id, key, value FROM secrets WHERE project_id = ? AND disabled = 0",
                                 {SqlArg(project)}));
    for (const auto& r : rows) {
        const std::string& key = r.text(1);
        Loaded l{r.text(0), {}, {}};
        if (auto value = v.open(r.text(2))) {
            l.value = std::move(*value);
            if (l.value.size() > maxSecretValueBytes(key))
                l.problem = format("its value (%zu bytes) is longer than an environment variable may be (%zu bytes)",
                                   l.value.size(), maxSecretValueBytes(key));
        } else {
            l.problem = "its value does not open with this vault key (" + value.error().message() + ")";
        }
        // A project's secret that cannot be injected leaves a global one of that key in place.
        if (auto it = out.find(key); l.problem && it != out.end() && !it->second.problem) continue;
        out[key] = std::move(l);
    }
    return {};
}

// What a new program's arguments and environment may hold in all, less what our own
// environment and the command line take (and a page to spare).
size_t environmentRoom(size_t commandLine) {
    size_t used = commandLine + 4096;
    for (char** e = environ; e && *e; ++e) used += std::strlen(*e) + 1 + sizeof(char*);
    size_t room = execArgLimit();
    return used < room ? room - used : 0;
}

} // namespace

size_t execArgLimit() {
    constexpr size_t kKernelCap = size_t(6) << 20; // three quarters of the kernel's 8 MiB stack default
    long max = ::sysconf(_SC_ARG_MAX);
    return max > 0 ? std::min(size_t(max), kKernelCap) : size_t(128) << 10;
}

Result<ExecSecrets> execSecrets(Vault& v, std::string_view project, std::string_view global, size_t commandLine) {
    std::map<std::string, Loaded> loaded;
    if (!global.empty() && global != project) (void)loadProjectSecrets(v, global, loaded);
    TRY(loadProjectSecrets(v, project, loaded));
    ExecSecrets out;
    auto leave = [&](const std::string& key, const std::string& why) {
        out.leftOut.push_back("secret " + key + " is not injected: " + why);
    };
    size_t total = 0;
    std::vector<std::pair<size_t, std::string>> bySize; // entry size, key
    for (auto& [key, l] : loaded) {
        if (l.problem) continue;
        size_t entry = key.size() + l.value.size() + 2 + sizeof(char*);
        total += entry;
        bySize.emplace_back(entry, key);
    }
    // Too much for one environment: the largest values stay out until the rest fits.
    if (size_t room = environmentRoom(commandLine); total > room) {
        std::sort(bySize.begin(), bySize.end(), std::greater<>());
        for (auto& [entry, key] : bySize) {
            if (total <= room) break;
            total -= entry;
            loaded[key].problem = format("the environment would pass the system's limit of %zu bytes", room);
        }
    }
    for (auto& [key, l] : loaded) {
        if (l.problem) {
            leave(key, *l.problem);
            continue;
        }
        out.values[key] = std::move(l.value);
        out.ids.push_back(l.id);
    }
    std::sort(out.ids.begin(), out.ids.end());
    return out;
}

namespace {

// Inserts an entry whose command is already scrubbed.
void insertActivity(Vault& v, SecretActivityEntry e) {
    if (e.at == 0) e.at = v.now();
    std::string ids;
    for (const auto& id : e.secretIds) {
        if (!ids.empty()) ids += ' ';
        ids += id;
    }
    // The record and the trim are one commit, and a light one: a record lost to a power cut is
    // worth less than a sync at every run.
    (void)v.db().writeTransaction(
        [&]() -> Result<void> {
            TRY(v.db().exec("INSERT INTO secret_activity (id, kind, project_id, secret_id, secret_key, secret_ids, "
                            "command, cwd, session, agent, source, exit_code, duration_ms, at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            {vaultID(), e.kind, e.projectId, e.secretId, e.secretKey, ids, e.command, e.cwd,
                             e.session, e.agent, e.source, e.exitCode, e.durationMs, e.at}));
            (void)v.db().exec("DELETE FROM secret_activity WHERE id IN (SELECT id FROM secret_activity "
                              "ORDER BY at DESC LIMIT -1 OFFSET ?)",
                              {kSecretActivityKept});
            return {};
        },
        SqlSync::light);
}

} // namespace

void recordSecretActivity(Vault& v, SecretActivityEntry e) {
    // A command may hold a secret's value typed out: store the ${KEY} reference instead.
    if (!e.command.empty()) e.command = scrubKnownSecrets(v, e.command);
    insertActivity(v, std::move(e));
}

void recordExec(Vault& v, std::string_view project, const std::vector<std::string>& injectedIds,
                std::string_view command, int64_t exitCode, std::string_view folder, std::string_view source,
                std::chrono::nanoseconds duration, const std::map<std::string, std::string>* injected) {
    SecretActivityEntry e;
    e.kind = "exec";
    e.projectId = std::string(project);
    e.secretIds = injectedIds;
    e.command = std::string(trimSpace(command));
    e.cwd = std::string(folder);
    e.session = terminalSession();
    e.agent = callerAgent();
    e.source = std::string(source);
    e.exitCode = exitCode;
    e.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    if (!injected) return recordSecretActivity(v, std::move(e));
    e.command = scrubGivenSecrets(e.command, *injected);
    insertActivity(v, std::move(e));
}

void recordSecretRead(Vault& v, std::string_view kind, std::string_view source, std::string_view agent,
                      std::string_view secretId) {
    auto rows = v.db().query("SELECT project_id, key FROM secrets WHERE id = ?", {SqlArg(secretId)});
    if (!rows || rows->empty()) return;
    SecretActivityEntry e;
    e.kind = std::string(kind);
    e.projectId = (*rows)[0].text(0);
    e.secretId = std::string(secretId);
    e.secretKey = (*rows)[0].text(1);
    e.session = terminalSession();
    e.agent = std::string(agent);
    e.source = std::string(source);
    recordSecretActivity(v, std::move(e));
}

void recordSecretReadByKey(Vault& v, std::string_view kind, std::string_view source, std::string_view agent,
                           std::string_view project, std::string_view global, std::string_view key) {
    auto found = secretByKey(v, project, global, key);
    if (found) recordSecretRead(v, kind, source, agent, found->id);
}

Result<std::vector<SecretActivityEntry>> loadSecretActivity(Vault& v) {
    auto rows = TRY(v.db().query("SELECT id, kind, project_id, secret_id, secret_key, secret_ids, command, cwd, "
                                 "session, agent, source, exit_code, duration_ms, at FROM secret_activity "
                                 "ORDER BY at DESC LIMIT ?",
                                 {kSecretActivityKept}));
    std::vector<SecretActivityEntry> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        SecretActivityEntry e;
        e.id = r.text(0);
        e.kind = r.text(1);
        e.projectId = r.text(2);
        e.secretId = r.text(3);
        e.secretKey = r.text(4);
        for (auto& id : splitString(r.text(5), ' '))
            if (auto t = trimSpace(id); !t.empty()) e.secretIds.emplace_back(t);
        e.command = r.text(6);
        e.cwd = r.text(7);
        e.session = r.text(8);
        e.agent = r.text(9);
        e.source = r.text(10);
        e.exitCode = r.integer(11);
        e.durationMs = r.integer(12);
        e.at = r.integer(13);
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::vector<SecretActivityEntry>> secretActivity(Vault& v, std::string_view project, int limit) {
    auto all = TRY(loadSecretActivity(v));
    std::set<std::string> ids;
    if (auto rows = v.db().query("SELECT id FROM secrets WHERE project_id = ?", {SqlArg(project)}))
        for (const auto& r : *rows) ids.insert(r.text(0));
    std::vector<SecretActivityEntry> out;
    for (auto& e : all) {
        bool concerns;
        if (e.kind == "exec")
            concerns = e.projectId == project ||
                       std::any_of(e.secretIds.begin(), e.secretIds.end(), [&](const auto& id) { return ids.contains(id); });
        else
            concerns = ids.contains(e.secretId);
        if (!concerns) continue;
        out.push_back(std::move(e));
        if (limit > 0 && int(out.size()) >= limit) break;
    }
    return out;
}

bool commandNamesKey(std::string_view command, std::string_view key) {
    for (size_t at = command.find('$'); at != std::string_view::npos; at = command.find('$', at + 1)) {
        size_t i = at + 1;
        if (i < command.size() && command[i] == '{') ++i;
        if (command.substr(i, key.size()) != key) continue;
        i += key.size();
        if (i == command.size()) return true;
        char c = command[i];
        if (c == '}' || !(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return true;
    }
    return false;
}

void annotateSecretUse(Vault& v, std::vector<SecretMeta>& secrets) {
    if (secrets.empty()) return;
    auto entries = loadSecretActivity(v);
    if (!entries) return;
    std::map<std::string, size_t> byId;
    for (size_t i = 0; i < secrets.size(); ++i) byId[secrets[i].id] = i;
    for (const auto& e : *entries) {
        if (e.kind == "exec") {
            for (const auto& id : e.secretIds) {
                auto it = byId.find(id);
                if (it == byId.end() || secrets[it->second].lastUsedAt != 0) continue;
                if (commandNamesKey(e.command, secrets[it->second].key)) {
                    secrets[it->second].lastUsedAt = e.at;
                    secrets[it->second].lastUse = "exec";
                }
            }
        } else if (auto it = byId.find(e.secretId); it != byId.end() && secrets[it->second].lastUsedAt == 0) {
            secrets[it->second].lastUsedAt = e.at;
            secrets[it->second].lastUse = e.kind;
        }
    }
}

} // namespace vesk
