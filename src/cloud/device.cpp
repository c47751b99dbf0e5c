// This machine as a device of the signed-in account: registered once per sign-in (reusing the
// stored id), its capabilities published whenever they change, and its names.
#include <algorithm>
#include <climits>
#include <unistd.h>

#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/account.h"

namespace vesk {

namespace {

// Decodes a server reply into a DeviceRow through rec::readSnake; registering and updating both
// end here, so the row cached in cloudState holds what the server sent back, not what was asked
// for.
DeviceRow deviceFrom(const Json& j) {
    DeviceRow d;
    rec::readSnake(j, d);
    return d;
}

// Sorting and then erasing adjacent repeats gives one canonical list, e.g. {"b","a","b"} becomes
// {"a","b"}; publishDeviceCaps compares the caps as serialized text, so an order change alone
// would otherwise look like a change.
void sortUnique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

} // namespace

// Reloads the config first so that a project just switched on is counted. A project is listed only
// when it syncs, has a cloud project id and has at least one repo; with no config, or no card-tab
// source, that list stays empty and startCard is false.
DeviceCaps currentDeviceCaps(cloudState& st) {
    DeviceCaps caps;
    if (st.host.config) {
        st.host.config->reloadIfChanged();
        for (const auto& p : st.host.config->projects())
            if (p.cloudSync && !p.cloudProjectId.empty() && !p.repos.empty()) caps.projects.push_back(p.cloudProjectId);
    }
    sortUnique(caps.projects);
    if (st.host.cardTabs) {
        for (auto& id : st.host.cardTabs())
            if (!id.empty()) caps.cardTabs.push_back(std::move(id));
        sortUnique(caps.cardTabs);
    }
    caps.startCard = !caps.projects.empty();
    return caps;
}

Result<DeviceRow> deviceRegister(const cloudClient& c, const std::string& name, const std::string& platform,
                                 const std::string& kind, const std::string& version, const DeviceCaps& caps) {
    Json body = Json::object();
    body["name"] = name;
    body["platform"] = platform;
    body["kind"] = kind;
    body["caps"] = Json(caps);
    body["app_version"] = version;
    Json reply;
    TRY(c.doWith("POST", "/v1/devices", &body, &reply));
    return deviceFrom(reply);
}

Result<DeviceRow> deviceUpdate(const cloudClient& c, const std::string& id, const std::optional<std::string>& name,
                               const std::optional<DeviceCaps>& caps, const std::optional<std::string>& version) {
    if (!name && !caps && !version) return fail("nothing to update on the device");
    Json body = Json::object();
    if (name) body["name"] = *name;
    if (caps) body["caps"] = Json(*caps);
    if (version) body["app_version"] = *version;
    Json reply;
    TRY(c.doWith("PATCH", "/v1/devices/" + escapePathSegment(id), &body, &reply));
    return deviceFrom(reply);
}

// deviceMu is held for the whole call, network included, so a second caller waits and then returns
// the cached row instead of registering again. A stored id is reused by a PATCH that also sends
// the current caps and version.
Result<DeviceRow> ensureDevice(cloudState& st) {
    std::lock_guard lock(st.deviceMu);
    if (!st.deviceRow.id.empty()) return st.deviceRow;
    if (storedSessionToken().empty()) return fail("sign in to Vesk Cloud first");
    DeviceCaps caps = currentDeviceCaps(st);
    cloudClient c;
    std::string stored = st.host.config ? st.host.config->cloudDeviceID() : std::string();
    if (!stored.empty()) {
        auto up = deviceUpdate(c, stored, std::nullopt, caps, st.host.appVersion);
        if (up) {
            st.deviceRow = *up;
            return *up;
        }
        // Only NOT_FOUND means the stored id is gone on the server; any other failure is returned
        // as is, so a passing outage never leads to a second registration.
        if (!hasCloudCode(up.error(), "NOT_FOUND")) return fail(up.error());
        // Cleared before registering: if registering then fails, the next call registers straight
        // away instead of retrying the dead id.
        TRY(st.host.config->setCloudDeviceID(""));
    }
    std::string name = TRY(computerName());
    auto row = TRY(deviceRegister(c, name, "linux", "vesk-desktop", st.host.appVersion, caps));
    if (st.host.config) TRY(st.host.config->setCloudDeviceID(row.id));
    st.deviceRow = row;
    return row;
}

// The id and the last published text are copied under deviceMu and the request runs without it.
// publishedCaps changes only after a PATCH succeeds, so a failed publish is tried again on the
// next call.
Result<void> publishDeviceCaps(cloudState& st) {
    std::string id, published;
    {
        std::lock_guard lock(st.deviceMu);
        id = st.deviceRow.id;
        published = st.publishedCaps;
    }
    if (id.empty()) return {};
    DeviceCaps caps = currentDeviceCaps(st);
    std::string text = dumpJson(Json(caps));
    if (text == published) return {};
    cloudClient c;
    auto row = TRY(deviceUpdate(c, id, std::nullopt, caps, std::nullopt));
    std::lock_guard lock(st.deviceMu);
    st.deviceRow = row;
    st.publishedCaps = text;
    return {};
}

// Errors are only logged. The task keeps a reference to st, so st must outlive any task handed to
// spawn.
void refreshDeviceCaps(cloudState& st) {
    auto run = [&st] {
        if (auto r = publishDeviceCaps(st); !r) logLine("cloud device caps", r.error().message());
    };
    if (st.host.spawn) st.host.spawn(run);
    else run();
}

Result<void> SetDeviceName(cloudState& st, const std::string& name) {
    std::string trimmed(trimSpace(name));
    if (trimmed.empty()) return fail("the device needs a name");
    auto dev = TRY(ensureDevice(st));
    cloudClient c;
    auto row = TRY(deviceUpdate(c, dev.id, trimmed, std::nullopt, std::nullopt));
    {
        std::lock_guard lock(st.deviceMu);
        st.deviceRow = row;
    }
    forgetAccount(st);
    return {};
}

Result<std::string> computerName() {
    // The buffer starts zeroed and one byte is held back from gethostname, so the name stays
    // terminated even if it was cut short.
    char buf[HOST_NAME_MAX + 1] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0) return fail(format("could not read this computer's name: %s", strerror(errno)));
    std::string name(buf);
    if (name.empty()) return fail("could not read this computer's name");
    return name;
}

std::string sessionLabel() {
    auto name = computerName();
    if (!name) return "";
    std::string n(trimSpace(*name));
    // One trailing ".local" goes only when something comes before it: "studio.local" gives
    // "studio", while ".local" alone stays. A failed host-name read gives an empty label.
    if (n.size() > 6 && n.ends_with(".local")) n.resize(n.size() - 6);
    return n;
}

} // namespace vesk
