/*
 * Discovers the chat models a provider offers. It GETs the provider's model list in the Anthropic
 * style, the OpenAI style or the Codex form, and decodes the JSON entries strictly. It then drops
 * non-chat ids and dated variants of ids that also appear undated, and turns per-token prices into
 * per-million prices. Missing context windows are filled in from the OpenRouter public list by
 * vendor prefix. Each request runs under a FetchContext, whose within() narrows the deadline so
 * that each step stays inside the caller's bound and shares its stop flag.
 */
#include "ai/models.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdlib>
#include <set>

#include "base/json_record.h"
#include "base/text.h"
#include "platform/http.h"

namespace vesk {

namespace {

using namespace std::chrono_literals;

// Ids naming a model that does not chat.
bool nonChatModel(std::string_view id) {
    // Plain case-sensitive substring tests: any id containing one of these words anywhere, such as
    // "text-embedding-3-small", is treated as non-chat.
    static constexpr std::string_view kWords[] = {"embedding", "tts",        "whisper",    "dall-e",         "babbage",
                                                  "davinci",   "moderation", "audio",      "realtime",       "transcribe",
                                                  "image",     "sora",       "search-preview", "computer-use"};
    for (auto w : kWords)
        if (id.find(w) != std::string_view::npos) return true;
    return false;
}

// An id ending in "-YYYY-MM-DD" or "-YYYYMMDD": the id without it.
std::optional<std::string_view> undatedModel(std::string_view id) {
    auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (id.find('\n') != std::string_view::npos) return std::nullopt;
    if (id.size() >= 11) {
        auto d = id.substr(id.size() - 11);
        if (d[0] == '-' && d[5] == '-' && d[8] == '-' && digits(d.substr(1, 4)) && digits(d.substr(6, 2)) &&
            digits(d.substr(9, 2)))
            return id.substr(0, id.size() - 11);
    }
    if (id.size() >= 9) {
        auto d = id.substr(id.size() - 9);
        if (d[0] == '-' && digits(d.substr(1))) return id.substr(0, id.size() - 9);
    }
    return std::nullopt;
}

// Vendor id -> prefix of its models in the public list.
constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
    {"openai", "openai/"},   {"deepseek", "deepseek/"},     {"minimax", "minimax/"},
    {"zai", "z-ai/"},        {"moonshot", "moonshotai/"},   {"anthropic", "anthropic/"},
};

// Only one trailing slash is removed, so a base ending in "/v1/" becomes "/v1" and the appended
// "/models" gets a single slash.
std::string trimmedBase(std::string_view url) {
    std::string_view b = trimSpace(url);
    if (b.ends_with('/')) b.remove_suffix(1);
    return std::string(b);
}

// A GET bounded by the context; a deadline already past fails like a timed-out request.
Result<http::Response> get(const FetchContext& ctx, std::string url, http::Headers headers) {
    http::Request r{.url = std::move(url), .headers = std::move(headers)};
    r.stop = ctx.stop;
    if (ctx.deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - FetchContext::clock::now());
        if (left <= 0ms) return fail(wrap(http::errTimedOut, "GET " + r.url.substr(0, r.url.find('?'))));
        r.timeout = left;
    }
    return http::send(r);
}

// A missing or null member counts as success and leaves out untouched, so defaults survive; only a
// present member of another type fails.
bool textMember(const Json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}
// Same rules as textMember; a number not stored as an integer counts as the wrong type.
bool intMember(const Json& o, const char* key, int64_t& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
}

// One bad member fails the entry, and decodeModelList then fails the whole list. Pricing is
// optional, but when present and not null it must be an object whose prompt and completion are
// strings or null.
Result<modelListEntry> decodeEntry(const Json& e) {
    modelListEntry m;
    if (!e.is_object()) return fail("entry is not an object");
    if (!textMember(e, "id", m.id) || !textMember(e, "display_name", m.displayName) ||
        !textMember(e, "name", m.listName) || !intMember(e, "max_input_tokens", m.maxInputTokens) ||
        !intMember(e, "context_length", m.contextLength))
        return fail("entry member of the wrong type");
    if (auto p = e.find("pricing"); p != e.end() && !p->is_null()) {
        if (!p->is_object() || !textMember(*p, "prompt", m.promptPrice) ||
            !textMember(*p, "completion", m.completionPrice))
            return fail("pricing of the wrong type");
    }
    return m;
}

std::string_view prefixFor(std::string_view providerID) {
    for (auto& [id, prefix] : kPrefixes)
        if (id == providerID) return prefix;
    return {};
}

} // namespace

// Keeps the earlier of the parent's deadline and now + limit. For example, with a parent deadline
// 3 s away, a 10 s limit keeps 3 s, while a 1 s limit gives 1 s.
FetchContext FetchContext::within(std::chrono::milliseconds limit) const {
    FetchContext c = *this;
    auto d = clock::now() + limit;
    if (!c.deadline || d < *c.deadline) c.deadline = d;
    return c;
}

// Blank-only text is skipped when choosing, but the chosen text is returned untrimmed.
std::string modelListEntry::name() const {
    if (!trimSpace(displayName).empty()) return displayName;
    if (!trimSpace(listName).empty()) return listName;
    return id;
}

// A positive max_input_tokens wins; otherwise context_length, which stays 0 when neither is known.
int64_t modelListEntry::context() const { return maxInputTokens > 0 ? maxInputTokens : contextLength; }

// The body must be a JSON object, but a missing or null data gives an empty list, not an error.
Result<std::vector<modelListEntry>> decodeModelList(std::string_view body) {
    Json j = TRY(parseJson(body));
    if (!j.is_object()) return fail("not an object");
    std::vector<modelListEntry> out;
    auto data = j.find("data");
    if (data == j.end() || data->is_null()) return out;
    if (!data->is_array()) return fail("data is not a list");
    for (const auto& e : *data) out.push_back(TRY(decodeEntry(e)));
    return out;
}

// The whole trimmed text must parse as a finite positive number; anything else, negatives and NaN
// included, gives 0. For example, "0.000003" per token gives 3 per million.
double perMillion(std::string_view text) {
    std::string t(trimSpace(text));
    if (t.empty()) return 0;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !std::isfinite(v) || !(v > 0)) return 0;
    return v * 1'000'000;
}

// The set holds every input id, non-chat and empty ones included. A dated id is therefore dropped
// whenever its undated form appears anywhere in the input, even later. For example, "m" and
// "m-12345678" keep only "m", while "m-12345678" alone is kept.
std::vector<ProviderModel> cleanModelList(const std::vector<modelListEntry>& entries) {
    std::set<std::string, std::less<>> all;
    for (const auto& e : entries) all.insert(e.id);
    std::vector<ProviderModel> out;
    for (const auto& e : entries) {
        if (e.id.empty() || nonChatModel(e.id)) continue;
        if (auto undated = undatedModel(e.id); undated && all.contains(*undated)) continue;
        ProviderModel m;
        m.id = e.id;
        m.name = e.name();
        m.context = e.context();
        m.inputPrice = perMillion(e.promptPrice);
        m.outputPrice = perMillion(e.completionPrice);
        out.push_back(std::move(m));
    }
    return out;
}

// No response, an HTTP error, an unparsable body or a missing data list gives an empty map, so
// contexts simply stay 0. One malformed entry discards everything gathered so far. Ids are
// lowercased and lose the prefix: "openai/x" with prefix "openai/" becomes key "x".
std::map<std::string, int64_t> fetchContextWindows(const FetchContext& ctx, std::string_view prefix) {
    std::map<std::string, int64_t> out;
    std::string base;
    for (const auto& p : builtinProviders())
        if (p.id == "openrouter") base = trimmedBase(p.baseUrl);
    // No credentials are sent, and the step limit counts from now while still bounded by the
    // caller's deadline.
    auto res = get(ctx.within(ctx.stepLimit), base + "/models", {});
    if (!res || res->status >= 400) return out;
    auto j = parseJson(res->body);
    if (!j || !j->is_object()) return out;
    auto data = j->find("data");
    if (data == j->end() || !data->is_array()) return out;
    for (const auto& e : *data) {
        std::string id;
        int64_t length = 0;
        if (!e.is_object() || !textMember(e, "id", id) || !intMember(e, "context_length", length)) return {};
        id = toLowerAscii(id);
        if (id.starts_with(prefix) && length > 0) out[id.substr(prefix.size())] = length;
    }
    return out;
}

// The public list is fetched only when some model lacks a context and the provider has a known
// prefix. Lookups lowercase the model id to match the keys, and models not found stay at 0.
void addContextWindows(const FetchContext& ctx, std::vector<ProviderModel>& models, const Provider& provider) {
    bool missing = false;
    for (const auto& m : models) missing = missing || m.context == 0;
    if (!missing) return;
    std::string_view prefix = prefixFor(provider.id);
    if (prefix.empty()) return;
    auto windows = fetchContextWindows(ctx, prefix);
    for (auto& m : models) {
        if (m.context != 0) continue;
        auto it = windows.find(toLowerAscii(m.id));
        m.context = it == windows.end() ? 0 : it->second;
    }
}

// Entries carry only a slug, used as the id, so names fall back to the slug and prices to 0.
// Context windows are looked up through a Provider whose only field set is the id "openai".
Result<std::vector<ProviderModel>> fetchCodexModels(const FetchContext& parent, std::string_view base,
                                                    std::string_view token) {
    // This one narrowed context bounds both the list request and the context-window lookup it is
    // passed on to.
    FetchContext ctx = parent.within(parent.stepLimit);
    auto res = get(ctx, std::string(base) + "/models?client_version=0.153.4",
                   {{"Authorization", "Bearer " + std::string(token)}, {"Accept", "application/json"}});
    if (!res) return fail(wrap(res.error(), "reaching Codex"));
    if (res->status == 401) return fail("Codex rejected the saved sign-in. Run `codex login` again.");
    if (res->status >= 400) return fail(format("Codex refused the model list (%d)", res->status));
    auto j = parseJson(res->body);
    if (!j || !j->is_object()) return fail("unreadable model list from Codex");
    std::vector<modelListEntry> entries;
    if (auto list = j->find("models"); list != j->end() && !list->is_null()) {
        if (!list->is_array()) return fail("unreadable model list from Codex");
        for (const auto& e : *list) {
            modelListEntry m;
            if (!e.is_object() || !textMember(e, "slug", m.id)) return fail("unreadable model list from Codex");
            entries.push_back(std::move(m));
        }
    }
    auto models = cleanModelList(entries);
    Provider asOpenAI;
    asOpenAI.id = "openai";
    addContextWindows(ctx, models, asOpenAI);
    return models;
}

// An empty base or a blank key fails before any request. Codex-keyed providers take their own
// path. The others use x-api-key with a version header in the Anthropic style, or a bearer token
// otherwise.
Result<std::vector<ProviderModel>> fetchProviderModels(const FetchContext& parent, std::string_view key,
                                                       const Provider& provider) {
    std::string base = trimmedBase(provider.baseUrl);
    if (base.empty()) return fail(format("%s has no base URL to ask", provider.name.c_str()));
    if (trimSpace(key).empty())
        return fail(format("%s needs an API key before its models can be listed", provider.name.c_str()));
    if (provider.keyFrom == "codex") return fetchCodexModels(parent, base, key);
    FetchContext ctx = parent.within(parent.stepLimit);
    Result<http::Response> res;
    if (provider.style == kStyleAnthropic)
        res = get(ctx, base + "/v1/models?limit=100", {{"x-api-key", std::string(key)}, {"anthropic-version", "2023-06-01"}});
    else
        res = get(ctx, base + "/models", {{"Authorization", "Bearer " + std::string(key)}});
    if (!res) return fail(wrap(res.error(), "reaching " + provider.name));
    // A 404 gets its own message, separate from other refusals, saying that the provider publishes
    // no model list.
    if (res->status == 404)
        return fail(provider.name + " does not publish a model list, so its models cannot be discovered.");
    if (res->status >= 400) return fail(format("%s refused the model list (%d)", provider.name.c_str(), res->status));
    auto entries = decodeModelList(res->body);
    if (!entries) return fail("unreadable model list from " + provider.name);
    auto models = cleanModelList(*entries);
    addContextWindows(ctx, models, provider);
    return models;
}

} // namespace vesk
