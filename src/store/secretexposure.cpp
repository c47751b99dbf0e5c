#include "store/secretexposure.h"

#include <cctype>
#include <ctime>
#include <map>

#include "base/ids.h"
#include "base/process.h"
#include "base/text.h"
#include "store/crypto.h"
#include "store/secretactivity.h"

namespace vesk {

std::string valueMAC(std::string_view vaultKey, std::string_view value) {
    std::string data = "vesk-exposed-value:";
    data.append(value);
    return hexEncode(hmacSha256(vaultKey, data)).substr(0, 32);
}

Result<bool> recordExposure(Vault& v, const ExposureReport& r) {
    auto rows = v.db().query("SELECT project_id, key, value FROM secrets WHERE id = ?", {SqlArg(r.secretId)});
    if (!rows || rows->empty()) return fail("no such secret");
    const auto& s = (*rows)[0];
    std::string mac;
    if (auto value = v.open(s.text(2))) mac = valueMAC(v.key(), *value);
    int64_t at = r.at != 0 ? r.at : v.now();
    auto open = v.db().query("SELECT id FROM secret_exposures WHERE secret_id = ? AND dismissed_at = 0 LIMIT 1",
                             {SqlArg(r.secretId)});
    if (!open || open->empty()) {
        TRY(v.db().exec("INSERT INTO secret_exposures (id, secret_id, project_id, secret_key, how, source, agent, "
                        "session, cwd, value_mac, count, at, first_at, notified) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?)",
                        {vaultID(), r.secretId, s.text(0), s.text(1), r.how, r.source, r.agent, r.session, r.cwd, mac,
                         at, at, r.source == "you"}));
        return true;
    }
    TRY(v.db().exec("UPDATE secret_exposures SET how = ?, source = ?, agent = ?, session = ?, cwd = ?, value_mac = ?, "
                    "count = count + 1, at = ? WHERE id = ?",
                    {r.how, r.source, r.agent, r.session, r.cwd, mac, at, (*open)[0].text(0)}));
    return false;
}

Result<std::vector<SecretExposure>> openExposures(Vault& v, std::string_view project) {
    std::string sql = "SELECT e.id, e.secret_id, s.project_id, s.key, e.how, e.source, e.agent, e.session, e.cwd, "
                      "e.at, e.first_at, e.count, e.value_mac, s.value "
                      "FROM secret_exposures e JOIN secrets s ON s.id = e.secret_id WHERE e.dismissed_at = 0";
    std::vector<SqlArg> args;
    if (!project.empty()) {
        sql += " AND s.project_id = ?";
        args.emplace_back(project);
    }
    sql += " ORDER BY e.at DESC";
    auto rows = TRY(v.db().query(sql, args));
    std::vector<SecretExposure> out;
    for (const auto& r : rows) {
        SecretExposure e;
        e.id = r.text(0);
        e.secretId = r.text(1);
        e.projectId = r.text(2);
        e.key = r.text(3);
        e.how = r.text(4);
        e.source = r.text(5);
        e.agent = r.text(6);
        e.session = r.text(7);
        e.cwd = r.text(8);
        e.at = r.integer(9);
        e.firstAt = r.integer(10);
        e.count = r.integer(11);
        const std::string& mac = r.text(12);
        if (!mac.empty())
            if (auto value = v.open(r.text(13))) e.rotated = valueMAC(v.key(), *value) != mac;
        out.push_back(std::move(e));
    }
    (void)v.db().exec("DELETE FROM secret_exposures WHERE secret_id NOT IN (SELECT id FROM secrets)");
    return out;
}

Result<void> dismissExposure(Vault& v, std::string_view secretId) {
    TRY(v.db().exec("UPDATE secret_exposures SET dismissed_at = ? WHERE secret_id = ? AND dismissed_at = 0",
                    {v.now(), secretId}));
    return {};
}

void annotateExposures(Vault& v, std::vector<SecretMeta>& secrets) {
    if (secrets.empty()) return;
    auto open = openExposures(v, secrets.front().projectId);
    if (!open) return;
    // Newest first: a later (older) record of the same secret replaces the newer one.
    std::map<std::string, SecretExposure> bySecret;
    for (auto& e : *open) bySecret[e.secretId] = e;
    for (auto& s : secrets) {
        auto it = bySecret.find(s.id);
        if (it != bySecret.end()) s.exposure = it->second;
        else s.exposure.reset();
    }
}

std::vector<SecretExposure> unnotifiedExposures(Vault& v) {
    std::vector<SecretExposure> out;
    auto rows = v.db().query("SELECT e.id, s.key, e.how, e.source FROM secret_exposures e "
                             "JOIN secrets s ON s.id = e.secret_id "
                             "WHERE e.dismissed_at = 0 AND e.notified = 0 ORDER BY e.first_at, e.at");
    if (!rows) return out;
    for (const auto& r : *rows) {
        SecretExposure e;
        e.id = r.text(0);
        e.key = r.text(1);
        e.how = r.text(2);
        e.source = r.text(3);
        out.push_back(std::move(e));
    }
    return out;
}

void markExposureNotified(Vault& v, std::string_view recordId) {
    (void)v.db().exec("UPDATE secret_exposures SET notified = 1 WHERE id = ?", {recordId});
}

std::string exposuresSignature(Vault& v) {
    auto rows = v.db().query("SELECT COUNT(*), COALESCE(MAX(at), 0), COALESCE(MAX(dismissed_at), 0), "
                             "COALESCE(SUM(count), 0) FROM secret_exposures");
    if (!rows || rows->empty()) return "";
    const auto& r = (*rows)[0];
    return format("%lld:%lld:%lld:%lld", (long long)r.integer(0), (long long)r.integer(1), (long long)r.integer(2),
                  (long long)r.integer(3));
}

std::string maskValueIn(std::string_view text, std::string_view value) {
    return replaceAll(text, trimSpace(value), "\u2022\u2022\u2022\u2022");
}

Result<SecretMeta> reportExposure(Vault& v, std::string_view project, std::string_view global, std::string_view key,
                                  std::string_view note, std::string_view folder) {
    SecretMeta s = TRY(secretByKey(v, project, global, key));
    std::string how(trimSpace(note));
    if (auto value = secretValue(v, s.id)) how = maskValueIn(how, *value);
    std::string agent = callerAgent();
    if (agent == "you") agent = "agent";
    ExposureReport r;
    r.secretId = s.id;
    r.how = how.empty() ? "An agent reported that its value showed up in its output" : how;
    r.source = "agent";
    r.agent = agent;
    r.session = getEnv("VESK_TERMINAL_SESSION").value_or("");
    r.cwd = std::string(folder);
    auto made = recordExposure(v, r);
    if (!made) return fail(made.error());
    return s;
}

// ---- transcript offsets ----

std::optional<int64_t> transcriptOffset(Vault& v, std::string_view path) {
    auto rows = v.db().query("SELECT offset FROM transcript_scans WHERE path = ?", {SqlArg(path)});
    if (!rows || rows->empty()) return std::nullopt;
    return (*rows)[0].integer(0);
}

void setTranscriptOffset(Vault& v, std::string_view path, int64_t offset) {
    (void)v.db().exec("INSERT INTO transcript_scans (path, offset, at) VALUES (?, ?, ?) "
                      "ON CONFLICT(path) DO UPDATE SET offset = excluded.offset, at = excluded.at",
                      {path, offset, v.now()});
}

void pruneTranscriptScans(Vault& v) {
    std::time_t now = static_cast<std::time_t>(v.now());
    std::tm t{};
    ::localtime_r(&now, &t);
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    (void)v.db().exec("DELETE FROM transcript_scans WHERE at < ?", {static_cast<int64_t>(std::mktime(&t))});
}

// ---- search strings ----

namespace {

struct ParsedURL {
    std::string scheme;
    bool hasUser = false;
    bool hasPassword = false;
    std::string password;
    std::string host;
    std::string query;
};

bool schemeChar(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

bool userinfoChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// A URL parsed the way a standard URL parser reads "scheme://user:pass@host/path?query#frag".
bool parseURL(std::string_view s, ParsedURL& u) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
    size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i)
        if (!schemeChar(s[i], i == 0)) return false;
    u.scheme = toLowerAscii(s.substr(0, colon));
    std::string_view rest = s.substr(colon + 1);
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (!rest.starts_with("//")) return true;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find('/'));
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        for (char c : info)
            if (!userinfoChar(c)) return false;
        u.hasUser = true;
        size_t pc = info.find(':');
        if (pc != std::string_view::npos) {
            u.hasPassword = true;
            if (!percentDecode(info.substr(pc + 1), u.password)) return false;
        }
        authority = authority.substr(at + 1);
    }
    u.host = std::string(authority);
    return true;
}

bool secretLikeKey(std::string_view key) {
    std::string upper(key);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* word : {"KEY", "SECRET", "TOKEN", "PASSWORD", "PASSWD", "PASS", "PWD", "PRIVATE", "CREDENTIAL",
                             "AUTH", "SIGNING", "WEBHOOK"})
        if (upper.find(word) != std::string::npos) return true;
    return false;
}

// One or more characters that are neither white space nor "@", "@", such characters, a dot,
// such characters: the whole text.
bool isEmail(std::string_view t) {
    auto plain = [](char c) { return c != '@' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v'; };
    size_t at = t.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view local = t.substr(0, at), domain = t.substr(at + 1);
    for (char c : local)
        if (!plain(c)) return false;
    for (char c : domain)
        if (!plain(c)) return false;
    size_t dot = domain.rfind('.');
    return dot != std::string_view::npos && dot > 0 && dot + 1 < domain.size();
}

bool digitsOnly(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    return true;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
size_t utf8Len(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    unsigned min;
    unsigned cp;
    if (c >= 0xc2 && c <= 0xdf) n = 2, cp = c & 0x1f, min = 0x80;
    else if (c >= 0xe0 && c <= 0xef) n = 3, cp = c & 0x0f, min = 0x800;
    else if (c >= 0xf0 && c <= 0xf4) n = 4, cp = c & 0x07, min = 0x10000;
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (b(i + k) & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

} // namespace

bool isPlainURL(std::string_view text) {
    ParsedURL u;
    if (!parseURL(text, u)) return false;
    return (u.scheme == "http" || u.scheme == "https") && !u.host.empty() && !u.hasUser && u.query.empty();
}

std::string jsonEscaped(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        size_t n = utf8Len(t, i);
        if (n == 0) {
            out += "\uFFFD";
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(t.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) out += format("\\u%04x", c);
            else out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

std::vector<std::string> exposureNeedles(std::string_view key, std::string_view value) {
    std::string_view v = trimSpace(value);
    std::vector<std::string> candidates;
    ParsedURL u;
    if (parseURL(v, u) && u.hasPassword && u.password.size() >= 8) {
        candidates.push_back(u.password);
        candidates.emplace_back(v);
    }
    if (secretLikeKey(key)) {
        std::string_view t = v;
        if (v.find('\n') != std::string_view::npos) {
            t = {};
            bool any = false;
            for (size_t start = 0; start <= v.size();) {
                size_t end = v.find('\n', start);
                if (end == std::string_view::npos) end = v.size();
                std::string_view line = trimSpace(v.substr(start, end - start));
                if (!line.starts_with("-----") && (!any || line.size() > t.size())) {
                    t = line;
                    any = true;
                }
                start = end + 1;
            }
        }
        if (t.size() >= 12 && !isEmail(t) && !isPlainURL(t) && !digitsOnly(t)) candidates.emplace_back(t);
    }
    std::vector<std::string> out;
    auto add = [&](std::string s) {
        if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    };
    for (const auto& c : candidates) {
        add(c);
        add(jsonEscaped(c));
    }
    return out;
}

} // namespace vesk
