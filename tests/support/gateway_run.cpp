// Starts the model gateway for tests and benchmarks, as `vesk claude` will:
//   vesk-gateway-run PROVIDERS.json KEYS.json [LIMITS.json]
// PROVIDERS.json: a list of providers (with hasKey and models in the menu); KEYS.json: an object
// from provider id to key; LIMITS.json: some of {"maxConnections", "upstreamIdle" (ms), …}. Prints {"base": …, "token": …} on one line, serves until standard
// input closes, then closes the gateway and prints {"lastModel": …}.
#include <cstdio>
#include <iostream>
#include <map>
#include <unistd.h>

#include "ai/gateway.h"
#include "base/files.h"
#include "base/json_record.h"

int main(int argc, char** argv) {
    using namespace vesk;
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s PROVIDERS.json KEYS.json [LIMITS.json]\n", argv[0]);
        return 2;
    }
    auto providersText = readFileCapped(argv[1]);
    auto keysText = readFileCapped(argv[2]);
    if (!providersText || !keysText) {
        std::fprintf(stderr, "cannot read the input files\n");
        return 2;
    }
    auto list = decodeProviders(*providersText);
    auto keysJson = parseJson(*keysText);
    if (!list || !keysJson || !keysJson->is_object()) {
        std::fprintf(stderr, "bad input: %s\n", list ? "keys" : list.error().message().c_str());
        return 2;
    }
    std::map<std::string, std::string> keys;
    for (auto it = keysJson->begin(); it != keysJson->end(); ++it) keys[it.key()] = it->get<std::string>();
    gatewayLimits limits;
    if (argc == 4) {
        auto text = readFileCapped(argv[3]);
        auto j = text ? parseJson(*text) : Result<Json>(fail("cannot read the limits"));
        if (!j || !j->is_object()) {
            std::fprintf(stderr, "bad limits\n");
            return 2;
        }
        limits.maxConnections = j->value("maxConnections", limits.maxConnections);
        limits.upstreamIdle = std::chrono::milliseconds(j->value("upstreamIdle", int64_t(limits.upstreamIdle.count())));
        limits.headTimeout = std::chrono::milliseconds(j->value("headTimeout", int64_t(limits.headTimeout.count())));
        limits.idleTimeout = std::chrono::milliseconds(j->value("idleTimeout", int64_t(limits.idleTimeout.count())));
    }
    auto g = startGateway(*list, keys, limits);
    if (!g) {
        std::fprintf(stderr, "vesk: %s\n", g.error().message().c_str());
        return 1;
    }
    auto [base, token] = (*g)->endpoint();
    std::cout << dumpJson(Json{{"base", base}, {"token", token}}) << std::endl;
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    std::string last = (*g)->LastModel();
    auto closed = (*g)->Close();
    std::cout << dumpJson(Json{{"lastModel", last}, {"closed", closed.has_value()}}) << std::endl;
    return 0;
}
