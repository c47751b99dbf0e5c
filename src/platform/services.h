// The maker's services: their addresses and keys are fixed at build time (CMake cache values
// VESK_ANALYTICS_URL, VESK_ANALYTICS_KEY, VESK_RELEASES_URL, VESK_RELEASE_KEY, VESK_CLOUD_API_BASE, VESK_ANTHROPIC_API_BASE). Test builds take
// each one from the environment variable of the same name instead (unset: none, so that no test
// reaches the maker), and accept plain http to 127.0.0.1 besides https.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

enum class Service {
    analyticsURL,  // the analytics and feedback service, without a trailing "/"
    analyticsKey,  // its key (a UUID), the same for every installation
    releasesURL,   // the release feed
    releaseKey,    // base64 of the raw Ed25519 public key that signs releases
    cloudAPIBase,  // the cloud API, without a trailing "/"
    anthropicAPIBase, // the Anthropic API that the chat's own key talks to, without a trailing "/"
    boardsWebBase,    // the boards web site's home page, without a trailing "/"
};

std::string serviceValue(Service which);
// Whether this build reads the values above from the environment.
bool serviceOverridesAllowed();
// An address the program may send to: https, or in test builds http to 127.0.0.1.
Result<void> checkServiceURL(std::string_view url);

} // namespace vesk
