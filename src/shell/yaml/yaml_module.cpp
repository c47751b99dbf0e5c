// libvesk-yaml.so: YAML documents as JSON text, for the theme import.
#include <cstdlib>
#include <cstring>
#include <string>
#include <yaml-cpp/yaml.h>

#include "shell/yaml_abi.h"

namespace {

// Deeper documents are refused before the JSON parser would refuse them.
constexpr int kMaxDepth = 64;

// Returns a malloc'd copy that includes the terminating NUL, so the caller can release it with
// free() across the C boundary. Returns null when the allocation fails.
char* copyOut(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

void quoted(const std::string& s, std::string& out) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

// Appends the node as JSON; false with why on what JSON cannot hold.
bool toJson(const YAML::Node& n, int depth, std::string& out, std::string& why) {
    // The root is depth 0, so the root plus 64 nested levels pass. A node at depth 65 fails, and
    // the partly built out is dropped by the caller.
    if (depth > kMaxDepth) {
        why = "the document is nested too deeply";
        return false;
    }
    // An invalid or null node becomes null; so does any other kind the branches below do not match
    // (the final else).
    if (!n || n.IsNull()) {
        out += "null";
    } else if (n.IsScalar()) {
        // Every scalar is quoted, so YAML numbers and booleans arrive as JSON strings, for example
        // "3" or "true".
        quoted(n.Scalar(), out);
    } else if (n.IsSequence()) {
        out += '[';
        bool first = true;
        for (const auto& item : n) {
            if (!first) out += ',';
            first = false;
            if (!toJson(item, depth + 1, out, why)) return false;
        }
        out += ']';
    } else if (n.IsMap()) {
        out += '{';
        bool first = true;
        for (const auto& kv : n) {
            // A JSON object key must be text, so a sequence or mapping used as a key fails the
            // whole conversion.
            if (!kv.first.IsScalar()) {
                why = "a mapping key is not text";
                return false;
            }
            if (!first) out += ',';
            first = false;
            quoted(kv.first.Scalar(), out);
            out += ':';
            if (!toJson(kv.second, depth + 1, out, why)) return false;
        }
        out += '}';
    } else {
        out += "null";
    }
    return true;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int vesk_yaml_to_json(const char* text, size_t len, char** out,
                                                                        char** err) {
    *out = nullptr;
    *err = nullptr;
    std::string json, why;
    try {
        // Parse errors thrown by YAML::Load land in the catch below, and their message becomes
        // *err.
        YAML::Node doc = YAML::Load(std::string(text, len));
        if (toJson(doc, 0, json, why)) {
            *out = copyOut(json);
            // If the copy fails, the function returns 1 with *err still null.
            return *out ? 0 : 1;
        }
    } catch (const std::exception& e) {
        why = e.what();
    }
    *err = copyOut(why);
    return 1;
}
