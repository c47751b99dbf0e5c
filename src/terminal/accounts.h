// Claude accounts: profiles and the account command runner.
#pragma once

#include <string>
#include <vector>

namespace vesk {

// `vesk account-run …`: args are the words after "account-run".
int runAccountCommand(const std::vector<std::string>& args);

} // namespace vesk
