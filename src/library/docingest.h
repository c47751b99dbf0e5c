// Ingestion of the drops the hook writes: each becomes a document of the project that owns the
// folder Claude Code worked in, with the e-mail of the Claude account that made it.
#pragma once

#include <functional>
#include <string>

namespace vesk {

class Vault;
class configStore;

// The signed-in e-mail of a Claude Code configuration folder ("" for none).
using ClaudeAccountLookup = std::function<std::string(const std::string& configDir)>;

// One pass over the drop folder; returns how many documents it noted. Every drop it looked at
// is deleted, skipped ones too.
int ingestDocumentDrops(Vault& vault, configStore& config, const ClaudeAccountLookup& account,
                        const std::string& dropDir);

} // namespace vesk
