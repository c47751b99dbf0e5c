/*
 * Scans the Claude transcripts of live tabs for the values of stored secrets and records each
 * place one shows up as an exposure. scan holds the mutex for a whole pass: it rebuilds the probe
 * set when the secrets table changes, lists each tab's transcript and its subagent transcripts,
 * and hands each to scanTranscript. scanTranscript reads at most kReadBytes from the offset kept
 * in the vault, passes the complete lines to scanTranscriptChunk, and moves the offset past the
 * last line feed. scanTranscriptChunk uses one matcher pass to find needle lines and tool-use
 * lines; it reads tool-use-only lines with a streaming reader and parses needle lines fully to
 * name where the value sits. The per-transcript toolMemory lasts across passes so that a tool
 * result can name the call that produced it.
 */
#include "terminal/exposurescan.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "claude/claudesession.h"
#include "store/progress.h"
#include "store/secretexposure.h"
#include "store/vault.h"

namespace vesk {

namespace {

// Cap on remembered tool calls per transcript; the oldest first sighting is evicted first.
constexpr size_t kToolMemory = 300;
// Byte limit of a tool description in the how text; longer ones are cut with utf8Prefix and get an
// ellipsis.
constexpr size_t kDescBytes = 80;
// The closing quote keeps the "tool_use_id" key of tool results from matching, so only lines
// holding a tool_use type are flagged.
constexpr const char* kToolUseMarker = "\"tool_use\"";

// ASCII-only upper-casing; stored keys and finding keys are compared through it so that case does
// not matter.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Gives "" for a non-object, leaving the rest to getField.
std::string stringField(const Json& j, const char* key) {
    std::string out;
    if (j.is_object()) getField(j, key, out);
    return out;
}

// False for an empty needle list.
bool containsAny(std::string_view raw, const std::vector<std::string>& needles) {
    for (const auto& n : needles)
        if (raw.find(n) != std::string_view::npos) return true;
    return false;
}

// Reads up to n bytes at offset; nullopt on a failure other than the end of the file.
std::optional<std::string> readAt(const std::string& path, int64_t offset, size_t n) {
    // O_CLOEXEC keeps the descriptor out of any child process started while the read runs.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data(n, '\0');
    size_t got = 0;
    bool ok = true;
    // pread may return fewer bytes than asked, so it loops until n bytes arrive or it reaches the
    // end of the file (r == 0); an interrupted call is retried.
    while (got < n) {
        ssize_t r = ::pread(fd, data.data() + got, n - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    // An error after a partial read still discards everything read so far, so the caller retries
    // from the same offset.
    if (!ok) return std::nullopt;
    // Shorter than n only when the file ended first.
    data.resize(got);
    return data;
}

std::vector<std::string> subagentTranscripts(const std::string& transcript) {
    std::string base = transcript;
    if (base.ends_with(".jsonl")) base.resize(base.size() - 6);
    std::string folder = joinPath(base, "subagents");
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() > 6 && name.ends_with(".jsonl")) out.push_back(joinPath(folder, std::string(name)));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Keeps one finding per secret; the first one met wins.
void addFinding(std::vector<exposureFinding>& all, exposureFinding f) {
    for (const auto& e : all)
        if (e.secretID == f.secretID) return;
    all.push_back(std::move(f));
}

} // namespace

// Needles shorter than MultiMatcher::kMinPatternBytes are dropped, so a probe whose needles are
// all short never matches. probeOf runs parallel to patterns and maps each pattern index to its
// probe. The tool-use marker goes last with -1. longestNeedle counts only kept needles and sets
// the piece overlap.
probeSet::probeSet(std::vector<secretProbe> list) : probes(std::move(list)) {
    std::vector<std::string> patterns;
    for (size_t i = 0; i < probes.size(); ++i)
        for (const auto& n : probes[i].needles) {
            if (n.size() < MultiMatcher::kMinPatternBytes) continue;
            patterns.push_back(n);
            probeOf.push_back(static_cast<int>(i));
            longestNeedle = std::max(longestNeedle, n.size());
        }
    patterns.emplace_back(kToolUseMarker);
    probeOf.push_back(-1);
    matcher = MultiMatcher(std::move(patterns));
}

// Remembering an id a second time replaces its call but keeps its first place in order, so age
// counts from the first sighting.
void toolMemory::remember(const std::string& id, toolCall call) {
    auto [it, added] = calls.try_emplace(id);
    if (added) order.push_back(id);
    it->second = std::move(call);
    while (order.size() > kToolMemory) {
        calls.erase(order.front());
        order.pop_front();
    }
}

// String content becomes one "text" block whose raw is the given rawContent. For array content,
// each object element becomes a block whose raw is its re-dumped JSON, so needles are looked for
// in escaped JSON form. Any other content gives no blocks.
std::vector<transcriptBlock> transcriptBlocks(const Json& content, std::string_view rawContent) {
    std::vector<transcriptBlock> out;
    if (content.is_string()) {
        transcriptBlock b;
        b.type = "text";
        b.text = content.get<std::string>();
        b.raw = std::string(rawContent);
        out.push_back(std::move(b));
        return out;
    }
    if (!content.is_array()) return out;
    for (const auto& e : content) {
        if (!e.is_object()) continue;
        transcriptBlock b;
        b.type = stringField(e, "type");
        b.text = stringField(e, "text");
        b.thinking = stringField(e, "thinking");
        b.id = stringField(e, "id");
        b.name = stringField(e, "name");
        b.toolUseID = stringField(e, "tool_use_id");
        if (auto it = e.find("input"); it != e.end()) b.input = *it;
        if (auto it = e.find("content"); it != e.end()) b.content = *it;
        b.raw = dumpJson(e);
        out.push_back(std::move(b));
    }
    return out;
}

namespace {

// Marks calls that store a secret: a vesk MCP add_secret call takes its key argument, and a Bash
// command holding "add-secret" takes the word after it. For `vesk add-secret "API_KEY" x`, rest is
// ` "API_KEY" x`, the word is `"API_KEY"`, and stripping the quotes gives API_KEY. With nothing
// after it, stores is true and key stays empty.
toolCall describeToolCall(std::string name, std::string desc, std::string_view command, std::string key) {
    toolCall c;
    c.name = std::move(name);
    c.desc = std::string(trimSpace(desc));
    if (c.name.starts_with("mcp__vesk") && c.name.ends_with("__add_secret")) {
        c.stores = true;
        c.key = std::move(key);
    } else if (c.name == "Bash") {
        if (size_t at = command.find("add-secret"); at != std::string::npos) {
            c.stores = true;
            // 10 is the length of "add-secret".
            std::string_view rest = command.substr(at + 10);
            size_t b = rest.find_first_not_of(" \t\n\r\f\v");
            if (b != std::string_view::npos) {
                // When no space follows, find_first_of gives npos, the length wraps past the end,
                // and substr clamps it, so the last word is taken whole.
                std::string_view word = rest.substr(b, rest.find_first_of(" \t\n\r\f\v", b) - b);
                while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
                while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
                c.key = std::string(word);
            }
        }
    }
    return c;
}

// The tool uses of a transcript line, read as the line streams past instead of from its tree:
// what stringField would give for message.content[i].{type,id,name} and their input's
// description, command and key (the last of repeated keys; "" for a value that is no string).
// The same lines parse, and those nested deeper than kMaxJsonDepth are refused.
class toolUseReader : public nlohmann::json_sax<Json> {
public:
    struct use {
        std::string type, id, name, description, command, key;
    };
    std::vector<use> uses;

    // Ready for the next line.
    void reset() {
        uses.clear();
        frames_.clear();
        pending_ = nullptr;
    }

    bool null() override { return other(); }
    bool boolean(bool) override { return other(); }
    bool number_integer(number_integer_t) override { return other(); }
    bool number_unsigned(number_unsigned_t) override { return other(); }
    bool number_float(number_float_t, const string_t&) override { return other(); }
    bool binary(binary_t&) override { return other(); }
    // A string lands only in the field its key picked. A non-string value goes through other(),
    // which leaves that field empty, because key() cleared it.
    bool string(string_t& v) override {
        if (std::string* field = pending_) *field = std::move(v);
        pending_ = nullptr;
        return true;
    }
    // A repeated "message" key at the root, or "content" key under message, clears the uses
    // collected so far, so the last occurrence wins as it does in the parsed tree.
    bool key(string_t& k) override {
        pending_ = nullptr;
        key_ = std::move(k);
        switch (frames_.empty() ? frame::other : frames_.back()) {
        case frame::root:
            if (key_ == "message") uses.clear();
            break;
        case frame::message:
            if (key_ == "content") uses.clear();
            break;
        case frame::element:
            if (key_ == "type") pending_ = &element_.type;
            else if (key_ == "id") pending_ = &element_.id;
            else if (key_ == "name") pending_ = &element_.name;
            else if (key_ == "input") element_.description.clear(), element_.command.clear(), element_.key.clear();
            break;
        case frame::input:
            if (key_ == "description") pending_ = &element_.description;
            else if (key_ == "command") pending_ = &element_.command;
            else if (key_ == "key") pending_ = &element_.key;
            break;
        default:
            break;
        }
        // Clearing here lets a repeated key with a non-string value end as "", not as the earlier
        // string.
        if (pending_) pending_->clear();
        return true;
    }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // Returning false stops sax_parse, which then reports failure, and the caller skips the line.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Only the path root object → "message" object → "content" array → element objects → their
    // "input" object is tracked; everything under an other frame is ignored.
    enum class frame { other, root, message, content, element, input };

    bool other() {
        pending_ = nullptr;
        return true;
    }

    // Refusing a nesting deeper than kMaxJsonDepth stops the parse; the line then counts as
    // unreadable. Opening an element object starts a fresh element_.
    bool open(bool object) {
        pending_ = nullptr;
        if (frames_.size() >= static_cast<size_t>(kMaxJsonDepth)) return false;
        frame f = frame::other;
        if (frames_.empty()) f = object ? frame::root : frame::other;
        else if (frames_.back() == frame::root && object && key_ == "message") f = frame::message;
        else if (frames_.back() == frame::message && !object && key_ == "content") f = frame::content;
        else if (frames_.back() == frame::content && object) f = frame::element, element_ = {};
        else if (frames_.back() == frame::element && object && key_ == "input") f = frame::input;
        frames_.push_back(f);
        return true;
    }
    // Every object element of content is stored here, of any type; the caller keeps only tool_use
    // ones.
    bool close() {
        pending_ = nullptr;
        if (frames_.back() == frame::element) uses.push_back(std::move(element_));
        frames_.pop_back();
        return true;
    }

    std::vector<frame> frames_;
    std::string key_;
    use element_;
    std::string* pending_ = nullptr; // the field the next string value sets
};

// Plain lines for the reader, read several times faster than by the general parser: strings of
// printable ASCII with the short escapes, numbers without an exponent and of at most 18
// characters, true, false and null. read() is true when the line was plain JSON and the reader
// took all of it; otherwise the general parser decides (the same reader, reset).
class plainJsonLine {
public:
    // The reader must be reset before use; on failure it holds partial state, so the caller resets
    // it again before the general parser.
    plainJsonLine(std::string_view line, toolUseReader& reader)
        : p_(line.data()), end_(line.data() + line.size()), reader_(reader) {}

    // The whole line must be one value, with only whitespace after it.
    bool read() {
        if (!value()) return false;
        space();
        return p_ == end_;
    }

private:
    void space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    // Skips whitespace before the expected character.
    bool take(char c) {
        space();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    // A value not starting with {, [, ", t, f or n is tried as a number.
    bool value() {
        space();
        if (p_ == end_) return false;
        switch (*p_) {
        case '{':
            return object();
        case '[':
            return array();
        case '"':
            // The reader moves text_ away, which is why string() clears it before each use.
            return string() && reader_.string(text_);
        case 't':
            return word("true") && reader_.boolean(true);
        case 'f':
            return word("false") && reader_.boolean(false);
        case 'n':
            return word("null") && reader_.null();
        default:
            // The reader ignores number values, so 0 stands for any number.
            return number() && reader_.number_integer(0); // the reader takes no number's value
        }
    }
    bool object() {
        ++p_;
        // size_t(-1) is nlohmann's "size unknown" for start_object and start_array.
        if (!reader_.start_object(static_cast<std::size_t>(-1))) return false;
        if (take('}')) return reader_.end_object();
        do {
            space();
            // Only string keys are taken. The key reaches the reader before its value is read, so
            // the reader knows which field the value fills.
            if (p_ == end_ || *p_ != '"' || !string() || !take(':') || !reader_.key(text_) || !value()) return false;
        } while (take(','));
        return take('}') && reader_.end_object();
    }
    bool array() {
        ++p_;
        if (!reader_.start_array(static_cast<std::size_t>(-1))) return false;
        if (take(']')) return reader_.end_array();
        do {
            if (!value()) return false;
        } while (take(','));
        return take(']') && reader_.end_array();
    }
    bool word(std::string_view w) {
        // Compares only the letters; text glued on, as in "truex", fails later where the caller
        // expects , } ] or the end.
        if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
        p_ += w.size();
        return true;
    }
    // -?(0|[1-9][0-9]*)(.[0-9]+)?
    bool number() {
        const char* start = p_;
        auto digits = [&] {
            const char* d = p_;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            return p_ - d;
        };
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        if (*p_ == '0') ++p_;
        else digits();
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (digits() == 0) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
        return p_ - start <= 18;
    }
    bool string() {
        ++p_;
        text_.clear();
        for (;;) {
            const char* run = p_;
            while (p_ != end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20 && *p_ < 0x7f) ++p_;
            text_.append(run, static_cast<size_t>(p_ - run));
            if (p_ == end_) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            // Also refuses a backslash that is the last byte of the line.
            if (*p_ != '\\' || end_ - p_ < 2) return false;
            char c = p_[1];
            switch (c) {
            case '"':
            case '\\':
            case '/':
                break;
            case 'b':
                c = '\b';
                break;
            case 'f':
                c = '\f';
                break;
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case 't':
                c = '\t';
                break;
            default:
                return false;
            }
            text_ += c;
            p_ += 2;
        }
    }

    const char* p_;
    const char* end_;
    toolUseReader& reader_;
    std::string text_;
};

} // namespace

// Uses the same rules as the streaming path, reading the parsed input object instead.
toolCall describeToolCall(const transcriptBlock& block) {
    return describeToolCall(block.name, stringField(block.input, "description"), stringField(block.input, "command"),
                            stringField(block.input, "key"));
}

// Attachment lines report "context" without looking at blocks. Line types other than user and
// assistant give nothing. Otherwise the first block whose raw text holds a needle decides where
// the value sits. A tool result gets the remembered call named by its tool_use_id, if that call is
// still among the newest 300.
std::optional<exposureFinding> locateNeedle(std::string_view lineType, const std::vector<transcriptBlock>& blocks,
                                            const toolMemory& memory, const secretProbe& probe) {
    exposureFinding f{probe.secretID, probe.key, "", std::nullopt};
    if (lineType == "attachment") {
        f.what = "context";
        return f;
    }
    if (lineType != "user" && lineType != "assistant") return std::nullopt;
    for (const auto& b : blocks) {
        if (!containsAny(b.raw, probe.needles)) continue;
        if (lineType == "user") {
            if (b.type == "tool_result") {
                f.what = "result";
                if (auto it = memory.calls.find(b.toolUseID); it != memory.calls.end()) f.tool = it->second;
            } else {
                f.what = "message";
            }
        } else if (b.type == "thinking") {
            f.what = "thinking";
        } else if (b.type == "tool_use") {
            f.what = "call";
            f.tool = describeToolCall(b);
        } else {
            f.what = "reply";
        }
        return f;
    }
    return std::nullopt;
}

std::vector<exposureFinding> scanTranscriptChunk(std::string_view bytes, const probeSet& probes, toolMemory& memory,
                                                 bool piece, size_t skip) {
    std::vector<exposureFinding> findings;
    std::set<std::string> storedKeys;
    // One pass over the bytes: where needles and tool uses are.
    struct Hit {
        size_t at;
        int probe; // -1: a tool use
    };
    std::vector<Hit> hits;
    // Drops hits that end within the first skip bytes, which the previous piece already covered.
    // With skip 10, an 8-byte pattern at 2 ends at 10 and is dropped; at 3 it ends at 11 and is
    // kept.
    probes.matcher.each(bytes, [&](size_t at, size_t pattern) {
        if (at + probes.matcher.pattern(pattern).size() <= skip) return;
        hits.push_back({at, probes.probeOf[pattern]});
    });
    // A piece has no parsed line, so each needle hit is reported as a result, once per secret, and
    // tool-use markers are ignored.
    if (piece) {
        // Part of a line too long to read whole: no blocks to place the value in. Only tool
        // results grow that long.
        for (const auto& h : hits)
            if (h.probe >= 0) {
                const auto& p = probes.probes[static_cast<size_t>(h.probe)];
                addFinding(findings, exposureFinding{p.secretID, p.key, "result", std::nullopt});
            }
        return findings;
    }

    // Once a secret is placed in this chunk, later lines are not parsed again for it.
    std::vector<char> found(probes.probes.size(), 0);
    toolUseReader reader;
    size_t i = 0;
    while (i < hits.size()) {
        size_t at = hits[i].at;
        // The line runs from just after the previous line feed to the next one, or to the chunk's
        // end.
        size_t nl = bytes.rfind('\n', at);
        size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos) end = bytes.size();
        std::vector<int> matched;
        bool toolUse = false;
        // Collects the run of hits that start before this line's end, so one line is handled once
        // however many hits it has.
        for (; i < hits.size() && hits[i].at < end; ++i) {
            if (hits[i].probe < 0) toolUse = true;
            else matched.push_back(hits[i].probe);
        }
        std::sort(matched.begin(), matched.end());
        matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
        std::erase_if(matched, [&](int p) { return found[static_cast<size_t>(p)]; });
        // A line whose needles are all already found and that holds no tool use is passed over
        // unparsed.
        if (matched.empty() && !toolUse) continue;

        std::string_view line = bytes.substr(start, end - start);
        if (matched.empty()) {
            // Only tool uses to remember: read without building the line's tree.
            reader.reset();
            if (!plainJsonLine(line, reader).read()) {
                reader.reset();
                // A line neither reader accepts is skipped, and its tool uses are not remembered.
                if (!Json::sax_parse(line.begin(), line.end(), &reader)) continue;
            }
            for (auto& u : reader.uses) {
                if (u.type != "tool_use") continue;
                toolCall call = describeToolCall(std::move(u.name), std::move(u.description), u.command, std::move(u.key));
                // Keys being stored by add-secret calls, upper-cased, so their findings can be
                // dropped at the end.
                if (call.stores && !call.key.empty()) storedKeys.insert(upper(call.key));
                memory.remember(u.id, std::move(call));
            }
            continue;
        }
        auto j = parseJson(line);
        if (!j || !j->is_object()) continue;
        // A static null Json stands in when message.content is missing; it yields no blocks, so
        // only an attachment line can still give a finding.
        static const Json kNoContent;
        const Json* contentAt = &kNoContent;
        if (auto m = j->find("message"); m != j->end() && m->is_object())
            if (auto c = m->find("content"); c != m->end()) contentAt = &*c;
        const Json& content = *contentAt;
        std::string type = stringField(*j, "type");
        // String content is dumped back to JSON, so its raw text is escaped the same way as the
        // file bytes the matcher saw.
        auto blocks = transcriptBlocks(content, content.is_string() ? dumpJson(content) : "");
        for (const auto& b : blocks) {
            if (b.type != "tool_use") continue;
            toolCall call = describeToolCall(b);
            if (call.stores && !call.key.empty()) storedKeys.insert(upper(call.key));
            // The line's tool calls are remembered before the needles are placed.
            memory.remember(b.id, std::move(call));
        }
        for (int p : matched) {
            const auto& probe = probes.probes[static_cast<size_t>(p)];
            // A hit may yield no finding, for example in a field outside every block; found then
            // stays 0, so a later line can still place that secret.
            if (auto f = locateNeedle(type, blocks, memory, probe)) {
                found[static_cast<size_t>(p)] = 1;
                findings.push_back(std::move(*f));
            }
        }
    }
    // Drops the findings of any secret whose key this chunk stores, compared case-insensitively,
    // and any call finding made by a storing call.
    std::erase_if(findings, [&](const exposureFinding& f) {
        return storedKeys.count(upper(f.key)) || (f.what == "call" && f.tool && f.tool->stores);
    });
    return findings;
}

// "mcp__srv__tool" becomes "srv tool"; only the first "__" after the prefix is replaced.
std::string toolName(std::string_view name) {
    if (!name.starts_with("mcp__")) return std::string(name);
    std::string rest(name.substr(5));
    if (size_t at = rest.find("__"); at != std::string::npos) rest.replace(at, 2, " ");
    return rest;
}

// Example: cwd "/home/u/proj", not a subagent, what "result", tool Bash with desc "List files"
// gives "In Claude's session in proj, it came back in the result of a Bash call (List files).". An
// unknown what gets the attachment wording.
std::string exposureHowText(const std::string& cwd, bool sub, const exposureFinding& f) {
    std::string folder = baseName(cwd);
    if (folder.empty() || folder == "." || folder == "/") folder = "your home folder";
    std::string place = (sub ? "a subagent of Claude's session in " : "Claude's session in ") + folder;
    std::string tool = "a tool";
    if (f.tool && !f.tool->name.empty()) {
        tool = "a " + toolName(f.tool->name) + " call";
        if (!f.tool->desc.empty()) {
            std::string desc = f.tool->desc;
            if (desc.size() > kDescBytes) desc = std::string(utf8Prefix(desc, kDescBytes)) + "…";
            tool += " (" + desc + ")";
        }
    }
    std::string what;
    if (f.what == "call") what = "Claude put it in " + tool;
    else if (f.what == "reply") what = "Claude wrote it in a reply";
    else if (f.what == "result") what = "it came back in the result of " + tool;
    else if (f.what == "message") what = "it was in a message to Claude";
    else if (f.what == "thinking") what = "Claude had it in its thinking";
    else what = "it was attached to what Claude read";
    return "In " + place + ", " + what + ".";
}

// The signature is the row count and the latest updated_at. Probes are rebuilt only when it
// changes. A failed query keeps both the old probes and the signature, so the next pass tries
// again. Values that fail to open, and secrets that yield no needles, are left out.
void exposureScanner::refreshProbes(Vault& v) {
    auto sig = v.db().query("SELECT COUNT(*), COALESCE(MAX(updated_at), 0) FROM secrets");
    if (!sig || sig->empty()) return;
    std::string text = format("%lld:%lld", static_cast<long long>((*sig)[0].integer(0)),
                              static_cast<long long>((*sig)[0].integer(1)));
    if (text == sig_) return;
    auto rows = v.db().query("SELECT id, key, value FROM secrets");
    if (!rows) return;
    std::vector<secretProbe> list;
    for (const auto& r : *rows) {
        auto value = v.open(r.text(2));
        if (!value) continue;
        auto needles = exposureNeedles(r.text(1), *value);
        if (needles.empty()) continue;
        list.push_back({r.text(0), r.text(1), std::move(needles)});
    }
    probes_ = std::make_shared<probeSet>(std::move(list));
    sig_ = std::move(text);
}

// Skips exited tabs, bad ids, tabs without a session record, and records without transcript_path.
// A transcript is fresh when its record changed after the first pass began. A subagent transcript
// is also fresh when it first appears after the first pass, since primed_ is false during that
// pass.
std::vector<scanTarget> exposureScanner::scanTargets(const std::vector<scanTab>& tabs) {
    std::vector<scanTarget> out;
    std::string folder = veskClaudeSessionsDir();
    for (const auto& tab : tabs) {
        if (tab.exited || !isTabID(tab.id)) continue;
        std::string record = joinPath(folder, tab.id + ".json");
        struct stat st;
        if (::stat(record.c_str(), &st) != 0) continue;
        auto j = readJsonObjectFile(record);
        if (!j) continue;
        scanTarget t;
        t.tab = tab.id;
        getField(*j, "transcript_path", t.path);
        getField(*j, "cwd", t.cwd);
        if (t.path.empty()) continue;
        auto changed = SysTime(std::chrono::duration_cast<SysTime::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        t.fresh = changed > since_;
        out.push_back(t);
        for (const auto& sub : subagentTranscripts(t.path)) {
            bool isNew = primed_ && !subs_.count(sub);
            subs_.insert(sub);
            out.push_back(scanTarget{tab.id, sub, t.cwd, true, t.fresh || isNew});
        }
    }
    return out;
}

void exposureScanner::scanTranscript(Vault& v, const scanTarget& t) {
    struct stat st;
    if (::stat(t.path.c_str(), &st) != 0) return;
    const int64_t size = st.st_size;
    auto known = transcriptOffset(v, t.path);
    int64_t offset = known.value_or(0);
    // What was there when the scanner first met an old session is never read.
    if (!known && !t.fresh) {
        setTranscriptOffset(v, t.path, size);
        return;
    }
    // Lets scanTranscript be called on its own, without scan having set up tools_.
    if (!tools_) tools_.emplace();
    auto& memory = (*tools_)[t.path];
    // A transcript shorter than the kept offset was cut or replaced, so it is read from the start
    // and any piece state is dropped.
    if (offset > size) {
        offset = 0;
        memory.pieceAt = -1;
    }
    if (size == offset) {
        // Here offset is 0 on an empty fresh transcript; storing it makes the transcript count as
        // known, so later growth is read.
        if (!known) setTranscriptOffset(v, t.path, offset);
        return;
    }
    // At most kReadBytes (4 MiB) per transcript per pass.
    size_t want = static_cast<size_t>(std::min<int64_t>(size - offset, static_cast<int64_t>(kReadBytes)));
    auto data = readAt(t.path, offset, want);
    // On a read failure the offset stays, and the next pass retries.
    if (!data) return;
    std::string_view bytes = *data;
    const probeSet& probes = *probes_;

    std::vector<exposureFinding> findings;
    int64_t next = offset;
    size_t lastLF = bytes.rfind('\n');
    size_t from = 0;
    // pieceAt equal to offset means the last pass stopped inside a long line exactly here.
    if (memory.pieceAt == offset && lastLF != std::string_view::npos) {
        // The end of a line read in pieces before: scanned as one more piece.
        size_t firstLF = bytes.find('\n');
        // The first line feed exists because lastLF was found; the overlap skip keeps the re-read
        // bytes from reporting twice.
        for (auto& f : scanTranscriptChunk(bytes.substr(0, firstLF + 1), probes, memory, true, memory.overlap))
            addFinding(findings, std::move(f));
        from = firstLF + 1;
    }
    if (lastLF != std::string_view::npos) {
        for (auto& f : scanTranscriptChunk(bytes.substr(from, lastLF + 1 - from), probes, memory))
            addFinding(findings, std::move(f));
        // The partial line after the last line feed is read again next pass.
        next = offset + static_cast<int64_t>(lastLF + 1);
        memory.pieceAt = -1;
    } else if (bytes.size() == kReadBytes) {
        // One line longer than a read: taken in pieces, each re-reading the end of the one
        // before so that a value cut in two is still whole in one of them.
        size_t skip = memory.pieceAt == offset ? memory.overlap : 0;
        findings = scanTranscriptChunk(bytes, probes, memory, true, skip);
        // Repeating longestNeedle − 1 bytes keeps every needle cut at the boundary whole in the
        // next piece. With longestNeedle 40, the next read starts 39 bytes before this one's end.
        size_t overlap = probes.longestNeedle > 0 ? probes.longestNeedle - 1 : 0;
        next = offset + static_cast<int64_t>(bytes.size() - overlap);
        memory.pieceAt = next;
        memory.overlap = overlap;
    } else {
        return; // a line still being written: it is read again once its line feed is there
    }
    for (const auto& f : findings) {
        ExposureReport r;
        r.secretId = f.secretID;
        r.how = exposureHowText(t.cwd, t.sub, f);
        r.source = "scan";
        r.agent = "claude";
        r.session = t.tab;
        r.cwd = t.cwd;
        (void)recordExposure(v, r);
    }
    setTranscriptOffset(v, t.path, next);
}

void exposureScanner::scan(Vault& v, const std::vector<scanTab>& tabs) {
    std::lock_guard lock(mu_);
    // since_ is set once, at the first pass; freshness is judged against it.
    if (since_ == SysTime{}) since_ = clock_.now();
    // With no tool memory yet, the scanner starts over: it forgets seen subagents and prunes the
    // kept transcript scans.
    if (!tools_) {
        tools_.emplace();
        subs_.clear();
        pruneTranscriptScans(v);
    }
    refreshProbes(v);
    for (const auto& t : scanTargets(tabs)) scanTranscript(v, t);
    // From now on, a subagent transcript not seen before counts as fresh.
    primed_ = true;
}

} // namespace vesk
