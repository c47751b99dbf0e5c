#include "agent/cli.h"

#include <cstdio>

#include "base/version.h"

namespace vesk {

int runCLI(const std::vector<std::string>& args) {
    if (args.size() >= 2 && args[1] == "version") {
        std::printf("vesk %s\n", kAppVersion);
        return 0;
    }
    std::fprintf(stderr, "vesk: this command is not built yet\n");
    return 1;
}

} // namespace vesk
