/*
 * Turns a picked image (PNG, JPEG or GIF, through the stb codecs compiled in above) into a stored
 * PNG icon for a project, and derives the icon's path, age and front-end address. setIcon checks
 * the project through iconFileFor, makes the icons folder, has pngThumbnail decode, shrink and
 * re-encode the source through iconPNG, writes the result atomically, and only then records the
 * file name and stamp with updateProject. setIconBytes skips decoding and writes bytes it is
 * given. iconURL versions its address with the file's modification time.
 */
#include "store/icon.h"

#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "store/config.h"

// The image codecs, compiled here once and kept private to this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wtype-limits"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#include <stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize.h>
#pragma GCC diagnostic pop

namespace vesk {

namespace {

// Milliseconds since the Unix epoch; setIcon stores this as iconAt, the same unit iconAge returns.
int64_t nowUnixMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Nanoseconds: iconAge divides by 1'000'000 to get milliseconds, while iconURL keeps full
// precision so that any rewrite of the file changes the stamp.
int64_t mtimeNs(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Escapes text as one URL path segment: unreserved characters and ":@&=+$" stay.
std::string pathSegmentEscape(std::string_view s) {
    // Upper-case digits, so a space becomes "%20".
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned so that c >> 4 and c & 15 both stay in 0..15 for any byte.
    for (unsigned char c : s) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::strchr("-_.~:@&=+$", c) != nullptr;
        // strchr also matches the string's terminating NUL, so a zero byte would count as kept
        // without the c != 0 test; it is written as "%00" instead.
        if (keep && c != 0) out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Write callback for stbi_write_png_to_func: ctx is the std::string that collects the encoded
// bytes.
void appendBytes(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Owns the decoder's buffer so that it is released on every return path of iconPNG, failures
// included.
struct Pixels {
    unsigned char* data = nullptr;
    ~Pixels() { stbi_image_free(data); }
};

} // namespace

// The decoder is asked for 4 channels, so pixels are always RGBA whatever the source holds;
// channels only receives the source's own count.
static Result<std::string> iconPNG(std::string_view bytes, const std::string& what) {
    int w = 0, h = 0, channels = 0;
    Pixels src;
    src.data = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                     &w, &h, &channels, 4);
    if (!src.data) return fail(format("cannot read %s as an image: %s", what.c_str(), stbi_failure_reason()));

    int nw = w, nh = h;
    // Scales by the longer side and keeps the aspect ratio, truncating toward zero: 1024×512 gives
    // a factor of 0.25 and 256×128, and 5000×10 gives 256×0, which the std::max raises to 1.
    if (w > kIconMaxSide || h > kIconMaxSide) {
        double factor = static_cast<double>(kIconMaxSide) / static_cast<double>(std::max(w, h));
        nw = std::max(1, static_cast<int>(w * factor));
        nh = std::max(1, static_cast<int>(h * factor));
    }
    std::vector<unsigned char> out;
    const unsigned char* pixels = src.data;
    // Images already within kIconMaxSide are encoded as decoded, never enlarged.
    if (nw != w || nh != h) {
        out.resize(static_cast<size_t>(nw) * static_cast<size_t>(nh) * 4);
        // Alpha-weighted Catmull-Rom resampling onto a transparent canvas.
        if (!stbir_resize_uint8_generic(src.data, w, h, 0, out.data(), nw, nh, 0, 4, 3, 0, STBIR_EDGE_CLAMP,
                                        STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr))
            return fail(format("cannot scale %s", what.c_str()));
        // out stays alive until the encoding below, so pixels may point into it.
        pixels = out.data();
    }
    std::string png;
    // The row stride is nw * 4 bytes because every pixel is RGBA.
    if (!stbi_write_png_to_func(appendBytes, &png, nw, nh, 4, pixels, nw * 4))
        return fail(format("cannot encode the icon for %s", what.c_str()));
    return png;
}

// Reads the whole source, then replaces dest in one atomic write, so a failed decode or encode
// leaves any old dest in place.
Result<void> pngThumbnail(const std::string& source, const std::string& dest) {
    auto bytes = readFileCapped(source);
    if (!bytes) return fail(bytes.error());
    auto png = TRY(iconPNG(*bytes, source));
    return writeFileAtomic(dest, png, kSharedFile);
}

// The size is checked before decoding; the message's 1 MiB is kIconMaxBytes (1 << 20).
Result<std::string> iconFromBytes(std::string_view bytes) {
    if (bytes.size() > kIconMaxBytes) return fail("the icon is larger than 1 MiB");
    return iconPNG(bytes, "the icon");
}

// Empty when there is no icon or its name fails isSafeName; callers treat empty as no file.
std::string configStore::iconPath(const Project& p) const {
    if (p.icon.empty() || !isSafeName(p.icon)) return "";
    return joinPath(iconsDir(), p.icon);
}

// A recorded iconAt (milliseconds) wins; otherwise the file's modification time in milliseconds,
// and 0 when there is no file.
int64_t configStore::iconAge(const Project& p) const {
    if (p.iconAt > 0) return p.iconAt;
    std::string path = iconPath(p);
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
    return mtimeNs(st) / 1'000'000;
}

// The icon file of a project id, after checking that the project exists.
static Result<std::string> iconFileFor(const configStore& store, std::string_view id) {
    // The project must exist before any file is written; the extra '/' test keeps the id from
    // naming a file outside the icons folder.
    if (!store.findProject(id)) return fail(errProjectNotFound);
    std::string name = std::string(id) + ".png";
    if (!isSafeName(name) || name.find('/') != std::string::npos)
        return fail(format("project id %s cannot name an icon file", goQuote(id).c_str()));
    return name;
}

// An empty source clears the icon. Otherwise the thumbnail is written first, so the record never
// names a file that has not been written yet.
Result<void> configStore::setIcon(std::string_view id, std::string_view source) {
    const std::string dir = iconsDir();
    std::string name;
    if (!source.empty()) {
        name = TRY(iconFileFor(*this, id));
        TRY(ensureDir(dir, kSharedDir));
        TRY(pngThumbnail(std::string(source), joinPath(dir, name)));
    }
    return updateProject(id, [&](Project& p) -> Result<void> {
        // The old file is unlinked only when clearing, and a failed unlink is ignored; iconAt 0
        // then makes iconAge answer 0.
        if (!p.icon.empty() && name.empty() && isSafeName(p.icon)) ::unlink(joinPath(dir, p.icon).c_str());
        p.icon = name;
        p.iconAt = name.empty() ? 0 : nowUnixMs();
        return {};
    });
}

// The bytes are written exactly as given, without decoding, and iconAt comes from the caller
// instead of the clock.
Result<void> configStore::setIconBytes(std::string_view id, std::string_view png, int64_t iconAt) {
    const std::string dir = iconsDir();
    std::string name = TRY(iconFileFor(*this, id));
    TRY(ensureDir(dir, kSharedDir));
    TRY(writeFileAtomic(joinPath(dir, name), png, kSharedFile));
    return updateProject(id, [&](Project& p) -> Result<void> {
        p.icon = name;
        p.iconAt = iconAt;
        return {};
    });
}

// The ?v= stamp changes whenever the file is rewritten; the address is empty when the file cannot
// be stat'ed.
std::string iconURL(const configStore& store, const Project& p) {
    std::string path = store.iconPath(p);
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return "";
    return "/vesk-icon/" + pathSegmentEscape(p.icon) + "?v=" + base36(static_cast<unsigned long long>(mtimeNs(st)));
}

} // namespace vesk
