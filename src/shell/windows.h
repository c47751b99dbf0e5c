// Windows besides the main one: session windows with their docking onto the main window's side
// column, the chrome every window shares, file drops, the window preferences and the project
// icons served to every page. The window system itself is behind WindowShell.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/assets.h"
#include "platform/window.h"
#include "store/settings.h"

namespace vesk {

class App;

// The docking band is the main window's leftmost kDockBandWidth pixels; a session window's title
// band is its top kTitleBandHeight pixels.
constexpr int kDockBandWidth = 320;
constexpr int kTitleBandHeight = 44;

// Plugs the windows into App: the icon middleware, the chrome and the main window's file drops.
void wireWindows(App& app);

WindowPrefs GetWindowPrefs(App& app);
Result<void> SetWindowPrefs(App& app, const WindowPrefs& prefs);
void SetWindowTint(App& app, const std::string& text);
void OpenSessionWindow(App& app, const std::string& folder);
Result<void> DetachSessionToWindow(App& app, const std::string& tabID, int x, int y);
Result<void> ReturnSessionToMain(App& app, const std::string& tabID);

// Applies the preferences and the tint to every window.
void applyChrome(App& app);
// "#1a2b3c" or "1a2b3c" (anything after the sixth digit ignored); none unless six hex digits lead.
std::optional<std::array<uint8_t, 3>> parseTint(std::string_view text);
// Whether a session window's title band overlaps the main window's docking band (touching
// edges do not count).
bool overDockBand(const WindowRect& session, const WindowRect& main);
// "/?win=session&wn=<name>[&dir=<folder>][&sid=<tab>]", each value query-escaped.
std::string sessionWindowURL(const std::string& name, const std::string& folder, const std::string& tabID);
// Opens a session window; an empty name takes the next "session-<n>". Answers the name.
std::string newSessionWindow(App& app, const std::string& name, const std::string& folder, int x, int y);
void newSessionWindowNamed(App& app, const std::string& name, const std::string& folder, const std::string& tabID,
                           int x, int y);
// A session window moved, and the mouse was released after a move.
void onWindowMoved(App& app, const std::string& name);
void onDockMouseUp(App& app);

// Answers "/vesk-icon/<file>" from the icons folder, with conditional and range requests; none
// for any other path.
std::optional<AssetResponse> serveIcons(App& app, const AssetRequest& request);
// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") and back; none when the text is not one.
std::string httpDate(int64_t unixSeconds);
std::optional<int64_t> parseHttpDate(std::string_view text);

} // namespace vesk
