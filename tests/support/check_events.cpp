// The event-order checker for tests in other languages: reads a Messages event stream (SSE
// text) on standard input and prints what the checker found as JSON; exits 1 when a rule broke.
#include <iostream>
#include <iterator>

#include "base/json_record.h"
#include "support/event_order.h"

int main() {
    using namespace vesk;
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto r = test::checkEventOrder(text);
    Json inputs = Json::array();
    for (const auto& in : r.toolInputs) inputs.push_back(in);
    Json out = {{"problem", r.problem},           {"endedWithError", r.endedWithError},
                {"errorType", r.errorType},       {"errorMessage", r.errorMessage},
                {"stopReason", r.stopReason},     {"text", r.text},
                {"toolNames", r.toolNames},       {"toolInputs", std::move(inputs)},
                {"usage", r.usage}};
    std::cout << dumpJson(out) << std::endl;
    return r.ok() ? 0 : 1;
}
