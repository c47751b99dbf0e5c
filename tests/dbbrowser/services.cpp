/*
 * Reads the KEY=value lines of the file named by VESK_SERVICES_ENV into a Services map and looks
 * values up by key. loadServices parses the file under std::call_once and keeps the map, the
 * success flag and the failure reason in statics, so later calls return the same result without
 * reading again. A lookup of a missing key fails the current test but returns an empty string, so
 * the test can go on.
 */
#include "dbbrowser/services.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace vesk::test {

namespace {

// One line KEY='value' ('\'' inside for a quote) or KEY=value.
bool parseLine(const std::string& line, std::string& key, std::string& value) {
    auto eq = line.find('=');
    // A line with no '=', or one that starts with '=', is skipped; blank lines fall here too.
    if (eq == std::string::npos || eq == 0) return false;
    key = line.substr(0, eq);
    value.clear();
    std::string rest = line.substr(eq + 1);
    // Quoted runs are copied as they are, a backslash takes the next character literally, and
    // anything else is copied. So 'it'\''s' gives it's: a quoted run, an escaped quote, then
    // another quoted run.
    for (size_t i = 0; i < rest.size();) {
        if (rest[i] == '\'') {
            auto end = rest.find('\'', i + 1);
            // An unclosed quote rejects the whole line.
            if (end == std::string::npos) return false;
            value += rest.substr(i + 1, end - i - 1);
            i = end + 1;
        } else if (rest[i] == '\\' && i + 1 < rest.size()) {
            value += rest[i + 1];
            i += 2;
        } else {
            value += rest[i++];
        }
    }
    return true;
}

} // namespace

const std::string& Services::operator[](const std::string& key) const {
    // A static empty string, so the returned reference stays valid after the failure is recorded.
    static const std::string empty;
    auto it = values.find(key);
    if (it == values.end()) {
        ADD_FAILURE() << "services.env has no " << key;
        return empty;
    }
    return it->second;
}

const Services* loadServices(std::string* why) {
    static std::once_flag once;
    static Services services;
    static bool ok = false;
    static std::string reason;
    // Runs once even when tests call at the same time; every caller then sees the same ok and
    // reason.
    std::call_once(once, [] {
        const char* path = std::getenv("VESK_SERVICES_ENV");
        if (!path || !*path) {
            reason = "VESK_SERVICES_ENV is not set";
            return;
        }
        std::ifstream in(path);
        if (!in) {
            reason = std::string(path) + " does not exist (scripts/test-services start did not run or failed)";
            return;
        }
        std::string line, k, v;
        while (std::getline(in, line))
            if (parseLine(line, k, v)) services.values[k] = v;
        // A file with no usable line counts as missing.
        ok = !services.values.empty();
        if (!ok) reason = std::string(path) + " is empty";
    });
    // The reason is copied into *why on every failing call, not only on the first.
    if (!ok) {
        *why = reason;
        return nullptr;
    }
    return &services;
}

} // namespace vesk::test
