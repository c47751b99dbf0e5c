// The cloud account's operations for the page, and its place in the desktop process.
#pragma once

namespace vesk {

class App;
class cloudState;

// Makes App's cloud state (once the configuration is open), installs the rejected-session
// handler and the sign-in link route, and finishes an interrupted sign-in on a task of its own.
void startCloud(App& app);
// App's cloud state, made on first use.
cloudState& cloudOf(App& app);

} // namespace vesk
