// The full JSON library with the project's conventions, and the codec of field lists
// (base/record.h):
//  - a record with a field list converts with Json(v) and j.get<T>(); reading that way is
//    lenient (a missing, null or mistyped key keeps the field as it was);
//  - rec::read(j, v, mode) reads strictly (a mistyped value is an error naming its place) or
//    checked (MCP arguments: required keys too); rec::schema<T>() gives the JSON schema;
//  - std::optional<T> converts as the value or null;
//  - getField tells absent, null and present apart, for JSON that has no record.
#pragma once

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/record.h"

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

} // namespace vesk

namespace vesk::rec {

// How a record is read.
enum class Mode {
    lenient, // files and the page: a missing, null or mistyped value keeps the field as it was
    strict,  // config.json: missing and null keep the field; a mistyped value is an error
    checked, // MCP arguments: a missing required key or a mistyped value is an error
};

// Where a value sits in the document: "projects[0].repos". Built only when an error is told.
struct Path {
    const Path* parent = nullptr;
    const char* key = nullptr; // a member; nullptr for a list element (index) or the root
    size_t index = 0;
    bool isIndex = false;
    std::string text() const;
};

// The reading state: the mode and the first error.
struct Reader {
    Mode mode;
    std::string error;
    bool snakeKeys = false; // keys are looked up in snake_case: createdAt reads created_at
    // Records that the value at `at` is not of `want` (nothing in lenient mode); false.
    bool mismatch(const Path& at, Kind want);
    // The same with the codec's own noun ("an RFC 3339 time") in strict errors.
    bool mismatch(const Path& at, Kind want, const char* noun);
    bool outOfRange(const Path& at, bool wide);
    bool missing(const Path& at);
    // Strict mode: a list of scalars with a mistyped element is told at the list.
    bool listMismatch(const Path& at, Kind elem);
};

// A codec for text holding a JSON object, written as that object (left out when the text is not
// one) and read from an object.
struct JsonObjectText {
    static constexpr Kind kind = Kind::object;
    static bool empty(const std::string& v) { return v.empty(); }
    static std::optional<Json> encode(const std::string& v);
    static bool decode(const Json& j, std::string& out);
};

// A codec for bytes written as standard base64 text with padding (the cloud wire's byte
// strings); null reads as no bytes.
struct Base64Bytes {
    static constexpr Kind kind = Kind::string;
    static constexpr const char* noun = "standard base64 text";
    static bool empty(const std::string& v) { return v.empty(); }
    static std::optional<Json> encode(const std::string& v);
    static bool decode(const Json& j, std::string& out);
};

// A codec for a JSON value that is left out only when null ({} and [] are written).
struct JsonUnlessNull {
    static constexpr Kind kind = Kind::object;
    static bool empty(const Json& v) { return v.is_null(); }
    static std::optional<Json> encode(const Json& v) { return std::optional<Json>(std::in_place, v); }
    static bool decode(const Json& j, Json& out) {
        out = j;
        return true;
    }
};

// "createdAt" -> "created_at".
std::string snakeCase(std::string_view key);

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

template <class T>
constexpr bool kIsScalar = std::is_same_v<T, std::string> || std::is_arithmetic_v<T>;

template <class F>
concept IsField = requires(const F& f) { f.key; };

template <Record R>
auto fieldsOf() {
    return recordFields(static_cast<const R*>(nullptr));
}

template <Record R, class Fn>
void forEachField(Fn&& fn) {
    std::apply([&](const auto&... f) { (fn(f), ...); }, fieldsOf<R>());
}

template <class T>
constexpr Kind kindOf() {
    if constexpr (std::is_same_v<T, std::string>) return Kind::string;
    else if constexpr (std::is_same_v<T, bool>) return Kind::boolean;
    else if constexpr (kIsInteger<T>) return Kind::integer;
    else if constexpr (std::is_floating_point_v<T>) return Kind::number;
    else if constexpr (IsVector<T>::value) return Kind::list;
    else return Kind::object;
}

// ---- encoding ----

template <class T>
bool isEmptyValue(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) return v.empty();
    else if constexpr (std::is_same_v<T, bool>) return !v;
    else if constexpr (std::is_arithmetic_v<T>) return v == 0;
    else if constexpr (IsOptional<T>::value) return !v.has_value();
    else if constexpr (IsVector<T>::value || IsStringMap<T>::value) return v.empty();
    else if constexpr (std::is_same_v<T, Json>) return v.empty(); // null, [] or {}
    else return false;
}

template <class T>
Json encode(const T& v);

template <Record R>
void encodeInto(Json& j, const R& v) {
    forEachField<R>([&](const auto& f) {
        if constexpr (IsField<std::decay_t<decltype(f)>>) {
            using F = std::decay_t<decltype(f)>;
            const auto& value = v.*(f.member);
            if constexpr (!std::is_same_v<typename F::CodecType, NoCodec>) {
                using C = typename F::CodecType;
                if (f.omitEmpty() && C::empty(value)) return;
                if (auto out = C::encode(value)) j[f.key] = std::move(*out);
            } else {
                bool empty = isEmptyValue(value);
                if (empty && f.omitEmpty()) return;
                if (empty && ((f.flags & kNullWhenEmpty) || (f.nullFlag && v.*(f.nullFlag)))) j[f.key] = nullptr;
                else j[f.key] = encode(value);
            }
        } else {
            encodeInto(j, v.*(f.member));
        }
    });
}

// The JSON of a value: a record as an object of its fields, lists and maps element by element.
template <class T>
Json encode(const T& v) {
    if constexpr (IsOptional<T>::value) {
        return v ? encode(*v) : Json(nullptr);
    } else if constexpr (IsVector<T>::value) {
        Json a = Json::array();
        for (const auto& e : v) a.push_back(encode(e));
        return a;
    } else if constexpr (IsStringMap<T>::value) {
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

// ---- decoding ----

template <class T>
bool decodeValue(const Json& j, T& out, Reader& r, const Path& at);

template <Record R>
bool decodeInto(const Json& j, R& out, Reader& r, const Path& at) {
    bool ok = true;
    forEachField<R>([&](const auto& f) {
        if (!ok) return;
        if constexpr (IsField<std::decay_t<decltype(f)>>) {
            using F = std::decay_t<decltype(f)>;
            using T = typename F::Value;
            auto& value = out.*(f.member);
            Path here{&at, f.key};
            auto it = r.snakeKeys ? j.find(snakeCase(f.key)) : j.find(f.key);
            bool absent = it == j.end(), null = !absent && it->is_null();
            if (f.nullFlag) out.*(f.nullFlag) = absent || null;
            if (absent || (null && r.mode != Mode::checked)) {
                if (absent && r.mode == Mode::checked && !f.optionalOnRead()) ok = r.missing(here);
                else if constexpr (IsOptional<T>::value) {
                    if (r.mode == Mode::lenient) value.reset();
                }
                return;
            }
            if constexpr (!std::is_same_v<typename F::CodecType, NoCodec>) {
                using C = typename F::CodecType;
                T v{};
                if (C::decode(*it, v)) value = std::move(v);
                else if constexpr (requires { C::noun; }) ok = r.mismatch(here, C::kind, C::noun);
                else ok = r.mismatch(here, C::kind);
            } else {
                ok = decodeValue(*it, value, r, here);
            }
            if (r.mode == Mode::lenient) ok = true;
        } else {
            ok = decodeInto(j, out.*(f.member), r, at);
        }
    });
    return ok;
}

template <class T>
bool decodeInteger(const Json& j, T& out, Reader& r, const Path& at) {
    if (r.mode == Mode::lenient) {
        try {
            out = j.get<T>();
            return true;
        } catch (const nlohmann::json::exception&) {
            return false;
        }
    }
    if (r.mode == Mode::checked) {
        if (j.is_number_integer()) {
            out = j.get<T>();
            return true;
        }
        if (j.is_number_float() && j.get<double>() == static_cast<double>(static_cast<long long>(j.get<double>()))) {
            out = static_cast<T>(j.get<double>());
            return true;
        }
        return r.mismatch(at, Kind::integer);
    }
    long long v = 0;
    if (j.is_number_unsigned()) {
        if (j.get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return r.outOfRange(at, true);
        v = static_cast<long long>(j.get<unsigned long long>());
    } else if (j.is_number_integer()) {
        v = j.get<long long>();
    } else {
        return r.mismatch(at, Kind::integer);
    }
    if (!std::in_range<T>(v)) return r.outOfRange(at, false);
    out = static_cast<T>(v);
    return true;
}

// Reads j into out; out changes only when the value reads.
template <class T>
bool decodeValue(const Json& j, T& out, Reader& r, const Path& at) {
    if constexpr (std::is_same_v<T, Json>) {
        out = j;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) return r.mismatch(at, Kind::string);
        out = j.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) return r.mismatch(at, Kind::boolean);
        out = j.get<bool>();
    } else if constexpr (kIsInteger<T>) {
        return decodeInteger(j, out, r, at);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (r.mode == Mode::lenient) {
            try {
                out = j.get<T>();
                return true;
            } catch (const nlohmann::json::exception&) {
                return false;
            }
        }
        if (!j.is_number()) return r.mismatch(at, Kind::number);
        out = j.get<T>();
    } else if constexpr (IsOptional<T>::value) {
        if (j.is_null()) {
            out.reset();
            return true;
        }
        typename IsOptional<T>::Elem v{};
        if (!decodeValue(j, v, r, at)) return false;
        out = std::move(v);
    } else if constexpr (IsVector<T>::value) {
        using E = typename IsVector<T>::Elem;
        if (j.is_null() && r.mode == Mode::checked) return true;
        if (!j.is_array()) return r.mismatch(at, Kind::list);
        T list;
        list.reserve(j.size());
        for (size_t i = 0; i < j.size(); i++) {
            E v{};
            Path here{&at, nullptr, i, true};
            if (j[i].is_null() && r.mode == Mode::strict) {
                // A null element reads as an empty one.
                if constexpr (Record<E>) decodeInto(Json::object(), v, r, here);
            } else if (!decodeValue(j[i], v, r, here)) {
                if constexpr (kIsScalar<E>) {
                    if (r.mode == Mode::strict) return r.listMismatch(at, kindOf<E>());
                }
                return false;
            }
            list.push_back(std::move(v));
        }
        out = std::move(list);
    } else if constexpr (IsStringMap<T>::value) {
        if (j.is_null() && r.mode == Mode::checked) return true;
        if (!j.is_object()) return r.mismatch(at, Kind::object);
        T map;
        for (auto it = j.begin(); it != j.end(); ++it) {
            typename IsStringMap<T>::Elem v{};
            Path here{&at, it.key().c_str()};
            if (!(it->is_null() && r.mode == Mode::strict) && !decodeValue(*it, v, r, here)) return false;
            map.emplace(it.key(), std::move(v));
        }
        out = std::move(map);
    } else if constexpr (Record<T>) {
        T v{};
        if (!j.is_object()) {
            if (r.mode != Mode::lenient) return r.mismatch(at, Kind::object);
        } else if (!decodeInto(j, v, r, at)) {
            return false;
        }
        out = std::move(v);
    } else {
        try {
            out = j.get<T>();
        } catch (const nlohmann::json::exception&) {
            return r.mismatch(at, Kind::object);
        }
    }
    return true;
}

// Reads a whole record. A record reads only from an object; lenient reading of anything else
// leaves it as it was. Errors name places from root ("providers[0].id") when one is given.
template <Record R>
Result<void> read(const Json& j, R& out, Mode mode, const char* root = nullptr) {
    Reader r{mode, {}};
    Path at{nullptr, root};
    if (!j.is_object()) {
        if (mode == Mode::lenient) return {};
        if (mode == Mode::checked && !root) return fail("arguments must be an object");
        r.mismatch(at, Kind::object);
        return fail(r.error);
    }
    if (!decodeInto(j, out, r, at)) return fail(r.error);
    return {};
}

// Reads, leniently, a record whose keys come in snake_case (another service's replies): the
// field "createdAt" reads "created_at".
template <Record R>
void readSnake(const Json& j, R& out) {
    if (!j.is_object()) return;
    Reader r{Mode::lenient, {}, true};
    Path at{};
    decodeInto(j, out, r, at);
}

// Reads any other value (a list of records, a map) the same way.
template <class T>
    requires(!Record<T>)
Result<void> read(const Json& j, T& out, Mode mode, const char* root = nullptr) {
    Reader r{mode, {}};
    Path at{nullptr, root};
    if (!decodeValue(j, out, r, at) && mode != Mode::lenient) return fail(r.error);
    return {};
}

// ---- schema ----

// {"type": …} of a kind of value.
Json kindSchema(Kind kind);

template <class T>
Json schemaOf(bool plain);

template <Record R>
void addSchema(Json& props, Json& required, bool forOutput) {
    forEachField<R>([&](const auto& f) {
        if constexpr (IsField<std::decay_t<decltype(f)>>) {
            using F = std::decay_t<decltype(f)>;
            using T = typename F::Value;
            Json s;
            if constexpr (!std::is_same_v<typename F::CodecType, NoCodec>) s = kindSchema(F::CodecType::kind);
            else s = schemaOf<T>(f.flags & kPlainSchema);
            if constexpr (IsVector<T>::value) {
                if (forOutput && (f.flags & kNullWhenEmpty)) s["type"] = Json::array({"array", "null"});
            }
            if (f.description) s["description"] = f.description;
            props[f.key] = std::move(s);
            if (forOutput ? !f.omitEmpty() : !f.optionalOnRead()) required.push_back(f.key);
        } else {
            addSchema<std::decay_t<decltype(std::declval<R&>().*(f.member))>>(props, required, forOutput);
        }
    });
}

// The object schema of a record: input schemas describe what a caller sends, output schemas
// what is answered (lists written as null when empty may be null there).
template <Record R>
Json schema(bool forOutput) {
    Json props = Json::object();
    Json required = Json::array();
    addSchema<R>(props, required, forOutput);
    Json s = {{"type", "object"}, {"properties", std::move(props)}};
    if (!required.empty()) s["required"] = std::move(required);
    return s;
}

template <class T>
Json schemaOf(bool plain) {
    if constexpr (std::is_same_v<T, std::string>) return Json{{"type", "string"}};
    else if constexpr (std::is_same_v<T, bool>) return Json{{"type", "boolean"}};
    else if constexpr (kIsInteger<T>) return Json{{"type", "integer"}};
    else if constexpr (std::is_floating_point_v<T>) return Json{{"type", "number"}};
    else if constexpr (IsOptional<T>::value) return schemaOf<typename IsOptional<T>::Elem>(plain);
    else if constexpr (IsVector<T>::value)
        return Json{{"type", "array"}, {"items", schemaOf<typename IsVector<T>::Elem>(plain)}};
    else if constexpr (Record<T>) return plain ? Json{{"type", "object"}} : schema<T>(true);
    else return Json{{"type", "object"}};
}

} // namespace vesk::rec

// Every record converts through its field list: Json(v) encodes, j.get<T>() reads leniently.
NLOHMANN_JSON_NAMESPACE_BEGIN
template <class R>
    requires vesk::rec::Record<R>
struct adl_serializer<R, void> {
    static void to_json(vesk::Json& j, const R& v) {
        j = vesk::Json::object();
        vesk::rec::encodeInto(j, v);
    }
    static void from_json(const vesk::Json& j, R& v) { (void)vesk::rec::read(j, v, vesk::rec::Mode::lenient); }
};
NLOHMANN_JSON_NAMESPACE_END
