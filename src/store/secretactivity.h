// Secret activity: every use of a secret's value (runs with injected secrets, reveals, lookups,
// reads), the newest 500 kept; and the secrets a command run gets.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "store/secrets.h"

namespace vesk {

inline constexpr int kSecretActivityKept = 500;

struct SecretActivityEntry {
    std::string id;
    std::string kind; // exec, reveal, lookup, read
    std::string projectId;
    std::string secretId;               // omitted when empty
    std::string secretKey;              // omitted when empty
    std::vector<std::string> secretIds; // omitted when empty
    std::string command;                // omitted when empty
    std::string cwd;                    // omitted when empty
    std::string session;                // omitted when empty
    std::string agent;
    std::string source;
    int64_t exitCode = 0;
    int64_t durationMs = 0;
    int64_t at = 0;
};
inline auto recordFields(const SecretActivityEntry*) {
    using R = SecretActivityEntry;
    return rec::fields(rec::req("id", &R::id), rec::req("kind", &R::kind), rec::req("projectId", &R::projectId),
                       rec::opt("secretId", &R::secretId), rec::opt("secretKey", &R::secretKey),
                       rec::opt("secretIds", &R::secretIds), rec::opt("command", &R::command),
                       rec::opt("cwd", &R::cwd), rec::opt("session", &R::session), rec::req("agent", &R::agent),
                       rec::req("source", &R::source), rec::req("exitCode", &R::exitCode),
                       rec::req("durationMs", &R::durationMs), rec::req("at", &R::at));
}

// "claude" when CLAUDECODE is exactly "1", else "you".
std::string callerAgent();

struct ExecSecrets {
    std::map<std::string, std::string> values; // key -> value
    std::vector<std::string> ids;              // injected secrets' ids, sorted
    // One line per enabled secret that is not injected, saying which and why: its value does
    // not open with the vault key, or it would not fit in the command's environment.
    std::vector<std::string> leftOut;
};
// The global project's enabled secrets, then the project's (which win on the same key). A
// secret is left out (and named in leftOut) when its value does not open, when its entry is
// longer than kMaxEnvEntryBytes, or, largest first, while the environment (ours and the
// secrets) and the command line (what the program's file name and arguments take, each with its
// terminating zero and its pointer) would pass execArgLimit.
Result<ExecSecrets> execSecrets(Vault& v, std::string_view project, std::string_view global, size_t commandLine);
// What a new program's file name, arguments and environment may take together: ARG_MAX as the
// system tells it, no more than the kernel grants whatever the stack limit (6 MiB).
size_t execArgLimit();

// Recorders never fail toward the caller. Commands are stored with every known secret value
// replaced by ${KEY}: the values a run injected when `injected` is given (opening every secret
// of the vault would cost each run in proportion to the vault), else every value of the vault.
void recordExec(Vault& v, std::string_view project, const std::vector<std::string>& injectedIds,
                std::string_view command, int64_t exitCode, std::string_view folder, std::string_view source,
                std::chrono::nanoseconds duration, const std::map<std::string, std::string>* injected = nullptr);
void recordSecretRead(Vault& v, std::string_view kind, std::string_view source, std::string_view agent,
                      std::string_view secretId);
void recordSecretReadByKey(Vault& v, std::string_view kind, std::string_view source, std::string_view agent,
                           std::string_view project, std::string_view global, std::string_view key);
void recordSecretActivity(Vault& v, SecretActivityEntry entry);

// The newest 500 entries, newest first.
Result<std::vector<SecretActivityEntry>> loadSecretActivity(Vault& v);
// The entries concerning a project, newest first, at most `limit` when limit > 0.
Result<std::vector<SecretActivityEntry>> secretActivity(Vault& v, std::string_view project, int limit);
// Fills lastUsedAt and lastUse of each secret from its newest use.
void annotateSecretUse(Vault& v, std::vector<SecretMeta>& secrets);
// True when the command refers to the key: "$" or "${", the key, then "}", a character other
// than a letter, digit or underscore, or the end.
bool commandNamesKey(std::string_view command, std::string_view key);

} // namespace vesk
