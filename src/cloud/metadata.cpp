// A project's name, description and icon in the cloud, and the one icon rule both directions
// follow.
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/sync.h"
#include "store/crypto.h"
#include "store/icon.h"

namespace vesk {

namespace {

// Three outcomes: none leaves both sides alone, take copies the cloud icon to this computer, send
// uploads the local icon.
enum class iconMove { none, take, send };

// Empty bytes mean no icon: with neither side set the result is none, with only the cloud set it
// is take, and with only the local one set it is send. Equal bytes send only to give a cloud icon
// with time 0 the local time. Otherwise the later time wins and a tie takes; for example localAt
// 200 against cloudAt 100 sends, and 100 against 100 takes.
iconMove iconRule(const std::string& local, int64_t localAt, const std::string& cloud, int64_t cloudAt) {
    if (local.empty()) return cloud.empty() ? iconMove::none : iconMove::take;
    if (cloud.empty()) return iconMove::send;
    if (local == cloud) return (cloudAt == 0 && localAt > 0) ? iconMove::send : iconMove::none;
    return localAt > cloudAt ? iconMove::send : iconMove::take;
}

// This computer's icon bytes (none when the file is missing or unreadable) and time.
std::pair<std::string, int64_t> localIcon(configStore& store, const Project& p) {
    // No icon path and a failed read both give empty bytes with time 0, which iconRule treats as
    // having no local icon.
    std::string path = store.iconPath(p);
    if (path.empty()) return {"", 0};
    auto bytes = readFileCapped(path);
    if (!bytes) return {"", 0};
    return {std::move(*bytes), store.iconAge(p)};
}

} // namespace

Result<void> putCloudIcon(const cloudClient& c, const std::string& cloudID, const std::string& key,
                          const std::string& localIconBytes, const std::string& name, const std::string& description,
                          int64_t localIconAt) {
    // The icon travels twice: sealed with its time inside name_ct under the project key, and in
    // base64 as the plain "icon" field; unlike pushCloudMetadata, no plain name or description is
    // sent.
    auto nameCt = TRY(sealMetadata(key, name, description, localIconBytes, localIconAt));
    Json body = {{"icon", base64Encode(localIconBytes)}, {"name_ct", base64Encode(nameCt)}};
    return c.doWith("PUT", "/v1/projects/" + escapePathSegment(cloudID), &body, nullptr);
}

void reconcileIcon(const cloudClient& c, configStore& store, const std::string& localID, const std::string& cloudID,
                   const std::string& key, const projectMeta& meta) {
    // Metadata without a name is skipped, since the send branch would seal meta.name as the
    // project's name.
    if (meta.name.empty()) return;
    auto p = store.findProject(localID);
    if (!p) return;
    auto [bytes, at] = localIcon(store, *p);
    switch (iconRule(bytes, at, meta.icon, meta.iconAt)) {
    case iconMove::none:
        return;
    case iconMove::take: {
        // Bytes from the cloud are checked and drawn again before they become the icon file.
        auto png = iconFromBytes(meta.icon);
        // A cloud time of 0 is stored as 1, so the local icon keeps a time above zero. With equal
        // bytes and a cloud time of 0, iconRule then sends, which gives the cloud a time.
        Result<void> r = png ? store.setIconBytes(localID, *png, meta.iconAt > 0 ? meta.iconAt : 1)
                             : Result<void>(fail(png.error()));
        // Failures are only logged; the caller gets no result.
        if (!r) logf("cloud", "taking the icon of %s: %s", p->name.c_str(), r.error().message().c_str());
        return;
    }
    case iconMove::send:
        // The upload reseals the cloud's own name and description with the local icon, so only the
        // icon changes.
        if (auto r = putCloudIcon(c, cloudID, key, bytes, meta.name, meta.description, at); !r)
            logf("cloud", "sending the icon of %s: %s", p->name.c_str(), r.error().message().c_str());
        return;
    }
}

Result<void> pushCloudMetadata(const cloudClient& c, configStore& store, const Project& p) {
    // Projects that are not synced, or have no cloud ID, succeed without any network call.
    if (!p.cloudSync || p.cloudProjectId.empty()) return {};
    auto master = TRY(masterKey());
    auto list = TRY(listProjects(c));
    const cloudProject* cp = nullptr;
    // This is a linear search, and if IDs repeat, the last match wins.
    for (const auto& x : list)
        if (x.id == p.cloudProjectId) cp = &x;
    if (!cp) return fail("cloud project not found");
    auto key = TRY(gcmOpen(master, cp->wrappedPk));
    auto [bytes, at] = localIcon(store, p);
    projectMeta cloud;
    // Metadata that can't be opened leaves cloud empty with iconAt 0. iconRule then sees no cloud
    // icon and sends any local icon.
    if (auto m = projectMetadata(key, *cp)) cloud = *m;
    std::string icon = cloud.icon;
    int64_t iconAt = cloud.iconAt;
    // Only send replaces the icon; for take or none the cloud's icon and time are resealed
    // unchanged, so a push never overwrites a newer cloud icon.
    if (iconRule(bytes, at, cloud.icon, cloud.iconAt) == iconMove::send) {
        icon = bytes;
        iconAt = at;
    }
    const std::string name = cloudNameOf(p);
    auto nameCt = TRY(sealMetadata(key, name, p.description, icon, iconAt));
    // The name and description go both in clear and sealed inside name_ct; shareable is the
    // inverse of global.
    Json body = {{"name", name},
                 {"description", p.description},
                 {"name_ct", base64Encode(nameCt)},
                 {"shareable", !p.global}};
    // The icon field is omitted when neither side has an icon.
    if (!icon.empty()) body["icon"] = base64Encode(icon);
    return c.doWith("PUT", "/v1/projects/" + escapePathSegment(p.cloudProjectId), &body, nullptr);
}

} // namespace vesk
