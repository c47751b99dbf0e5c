// The local model gateway of one `vesk claude` run, served by the gateway module
// (libvesk-gateway.so), which only this command opens.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/gateway_limits.h"
#include "ai/providers.h"
#include "base/error.h"
#include "base/json.h"

struct vesk_gateway;

namespace vesk {

class gateway {
public:
    ~gateway();
    gateway(const gateway&) = delete;
    gateway& operator=(const gateway&) = delete;

    // The ready providers this gateway serves, in order.
    const std::vector<Provider>& providers() const { return providers_; }
    // The base address ("http://127.0.0.1:<port>") and the per-launch token.
    std::pair<std::string, std::string> endpoint() const { return {base_, token_}; }
    // The model of the last message request that resolved, as the client sent it.
    std::string LastModel() const;
    // Stops the server, waiting at most 2 seconds for running requests.
    Result<void> Close();

private:
    friend Result<std::unique_ptr<gateway>> startGateway(const std::vector<Provider>&,
                                                         const std::map<std::string, std::string>&,
                                                         const gatewayLimits&);
    gateway() = default;
    vesk_gateway* handle_ = nullptr;
    std::vector<Provider> providers_;
    std::string base_, token_;
};

// Serves the ready providers (with a key, with models in the menu) that have a non-blank key
// in `keys`, on 127.0.0.1 with a fresh token. Raises the process's soft limit of open files
// to its hard limit.
Result<std::unique_ptr<gateway>> startGateway(const std::vector<Provider>& providers,
                                              const std::map<std::string, std::string>& keys,
                                              const gatewayLimits& limits = {});
// The limits as the gateway module takes them.
Json encodeGatewayLimits(const gatewayLimits& limits);

} // namespace vesk
