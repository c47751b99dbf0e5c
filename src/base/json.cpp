#include "base/json_record.h"

namespace vesk {

std::string dumpJson(const Json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Json> parseJson(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the part after "] "
        if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
        return fail(what);
    }
}

} // namespace vesk
