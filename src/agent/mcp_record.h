// Typed MCP tool records: one field list per record gives its JSON encoding, its checked
// decoding and its JSON schema (property names, descriptions, required keys).
//
//   struct statusIn { std::string directory, project; };
//   inline auto mcpFields(const statusIn*) {
//       return std::make_tuple(mcp::opt("directory", &statusIn::directory, "…"), …);
//   }
//
// `req` fields are always written and required; `opt` fields are left out when empty
// (empty text, 0, false, empty list or map, no value) and are optional; `always` fields are
// always written and optional; `embed` puts another record's keys at this record's top level.
// A required list that is empty is written as null and its schema allows null. Field types without a field list of their own are encoded with
// their to_json and described as plain objects.
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json_record.h"
#include "base/text.h"

namespace vesk::mcp {

template <class R, class T>
struct Field {
    const char* key;
    T R::*member;
    const char* description; // nullptr: none in the schema
    bool omitEmpty;
    bool optionalOnRead = false;
};

template <class R, class T>
struct Embed {
    T R::*member;
};

template <class R, class T>
constexpr Field<R, T> req(const char* key, T R::*m, const char* description = nullptr) {
    return {key, m, description, false};
}
template <class R, class T>
constexpr Field<R, T> opt(const char* key, T R::*m, const char* description = nullptr) {
    return {key, m, description, true};
}
// Always written, like `req`, but a missing key reads as the field's default (stored
// records that other versions or the page write without it).
template <class R, class T>
constexpr Field<R, T> always(const char* key, T R::*m, const char* description = nullptr) {
    return {key, m, description, false, true};
}
template <class R, class T>
constexpr Embed<R, T> embed(T R::*m) {
    return {m};
}

template <class T>
concept Record = requires(const T* p) { mcpFields(p); };

template <class T>
struct IsVector : std::false_type {};
template <class U>
struct IsVector<std::vector<U>> : std::true_type {
    using Elem = U;
};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {
    using Elem = U;
};

template <class T>
struct IsStringMap : std::false_type {};
template <class U>
struct IsStringMap<std::map<std::string, U>> : std::true_type {
    using Elem = U;
};

template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// ---- schema ----

template <class T>
Json schemaOf();

template <Record R>
void addRecordSchema(Json& props, Json& required, bool forOutput);
template <Record R>
Json recordSchema(bool forOutput);

template <class T>
Json fieldSchema(bool omitEmpty, bool forOutput) {
    Json s = schemaOf<T>();
    if constexpr (IsVector<T>::value) {
        if (forOutput && !omitEmpty) s["type"] = Json::array({"array", "null"});
    }
    return s;
}

template <class T>
Json schemaOf() {
    if constexpr (std::is_same_v<T, std::string>) {
        return Json{{"type", "string"}};
    } else if constexpr (std::is_same_v<T, bool>) {
        return Json{{"type", "boolean"}};
    } else if constexpr (kIsInteger<T>) {
        return Json{{"type", "integer"}};
    } else if constexpr (std::is_floating_point_v<T>) {
        return Json{{"type", "number"}};
    } else if constexpr (IsOptional<T>::value) {
        return schemaOf<typename IsOptional<T>::Elem>();
    } else if constexpr (IsStringMap<T>::value) {
        return Json{{"type", "object"}, {"additionalProperties", schemaOf<typename IsStringMap<T>::Elem>()}};
    } else if constexpr (IsVector<T>::value) {
        return Json{{"type", "array"}, {"items", schemaOf<typename IsVector<T>::Elem>()}};
    } else if constexpr (Record<T>) {
        return recordSchema<T>(true);
    } else {
        return Json{{"type", "object"}};
    }
}

// The object schema of a record; input schemas describe what a caller sends, output
// schemas what the server answers (required lists may be null there).
template <Record R>
Json recordSchema(bool forOutput) {
    Json props = Json::object();
    Json required = Json::array();
    addRecordSchema<R>(props, required, forOutput);
    Json s = {{"type", "object"}, {"properties", std::move(props)}};
    if (!required.empty()) s["required"] = std::move(required);
    return s;
}

template <Record R>
void addRecordSchema(Json& props, Json& required, bool forOutput) {
    std::apply(
        [&](const auto&... f) {
            (
                [&](const auto& one) {
                    if constexpr (requires { one.key; }) {
                        using T = std::decay_t<decltype(std::declval<R&>().*(one.member))>;
                        Json s = fieldSchema<T>(one.omitEmpty, forOutput);
                        if (one.description) s["description"] = one.description;
                        props[one.key] = std::move(s);
                        if (!one.omitEmpty && (forOutput || !one.optionalOnRead)) required.push_back(one.key);
                    } else {
                        using T = std::decay_t<decltype(std::declval<R&>().*(one.member))>;
                        addRecordSchema<T>(props, required, forOutput);
                    }
                }(f),
                ...);
        },
        mcpFields(static_cast<const R*>(nullptr)));
}

// ---- encoding ----

template <class T>
bool isEmptyValue(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) return v.empty();
    else if constexpr (std::is_same_v<T, bool>) return !v;
    else if constexpr (kIsInteger<T> || std::is_floating_point_v<T>) return v == 0;
    else if constexpr (IsOptional<T>::value) return !v.has_value();
    else if constexpr (IsVector<T>::value || IsStringMap<T>::value) return v.empty();
    else return false;
}

template <class T>
Json encode(const T& v);

template <Record R>
void encodeInto(Json& j, const R& v) {
    std::apply(
        [&](const auto&... f) {
            (
                [&](const auto& one) {
                    const auto& value = v.*(one.member);
                    if constexpr (requires { one.key; }) {
                        if (one.omitEmpty && isEmptyValue(value)) return;
                        j[one.key] = encode(value);
                    } else {
                        encodeInto(j, value);
                    }
                }(f),
                ...);
        },
        mcpFields(static_cast<const R*>(nullptr)));
}

template <class T>
Json encode(const T& v) {
    if constexpr (IsOptional<T>::value) {
        return v ? encode(*v) : Json(nullptr);
    } else if constexpr (IsVector<T>::value) {
        if (v.empty()) return Json(nullptr);
        Json a = Json::array();
        for (const auto& e : v) a.push_back(encode(e));
        return a;
    } else if constexpr (IsStringMap<T>::value) {
        if (v.empty()) return Json(nullptr);
        Json o = Json::object();
        for (const auto& [k, e] : v) o[k] = encode(e);
        return o;
    } else if constexpr (Record<T>) {
        Json j = Json::object();
        encodeInto(j, v);
        return j;
    } else {
        return Json(v);
    }
}

// ---- decoding (arguments from a client, checked against the schema's types) ----

template <class T>
Result<void> decode(const Json& j, T& out, const std::string& where);

template <Record R>
Result<void> decodeRecord(const Json& j, R& out, const std::string& where) {
    if (!j.is_object()) return fail(where.empty() ? "arguments must be an object" : where + ": want object");
    Result<void> res;
    std::apply(
        [&](const auto&... f) {
            (
                [&](const auto& one) {
                    if (!res) return;
                    auto& value = out.*(one.member);
                    if constexpr (requires { one.key; }) {
                        std::string name = where.empty() ? std::string(one.key) : where + "." + one.key;
                        auto it = j.find(one.key);
                        if (it == j.end()) {
                            if (!one.omitEmpty && !one.optionalOnRead) res = fail(format("missing required property %s", goQuote(name).c_str()));
                            return;
                        }
                        res = decode(*it, value, name);
                    } else {
                        res = decodeRecord(j, value, where);
                    }
                }(f),
                ...);
        },
        mcpFields(static_cast<const R*>(nullptr)));
    return res;
}

Result<void> decodeMismatch(const std::string& where, const char* want);

template <class T>
Result<void> decode(const Json& j, T& out, const std::string& where) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) return decodeMismatch(where, "string");
        out = j.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) return decodeMismatch(where, "boolean");
        out = j.get<bool>();
    } else if constexpr (kIsInteger<T>) {
        if (j.is_number_integer()) {
            out = j.get<T>();
        } else if (j.is_number_float() && j.get<double>() == static_cast<double>(static_cast<long long>(j.get<double>()))) {
            out = static_cast<T>(j.get<double>());
        } else {
            return decodeMismatch(where, "integer");
        }
    } else if constexpr (IsOptional<T>::value) {
        if (j.is_null()) {
            out.reset();
            return {};
        }
        typename IsOptional<T>::Elem v{};
        TRY(decode(j, v, where));
        out = std::move(v);
    } else if constexpr (IsVector<T>::value) {
        if (j.is_null()) return {};
        if (!j.is_array()) return decodeMismatch(where, "array");
        out.clear();
        for (size_t i = 0; i < j.size(); i++) {
            typename IsVector<T>::Elem v{};
            TRY(decode(j[i], v, where + "[" + std::to_string(i) + "]"));
            out.push_back(std::move(v));
        }
    } else if constexpr (IsStringMap<T>::value) {
        if (j.is_null()) return {};
        if (!j.is_object()) return decodeMismatch(where, "object");
        out.clear();
        for (auto it = j.begin(); it != j.end(); ++it) {
            typename IsStringMap<T>::Elem v{};
            TRY(decode(it.value(), v, where + "." + it.key()));
            out[it.key()] = std::move(v);
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) return decodeMismatch(where, "number");
        out = j.get<T>();
    } else if constexpr (Record<T>) {
        return decodeRecord(j, out, where);
    } else {
        try {
            out = j.get<T>();
        } catch (const nlohmann::json::exception&) {
            return decodeMismatch(where, "object");
        }
    }
    return {};
}

// Reads whatever a record's keys hold, as records stored by other versions and the page's records
// are read: a missing, null or mistyped key leaves its field as it was; unknown keys are ignored.
template <Record R>
void decodeLoose(const Json& j, R& out) {
    if (!j.is_object()) return;
    std::apply(
        [&](const auto&... f) {
            (
                [&](const auto& one) {
                    auto& value = out.*(one.member);
                    using T = std::decay_t<decltype(value)>;
                    if constexpr (requires { one.key; }) {
                        auto it = j.find(one.key);
                        if (it == j.end() || it->is_null()) return;
                        if constexpr (Record<T>) {
                            decodeLoose(*it, value);
                        } else {
                            T v{};
                            if (decode(*it, v, one.key)) value = std::move(v);
                        }
                    } else {
                        decodeLoose(j, value);
                    }
                }(f),
                ...);
        },
        mcpFields(static_cast<const R*>(nullptr)));
}

} // namespace vesk::mcp
