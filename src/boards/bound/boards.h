// The boards' place in the desktop process and their operations for the page.
#pragma once

namespace vesk {

class App;
class boardApp;

// Makes App's boards (once the configuration is open), moves the key-confirmation table onto the
// board runtime and starts the board loop.
void startBoards(App& app);
// App's boards, made on first use.
boardApp& boardsOf(App& app);

} // namespace vesk
