// Process entry: the first argument alone picks the mode of this process.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/cli.h"
#include "agent/mcp.h"
#include "shell/modes.h"
#include "terminal/accounts.h"
#include "terminal/claudehook.h"

int main(int argc, char** argv) {
    using namespace vesk;
    std::vector<std::string> args(argv, argv + argc);
    // chooseMode looks only at args[1]; the program name stays at args[0].
    switch (chooseMode(args)) {
    case Mode::desktop:
        return runDesktop(argc, argv);
    case Mode::claudeHook:
        return runClaudeHook();
    case Mode::accountRun:
        // chooseMode returns accountRun only when args[1] is "account-run", so begin()+2 is in
        // range and the command gets the words after it.
        return runAccountCommand(std::vector<std::string>(args.begin() + 2, args.end()));
    case Mode::mcp: {
        auto res = runMCP();
        if (!res) {
            std::string line = "vesk mcp: " + res.error().message() + "\n";
            std::fputs(line.c_str(), stderr);
            return 1;
        }
        return 0;
    }
    case Mode::cli:
        break;
    }
    // cli gets every argument, the program name included.
    return runCLI(args);
}
