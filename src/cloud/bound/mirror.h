// The cloud event stream's place in the desktop process, and the page's operations for browser
// pairing and terminal mirroring.
#pragma once

namespace vesk {

class App;

// Sets the event stream's hooks and starts its loop for the life of App.
void startCloudEvents(App& app);

} // namespace vesk
