/*
 * Makes PNG thumbnails of stored document files. documentPreview unseals a file into a scratch
 * folder under the open-documents folder and runs the PDF or image program there, optionally under
 * a prlimit address-space cap and a bwrap sandbox. It returns the PNG as a base64 data URL, or "".
 * cachedDocumentPreview looks the result up by row, file id and savedAt, so a new version of a
 * file gets a new key. documentPreviews holds the results, empty ones included, and its two slots
 * bound how many thumbnails are made at once. sandboxWorks tries bwrap once per process.
 */
#include "library/docpreview.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "library/documents.h"
#include "store/vault.h"

namespace vesk {

namespace {

// Archive and executable kinds: documentPreview returns "" for these before anything is unsealed.
constexpr std::array kNoPreviewExtensions = {".zip", ".gz", ".tgz", ".tar", ".bz2", ".xz",
                                             ".7z",  ".rar", ".dmg", ".pkg", ".bin", ".exe"};
// Extensions sent to imageProgram. They are compared with the lower-cased extension, dot included.
constexpr std::array kImageExtensions = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp",
                                         ".tif", ".tiff", ".ico", ".svg"};

// An exact, linear match, so `ext` must already be lower-cased.
template <size_t N>
bool listed(const std::array<const char*, N>& list, std::string_view ext) {
    for (const char* e : list)
        if (ext == e) return true;
    return false;
}

// Only the system's programs and data, the work folder writable, no network.
std::vector<std::string> sandboxArgs(const std::string& folder) {
    // folder is bound at its own path, so paths built outside the box stay valid inside it. /tmp
    // is a fresh tmpfs. The final "--" makes the next argv element the program bwrap runs.
    return {"/usr/bin/bwrap",  "--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc",
            "--symlink",       "usr/bin",   "/bin", "--symlink", "usr/lib", "/lib",
            "--symlink",       "usr/lib64", "/lib64", "--symlink", "usr/sbin", "/sbin",
            "--ro-bind-try",   "/var/cache/fontconfig", "/var/cache/fontconfig",
            "--proc",          "/proc",     "--dev",  "/dev",  "--tmpfs", "/tmp",
            "--bind",          folder,      folder,   "--chdir", folder,
            "--unshare-all",   "--die-with-parent", "--new-session", "--"};
}

// HOME and XDG_CACHE_HOME point at the scratch folder, so any cache a program writes lands where
// ScratchFolder removes it.
std::vector<std::string> thumbnailEnv(const std::string& folder) {
    return {"PATH=/usr/bin:/bin", "HOME=" + folder, "LANG=C.UTF-8", "XDG_CACHE_HOME=" + folder};
}

} // namespace

// A missing key gives {"", false}, so a cached empty result ({"", true}) can be told apart from
// none.
std::pair<std::string, bool> documentPreviews::get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return {"", false};
    return {it->second, true};
}

void documentPreviews::put(const std::string& key, const std::string& dataURL) {
    std::lock_guard lock(mu_);
    // A key assigned again keeps its first place in order_. Eviction follows first insertion, not
    // use: the 301st distinct key erases the oldest one.
    auto [it, fresh] = cache_.insert_or_assign(key, dataURL);
    if (fresh) order_.push_back(key);
    while (order_.size() > kPreviewCacheKeys) {
        cache_.erase(order_.front());
        order_.pop_front();
    }
}

// Example: row "ab", file "cd", savedAt 17 gives "ab/cd/17".
std::string previewKey(std::string_view rowId, const DocumentFile& f) {
    return std::string(rowId) + "/" + f.id + "/" + std::to_string(f.savedAt);
}

// Any failed step, whether bwrap not executable, mkdtemp failing or a non-zero exit of
// /usr/bin/true, leaves works false for the rest of the process. `folder` removes the test
// directory when the lambda ends.
bool sandboxWorks() {
    static std::once_flag once;
    static bool works = false;
    std::call_once(once, [] {
        if (::access("/usr/bin/bwrap", X_OK) != 0) return;
        char tmpl[] = "/tmp/vesk-bwrap-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        ScratchFolder folder;
        folder.path = tmpl;
        ProcessSpec spec;
        spec.argv = sandboxArgs(folder.path);
        spec.argv.push_back("/usr/bin/true");
        spec.env = thumbnailEnv(folder.path);
        spec.timeout = std::chrono::milliseconds(5000);
        auto r = runProcess(spec);
        works = r && r->exitCode == 0;
    });
    return works;
}

std::vector<std::string> thumbnailCommand(const ThumbnailOptions& opts, std::string_view name,
                                          const std::string& input, const std::string& output) {
    std::string ext = toLowerAscii(fileExtension(name));
    std::string size = std::to_string(opts.size);
    if (ext == ".pdf") {
        // pdftoppm appends ".png" to the root it is given.
        std::string root = output.ends_with(".png") ? output.substr(0, output.size() - 4) : output;
        // Only the first page is rendered.
        return {opts.pdfProgram, "-png", "-singlefile", "-scale-to", size, "-f", "1", "-l", "1", input, root};
    }
    if (listed(kImageExtensions, ext)) return {opts.imageProgram, "-s", size, input, output};
    return {};
}

std::vector<std::string> confinedCommand(const std::string& folder, uint64_t memoryLimit, bool sandbox,
                                         const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    // prlimit comes first so the cap covers bwrap and the program run under it. A memoryLimit of 0
    // adds no cap.
    if (memoryLimit > 0) out = {"/usr/bin/prlimit", "--as=" + std::to_string(memoryLimit), "--"};
    if (sandbox) {
        auto box = sandboxArgs(folder);
        out.insert(out.end(), box.begin(), box.end());
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::string documentPreview(Vault& v, std::string_view rowId, const DocumentFile& f, const ThumbnailOptions& opts) {
    std::string ext = toLowerAscii(fileExtension(f.name));
    if (listed(kNoPreviewExtensions, ext)) return "";
    std::string name = safeFileName(f.name);
    // Decided before anything is unsealed: a kind no program shows, or a missing program.
    auto probe = thumbnailCommand(opts, name, "in", "out.png");
    if (probe.empty() || ::access(probe[0].c_str(), X_OK) != 0) return "";

    auto path = documentFilePath(v, rowId, f.id);
    if (!path) return "";
    auto data = readSealedFile(v, *path);
    if (!data) return "";
    std::string open = documentOpenDir(v.dir());
    if (!ensureDir(open, kPrivateDir)) return "";
    std::string tmpl = joinPath(open, "preview-XXXXXX");
    // mkdtemp rewrites the XXXXXX in tmpl's buffer, so tmpl then holds the real folder name.
    if (!::mkdtemp(tmpl.data())) return "";
    // From here every return, early or not, removes the scratch folder with the plaintext copy.
    ScratchFolder folder;
    folder.path = tmpl;
    std::string input = joinPath(folder.path, name);
    std::string out = joinPath(folder.path, "out");
    if (!writeFileAtomic(input, *data, kPrivateFile, false) || !ensureDir(out, kPrivateDir)) return "";
    // The plaintext is kept in memory no longer than needed once it is on disk.
    data->clear();

    std::string png = joinPath(out, name + ".png");
    bool sandbox = opts.sandbox && sandboxWorks();
    // With the sandbox asked for but not working, the program still runs unsandboxed, and this is
    // logged once per process.
    if (opts.sandbox && !sandbox) {
        static std::once_flag told;
        std::call_once(told, [] {
            logLine("documents", "bwrap cannot start a sandbox here (are user namespaces off?), so thumbnails are "
                                 "made without it");
        });
    }
    ProcessSpec spec;
    spec.argv = confinedCommand(folder.path, opts.memoryLimit, sandbox, thumbnailCommand(opts, name, input, png));
    spec.env = thumbnailEnv(folder.path);
    spec.dir = folder.path;
    spec.timeout = opts.timeout;
    spec.combineOutput = true;
    (void)runProcess(spec);

    // 8u << 20 caps the PNG read. A missing, empty or larger output gives "".
    auto bytes = readSmallFile(png, 8u << 20);
    if (!bytes || bytes->empty()) return "";
    return "data:image/png;base64," + base64Encode(*bytes);
}

Result<std::string> cachedDocumentPreview(Vault& v, documentPreviews& previews, std::string_view rowId,
                                          std::string_view fileId) {
    // A missing row returns document()'s errNoSuchDocument.
    DocumentMeta doc = TRY(document(v, rowId));
    const DocumentFile* file = nullptr;
    // If two files shared an id, the last one would win.
    for (const auto& f : doc.files)
        if (f.id == fileId) file = &f;
    if (!file) return fail("no such file");
    std::string key = previewKey(rowId, *file);
    // Checked once more after waiting for a slot, so a caller that waited while another made the
    // same thumbnail reuses it. The slot is released when `slot` goes out of scope at return.
    if (auto [url, found] = previews.get(key); found) return url;
    auto slot = previews.slot();
    if (auto [url, found] = previews.get(key); found) return url;
    std::string url = documentPreview(v, rowId, *file, previews.options);
    // Empty results are cached too, so a file that gives no thumbnail is not retried until its
    // savedAt changes or its key is evicted.
    previews.put(key, url);
    return url;
}

} // namespace vesk
