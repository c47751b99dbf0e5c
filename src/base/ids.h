// Random ids and bytes from the system's random source.
#pragma once

#include <string>

namespace vesk {

// n random bytes written as 2n lower-case hex characters.
std::string randomHex(size_t nBytes);
// Project ids: 16 hex characters from 8 random bytes.
inline std::string newProjectID() { return randomHex(8); }
// Vault row ids: 32 hex characters from 16 random bytes.
inline std::string vaultID() { return randomHex(16); }
std::string randomBytes(size_t n);
std::string hexEncode(std::string_view bytes);
// True when s is exactly n lower-case hex characters.
bool isLowerHex(std::string_view s, size_t n);

} // namespace vesk
