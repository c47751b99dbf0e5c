// The application's reverse-domain identifier: the credential-store service name and the
// single-instance key.
#pragma once

namespace vesk {

inline constexpr const char* kAppIdentifier = "dev.vesk.app";

} // namespace vesk
