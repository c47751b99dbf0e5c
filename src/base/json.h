// JSON over nlohmann's ordered_json, so records keep their field order.
// Headers include only this; code that reads or writes fields includes base/json_record.h.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

using Json = nlohmann::ordered_json;

// Compact (indent < 0) or indented text; invalid UTF-8 is replaced, never thrown on.
std::string dumpJson(const Json& value, int indent = -1);
// Deepest nesting of arrays and objects that parseJson accepts. Every parse of outside input
// goes through parseJson, so no tree deeper than this reaches code that walks it recursively.
inline constexpr int kMaxJsonDepth = 256;

// Parses one JSON document; the error says where it failed. Nesting deeper than kMaxJsonDepth
// is refused.
Result<Json> parseJson(std::string_view text);

} // namespace vesk
