// The full JSON library with the project's conventions:
//  - std::optional<T> is absent when empty and read as empty when absent or null;
//  - VESK_JSON_RECORD(Type, field...) writes fields in the given order and reads them
//    tolerantly (a missing or null key keeps the field's default);
//  - getField tells absent, null and present apart.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "base/json.h"

NLOHMANN_JSON_NAMESPACE_BEGIN
template <class T>
struct adl_serializer<std::optional<T>> {
    template <class J>
    static void to_json(J& j, const std::optional<T>& v) {
        if (v) j = *v;
        else j = nullptr;
    }
    template <class J>
    static void from_json(const J& j, std::optional<T>& v) {
        if (j.is_null()) v.reset();
        else v = j.template get<T>();
    }
};
NLOHMANN_JSON_NAMESPACE_END

namespace vesk {

enum class FieldState { absent, null, present };

inline FieldState fieldState(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return FieldState::absent;
    auto it = obj.find(key);
    if (it == obj.end()) return FieldState::absent;
    return it->is_null() ? FieldState::null : FieldState::present;
}

// Reads obj[key] into out when present and of a convertible type; returns whether it did.
template <class T>
bool getField(const Json& obj, std::string_view key, T& out) {
    if (fieldState(obj, key) != FieldState::present) return false;
    try {
        out = obj.find(key)->template get<T>();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

template <class T>
bool getField(const Json& obj, std::string_view key, std::optional<T>& out) {
    if (fieldState(obj, key) != FieldState::present) {
        out.reset();
        return false;
    }
    T v{};
    if (!getField(obj, key, v)) return false;
    out = std::move(v);
    return true;
}

namespace detail {
template <class T>
void putField(Json& j, const char* key, const T& v) { j[key] = v; }
template <class T>
void putField(Json& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}
} // namespace detail

} // namespace vesk

#define VESK_JSON_PUT_(f) ::vesk::detail::putField(j, #f, v.f);
#define VESK_JSON_GET_(f) ::vesk::getField(j, #f, v.f);

// Defines to_json/from_json for a record, in the namespace of the record.
#define VESK_JSON_RECORD(Type, ...)                                                        \
    inline void to_json(::vesk::Json& j, const Type& v) {                                  \
        j = ::vesk::Json::object();                                                        \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(VESK_JSON_PUT_, __VA_ARGS__))             \
    }                                                                                      \
    inline void from_json(const ::vesk::Json& j, Type& v) {                                \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(VESK_JSON_GET_, __VA_ARGS__))             \
    }
