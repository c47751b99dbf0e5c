/*
 * Checks how the app's built-in assets are served. assetPath maps a request path to an asset key:
 * "/" and "" both become the index page, and a path that climbs out with ".." or starts with "//"
 * gives an empty string. contentTypeFor ignores the case of the extension and falls back to a
 * generic binary type. navigationAllowed accepts the app's own scheme only when the host is
 * exactly "app".
 */
#include <gtest/gtest.h>

#include "platform/assets.h"

using namespace vesk;

TEST(Assets, PathsTypesAndNavigation) {
    EXPECT_EQ(assetPath("/"), "/index.html");
    EXPECT_EQ(assetPath(""), "/index.html");
    EXPECT_EQ(assetPath("/assets/index-x1.js"), "/assets/index-x1.js");
    EXPECT_EQ(assetPath("/assets/../../etc/passwd"), "");
    EXPECT_EQ(assetPath("//x"), "");
    EXPECT_EQ(contentTypeFor("/assets/a.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(contentTypeFor("/x.unknown"), "application/octet-stream");
    // The index page's header list starts with its content type and ends with a
    // Content-Security-Policy; a stylesheet's list ends with Cache-Control instead.
    auto h = assetHeaders("/index.html");
    EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
    EXPECT_EQ(h.back().first, "Content-Security-Policy");
    EXPECT_EQ(assetHeaders("/a.css").back().first, "Cache-Control");
    // "app.evil" and "other" show that the host must match exactly, not just start with "app".
    for (auto [uri, ok] : std::initializer_list<std::pair<const char*, bool>>{
             {"vesk-app://app/", true}, {"vesk-app://app/?win=session&wn=a", true}, {"vesk-app://app", true},
             {"vesk-app://app.evil/", false}, {"https://example.com/", false}, {"file:///etc/passwd", false},
             {"about:blank", false}, {"vesk-app://other/", false}})
        EXPECT_EQ(navigationAllowed(uri), ok) << uri;
}
