#include "terminal/claudehook.h"

#include <cstdio>

namespace vesk {

int runClaudeHook() {
    std::fputs("vesk claude-hook: not built yet\n", stderr);
    return 1;
}

} // namespace vesk
