// The bucket operations of the page: saved buckets, the browser and the transfers.
#include "buckets/bound/buckets.h"

#include "base/json_record.h"
#include "buckets/bucketbrowser.h"
#include "buckets/bucketvault.h"
#include "buckets/bucketxfer.h"
#include "library/documents.h"
#include "platform/desktop_services.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/vault.h"

namespace vesk {

namespace {

// Builds the progress callback handed to the transfers. Each update goes to the page as a
// "buckets:transfer" event carrying the transfer as JSON. The lambda holds app by reference, so
// the App must outlive every transfer that uses the callback.
TransferEmit emitter(App& app) {
    return [&app](const HostingBucketTransfer& t) { app.emit("buckets:transfer", Json(t)); };
}

// Returns the last element of a key, after dropping a trailing slash. For example, "photos/2020/"
// gives "2020" and "a/b.txt" gives "b.txt". A key with no slash comes back whole.
std::string keyLeaf(std::string key) {
    if (key.ends_with('/')) key.pop_back();
    auto slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

} // namespace

// Without a vault the check does nothing and sig is left as it was. An empty sig counts as no
// earlier check. After that, any difference between the new fingerprint and sig replaces sig
// before the event goes out, so one change is announced once.
void checkBucketsChanged(App& app, std::string& sig) {
    auto vault = app.needVault();
    if (!vault) return;
    std::string now = bucketsFingerprint(**vault);
    if (sig.empty()) {
        sig = now;
        return;
    }
    if (now == sig) return;
    sig = now;
    app.emit("buckets:changed");
}

// GTK 3 picks either files or folders in one dialog, so the page offers one chooser of each.
Result<std::vector<std::string>> HostingBucketChooseUpload(App& app, bool folders) {
    // With no shell the chooser succeeds with an empty list rather than failing.
    if (!app.shell()) return std::vector<std::string>{};
    FileDialog d;
    d.kind = folders ? FileDialog::Kind::openFolder : FileDialog::Kind::openFile;
    d.title = folders ? "Upload a folder to the bucket" : "Upload to the bucket";
    d.acceptLabel = "Upload";
    // Lets several files, or several folders, be picked in one dialog.
    d.multiple = true;
    return app.shell()->fileDialog(d);
}

Result<HostingBucketTransferred> HostingBucketDownload(App& app, const std::string& id,
                                                       const std::vector<std::string>& keys,
                                                       const std::string& transferId) {
    // An empty selection fails before the vault or the store is touched.
    if (keys.empty()) return fail("nothing to download");
    auto* v = TRY(app.needVault());
    // The client is built before any dialog opens. A missing bucket or a refused endpoint is
    // therefore reported without first asking the user where to save.
    auto bs = TRY(bucketStore(*v, id));
    if (!app.shell()) return HostingBucketTransferred{};
    FileDialog d;
    std::string localFolder, chosenFile;
    // One plain file gets a save dialog with its own name suggested. A folder key (ending in "/")
    // or several keys get a folder chooser instead. Exactly one of chosenFile and localFolder is
    // set when bucketDownload runs.
    if (keys.size() == 1 && !keys[0].ends_with('/')) {
        d.kind = FileDialog::Kind::save;
        // For example, key "docs/report.pdf" suggests "report.pdf". bucketFileName also replaces
        // control and direction characters in the name.
        d.defaultName = bucketFileName(keyLeaf(keys[0]));
        d.createFolders = true;
        auto chosen = app.shell()->fileDialog(d);
        // A dialog that returns nothing ends the call with an empty result and no error.
        if (chosen.empty()) return HostingBucketTransferred{};
        chosenFile = chosen[0];
    } else {
        d.kind = FileDialog::Kind::openFolder;
        d.title = "Choose where to save";
        d.acceptLabel = "Save here";
        d.createFolders = true;
        auto chosen = app.shell()->fileDialog(d);
        if (chosen.empty()) return HostingBucketTransferred{};
        localFolder = chosen[0];
    }
    return bucketDownload(bs, keys, localFolder, chosenFile, transferId, emitter(app));
}

Result<void> HostingBucketOpen(App& app, const std::string& id, const std::string& key) {
    auto* v = TRY(app.needVault());
    // The file is fetched into a new folder under the documents' open folder inside the vault's
    // directory. The result is the local path.
    auto local = TRY(bucketFetchForOpen(*v, id, key, documentOpenDir(v->dir())));
    // A file the desktop would run rather than show (a launcher, a program) is shown in its folder.
    if (!openExternalRefusal(local).empty()) return revealPath(local);
    return openExternal(local);
}

// Registers each page call by name. Each handler takes the App first, then the page's arguments.
// Most handlers resolve the vault with TRY, so a missing vault ends the call with its error.
void bindBuckets(BoundTable& t) {
    t.add("HostingSavedBuckets", [](App& app, std::string projectId) -> Result<std::vector<HostingSavedBucket>> {
        auto* v = TRY(app.needVault());
        return listBuckets(*v, projectId);
    });
    t.add("HostingRevealBucketKey", [](App& app, std::string id) -> Result<HostingBucketKey> {
        auto* v = TRY(app.needVault());
        auto saved = TRY(bucketKey(*v, id));
        // Only the key of the saved record goes back to the page, not the bucket description.
        return saved.key;
    });
    t.add("HostingForgetBucket", [](App& app, std::string name) -> Result<void> {
        auto* v = TRY(app.needVault());
        TRY(forgetBucket(*v, name));
        // The page hears of the removal at once, rather than on the watcher's next
        // checkBucketsChanged.
        app.emit("buckets:changed");
        return {};
    });
    t.add("HostingBucketList", [](App& app, std::string id, std::string folder, std::string token) -> Result<HostingBucketListing> {
        // A folder that is neither "" nor ending in "/" fails here before the vault is opened.
        TRY(checkFolder(folder));
        auto* v = TRY(app.needVault());
        return bucketList(*v, id, folder, token);
    });
    t.add("HostingBucketNewFolder", [](App& app, std::string id, std::string folder, std::string name) -> Result<std::string> {
        auto* v = TRY(app.needVault());
        return bucketNewFolder(*v, id, folder, name);
    });
    t.add("HostingBucketMove", [](App& app, std::string id, std::string from, std::string to) -> Result<int64_t> {
        auto* v = TRY(app.needVault());
        return bucketMove(*v, id, from, to);
    });
    t.add("HostingBucketDelete", [](App& app, std::string id, std::vector<std::string> keys) -> Result<int64_t> {
        auto* v = TRY(app.needVault());
        return bucketDelete(*v, id, keys);
    });
    t.add("HostingBucketLink", [](App& app, std::string id, std::string key, int64_t seconds) -> Result<std::string> {
        // The allowed range is 1 to 604800 seconds, that is, seven days. bucketLink checks the
        // same bounds again.
        if (seconds < 1 || seconds > 604800)
            return fail(format("a link works for a second up to a week, not %lld seconds", (long long)seconds));
        auto* v = TRY(app.needVault());
        return bucketLink(*v, id, key, seconds);
    });
    // Only requests a stop on a registered transfer. An unknown or finished id does nothing.
    t.add("HostingBucketCancel", [](App&, std::string transferId) { cancelTransfer(transferId); });
    t.add("HostingBucketOpen", [](App& app, std::string id, std::string key) { return HostingBucketOpen(app, id, key); });
    t.add("HostingBucketReveal", [](App&, std::string path) { return revealPath(path); });
    t.add("HostingBucketUpload", [](App& app, std::string id, std::string folder, std::vector<std::string> paths,
                                    std::string transferId) -> Result<HostingBucketTransferred> {
        TRY(checkFolder(folder));
        auto* v = TRY(app.needVault());
        // Progress reaches the page as "buckets:transfer" events through the emitter.
        return bucketUpload(*v, id, folder, paths, transferId, emitter(app));
    });
    // The two choosers differ only in the folders flag: files here, folders on the next line.
    t.add("HostingBucketChooseUpload", [](App& app) { return HostingBucketChooseUpload(app, false); });
    t.add("HostingBucketChooseUploadFolder", [](App& app) { return HostingBucketChooseUpload(app, true); });
    t.add("HostingBucketDownload", [](App& app, std::string id, std::vector<std::string> keys, std::string transferId) {
        return HostingBucketDownload(app, id, keys, transferId);
    });
}

} // namespace vesk
