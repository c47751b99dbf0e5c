#include "terminal/accounts.h"

#include <cstdio>

namespace vesk {

int runAccountCommand(const std::vector<std::string>&) {
    std::fputs("vesk account-run: not built yet\n", stderr);
    return 1;
}

} // namespace vesk
