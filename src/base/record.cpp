/*
 * Turns the record reader's failures into error text and holds the bodies of two codecs and the
 * schema helper. Each mismatch helper writes error text whose wording depends on the reader's
 * mode, then returns false so a decoder can report and bail out in one statement. Strict wording
 * puts the dotted path before "expected …". Checked wording quotes the path in the Go style. Error
 * paths come from Path::text, which walks the parent chain up to the root.
 */
#include "base/json_record.h"

#include "base/text.h"

namespace vesk::rec {

namespace {

// The noun of a kind in strict errors ("expected a string") and in checked ones ("want string").
const char* strictNoun(Kind k) {
    switch (k) {
    case Kind::string: return "a string";
    case Kind::integer: return "an integer";
    case Kind::boolean: return "true or false";
    case Kind::number: return "a number";
    case Kind::list: return "a list";
    case Kind::object: return "an object";
    }
    // Reached only for a value outside the enum's six cases; the same holds for the two functions
    // below.
    return "";
}

const char* checkedNoun(Kind k) {
    switch (k) {
    case Kind::string: return "string";
    case Kind::integer: return "integer";
    case Kind::boolean: return "boolean";
    case Kind::number: return "number";
    // Lists are named "array" here because kindSchema reuses these nouns as JSON Schema type
    // names.
    case Kind::list: return "array";
    case Kind::object: return "object";
    }
    return "";
}

const char* pluralNoun(Kind k) {
    switch (k) {
    case Kind::string: return "strings";
    case Kind::integer: return "integers";
    case Kind::boolean: return "booleans";
    case Kind::number: return "numbers";
    case Kind::list: return "lists";
    case Kind::object: return "objects";
    }
    return "";
}

std::string strictError(const Path& at, const std::string& what) {
    std::string where = at.text();
    // A failure at the root has no path, so the text starts directly with "expected".
    return where.empty() ? "expected " + what : where + ": expected " + what;
}

} // namespace

// Builds the path recursively from the root: a root key "a", a child "b" and index 2 give
// "a.b[2]". A root with a null key contributes nothing, so its first child prints without a
// leading dot.
std::string Path::text() const {
    if (!parent) return key ? key : "";
    std::string base = parent->text();
    if (isIndex) return base + "[" + std::to_string(index) + "]";
    return base.empty() ? std::string(key) : base + "." + key;
}

// Strict and checked modes word the same failure differently; any other mode leaves error as it
// was. The result is always false.
bool Reader::mismatch(const Path& at, Kind want) {
    if (mode == Mode::strict) error = strictError(at, strictNoun(want));
    else if (mode == Mode::checked) error = format("property %s: want %s", goQuote(at.text()).c_str(), checkedNoun(want));
    return false;
}

// The noun, such as a codec's, replaces the kind's noun only in strict mode; other modes fall back
// to the plain kind message.
bool Reader::mismatch(const Path& at, Kind want, const char* noun) {
    if (mode == Mode::strict) error = strictError(at, noun);
    else return mismatch(at, want);
    return false;
}

// Each ASCII capital becomes '_' plus its lower-case letter, so "takenAt" gives "taken_at" and
// "ID" gives "_i_d"; other bytes pass through.
std::string snakeCase(std::string_view key) {
    std::string out;
    out.reserve(key.size() + 4);
    for (char c : key) {
        if (c >= 'A' && c <= 'Z') {
            out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else out += c;
    }
    return out;
}

bool Reader::outOfRange(const Path& at, bool wide) {
    // Strict wording says which width was exceeded. Checked mode reports an out-of-range number as
    // a plain integer mismatch.
    if (mode == Mode::strict) error = strictError(at, wide ? "a 64-bit integer" : "a smaller integer");
    else if (mode == Mode::checked) return mismatch(at, Kind::integer);
    return false;
}

bool Reader::missing(const Path& at) {
    // Set in every mode, unlike the mismatch texts.
    error = format("missing required property %s", goQuote(at.text()).c_str());
    return false;
}

bool Reader::listMismatch(const Path& at, Kind elem) {
    error = strictError(at, std::string("a list of ") + pluralNoun(elem));
    return false;
}

std::optional<Json> JsonObjectText::encode(const std::string& v) {
    auto j = parseJson(v);
    // Only text that parses to a JSON object is accepted; arrays, scalars and unparsable text
    // yield nullopt.
    if (!j || !j->is_object()) return std::nullopt;
    return std::move(*j);
}

bool JsonObjectText::decode(const Json& j, std::string& out) {
    if (!j.is_object()) return false;
    out = dumpJson(j);
    return true;
}

std::optional<Json> Base64Bytes::encode(const std::string& v) { return Json(base64Encode(v)); }

bool Base64Bytes::decode(const Json& j, std::string& out) {
    // A null value reads as empty bytes rather than as a failure.
    if (j.is_null()) {
        out.clear();
        return true;
    }
    if (!j.is_string()) return false;
    auto bytes = base64Decode(j.get_ref<const std::string&>());
    if (!bytes) return false;
    out = std::move(*bytes);
    return true;
}

Json kindSchema(Kind kind) { return Json{{"type", checkedNoun(kind)}}; }

} // namespace vesk::rec
