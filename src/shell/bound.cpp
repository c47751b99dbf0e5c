/*
 * Builds the operation registry once by running bindAll into a BoundTable, indexes it by id and
 * dispatches the page's calls. callBoundText parses the page's text and passes the id and
 * arguments to callBound, which turns unknown ids, non-list arguments and thrown exceptions into
 * errors.
 */
#include "shell/bound.h"

#include <map>

namespace vesk {

namespace {
const std::vector<BoundOp>& registry() {
    static const std::vector<BoundOp> ops = [] {
        BoundTable t;
        bindAll(t);
        return std::move(t.ops);
    }();
    return ops;
}
// Built on first call.
const std::map<uint32_t, const BoundOp*>& byId() {
    // The index points into registry()'s vector, which never changes once built; with two
    // operations on one id the first registered wins, and boundIdCollision names the pair.
    static const std::map<uint32_t, const BoundOp*> index = [] {
        std::map<uint32_t, const BoundOp*> m;
        for (const auto& op : registry()) m.emplace(op.id, &op);
        return m;
    }();
    return index;
}
} // namespace

// "GetAppInfo" becomes "App.GetAppInfo", the string whose hash is the id.
std::string qualifiedOpName(std::string_view name) { return "App." + std::string(name); }

const std::vector<BoundOp>& boundOps() { return registry(); }

std::string boundIdCollision() {
    std::map<uint32_t, std::string> seen;
    for (const auto& op : registry()) {
        auto [it, added] = seen.emplace(op.id, op.name);
        if (!added) return it->second + " and " + op.name;
    }
    return "";
}

Result<Json> callBound(App& app, uint32_t id, const Json& args) {
    const auto& index = byId();
    auto it = index.find(id);
    if (it == index.end()) return fail(format("unknown operation %u", id));
    if (!args.is_array()) return fail(it->second->name + ": arguments must be a list");
    try {
        return it->second->handler(app, args);
    } catch (const std::exception& e) {
        return fail(it->second->name + ": " + e.what());
    }
}

Result<std::string> callBoundText(App& app, std::string_view message) {
    auto msg = parseJson(message);
    if (!msg) return fail(wrap(msg.error(), "bad call"));
    uint32_t id = 0;
    if (!getField(*msg, "id", id)) return fail("bad call: no operation id");
    Json args = Json::array();
    // A missing or null "args" means no arguments, e.g. {"id": 5} runs with [].
    if (msg->contains("args") && !(*msg)["args"].is_null()) args = (*msg)["args"];
    auto res = callBound(app, id, args);
    if (!res) return std::unexpected(res.error());
    return dumpJson(*res);
}

} // namespace vesk
