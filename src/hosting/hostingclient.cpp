#include "hosting/hostingclient.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/appid.h"
#include "base/cancel.h"
#include "base/json_record.h"
#include "base/text.h"
#include "platform/services.h"
#include "store/crypto.h"
#include "store/keyring.h"
#include "store/vault.h"

namespace vesk {

namespace {

struct hostingNote {};

std::mutex& timingsMu() {
    static std::mutex mu;
    return mu;
}
HostingTimings& timingsSlot() {
    static HostingTimings t;
    return t;
}

Json sortedKeys(const Json& v) {
    if (v.is_object()) {
        std::vector<std::string> keys;
        for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        Json out = Json::object();
        for (const auto& k : keys) out[k] = sortedKeys(v.at(k));
        return out;
    }
    if (v.is_array()) {
        Json out = Json::array();
        for (const auto& e : v) out.push_back(sortedKeys(e));
        return out;
    }
    return v;
}

Result<void> invalidPath(std::string_view path) { return fail("invalid hosting path " + goQuote(path)); }

} // namespace

const Error errHostingNotSignedIn =
    Error::make("Vesk is not signed in to Vesk Cloud. Sign in under Settings, Cloud, then try again");

std::atomic<bool>& hostingOn() {
    static std::atomic<bool> on{false};
    return on;
}

Result<bool> hostingAccess() {
    std::string token = storedSessionToken();
    if (token.empty()) return false;
    http::Request r;
    r.url = cloudAPIBase() + "/v1/hosting/account";
    TRY(checkServiceURL(r.url));
    r.headers = {{"Authorization", "Bearer " + token}};
    r.timeout = std::chrono::seconds(5);
    r.connectTimeout = std::chrono::seconds(5);
    auto res = http::send(r);
    if (!res) return fail(makeCloudUnreachable(res.error()));
    if (res->status == 200) return true;
    if (res->status == 404) return false;
    return fail(checkSession(token, httpFailure(res->status, res->body)));
}

Result<bool> HostingAvailable() {
    bool on = TRY(hostingAccess());
    hostingOn().store(on);
    return on;
}

Result<cloudClient> hostingClient() {
    if (storedSessionToken().empty()) return fail(errHostingNotSignedIn);
    return cloudClient{.timeout = std::chrono::seconds(30)};
}

Result<Json> hostingCallWith(const cloudClient& c, std::string_view method, std::string_view path, const Json* body) {
    // A deletion answers 204 without a body: there is nothing to read.
    if (method == "DELETE") {
        TRY(c.doWith(method, "/v1/hosting" + std::string(path), body, nullptr));
        return Json::object();
    }
    Json reply;
    TRY(c.doWith(method, "/v1/hosting" + std::string(path), body, &reply));
    if (!reply.is_object()) return fail("reading the cloud's reply: not a JSON object");
    return reply;
}

Result<Json> hostingCall(std::string_view method, std::string_view path, const Json* body) {
    cloudClient c = TRY(hostingClient());
    return hostingCallWith(c, method, path, body);
}

std::string envPath(std::string_view app, std::string_view environment) {
    return "/apps/" + escapePathSegment(app) + "/environments/" + escapePathSegment(environment);
}

Result<std::string> hostingPathFromPage(std::string_view path) {
    size_t q = path.find('?');
    std::string_view p = path.substr(0, q);
    if (p.empty() || p[0] != '/' || path.find("..") != std::string_view::npos) TRY(invalidPath(path));
    std::string out;
    for (const auto& seg : splitString(p.substr(1), '/')) {
        std::string decoded;
        if (!percentDecode(seg, decoded) || decoded == "." || decoded == ".." ||
            decoded.find('\\') != std::string::npos || seg.find('\\') != std::string::npos)
            TRY(invalidPath(path));
        // An empty segment stays empty: "/apps/" is the service's business, not a way out.
        out += "/" + escapePathSegment(decoded);
    }
    if (q != std::string_view::npos) out += std::string(path.substr(q));
    return out;
}

Result<std::string> HostingRequest(std::string_view method, std::string_view path, std::string_view body) {
    if (method != "GET" && method != "POST" && method != "PATCH" && method != "DELETE")
        return fail("unsupported method " + goQuote(method));
    std::string safe = TRY(hostingPathFromPage(path));
    cloudClient c = TRY(hostingClient());
    Json sent;
    if (!body.empty()) {
        auto parsed = parseJson(body);
        if (!parsed) return fail(wrap(parsed.error(), "invalid request body"));
        sent = sortedKeys(*parsed);
    }
    const Json* b = body.empty() ? nullptr : &sent;
    std::string full = "/v1/hosting" + safe;
    if (method == "DELETE") {
        TRY(c.doWith(method, full, b, nullptr));
        return std::string();
    }
    Json reply;
    TRY(c.doWith(method, full, b, &reply));
    return dumpJson(reply);
}

HostingTimings hostingTimings() {
    std::lock_guard lock(timingsMu());
    return timingsSlot();
}

void setHostingTimings(const HostingTimings& t) {
    std::lock_guard lock(timingsMu());
    timingsSlot() = t;
}

SysTime hostingNow() {
    HostingTimings t = hostingTimings();
    return (t.clock ? *t.clock : systemClock()).now();
}

Result<void> sleepCtx(std::stop_token stop, Duration d) {
    HostingTimings t = hostingTimings();
    Clock& c = t.clock ? *t.clock : systemClock();
    if (stop.stop_requested() || !c.sleepFor(d, stop)) return fail(errCancelled);
    return {};
}

Result<std::map<std::string, hostingSecret>> hostingSecrets(Vault& v, std::string_view projectId,
                                                            std::string_view globalId) {
    std::map<std::string, hostingSecret> out;
    auto add = [&](std::string_view project) -> Result<void> {
        auto rows = TRY(v.db().query("SELECT id, key, value FROM secrets WHERE project_id = ? AND disabled = 0",
                                     {project}));
        for (const auto& row : rows) {
            auto opened = v.open(row.text(2));
            if (!opened) continue;
            out[row.text(1)] = hostingSecret{row.text(0), std::move(*opened)};
        }
        return {};
    };
    if (!globalId.empty() && globalId != projectId) TRY(add(globalId));
    TRY(add(projectId));
    return out;
}

Error withNote(const Error& err, std::string suffix) {
    return Error::typed(err.message() + suffix, hostingNote{}, &err);
}

} // namespace vesk
