// The application's reverse-domain identifier: the single-instance key, the credential-store
// service name and an input of the machine id.
#pragma once

namespace vesk {

inline constexpr const char* kAppIdentifier = "dev.vesk.Vesk";

} // namespace vesk
