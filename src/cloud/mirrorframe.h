// What travels through the terminal relay: the meta key that seals the tab list, the sealed
// frames of one tab's output and input, the tab descriptors and the relay's messages.
//
//   std::string meta = TRY(deriveMirrorKey(master));
//   std::string payload = TRY(sealMirrorFrame(frameKey, kMirrorFrameLive, seq, bytes));
//   mirrorFrame f = TRY(openMirrorFrame(frameKey, payload));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vesk {

inline constexpr uint8_t kMirrorFrameSnapshot = 0;
inline constexpr uint8_t kMirrorFrameLive = 1;
inline constexpr uint8_t kMirrorFrameInput = 2;

// The relay's limit on one incoming message.
inline constexpr size_t kMirrorMaxMessage = 1'048'576;

// HKDF-SHA256 of the master key, no salt, info "vesk-mirror-v1:meta"; 32 bytes.
Result<std::string> deriveMirrorKey(std::string_view masterKey);

struct mirrorFrame {
    uint8_t type = 0;
    uint64_t seq = 0;
    std::string data;
};

// Type byte, big-endian sequence number and data, sealed with the frame key, in base64.
Result<std::string> sealMirrorFrame(std::string_view frameKey, uint8_t type, uint64_t seq, std::string_view data);
// The reverse; "mirror frame too short" when the opened frame has fewer than 9 bytes.
Result<mirrorFrame> openMirrorFrame(std::string_view frameKey, std::string_view payload);

// One mirrorable tab as a viewer sees it once it opened the tab list.
struct mirrorDescriptor {
    std::string sessionId;
    std::string deviceId;
    std::string title;
    std::string path;
    std::string projectId;
    std::string cardId;
    std::string cardRef;
    std::string brief;
    int cols = 0;
    int rows = 0;
    bool busy = false;
    std::string agent;
    std::string createdAt; // RFC 3339, UTC, whole seconds
    std::string key;       // the frame key in base64
};
// The descriptor's JSON object, its fields in their fixed order, empty optional ones left out.
Json descriptorJson(const mirrorDescriptor& d);
// The descriptor's JSON text sealed with the meta key, in base64.
Result<std::string> sealDescriptor(std::string_view metaKey, const Json& descriptor);

// One relay message; every field but type is left out when empty.
struct mirrorMessage {
    std::string type;
    std::string sessionId;
    std::string payload;
    std::string sessions; // the JSON text of the tab list, embedded as an array; empty: left out
    std::string clientId;
    std::string label;
};
std::string encodeMirrorMessage(const mirrorMessage& m);
// None when the text is not a JSON object.
std::optional<mirrorMessage> decodeMirrorMessage(std::string_view text);

} // namespace vesk
