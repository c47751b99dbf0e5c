// `vesk claude`: Claude Code on the user's own providers, through a local model gateway.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ai/providers.h"
#include "base/error.h"
#include "base/json.h"

namespace vesk {

class configStore;
class gateway;

// The process exit code of one run; arguments are the words after "claude".
int runClaudeLaunch(configStore& store, const std::vector<std::string>& arguments);

struct ModelFlag {
    std::string model;              // the requested model; empty when none
    std::vector<std::string> rest;  // every other argument, in order
};
ModelFlag splitModelFlag(const std::vector<std::string>& arguments);

// The ready models by provider, as `vesk claude --list` prints them.
std::string modelMenuText(const std::vector<Provider>& ready);

// The session settings: the user's Claude Code settings with the model picker of the ready
// models and the gateway's environment set over any of the user's own.
Json sessionSettings(Json user, const std::vector<Provider>& ready, const std::string& base, const std::string& token,
                     const std::string& launchModel);
// Writes them to a new private temp file "vesk-claude-*.json"; returns its path.
Result<std::string> writeSessionSettings(const gateway& gw, const std::string& launchModel);

// The banner and the models of each provider, the launch model first and marked.
std::string sessionHeaderText(const std::vector<Provider>& ready, const std::string& launchModel, int width);
std::string wrapList(const std::vector<std::string>& items, int width, int indent);
// Columns of the terminal that standard output writes to; 80 when there is none or it is
// narrower than 21 columns.
int terminalWidth();

// The child's environment: ours less the overridden names, then the non-empty overrides.
std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& overrides);
// Runs Claude Code on our terminal and returns its exit code (128 + N when killed by signal N).
int runClaudeChild(const std::string& path, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& overrides);

} // namespace vesk
