// The boards' place in the desktop process and their operations for the page.
#pragma once

#include <memory>

namespace vesk {

class App;
class boardApp;

// Makes App's boards (once the configuration is open), moves the key-confirmation table onto the
// board runtime and starts the board loop.
void startBoards(App& app);
// App's boards, made on first use.
boardApp& boardsOf(App& app);
// App's boards when something made them, else null; for threads that run beside start-up.
std::shared_ptr<boardApp> boardsIfMade(App& app);

} // namespace vesk
