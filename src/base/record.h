// A record's JSON shape, written once as a field list next to the record. The list gives the
// record's encoding, its decoding (lenient for files and the page, strict for config.json,
// checked for MCP arguments) and its JSON schema. This header is light: it names fields only;
// code that converts records includes base/json_record.h.
//
//   struct AwakeHold {
//       std::string key;
//       std::string session;
//       int64_t takenAt = 0;
//   };
//   inline auto recordFields(const AwakeHold*) {
//       using R = AwakeHold;
//       return rec::fields(rec::req("key", &R::key), rec::opt("session", &R::session),
//                          rec::req("takenAt", &R::takenAt));
//   }
//
// Then Json(hold) and json.get<AwakeHold>() work wherever base/json_record.h is included.
//
// Fields, in the order they are written:
//   req(key, &R::m [, description])  always written; required in schemas and checked decoding.
//   always(key, &R::m [, desc])      always written; a missing key reads as the field's default
//                                    (records other versions write without it); required only
//                                    in output schemas.
//   opt(key, &R::m [, description])  left out when empty (empty text, 0, false, empty list or
//                                    map, no value, null JSON); optional.
//   embed(&R::m)                     the record m's keys at this record's top level.
// Modifiers of a req or opt field:
//   .nullWhenEmpty()                 an empty list is written as null (schemas allow null).
//   .nullIf(&R::flag)                an empty list is written as null while flag is set; reading
//                                    sets flag when the key is absent or null.
//   .plainSchema()                   schemas describe the value as a plain object (or list of them).
//   .as<Codec>()                     the value goes through Codec (see JsonObjectText and
//                                    JsonUnlessNull in base/json_record.h) where a format
//                                    demands its own form; a codec's `noun` ("an RFC 3339
//                                    time") names what strict reading expected.
#pragma once

#include <tuple>

namespace vesk::rec {

enum : unsigned {
    kOmitEmpty = 1u << 0,
    kNullWhenEmpty = 1u << 1,
    kPlainSchema = 1u << 2,
    kOptionalOnRead = 1u << 3,
};

// What a value should have been, for error texts and codecs.
enum class Kind { string, integer, boolean, number, list, object };

struct NoCodec {};
struct JsonObjectText; // base/json_record.h
struct JsonUnlessNull;
struct Base64Bytes;   // base/json_record.h

template <class R, class T, class Codec = NoCodec>
struct Field {
    using Record = R;
    using Value = T;
    using CodecType = Codec;

    const char* key;
    T R::*member;
    const char* description = nullptr; // none in the schema
    unsigned flags = 0;
    bool R::*nullFlag = nullptr;

    constexpr Field nullWhenEmpty() const {
        Field f = *this;
        f.flags |= kNullWhenEmpty;
        return f;
    }
    constexpr Field nullIf(bool R::*flag) const {
        Field f = *this;
        f.nullFlag = flag;
        return f;
    }
    constexpr Field plainSchema() const {
        Field f = *this;
        f.flags |= kPlainSchema;
        return f;
    }
    template <class C>
    constexpr Field<R, T, C> as() const {
        return {key, member, description, flags, nullFlag};
    }
    constexpr bool omitEmpty() const { return flags & kOmitEmpty; }
    // Not required when read (an opt or always field).
    constexpr bool optionalOnRead() const { return flags & (kOmitEmpty | kOptionalOnRead); }
};

template <class R, class T>
struct Embed {
    T R::*member;
};

template <class R, class T>
constexpr Field<R, T> req(const char* key, T R::*m, const char* description = nullptr) {
    return {key, m, description, 0};
}
template <class R, class T>
constexpr Field<R, T> always(const char* key, T R::*m, const char* description = nullptr) {
    return {key, m, description, kOptionalOnRead};
}
template <class R, class T>
constexpr Field<R, T> opt(const char* key, T R::*m, const char* description = nullptr) {
    return {key, m, description, kOmitEmpty};
}
template <class R, class T>
constexpr Embed<R, T> embed(T R::*m) {
    return {m};
}
template <class... F>
constexpr std::tuple<F...> fields(F... f) {
    return {f...};
}

// A type with a field list, found by argument-dependent lookup of recordFields(const T*).
template <class T>
concept Record = requires(const T* p) { recordFields(p); };

} // namespace vesk::rec
