// Reading the JSON of the model APIs the way a typed decoder would: a member that is absent
// or null counts as empty; a member of the wrong type makes the whole record unreadable.
// Included only by the bridge's .cpp files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_record.h"

namespace vesk::bridge {

// The member of an object, or nullptr when the value is no object or the member is absent or null.
inline const Json* member(const Json& o, std::string_view key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
}

// Text and numbers of members that a check has already accepted.
inline std::string_view text(const Json& o, std::string_view key) {
    const Json* v = member(o, key);
    return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}
inline int64_t integer(const Json& o, std::string_view key) {
    const Json* v = member(o, key);
    return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}
inline bool flag(const Json& o, std::string_view key) {
    const Json* v = member(o, key);
    return v && v->is_boolean() && v->get<bool>();
}

enum class Kind { text, integer, number, flag, object, list };

// The first member whose type does not match, as "where.key: want a string"; empty when all
// listed members are absent, null or of their kind.
struct Check {
    std::string error;
    bool ok() const { return error.empty(); }
    // Checks one member; returns it when present and of the kind.
    const Json* want(const Json& o, std::string_view where, std::string_view key, Kind kind);
    // Checks that a value (not a member) is an object or null.
    bool object(const Json& v, std::string_view where);
};

} // namespace vesk::bridge
