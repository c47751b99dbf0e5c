// Secret exposures: a record per secret whose value showed up where it should not, open until
// dismissed, with a keyed fingerprint of the value that tells whether it was rotated since.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/secrets.h"

namespace vesk {

struct ExposureReport {
    std::string secretId;
    std::string how;
    std::string source; // "scan", "agent" or "you"
    std::string agent;  // "claude", "agent" or "you"
    std::string session;
    std::string cwd;
    int64_t at = 0; // 0: now
};

// True when a new record was made (false when an open record was updated).
Result<bool> recordExposure(Vault& v, const ExposureReport& report);
// Open records of a project's secrets (all projects when empty), newest report first.
Result<std::vector<SecretExposure>> openExposures(Vault& v, std::string_view project);
Result<void> dismissExposure(Vault& v, std::string_view secretId);
void annotateExposures(Vault& v, std::vector<SecretMeta>& secrets);
// Open, not yet notified records of existing secrets, oldest first (id, key, how, source).
std::vector<SecretExposure> unnotifiedExposures(Vault& v);
void markExposureNotified(Vault& v, std::string_view recordId);
// "rows:newest at:newest dismissed_at:sum of count"; empty when the query fails.
std::string exposuresSignature(Vault& v);
// An agent's report of a leak by key; the note is stored with the value masked.
Result<SecretMeta> reportExposure(Vault& v, std::string_view project, std::string_view global, std::string_view key,
                                  std::string_view note, std::string_view folder);

// Where the transcript scan stopped in a file (transcript_scans); nullopt when unknown.
std::optional<int64_t> transcriptOffset(Vault& v, std::string_view path);
void setTranscriptOffset(Vault& v, std::string_view path, int64_t offset);
// Forgets files not scanned for a calendar month.
void pruneTranscriptScans(Vault& v);

// Every occurrence of the trimmed value replaced by four bullets.
std::string maskValueIn(std::string_view text, std::string_view value);
// HMAC-SHA256 under the vault key of "vesk-exposed-value:" + value, first 32 hex characters.
std::string valueMAC(std::string_view vaultKey, std::string_view value);
// The strings whose presence in a transcript means the value was exposed.
std::vector<std::string> exposureNeedles(std::string_view key, std::string_view value);
bool isPlainURL(std::string_view text);
// The text as the body of a JSON string (only what JSON requires is escaped).
std::string jsonEscaped(std::string_view text);

} // namespace vesk
