#include "platform/services.h"

#include <gtest/gtest.h>

using namespace vesk;

// Test builds send plain http to 127.0.0.1 only; whatever else the text holds, the host libcurl
// would connect to decides.
TEST(ServiceURL, PlainHttpOnlyToLoopback) {
    ASSERT_TRUE(serviceOverridesAllowed());
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://api.example.com/v1", true},
        {"http://127.0.0.1:8080/v1/me", true},
        {"http://127.0.0.1/v1/me", true},
        {"http://127.0.0.1", true},
        {"HTTP://127.0.0.1:9/x", true},
        {"http://127.0.0.1:8080/v1/users/a@b?to=c@d", true},
        {"http://127.0.0.1:1@127.0.0.2:8080/v1/me", false},
        {"http://127.0.0.1@evil.example/v1", false},
        {"http://user:pw@127.0.0.1:8080/v1", false},
        {"http://127.0.0.1:80\\@evil.example/", false},
        {"http://127.0.0.1.evil.example/v1", false},
        {"http://127.0.0.10:8080/v1", false},
        {"http://127.0.0.1:80x/v1", false},
        {"http://127.0.0.1:/v1", false},
        {"http://localhost:8080/v1", false},
        {"http:127.0.0.1:8080", false},
        {"ftp://127.0.0.1:21/", false},
        {"http://example.com/?http://127.0.0.1:1/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(checkServiceURL(c.url).has_value(), c.allowed) << c.url;
}
