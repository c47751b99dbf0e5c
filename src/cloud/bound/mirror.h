// The cloud event stream's place in the desktop process, and the page's operations for browser
// pairing and terminal mirroring.
#pragma once

namespace vesk {

class App;

// Sets the event stream's hooks and starts its loop for the life of App.
void startCloudEvents(App& app);
// Builds the mirror host over the terminal manager and starts its loop for the life of App.
void startMirrorHost(App& app);
// Asks the mirror host to announce the tab list soon (after every change of it).
void wakeMirror(App& app);

} // namespace vesk
