// The transcript exposure scanner: reads the Claude transcripts of live tabs (and their
// sub-agents' transcripts) onward from offsets kept in the vault, looks for the values of every
// stored secret, and records each place it finds one as an exposure.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/multimatch.h"

namespace vesk {

class Vault;

struct secretProbe {
    std::string secretID;
    std::string key;
    std::vector<std::string> needles;
};

// The probes with one matcher over all their needles and the tool-use marker.
struct probeSet {
    std::vector<secretProbe> probes;
    MultiMatcher matcher;
    std::vector<int> probeOf; // by matcher pattern; -1 for the tool-use marker
    size_t longestNeedle = 0;

    probeSet() = default;
    explicit probeSet(std::vector<secretProbe> list);
};

struct toolCall {
    std::string name;
    std::string desc;
    std::string key;
    bool stores = false;
};

// What a transcript's tool calls were, kept across passes (the newest 300).
struct toolMemory {
    std::map<std::string, toolCall> calls;
    std::deque<std::string> order;
    // A line too long for one read is scanned in pieces; the next piece starts here and
    // re-reads `overlap` bytes of the one before.
    int64_t pieceAt = -1;
    size_t overlap = 0;
    void remember(const std::string& id, toolCall call);
};

struct exposureFinding {
    std::string secretID;
    std::string key;
    std::string what; // call, reply, result, message, thinking or context
    std::optional<toolCall> tool;
};

struct transcriptBlock {
    std::string type, text, thinking, id, name, toolUseID;
    Json input;
    Json content;
    std::string raw;
};

struct scanTarget {
    std::string tab;
    std::string path;
    std::string cwd;
    bool sub = false;
    bool fresh = false;
};

// A terminal tab as the scanner sees it.
struct scanTab {
    std::string id;
    bool exited = false;
};

class exposureScanner {
public:
    explicit exposureScanner(const Clock& clock = systemClock()) : clock_(clock) {}

    std::atomic<bool> running{false};

    // One pass over the live tabs' transcripts (single flight is the caller's `running`).
    void scan(Vault& v, const std::vector<scanTab>& tabs);

    // Parts of a pass, for tests and benchmarks.
    void refreshProbes(Vault& v);
    std::vector<scanTarget> scanTargets(const std::vector<scanTab>& tabs);
    void scanTranscript(Vault& v, const scanTarget& t);
    const probeSet& probes() const { return *probes_; }

    static constexpr size_t kReadBytes = 4u << 20;

private:
    const Clock& clock_;
    std::mutex mu_; // held for a whole pass
    SysTime since_{};
    std::string sig_;
    std::shared_ptr<probeSet> probes_ = std::make_shared<probeSet>();
    std::optional<std::map<std::string, toolMemory>> tools_;
    std::set<std::string> subs_;
    bool primed_ = false;
};

// Findings of complete lines (or a piece of one long line when `piece`), one per secret, in
// the order met; `skip` bytes at the start were scanned before (a piece's overlap).
std::vector<exposureFinding> scanTranscriptChunk(std::string_view bytes, const probeSet& probes, toolMemory& memory,
                                                 bool piece = false, size_t skip = 0);
std::vector<transcriptBlock> transcriptBlocks(const Json& content, std::string_view rawContent);
toolCall describeToolCall(const transcriptBlock& block);
std::optional<exposureFinding> locateNeedle(std::string_view lineType, const std::vector<transcriptBlock>& blocks,
                                            const toolMemory& memory, const secretProbe& probe);
std::string exposureHowText(const std::string& cwd, bool sub, const exposureFinding& f);
std::string toolName(std::string_view name);

} // namespace vesk
