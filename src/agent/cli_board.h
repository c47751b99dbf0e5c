// The board commands of the command line: `vesk card`, `vesk column`, `vesk board`, and the text
// layouts of their results.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boards/tool_records.h"
#include "store/config.h"

namespace vesk {

// The value of the first of the option names given, else "".
using boardValues = std::function<std::string(std::initializer_list<std::string_view>)>;

// words: the positional words, the command word first. Each returns the exit code.
int runCardCLI(configStore& config, const std::vector<std::string>& words, const boardValues& value,
               const std::set<std::string, std::less<>>& flags);
int runColumnCLI(configStore& config, const std::vector<std::string>& words, const boardValues& value);
int runBoardCLI(configStore& config, const std::vector<std::string>& words, const boardValues& value);

std::string printCardList(const cardListOut& r);
std::string printCardFull(const cardFullOut& c);
std::string cardListSuffix(const cardBriefOut& c);
std::string cardProgressSummary(const cardProgressedOut& r);
// A count option: "" is 0; otherwise a whole number of 0 or more, else not valid.
std::pair<int64_t, bool> cliCount(const std::string& text);

} // namespace vesk
