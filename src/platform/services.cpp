#include "platform/services.h"

#include "base/process.h"
#include "base/url.h"

// The values come from the build (see src/CMakeLists.txt); these defaults keep other builds of
// this file working.
#ifndef VESK_ANALYTICS_URL
#define VESK_ANALYTICS_URL ""
#endif
#ifndef VESK_ANALYTICS_KEY
#define VESK_ANALYTICS_KEY ""
#endif
#ifndef VESK_RELEASES_URL
#define VESK_RELEASES_URL ""
#endif
#ifndef VESK_RELEASE_KEY
#define VESK_RELEASE_KEY ""
#endif
#ifndef VESK_CLOUD_API_BASE
#define VESK_CLOUD_API_BASE ""
#endif
#ifndef VESK_ANTHROPIC_API_BASE
#define VESK_ANTHROPIC_API_BASE ""
#endif
#ifndef VESK_BOARDS_WEB
#define VESK_BOARDS_WEB ""
#endif

namespace vesk {

bool serviceOverridesAllowed() {
#ifdef VESK_TEST_SERVICES
    return true;
#else
    return false;
#endif
}

std::string serviceValue(Service which) {
    const char* env = "";
    std::string built;
    switch (which) {
    case Service::analyticsURL: env = "VESK_ANALYTICS_URL", built = VESK_ANALYTICS_URL; break;
    case Service::analyticsKey: env = "VESK_ANALYTICS_KEY", built = VESK_ANALYTICS_KEY; break;
    case Service::releasesURL: env = "VESK_RELEASES_URL", built = VESK_RELEASES_URL; break;
    case Service::releaseKey: env = "VESK_RELEASE_KEY", built = VESK_RELEASE_KEY; break;
    case Service::cloudAPIBase: env = "VESK_CLOUD_API_BASE", built = VESK_CLOUD_API_BASE; break;
    case Service::anthropicAPIBase: env = "VESK_ANTHROPIC_API_BASE", built = VESK_ANTHROPIC_API_BASE; break;
    case Service::boardsWebBase: env = "VESK_BOARDS_WEB", built = VESK_BOARDS_WEB; break;
    }
    // Test builds take the values from the environment alone, so that no test reaches the maker.
    std::string value = serviceOverridesAllowed() ? getEnv(env).value_or("") : built;
    if (which == Service::analyticsURL || which == Service::cloudAPIBase || which == Service::anthropicAPIBase ||
        which == Service::boardsWebBase)
        while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

namespace {

// Plain http to 127.0.0.1, with a port or none, and no user part: in "http://127.0.0.1:1@host/"
// the host connected to is the one after the '@'.
bool plainLoopback(std::string_view url) {
    auto u = parseURL(url);
    if (!u || u->scheme != "http" || !url.substr(5).starts_with("//") || !u->userinfo.empty())
        return false;
    std::string_view host = u->host;
    if (!host.starts_with("127.0.0.1")) return false;
    host.remove_prefix(9);
    if (host.empty()) return true;
    if (host.front() != ':' || host.size() < 2 || host.size() > 6) return false;
    for (char c : host.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

Result<void> checkServiceURL(std::string_view url) {
    if (url.starts_with("https://") && url.size() > 8) return {};
    if (serviceOverridesAllowed() && plainLoopback(url)) return {};
    if (url.empty()) return fail("no service address is set in this build");
    return fail("refusing an address that is not https: " + std::string(url.substr(0, url.find('?'))));
}

} // namespace vesk
