/*
 * Tests the file helpers on real files in a temporary folder. They cover atomic writes that set
 * the exact mode and leave no temp file behind, directory creation with a private leaf, reads
 * capped by size or refused for anything but a plain regular file, and path helpers. They also
 * check that sweeping removes only old temp files with the given prefix.
 */
#include <gtest/gtest.h>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>

#include "base/files.h"
#include "support/test_env.h"

using namespace vesk;
using vesk::test::TempDir;

static mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Keeps the permission and special bits and drops the file-type bits, so a result compares
    // directly with 0600.
    return st.st_mode & 07777;
}

TEST(Files, AtomicWriteReplacesWithModeAndLeavesNoTemp) {
    TempDir d;
    std::string p = d / "config.json";
    ASSERT_TRUE(writeFileAtomic(p, "one", kSharedFile));
    // A second write with a different mode; the checks below expect the content and mode of this
    // last write, and exactly one entry in the folder.
    ASSERT_TRUE(writeFileAtomic(p, "two", kPrivateFile));
    EXPECT_EQ(readFileCapped(p).value(), "two");
    EXPECT_EQ(modeOf(p), 0600u);
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Files, AtomicWriteIgnoresUmask) {
    TempDir d;
    // Umask 077 would clear the group and other bits of a normal create, yet the written file is
    // expected to be 0644.
    mode_t old = ::umask(077);
    ASSERT_TRUE(writeFileAtomic(d / "shared", "x", kSharedFile));
    ::umask(old);
    EXPECT_EQ(modeOf(d / "shared"), 0644u);
}

TEST(Files, EnsureDirMakesParentsAndPrivateLeaf) {
    TempDir d;
    std::string p = d / "a/b/backups";
    ASSERT_TRUE(ensureDir(p, kPrivateDir));
    EXPECT_EQ(modeOf(p), 0700u);
    // Only the leaf gets the requested private mode; a created parent is expected at 0755.
    EXPECT_EQ(modeOf(d / "a"), 0755u);
    vesk::test::writeFile(d / "file", "x");
    // A path that exists as a plain file makes ensureDir fail rather than succeed.
    EXPECT_FALSE(ensureDir(d / "file"));
}

TEST(Files, CappedReadAndMissingFile) {
    TempDir d;
    vesk::test::writeFile(d / "big", std::string(100, 'x'));
    // The cap is inclusive: 100 bytes read under a cap of 100, but a cap of 99 fails with
    // errFileTooLarge.
    EXPECT_TRUE(readFileCapped(d / "big", 100));
    auto tooBig = readFileCapped(d / "big", 99);
    ASSERT_FALSE(tooBig);
    EXPECT_TRUE(tooBig.error().is(errFileTooLarge));
    auto missing = readFileCapped(d / "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(errFileMissing));
}

TEST(Files, PathHelpers) {
    EXPECT_EQ(dirName("/a/b/c"), "/a/b");
    EXPECT_EQ(dirName("/a"), "/");
    EXPECT_EQ(dirName("c"), ".");
    EXPECT_EQ(baseName("/a/b/c/"), "c");
    EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
    // The three-argument string_view keeps the embedded NUL, so that name is tested whole.
    for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"), std::string_view("a\0b", 3)}) EXPECT_FALSE(isSafeName(bad)) << bad;
    // Only the exact names "." and ".." are refused, so a name that merely starts with dots
    // passes.
    EXPECT_TRUE(isSafeName("..a"));
}

TEST(Files, StaleTempsOfOursAreSweptFreshOnesAndOthersKept) {
    test::TempDir dir;
    auto make = [&](const std::string& name, int ageSeconds) {
        test::writeFile(dir / name, "x");
        timespec t[2];
        // Sets both the access and the modification time to now minus the age.
        t[0].tv_sec = t[1].tv_sec = ::time(nullptr) - ageSeconds;
        t[0].tv_nsec = t[1].tv_nsec = 0;
        ::utimensat(AT_FDCWD, (dir / name).c_str(), t, 0);
    };
    make(".config.json.tmp-old", 7200);
    make(".config.json.tmp-fresh", 60);
    make("config.json", 7200);
    make(".other.tmp-old", 7200);
    // Only names with this prefix that are old enough go: the 7200-second-old temp is expected
    // gone, while the 60-second one, the real file and another file's temp remain.
    sweepStaleTemps(dir.path(), ".config.json.tmp-");
    EXPECT_FALSE(fileExists(dir / ".config.json.tmp-old"));
    EXPECT_TRUE(fileExists(dir / ".config.json.tmp-fresh")); // a writer may be at work
    EXPECT_TRUE(fileExists(dir / "config.json"));
    EXPECT_TRUE(fileExists(dir / ".other.tmp-old"));
}

// What a small read accepts: regular files within the limit, never through a link, and never
// waiting on a pipe.
TEST(Files, SmallFileIsAPlainRegularFile) {
    TempDir d;
    test::writeFile(d / "plain", "12345");
    test::writeFile(d / "big", "123456");
    ASSERT_EQ(::symlink((d / "plain").c_str(), (d / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(d / "folder");
    EXPECT_EQ(readSmallFile(d / "plain", 5).value_or("?"), "12345");
    // A larger file, a symlink, a FIFO and a directory must all fail with the same message, while
    // a missing file must give a different error.
    for (const char* name : {"big", "link", "pipe", "folder"}) {
        auto r = readSmallFile(d / name, 5);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), "not a file Vesk keeps") << name;
    }
    auto missing = readSmallFile(d / "none", 5);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message(), "not a file Vesk keeps");
}
