// Project icons: thumbnails, the icon fields, healing at load and the stamped address.
#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "base/json_record.h"
#include "store/config.h"
#include "store/icon.h"
#include "support/test_env.h"

#include <stb_image.h>
#include <stb_image_write.h>

using namespace vesk;
using vesk::test::readFile;
using vesk::test::TempDir;
using vesk::test::writeFile;

namespace {

// An opaque image of the given size (a red to blue gradient).
std::vector<unsigned char> gradient(int w, int h) {
    // The size_t cast keeps w * h * 4 from overflowing int on large images.
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            // max(1, w - 1) avoids division by zero for one-pixel-wide images. Red rises from 0 at
            // the left edge to 255 at the right, and blue is its complement.
            p[0] = static_cast<unsigned char>(255 * x / std::max(1, w - 1));
            p[1] = 0;
            p[2] = static_cast<unsigned char>(255 - p[0]);
            p[3] = 255;
        }
    return px;
}

void writePNG(const std::string& path, int w, int h) {
    auto px = gradient(w, h);
    // Four channels with a stride of w * 4. ASSERT_TRUE only returns from this helper, so a failed
    // write does not stop the calling test by itself.
    ASSERT_TRUE(stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4));
}

void writeJPEG(const std::string& path, int w, int h) {
    auto px = gradient(w, h);
    // 90 is the JPEG quality.
    ASSERT_TRUE(stbi_write_jpg(path.c_str(), w, h, 4, px.data(), 90));
}

// Width and height of a PNG file, or (0, 0) when it is not one.
std::pair<int, int> pngSize(const std::string& path) {
    std::string data = readFile(path);
    // Anything without the PNG signature gives (0, 0), even a format stb could decode, so a wrong
    // output format fails the size checks.
    if (data.size() < 8 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
    int w = 0, h = 0, n = 0;
    // stbi_info_from_memory reads only the header, so the size is known without decoding pixels.
    if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(data.data()), static_cast<int>(data.size()), &w, &h, &n))
        return {0, 0};
    return {w, h};
}

// Each test gets a fresh config store in a temporary home with one project, "Acme", and a
// temporary folder for source images.
class IconTest : public vesk::test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        store = std::move(newConfigStore().value());
        project = store->createProject("Acme", "").value();
    }
    // The stored thumbnail for a project is always expected at icons/<project id>.png under the
    // data folder.
    std::string iconFile() const { return dataDir() + "/icons/" + project.id + ".png"; }
    // Reads the project back from the store so tests see the fields setIcon saved.
    Project current() { return *store->findProject(project.id); }
    std::unique_ptr<configStore> store;
    Project project;
    TempDir src;
};

} // namespace

TEST_F(IconTest, ThumbnailSizes) {
    struct Case {
        int w, h, outW, outH;
    };
    // Thumbnails fit within 256 on the longer side, keep the aspect ratio and never grow. For
    // example, 257x100 becomes 256x99 (256*100/257 = 99.6, cut down), and 1000x3 gives 0.768,
    // which still comes out as 1.
    for (auto c : std::vector<Case>{{1024, 512, 256, 128}, {1000, 3, 256, 1}, {3, 1000, 1, 256}, {100, 80, 100, 80},
                                    {256, 256, 256, 256}, {257, 100, 256, 99}}) {
        // The same input and output names are rewritten for each case.
        std::string in = src / "in.png", out = src / "out.png";
        writePNG(in, c.w, c.h);
        auto r = pngThumbnail(in, out);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(pngSize(out), std::pair(c.outW, c.outH)) << c.w << "x" << c.h;
    }
}

TEST_F(IconTest, ScalingKeepsColoursAndTransparency) {
    // Half transparent, half opaque green: the edges of the thumbnail keep their alpha.
    int w = 512, h = 64;
    // Zero-initialised pixels make the left half fully transparent.
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4, 0);
    for (int y = 0; y < h; ++y)
        for (int x = w / 2; x < w; ++x) {
            unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            p[1] = 200;
            p[3] = 255;
        }
    std::string in = src / "half.png", out = src / "thumb.png";
    ASSERT_TRUE(stbi_write_png(in.c_str(), w, h, 4, px.data(), w * 4));
    ASSERT_TRUE(pngThumbnail(in, out));
    int tw, th, n;
    // Requesting four channels makes alpha readable at every fourth byte whatever the file stores.
    unsigned char* t = stbi_load(out.c_str(), &tw, &th, &n, 4);
    ASSERT_NE(t, nullptr);
    // 512x64 halves to 256x32.
    EXPECT_EQ(tw, 256);
    EXPECT_EQ(th, 32);
    EXPECT_EQ(t[3], 0);                           // left edge transparent
    EXPECT_EQ(t[(tw - 1) * 4 + 3], 255);          // right edge opaque
    EXPECT_NEAR(t[(tw - 1) * 4 + 1], 200, 1);     // and still green
    stbi_image_free(t);
}

TEST_F(IconTest, SetReplaceAndClear) {
    std::string jpeg = src / "logo.jpg";
    writeJPEG(jpeg, 1024, 512);
    // A JPEG source is accepted and stored as a 256x128 PNG named after the project id, with
    // iconAt set.
    ASSERT_TRUE(store->setIcon(project.id, jpeg));
    Project p = current();
    EXPECT_EQ(p.icon, project.id + ".png");
    EXPECT_GT(p.iconAt, 0);
    EXPECT_EQ(pngSize(iconFile()), std::pair(256, 128));
    EXPECT_EQ(store->iconPath(p), iconFile());
    struct stat st;
    ASSERT_EQ(::stat(iconFile().c_str(), &st), 0);
    // The icon is written 0644 and its folder 0755.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    struct stat dirSt;
    ASSERT_EQ(::stat((dataDir() + "/icons").c_str(), &dirSt), 0);
    EXPECT_EQ(dirSt.st_mode & 0777, 0755u);

    std::string url = iconURL(*store, p);
    ASSERT_TRUE(url.starts_with("/vesk-icon/" + project.id + ".png?v=")) << url;
    // The ?v= stamp is the icon file's modification time in nanoseconds, written in base 36.
    int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    EXPECT_EQ(std::stoll(url.substr(url.find("?v=") + 3), nullptr, 36), ns);

    // A new pick replaces the same file and changes the stamp.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string png = src / "small.png";
    writePNG(png, 100, 80);
    ASSERT_TRUE(store->setIcon(project.id, png));
    EXPECT_EQ(pngSize(iconFile()), std::pair(100, 80));
    EXPECT_NE(iconURL(*store, current()), url);

    // An empty source clears the icon: the field, iconAt, the file, the address and the path are
    // all emptied.
    ASSERT_TRUE(store->setIcon(project.id, ""));
    p = current();
    EXPECT_EQ(p.icon, "");
    EXPECT_EQ(p.iconAt, 0);
    EXPECT_FALSE(std::filesystem::exists(iconFile()));
    EXPECT_EQ(iconURL(*store, p), "");
    EXPECT_EQ(store->iconPath(p), "");
}

TEST_F(IconTest, UnreadableImagesKeepTheOldIcon) {
    std::string good = src / "good.png";
    writePNG(good, 300, 300);
    ASSERT_TRUE(store->setIcon(project.id, good));
    // The stored file and iconAt from this good pick must survive every failed pick below.
    std::string before = readFile(iconFile());
    Project was = current();

    std::string png = readFile(good);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Sources that cannot be decoded: a non-image header under an .icns name, a PNG cut off after
    // 60 bytes, plain text and an empty file.
    for (const auto& c : std::vector<Case>{{"logo.icns", std::string("icns\0\0\0\x08", 8)},
                                           {"broken.png", png.substr(0, 60)},
                                           {"text.png", "hello"},
                                           {"empty.png", ""}}) {
        std::string path = src / c.name;
        writeFile(path, c.bytes);
        auto r = store->setIcon(project.id, path);
        ASSERT_FALSE(r) << c.name;
        // Failures name the source path and then the decoder's reason.
        EXPECT_TRUE(r.error().message().starts_with("cannot read " + path + " as an image: ")) << r.error().message();
        EXPECT_EQ(readFile(iconFile()), before);
        EXPECT_EQ(current().iconAt, was.iconAt);
    }
    EXPECT_FALSE(store->setIcon(project.id, src / "missing.png"));
    EXPECT_EQ(readFile(iconFile()), before);
    // An id that matches no project is refused with "project not found".
    EXPECT_EQ(store->setIcon("0000000000000000", good).error().message(), "project not found");
}

TEST_F(IconTest, GIFFirstFrame) {
    const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00"
                          "\x00\x02\x02\x44\x01\x00;",
                          35);
    writeFile(src / "dot.gif", gif);
    // A one-pixel GIF is decoded from its first frame and stored as a 1x1 PNG.
    ASSERT_TRUE(store->setIcon(project.id, src / "dot.gif"));
    EXPECT_EQ(pngSize(iconFile()), std::pair(1, 1));
}

TEST_F(IconTest, IconBytesAndAge) {
    std::string png = src / "p.png";
    writePNG(png, 10, 10);
    std::string bytes = readFile(png);
    // The given bytes are stored unchanged and the given time becomes iconAt.
    ASSERT_TRUE(store->setIconBytes(project.id, bytes, 1234));
    EXPECT_EQ(readFile(iconFile()), bytes);
    Project p = current();
    EXPECT_EQ(p.icon, project.id + ".png");
    // With iconAt set, iconAge returns it as is.
    EXPECT_EQ(store->iconAge(p), 1234);

    // Without iconAt the file's time counts.
    p.iconAt = 0;
    struct stat st;
    ASSERT_EQ(::stat(iconFile().c_str(), &st), 0);
    // With iconAt at 0, the age is the file's modification time in milliseconds; without an icon
    // name it is 0.
    EXPECT_EQ(store->iconAge(p), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000);
    p.icon.clear();
    EXPECT_EQ(store->iconAge(p), 0);
    // An id with path parts matches no project and gets the same refusal.
    EXPECT_EQ(store->setIconBytes("../../x", bytes, 1).error().message(), "project not found");
}

TEST_F(IconTest, HealingAtLoad) {
    std::string png = src / "p.png";
    writePNG(png, 10, 10);
    ASSERT_TRUE(store->setIcon(project.id, png));
    auto other = store->createProject("Other", "").value();
    std::string icons = dataDir() + "/icons";
    // Owned by id though its project has no icon set; not owned; upper-case extension; a folder.
    std::filesystem::copy_file(png, icons + "/" + other.id + ".png");
    std::filesystem::copy_file(png, icons + "/stray.png");
    std::filesystem::copy_file(png, icons + "/KEEP.PNG");
    std::filesystem::create_directories(icons + "/dir.png");

    // Creating a new store runs the healing. Only the lower-case .png file named after no project
    // is removed; the folder, the upper-case name and files named after existing projects stay.
    auto again = newConfigStore().value();
    EXPECT_TRUE(std::filesystem::exists(iconFile()));
    EXPECT_TRUE(std::filesystem::exists(icons + "/" + other.id + ".png"));
    EXPECT_FALSE(std::filesystem::exists(icons + "/stray.png"));
    EXPECT_TRUE(std::filesystem::exists(icons + "/KEEP.PNG"));
    EXPECT_TRUE(std::filesystem::exists(icons + "/dir.png"));

    // An icon file deleted by hand: the field is cleared, iconAt stays, the file is saved.
    int64_t at = current().iconAt;
    std::filesystem::remove(iconFile());
    // Reloading after the file was deleted clears the icon field but keeps iconAt.
    again = newConfigStore().value();
    Project p = *again->findProject(project.id);
    EXPECT_EQ(p.icon, "");
    EXPECT_EQ(p.iconAt, at);
    // The cleared field is written back: the saved project has no icon key.
    Json saved = parseJson(readFile(dataDir() + "/config.json")).value();
    for (const auto& j : saved["projects"])
        if (j["id"] == project.id) {
            EXPECT_FALSE(j.contains("icon"));
        }

    // Deleting a project removes its icon.
    ASSERT_TRUE(again->setIcon(other.id, png));
    // Deleting a project also deletes its icon file.
    ASSERT_TRUE(again->deleteProject(other.id));
    EXPECT_FALSE(std::filesystem::exists(icons + "/" + other.id + ".png"));
}
