// Records of the small settings sections of config.json, with their defaults and bounds.
// They are read and written through the accessor pairs of configStore (store/config.h).
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// The desktop window's look (`window`).
struct WindowPrefs {
    int opacity = 100; // percent
    int blur = 12;
    bool customSize = false;
    int width = 920; // pixels
    int height = 620;
};

struct WindowBounds {
    static constexpr int minOpacity = 10, maxOpacity = 100;
    static constexpr int minBlur = 0, maxBlur = 64;
    static constexpr int minWidth = 480, maxWidth = 6000;
    static constexpr int minHeight = 320, maxHeight = 4000;
};

// Keep-awake preferences (`keepAwake`).
struct KeepAwakePrefs {
    int agentMode = 1;     // keep-awake mode while agents hold the machine awake, 0 to 2
    int graceMinutes = 5;  // how long a hold released with grace still counts, 0 to 1440
    bool askBeforeOff = true;
};

struct KeepAwakeBounds {
    static constexpr int minAgentMode = 0, maxAgentMode = 2;
    static constexpr int minGraceMinutes = 0, maxGraceMinutes = 1440;
};

// Chat preferences (`chat`); each field is left out of the file when empty.
struct ChatPrefsStored {
    std::string ownKeyProvider;
    std::string defaultModel;
};

// One model the cloud chat offers (`chatServedModels`).
struct ChatModel {
    std::string id;
    std::string name;
};

// Marker left while signed out after the cloud rejected the session (`cloudSignInLost`).
struct CloudSignInLost {
    int64_t at = 0; // Unix seconds
    std::string email;
};

// A sign-in by mailed link started on this computer (`cloudSignInPending`): only while one is
// pending does an opened sign-in link count.
struct CloudSignInPending {
    std::string email;
    int64_t at = 0; // Unix seconds
};

} // namespace vesk
