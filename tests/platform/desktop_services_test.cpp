/*
 * Tests the desktop helpers. A per-app machine ID is derived from a machine ID and an app
 * identifier and must come out as an upper-case version 4 UUID, stable for the same inputs. The
 * tests also cover the hardware UUID and the OS version string, and the rule openExternalRefusal
 * uses to decide whether a target may go to the desktop. openExternal is checked against a shell
 * script named xdg-open that is put first on PATH and logs its arguments. The file-URI and reveal
 * helpers are checked last.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/appid.h"
#include "platform/desktop_services.h"
#include "support/test_env.h"

using namespace vesk;

TEST(DesktopServices, MachineIdIsAStableVersion4UUID) {
    std::string a = appSpecificID("0123456789abcdef0123456789abcdef", kAppIdentifier);
    EXPECT_EQ(a, appSpecificID("0123456789abcdef0123456789abcdef", kAppIdentifier));
    EXPECT_NE(a, appSpecificID("0123456789abcdef0123456789abcdef", "dev.other.App"));
    ASSERT_EQ(a.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 is the version digit, so '4' marks a version 4 UUID.
    EXPECT_EQ(a[14], '4');
    // Index 19 holds the variant digit, which must be one of 8, 9, A or B.
    EXPECT_NE(std::string("89AB").find(a[19]), std::string::npos);
    for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(a[i], '-');
    for (char c : a) EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << a;
    auto hw = hardwareUUID();
    ASSERT_TRUE(hw) << hw.error().message();
    EXPECT_EQ(*hw, *hardwareUUID());
    // rfind with a start position of 0 succeeds only at the start, so this is a starts-with test.
    EXPECT_EQ(osVersion().rfind("Linux ", 0), 0u);
}

TEST(DesktopServices, OpensOnlyLinksAndFilesThatAreNotPrograms) {
    test::TempDir dir;
    test::writeFile(dir / "notes.txt", "x");
    test::writeFile(dir / "run.sh", "#!/bin/sh\n");
    ::chmod((dir / "run.sh").c_str(), 0755);
    test::writeFile(dir / "app.desktop", "[Desktop Entry]\n");
    // Web and mail links, a folder and a plain file may be opened. An executable script, a
    // .desktop file, a missing path, /dev/null, a bare "https:", an embedded newline, a relative
    // path and an empty string are all refused.
    struct { std::string target; bool allowed; } cases[] = {
        {"https://example.com/a?b", true}, {"http://x", true}, {"HTTPS://x", true}, {"mailto:a@b.c", true},
        {dir.path(), true}, {dir / "notes.txt", true},
        {dir / "run.sh", false}, {dir / "app.desktop", false}, {dir / "missing", false},
        {"file:///bin/sh", false}, {"javascript:alert(1)", false}, {"/bin/sh", false}, {"https:", false},
        {"relative/path", false}, {"https://x\n--y", false}, {"", false}, {"/dev/null", false},
    };
    for (auto& c : cases) EXPECT_EQ(openExternalRefusal(c.target).empty(), c.allowed) << c.target;
}

TEST(DesktopServices, OpenExternalHandsTheTargetToXdgOpenAsOneArgument) {
    test::TempDir dir;
    std::string log = dir / "args";
    // One line per call, each argument followed by "|".
    test::writeFile(dir / "xdg-open", "#!/bin/sh\n{ printf '%s|' \"$@\"; echo; } >> " + log +
                                          "\n[ \"$1\" = https://fail.example ] && exit 4\nexit 0\n");
    ::chmod((dir / "xdg-open").c_str(), 0755);
    // PATH is saved so it can be put back after both calls. The temp folder goes in front so that
    // the fake xdg-open is found first.
    std::string oldPath = getEnv("PATH").value_or("");
    ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
    auto ok = openExternal("https://example.com/a b;$(x)");
    auto bad = openExternal("https://fail.example");
    ::setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_FALSE(bad);
    // The fake script exits with 4 for this URL only, and the error reports that exit code.
    EXPECT_EQ(bad.error().message(), "xdg-open could not open https://fail.example (exit code 4)");
    EXPECT_EQ(test::readFile(log), "https://example.com/a b;$(x)|\nhttps://fail.example|\n");
}

TEST(DesktopServices, RevealPath) {
    // The space, the comma and the two UTF-8 bytes of "é" are percent-encoded; the slashes are
    // kept.
    EXPECT_EQ(fileURI("/tmp/a b,c/é"), "file:///tmp/a%20b%2Cc/%C3%A9");
    auto missing = revealPath("/no/such/file");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "File manager cannot find /no/such/file");
    // The 8-byte string has a NUL in the middle and must be refused.
    EXPECT_FALSE(revealPath(std::string("/tmp/a\0b", 8)));
}
