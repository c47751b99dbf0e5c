/*
 * Defines the application version as one compile-time string constant.
 */
#pragma once

namespace vesk {
inline constexpr const char* kAppVersion = "0.5.16-experimental.1";
}
