// Secrets, context files (with earlier versions) and command history in the vault.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "store/vault.h"

namespace vesk {

// An open exposure record of a secret as callers see it.
struct SecretExposure {
    std::string id;
    std::string secretId;
    std::string projectId;
    std::string key;
    std::string how;
    std::string source;
    std::string agent;
    std::string session; // omitted when empty
    std::string cwd;     // omitted when empty
    int64_t at = 0;
    int64_t firstAt = 0;
    int64_t count = 0;
    bool rotated = false;
};
inline auto recordFields(const SecretExposure*) {
    using R = SecretExposure;
    return rec::fields(rec::req("id", &R::id), rec::req("secretId", &R::secretId),
                       rec::req("projectId", &R::projectId), rec::req("key", &R::key), rec::req("how", &R::how),
                       rec::req("source", &R::source), rec::req("agent", &R::agent), rec::opt("session", &R::session),
                       rec::opt("cwd", &R::cwd), rec::req("at", &R::at), rec::req("firstAt", &R::firstAt),
                       rec::req("count", &R::count), rec::req("rotated", &R::rotated));
}

struct SecretMeta {
    std::string id;
    std::string projectId;
    std::string key;
    std::string description;
    bool disabled = false;
    std::string preview;  // masked value; empty when the value does not open
    int64_t updatedAt = 0;
    int64_t lastUsedAt = 0; // omitted when 0
    std::string lastUse;    // omitted when empty
    std::optional<SecretExposure> exposure;
};
inline auto recordFields(const SecretMeta*) {
    using R = SecretMeta;
    return rec::fields(rec::req("id", &R::id), rec::req("projectId", &R::projectId), rec::req("key", &R::key),
                       rec::req("description", &R::description), rec::req("disabled", &R::disabled),
                       rec::req("preview", &R::preview), rec::req("updatedAt", &R::updatedAt),
                       rec::opt("lastUsedAt", &R::lastUsedAt), rec::opt("lastUse", &R::lastUse),
                       rec::opt("exposure", &R::exposure));
}

struct ContextMeta {
    std::string id;
    std::string projectId;
    std::string name;
    std::string description;
    bool disabled = false;
    int64_t updatedAt = 0;
};
inline auto recordFields(const ContextMeta*) {
    using R = ContextMeta;
    return rec::fields(rec::req("id", &R::id), rec::req("projectId", &R::projectId), rec::req("name", &R::name),
                       rec::req("description", &R::description), rec::req("disabled", &R::disabled),
                       rec::req("updatedAt", &R::updatedAt));
}

struct CommandHistEntry {
    std::string cmd;
    std::string cwd;
    int64_t exitCode = 0;
    int64_t durationMs = 0;
    int64_t ranAt = 0;
};
inline auto recordFields(const CommandHistEntry*) {
    using R = CommandHistEntry;
    return rec::fields(rec::req("cmd", &R::cmd), rec::req("cwd", &R::cwd), rec::req("exitCode", &R::exitCode),
                       rec::req("durationMs", &R::durationMs), rec::req("ranAt", &R::ranAt));
}

// The masked form of a value: "****" up to 4 bytes, else its first 4 bytes (never cutting a
// character) and "…****".
std::string secretPreview(std::string_view value);

// The longest environment entry (KEY=value and its terminating NUL) the system passes to a
// program (Linux's MAX_ARG_STRLEN); a longer one makes every exec of the program fail.
inline constexpr size_t kMaxEnvEntryBytes = 128 * 1024;
// The longest value that fits beside `key` in one environment entry.
size_t maxSecretValueBytes(std::string_view key);

// Secrets. A row whose value does not open with the vault key fails a read with an error that
// says so (its cause is the cipher's authentication error), never with "no secret".
Result<std::vector<SecretMeta>> listSecrets(Vault& v, std::string_view project, bool includeDisabled);
Result<std::string> secretValue(Vault& v, std::string_view id);
Result<std::string> secretValueByKey(Vault& v, std::string_view project, std::string_view key);
// Refuses a value that would not fit in a command's environment (see kMaxEnvEntryBytes).
Result<std::string> putSecret(Vault& v, std::string_view project, std::string_view key, std::string_view value,
                              std::string_view description);
Result<void> setSecretDisabled(Vault& v, std::string_view id, bool disabled);
Result<void> setSecretDisabledByKey(Vault& v, std::string_view project, std::string_view key, bool disabled);
Result<void> deleteSecret(Vault& v, std::string_view id);

// Context files.
struct ContextFile {
    ContextMeta meta;
    std::string content;
};
Result<std::vector<ContextMeta>> listContexts(Vault& v, std::string_view project, bool includeDisabled);
Result<std::string> contextContent(Vault& v, std::string_view id);
Result<ContextFile> contextByName(Vault& v, std::string_view project, std::string_view name);
// source: "app", "cli", "mcp", "import" (the cloud sync writes "cloud").
Result<void> saveContext(Vault& v, std::string_view id, std::string_view content, std::string_view source);
Result<std::string> addContext(Vault& v, std::string_view project, std::string_view name, std::string_view content,
                               std::string_view description);
// Adds the file, or saves the content into the project's file of that name (letter case
// ignored) keeping the previous content as a version, in one write transaction: concurrent
// calls for one new name make one file. The description is used only for a new file.
struct ContextPut {
    bool added = false;
    ContextMeta meta; // the file as found or made
};
Result<ContextPut> putContext(Vault& v, std::string_view project, std::string_view name, std::string_view content,
                              std::string_view description, std::string_view source);
Result<void> updateContextMeta(Vault& v, std::string_view id, std::string_view name, std::string_view description);
Result<void> setContextDisabled(Vault& v, std::string_view id, bool disabled);
Result<void> setContextDisabledByName(Vault& v, std::string_view project, std::string_view name, bool disabled);
Result<void> deleteContext(Vault& v, std::string_view id);

// Command history. Stored commands have every known secret value replaced by ${KEY}.
void recordCommand(Vault& v, std::string_view command, std::string_view folder, int64_t exitCode,
                   int64_t durationMs);
std::vector<CommandHistEntry> searchCommands(Vault& v, std::string_view text, int limit);

// The secret whose key equals `key` without regard to case, first in the project, then in the
// global project (skipped when empty); only id, projectId and key are filled.
// Else "no secret %q in the project or in Global".
Result<SecretMeta> secretByKey(Vault& v, std::string_view project, std::string_view global, std::string_view key);

// Every occurrence of `from` (not empty) in the text replaced by `to`.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// Every secret value of the vault longer than 3 bytes replaced by "${KEY}" (longest first).
std::string scrubKnownSecrets(Vault& v, std::string_view text);
// The same with the given values (key -> value) only: it opens nothing.
std::string scrubGivenSecrets(std::string_view text, const std::map<std::string, std::string>& values);

} // namespace vesk
