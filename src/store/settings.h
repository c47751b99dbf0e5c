// Records of the small settings sections of config.json, with their defaults and bounds.
// They are read and written through the accessor pairs of configStore (store/config.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/record.h"

namespace vesk {

// The desktop window's look (`window`).
struct WindowPrefs {
    int opacity = 100; // percent
    int blur = 12;
    bool customSize = false;
    int width = 920; // pixels
    int height = 620;
};
inline auto recordFields(const WindowPrefs*) {
    using R = WindowPrefs;
    return rec::fields(rec::req("opacity", &R::opacity), rec::req("blur", &R::blur),
                       rec::req("customSize", &R::customSize), rec::req("width", &R::width),
                       rec::req("height", &R::height));
}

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
inline auto recordFields(const KeepAwakePrefs*) {
    using R = KeepAwakePrefs;
    return rec::fields(rec::req("agentMode", &R::agentMode), rec::req("graceMinutes", &R::graceMinutes),
                       rec::req("askBeforeOff", &R::askBeforeOff));
}

struct KeepAwakeBounds {
    static constexpr int minAgentMode = 0, maxAgentMode = 2;
    static constexpr int minGraceMinutes = 0, maxGraceMinutes = 1440;
};

// Chat preferences (`chat`); each field is left out of the file when empty.
struct ChatPrefsStored {
    std::string ownKeyProvider;
    std::string defaultModel;
};
inline auto recordFields(const ChatPrefsStored*) {
    using R = ChatPrefsStored;
    return rec::fields(rec::opt("ownKeyProvider", &R::ownKeyProvider), rec::opt("defaultModel", &R::defaultModel));
}

// One model the cloud chat offers (`chatServedModels`).
struct ChatModel {
    std::string id;
    std::string name;
};
inline auto recordFields(const ChatModel*) {
    using R = ChatModel;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name));
}

// Marker left while signed out after the cloud rejected the session (`cloudSignInLost`).
struct CloudSignInLost {
    int64_t at = 0; // Unix seconds
    std::string email;
};
inline auto recordFields(const CloudSignInLost*) {
    using R = CloudSignInLost;
    return rec::fields(rec::req("at", &R::at), rec::opt("email", &R::email));
}

// A sign-in by mailed link started on this computer (`cloudSignInPending`): only while one is
// pending does an opened sign-in link count.
struct CloudSignInPending {
    std::string email;
    int64_t at = 0; // Unix seconds
};
inline auto recordFields(const CloudSignInPending*) {
    using R = CloudSignInPending;
    return rec::fields(rec::req("email", &R::email), rec::req("at", &R::at));
}

} // namespace vesk
