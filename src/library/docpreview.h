// Thumbnails of documents' files for the documents page: a PNG made by an outside program from a
// plaintext copy, as a data URL. Results (empty ones too) are kept in memory, at most two are made
// at once, and the programs run sandboxed with a memory cap, since the files may come from other
// members of a project.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesk {

class Vault;
struct DocumentFile;

// How thumbnails are made; tests point the programs elsewhere.
struct ThumbnailOptions {
    std::string pdfProgram = "/usr/bin/pdftoppm";
    std::string imageProgram = "/usr/bin/gdk-pixbuf-thumbnailer";
    int size = 192;
    std::chrono::milliseconds timeout{6000};
    uint64_t memoryLimit = 512ull << 20; // address space of the program
    bool sandbox = true;               // bwrap, when it works on this machine
};

inline constexpr size_t kPreviewCacheKeys = 300;

// The thumbnails made so far and the two slots for making them.
class documentPreviews {
public:
    // The cached data URL ("" included) and whether the key is held.
    std::pair<std::string, bool> get(const std::string& key);
    // Stores a value; the first key stored leaves first once more than 300 are held.
    void put(const std::string& key, const std::string& dataURL);
    // Waits for one of the two slots; the slot is free again when the guard goes.
    class Slot {
    public:
        explicit Slot(std::counting_semaphore<2>& s) : s_(&s) { s.acquire(); }
        Slot(Slot&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (s_) s_->release();
        }

    private:
        std::counting_semaphore<2>* s_;
    };
    Slot slot() { return Slot(slots_); }

    ThumbnailOptions options;

private:
    std::mutex mu_;
    std::map<std::string, std::string, std::less<>> cache_;
    std::deque<std::string> order_;
    std::counting_semaphore<2> slots_{2};
};

// The cache key of one stored version of a file: row id, file id and savedAt.
std::string previewKey(std::string_view rowId, const DocumentFile& f);
// Makes one thumbnail; every failure gives "".
std::string documentPreview(Vault& v, std::string_view rowId, const DocumentFile& f, const ThumbnailOptions& opts);
// A thumbnail through the cache: "no such document" and "no such file" are the only errors.
Result<std::string> cachedDocumentPreview(Vault& v, documentPreviews& previews, std::string_view rowId,
                                          std::string_view fileId);

// The argv of the thumbnail program for a file of this name, reading `input` and writing the PNG
// `output`; empty when no program makes thumbnails of that kind of file.
std::vector<std::string> thumbnailCommand(const ThumbnailOptions& opts, std::string_view name,
                                          const std::string& input, const std::string& output);
// argv under an address-space cap (0: none) and, with `sandbox`, in bwrap: no network, the
// system's programs read-only and only `folder` writable.
std::vector<std::string> confinedCommand(const std::string& folder, uint64_t memoryLimit, bool sandbox,
                                         const std::vector<std::string>& argv);
// Whether bwrap runs here (user namespaces may be off); asked once per process.
bool sandboxWorks();

} // namespace vesk
