/*
 * Maps the first argument to a process mode. For desktop mode, it looks up the vesk_desktop_main
 * symbol in the desktop module and calls it with the process's own argc and argv.
 */
#include "shell/modes.h"

#include <cstdio>

#include "base/module.h"

namespace vesk {

Mode chooseMode(const std::vector<std::string>& args) {
    if (args.size() < 2) return Mode::desktop;
    const std::string& first = args[1];
    if (first.size() >= 7 && first.compare(0, 7, "vesk://") == 0) return Mode::desktop;
#ifdef VESK_AUTOMATION
    if (first == "--automation") return Mode::desktop; // a WebDriver session starts the window (test builds)
#endif
    if (first == "claude-hook") return Mode::claudeHook;
    if (first == "account-run") return Mode::accountRun;
    if (first == "mcp") return Mode::mcp;
    return Mode::cli;
}

int runDesktop(int argc, char** argv) {
    auto sym = moduleSymbol("desktop", "vesk_desktop_main");
    if (!sym) {
        // A failed lookup is printed with its message and gives status 1.
        std::fprintf(stderr, "vesk: %s\n", sym.error().message().c_str());
        return 1;
    }
    auto entry = reinterpret_cast<int (*)(int, char**)>(*sym);
    return entry(argc, argv);
}

} // namespace vesk
