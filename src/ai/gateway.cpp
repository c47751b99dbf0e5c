/*
 * Starts and stops a gateway that lives in a separately loaded module, reached through five C
 * functions looked up by name. startGateway keeps the ready providers that have a non-blank key.
 * It passes them, their keys and the limits to the module as JSON, and wraps the returned handle
 * in a gateway object that owns it. Strings returned by the module are taken over and freed by
 * takeText.
 */
#include "ai/gateway.h"

#include <cstdlib>

#include "ai/gateway_abi.h"
#include "base/json_record.h"
#include "base/module.h"
#include "base/text.h"

namespace vesk {

namespace {

struct gatewayModule {
    vesk_gateway_start_fn start;
    vesk_gateway_text_fn base, token;
    vesk_gateway_last_model_fn lastModel;
    vesk_gateway_close_fn close;
};

Result<gatewayModule> loadModule() {
    gatewayModule m;
    // If any one symbol cannot be found, the whole load fails.
    m.start = reinterpret_cast<vesk_gateway_start_fn>(TRY(moduleSymbol("gateway", "vesk_gateway_start")));
    m.base = reinterpret_cast<vesk_gateway_text_fn>(TRY(moduleSymbol("gateway", "vesk_gateway_base")));
    m.token = reinterpret_cast<vesk_gateway_text_fn>(TRY(moduleSymbol("gateway", "vesk_gateway_token")));
    m.lastModel = reinterpret_cast<vesk_gateway_last_model_fn>(TRY(moduleSymbol("gateway", "vesk_gateway_last_model")));
    m.close = reinterpret_cast<vesk_gateway_close_fn>(TRY(moduleSymbol("gateway", "vesk_gateway_close")));
    return m;
}

// Opened once per process; only a gateway that started calls mod().
Result<const gatewayModule*> openModule() {
    // The load result, success or failure, is kept for the life of the process, so a missing
    // module is never retried.
    static const Result<gatewayModule> m = loadModule();
    if (!m) return fail(m.error());
    return &*m;
}
const gatewayModule& mod() { return *openModule().value(); }

std::string takeText(char* s) {
    // A null pointer yields an empty string. The text is released with std::free, so the module's
    // strings are expected to come from malloc.
    std::string out = s ? s : "";
    std::free(s);
    return out;
}

} // namespace

Json encodeGatewayLimits(const gatewayLimits& l) {
    return {{"headTimeout", l.headTimeout.count()},
            {"idleTimeout", l.idleTimeout.count()},
            {"upstreamIdle", l.upstreamIdle.count()},
            {"acceptBackoff", l.acceptBackoff.count()},
            {"maxConnections", l.maxConnections},
            {"maxRequestBody", l.maxRequestBody},
            {"maxReplyBody", l.maxReplyBody}};
}

Result<std::unique_ptr<gateway>> startGateway(const std::vector<Provider>& providers,
                                              const std::map<std::string, std::string>& keys,
                                              const gatewayLimits& limits) {
    std::vector<Provider> ready;
    for (auto& p : readyProviders(providers)) {
        auto k = keys.find(p.id);
        // A provider whose key is missing or only whitespace is left out.
        if (k != keys.end() && !trimSpace(k->second).empty()) ready.push_back(std::move(p));
    }
    if (ready.empty())
        return fail("no provider is ready. Add an API key in Settings, under AI & Agents, and pick some models.");
    const gatewayModule* m = TRY(openModule());
    Json keyJson = Json::object();
    // Every id here has a key entry, because the filter above kept only those.
    for (const auto& p : ready) keyJson[p.id] = keys.at(p.id);
    char* err = nullptr;
    vesk_gateway* h =
        m->start(encodeProviders(ready).c_str(), dumpJson(keyJson).c_str(), dumpJson(encodeGatewayLimits(limits)).c_str(), &err);
    // On failure, the module's error text becomes the returned error.
    if (!h) return fail(takeText(err));
    std::unique_ptr<gateway> g(new gateway);
    g->handle_ = h;
    g->providers_ = std::move(ready);
    g->base_ = m->base(h);
    g->token_ = m->token(h);
    return g;
}

gateway::~gateway() { (void)Close(); }

std::string gateway::LastModel() const { return handle_ ? takeText(mod().lastModel(handle_)) : ""; }

Result<void> gateway::Close() {
    // The handle is cleared even when closing fails, so a second call, such as the destructor's,
    // does nothing.
    if (!handle_) return {};
    char* err = nullptr;
    int rc = mod().close(handle_, &err);
    handle_ = nullptr;
    if (rc != 0) return fail(takeText(err));
    return {};
}

} // namespace vesk
