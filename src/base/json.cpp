#include "base/json_record.h"

namespace vesk {

std::string dumpJson(const Json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The position of the first bracket that opens level kMaxJsonDepth + 1, or npos. Brackets inside
// strings do not count; text that is not JSON is left for the parser to refuse.
size_t tooDeepAt(std::string_view text) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::string_view::npos;
}

} // namespace

Result<Json> parseJson(std::string_view text) {
    if (size_t at = tooDeepAt(text); at != std::string_view::npos)
        return fail(format("parse error at byte %zu: nested deeper than %d levels", at + 1, kMaxJsonDepth));
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        // A number too large for a double ("1e400") is an out_of_range, not a parse_error.
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the part after "] "
        if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
        return fail(what);
    }
}

} // namespace vesk
