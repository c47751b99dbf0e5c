// Model lists: asks a provider which models it serves, in its own dialect, and turns the reply
// into ProviderModel records (chat models only, dated snapshots of listed aliases dropped,
// context windows filled in from the public OpenRouter list).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/providers.h"
#include "base/error.h"

namespace vesk {

// What bounds a fetch: a stop request, and a deadline that each step may only shorten.
struct FetchContext {
    using clock = std::chrono::steady_clock;
    std::stop_token stop;
    std::optional<clock::time_point> deadline;
    // The deadline each fetch sets for itself (20 s; tests shorten it).
    std::chrono::milliseconds stepLimit{20000};

    // This context with a deadline of at most `limit` from now.
    FetchContext within(std::chrono::milliseconds limit) const;
};

// One entry of a provider's model list; every member may be missing.
struct modelListEntry {
    std::string id;
    std::string displayName; // display_name
    std::string listName;    // name
    int64_t maxInputTokens = 0;
    int64_t contextLength = 0;
    std::string promptPrice;     // pricing.prompt, US dollars per token as text
    std::string completionPrice; // pricing.completion

    // display_name, else name (each when not blank), else the id.
    std::string name() const;
    // max_input_tokens when positive, else context_length.
    int64_t context() const;
};

// The entries of a reply's `data` list; fails when the reply is not such a list.
Result<std::vector<modelListEntry>> decodeModelList(std::string_view body);

std::vector<ProviderModel> cleanModelList(const std::vector<modelListEntry>& entries);
// A per-token price text in US dollars per million tokens; 0 for anything unusable.
double perMillion(std::string_view text);

Result<std::vector<ProviderModel>> fetchProviderModels(const FetchContext& ctx, std::string_view key,
                                                       const Provider& provider);
Result<std::vector<ProviderModel>> fetchCodexModels(const FetchContext& ctx, std::string_view base,
                                                    std::string_view token);
// Fills in, in place, the context of models that have none, for providers of the prefix table.
void addContextWindows(const FetchContext& ctx, std::vector<ProviderModel>& models, const Provider& provider);
// Lower-case model id (without the prefix) -> context length, from the public list; never fails.
std::map<std::string, int64_t> fetchContextWindows(const FetchContext& ctx, std::string_view prefix);

} // namespace vesk
