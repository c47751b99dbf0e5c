/*
 * Keeps secrets, context files and command history in the vault's database, with values and
 * contents sealed by v.seal and read back through v.open. Writes stamp updated_at from v.now() and
 * set dirty = 1, and deletes call recordTombstone before removing rows. putContext runs its lookup
 * and its add-or-save inside one write transaction. recordCommand passes each command through
 * scrubKnownSecrets, whose longest-first replacement lives in scrubPairs and replaceAll, before
 * inserting it and trimming the table to its newest 20000 rows.
 */
#include "store/secrets.h"

#include <algorithm>

#include "base/json_record.h"
#include "base/text.h"

namespace vesk {

// Values of four bytes or fewer show only "****", so nothing of them is revealed; longer ones keep
// a prefix of up to four bytes, e.g. "abcdefgh" gives "abcd…****".
std::string secretPreview(std::string_view value) {
    if (value.size() <= 4) return "****";
    return std::string(utf8Prefix(value, 4)) + "\u2026****";
}

namespace {

std::string noSecretError(std::string_view key) { return "no secret " + goQuote(key) + " in project"; }

// Wraps the open error so that a row that exists but does not open reports that, keeping the
// cipher's error as cause, instead of looking like a missing secret.
Result<std::string> openSecret(Vault& v, std::string_view sealed, std::string_view key) {
    auto value = v.open(sealed);
    if (!value)
        return fail(wrap(value.error(), "secret " + goQuote(key) + " is stored, but its value does not open with "
                                        "this vault key"));
    return value;
}
std::string noContextError(std::string_view name) { return "no context file " + goQuote(name) + " in project"; }

} // namespace

// ---- secrets ----

Result<std::vector<SecretMeta>> listSecrets(Vault& v, std::string_view project, bool includeDisabled) {
    std::string sql = "SELECT id, project_id, key, value, description, disabled, updated_at FROM secrets "
                      "WHERE project_id = ?";
    // Disabled secrets are filtered only when the caller asks; keys sort without regard to letter
    // case.
    if (!includeDisabled) sql += " AND disabled = 0";
    sql += " ORDER BY key COLLATE NOCASE";
    auto rows = TRY(v.db().query(sql, {SqlArg(project)}));
    std::vector<SecretMeta> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        SecretMeta m;
        m.id = r.text(0);
        m.projectId = r.text(1);
        m.key = r.text(2);
        // A value that does not open leaves preview empty rather than failing the whole listing.
        if (auto value = v.open(r.text(3))) m.preview = secretPreview(*value);
        m.description = r.text(4);
        m.disabled = r.integer(5) == 1;
        m.updatedAt = r.integer(6);
        out.push_back(std::move(m));
    }
    return out;
}

size_t maxSecretValueBytes(std::string_view key) {
    // Example: key "API_KEY" (7 bytes) gives overhead 9 and a limit of 131072 - 9 = 131063 bytes;
    // an overhead at or above the limit yields 0 instead of wrapping around in unsigned
    // arithmetic.
    size_t overhead = key.size() + 2; // "=" and the NUL
    return overhead < kMaxEnvEntryBytes ? kMaxEnvEntryBytes - overhead : 0;
}

Result<std::string> secretValue(Vault& v, std::string_view id) {
    // Disabled secrets are read here too; a failed query and a missing row both give "no such
    // secret".
    auto rows = v.db().query("SELECT value, key FROM secrets WHERE id = ?", {SqlArg(id)});
    if (!rows || rows->empty()) return fail("no such secret");
    return openSecret(v, (*rows)[0].text(0), (*rows)[0].text(1));
}

Result<std::string> secretValueByKey(Vault& v, std::string_view project, std::string_view key) {
    // Unlike secretByKey, this matches the key exactly and skips disabled secrets.
    auto rows = v.db().query("SELECT value FROM secrets WHERE project_id = ? AND key = ? AND disabled = 0",
                             {SqlArg(project), SqlArg(key)});
    if (!rows || rows->empty()) return fail(noSecretError(key));
    return openSecret(v, (*rows)[0].text(0), key);
}

Result<std::string> putSecret(Vault& v, std::string_view project, std::string_view key, std::string_view value,
                              std::string_view description) {
    // Only the check trims the key; the key is stored as given.
    if (trimSpace(key).empty()) return fail("secret key must not be empty");
    if (size_t max = maxSecretValueBytes(key); value.size() > max)
        return fail(format("secret value is too long (%zu bytes): commands get it in their environment, where %s "
                           "may hold at most %zu bytes",
                           value.size(), goQuote(key).c_str(), max));
    // A NUL would end the environment entry early, so the value is refused before anything is
    // sealed or written.
    if (value.find('\0') != std::string_view::npos)
        return fail("a secret value cannot hold a NUL byte: commands get it in their environment, which would cut it "
                    "short there. Store it without that byte");
    // Sealing comes before the lookup, so a seal failure returns before any row is touched.
    std::string sealed = TRY(v.seal(value));
    int64_t now = v.now();
    auto rows = v.db().query("SELECT id FROM secrets WHERE project_id = ? AND key = ?", {SqlArg(project), SqlArg(key)});
    // A failed lookup also takes the insert path.
    if (!rows || rows->empty()) {
        std::string id = vaultID();
        TRY(v.db().exec("INSERT INTO secrets (id, project_id, key, value, description, disabled, created_at, "
                        "updated_at) VALUES (?, ?, ?, ?, ?, 0, ?, ?)",
                        {id, project, key, blob(sealed), description, now, now}));
        return id;
    }
    std::string id = (*rows)[0].text(0);
    // An empty value leaves the stored value in place and changes only the description and
    // timestamp; only a new row can be given an empty value.
    if (!value.empty())
        TRY(v.db().exec("UPDATE secrets SET value = ?, description = ?, updated_at = ?, dirty = 1 WHERE id = ?",
                        {blob(sealed), description, now, id}));
    else
        TRY(v.db().exec("UPDATE secrets SET description = ?, updated_at = ?, dirty = 1 WHERE id = ?",
                        {description, now, id}));
    return id;
}

Result<void> setSecretDisabled(Vault& v, std::string_view id, bool disabled) {
    // An id with no row still succeeds, changing nothing.
    TRY(v.db().exec("UPDATE secrets SET disabled = ?, updated_at = ?, dirty = 1 WHERE id = ?",
                    {disabled, v.now(), id}));
    return {};
}

Result<void> setSecretDisabledByKey(Vault& v, std::string_view project, std::string_view key, bool disabled) {
    auto rows = v.db().query("SELECT id FROM secrets WHERE project_id = ? AND key = ?", {SqlArg(project), SqlArg(key)});
    if (!rows || rows->empty()) return fail(noSecretError(key));
    return setSecretDisabled(v, (*rows)[0].text(0), disabled);
}

Result<void> deleteSecret(Vault& v, std::string_view id) {
    // The tombstone goes down before the row is deleted, and its outcome is not checked.
    v.recordTombstone("secrets", "secret", id);
    TRY(v.db().exec("DELETE FROM secrets WHERE id = ?", {id}));
    return {};
}

// ---- context files ----

namespace {

// Expects the columns id, project_id, name, description, disabled, updated_at in that order;
// contextByName and putContext select them so, and contextByName appends content as column 6.
ContextMeta contextFromRow(const SqlRow& r) {
    return ContextMeta{r.text(0), r.text(1), r.text(2), r.text(3), r.integer(4) == 1, r.integer(5)};
}

} // namespace

Result<std::vector<ContextMeta>> listContexts(Vault& v, std::string_view project, bool includeDisabled) {
    std::string sql = "SELECT id, project_id, name, description, disabled, updated_at FROM context_files "
                      "WHERE project_id = ?";
    if (!includeDisabled) sql += " AND disabled = 0";
    sql += " ORDER BY name COLLATE NOCASE";
    auto rows = TRY(v.db().query(sql, {SqlArg(project)}));
    std::vector<ContextMeta> out;
    for (const auto& r : rows) out.push_back(contextFromRow(r));
    return out;
}

Result<std::string> contextContent(Vault& v, std::string_view id) {
    auto rows = v.db().query("SELECT content FROM context_files WHERE id = ?", {SqlArg(id)});
    if (!rows || rows->empty()) return fail("no such context file");
    return v.open((*rows)[0].text(0));
}

Result<ContextFile> contextByName(Vault& v, std::string_view project, std::string_view name) {
    // The name matches without regard to letter case, and LIMIT 1 takes one row when several
    // match.
    auto rows = v.db().query("SELECT id, project_id, name, description, disabled, updated_at, content "
                             "FROM context_files WHERE project_id = ? AND name = ? COLLATE NOCASE LIMIT 1",
                             {SqlArg(project), SqlArg(name)});
    if (!rows || rows->empty()) return fail(noContextError(name));
    const auto& r = (*rows)[0];
    std::string content = TRY(v.open(r.text(6)));
    return ContextFile{contextFromRow(r), std::move(content)};
}

Result<void> saveContext(Vault& v, std::string_view id, std::string_view content, std::string_view source) {
    std::string previous = TRY(contextContent(v, id));
    // Unchanged content writes nothing and adds no version.
    if (previous == content) return {};
    std::string sealed = TRY(v.seal(content));
    int64_t now = v.now();
    // The new content is written first; the previous content is then sealed again and kept as a
    // context_versions row with the same timestamp and the given source.
    TRY(v.db().exec("UPDATE context_files SET content = ?, updated_at = ?, dirty = 1 WHERE id = ?",
                    {blob(sealed), now, id}));
    std::string sealedPrev = TRY(v.seal(previous));
    TRY(v.db().exec("INSERT INTO context_versions (id, file_id, content, source, created_at) VALUES (?, ?, ?, ?, ?)",
                    {vaultID(), id, blob(sealedPrev), source, now}));
    return {};
}

Result<std::string> addContext(Vault& v, std::string_view project, std::string_view name, std::string_view content,
                               std::string_view description) {
    if (trimSpace(name).empty()) return fail("context name must not be empty");
    std::string sealed = TRY(v.seal(content));
    std::string id = vaultID();
    int64_t now = v.now();
    auto r = v.db().exec("INSERT INTO context_files (id, project_id, name, content, description, disabled, "
                         "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 0, ?, ?)",
                         {id, project, name, blob(sealed), description, now, now});
    if (!r) {
        // A UNIQUE constraint failure is recognised by its message text and turned into a readable
        // duplicate-name error; any other error passes through as is.
        if (r.error().message().find("UNIQUE") != std::string::npos)
            return fail("a context file named " + goQuote(name) + " already exists in this project");
        return fail(r.error());
    }
    return id;
}

Result<ContextPut> putContext(Vault& v, std::string_view project, std::string_view name, std::string_view content,
                              std::string_view description, std::string_view source) {
    if (trimSpace(name).empty()) return fail("context name must not be empty");
    ContextPut out;
    // Doing the lookup and the add inside one write transaction makes concurrent calls for one new
    // name end with a single file.
    TRY(v.db().writeTransaction([&]() -> Result<void> {
        auto rows = TRY(v.db().query("SELECT id, project_id, name, description, disabled, updated_at "
                                     "FROM context_files WHERE project_id = ? AND name = ? COLLATE NOCASE LIMIT 1",
                                     {SqlArg(project), SqlArg(name)}));
        if (rows.empty()) {
            std::string id = TRY(addContext(v, project, name, content, description));
            out.added = true;
            // The returned meta is built from the arguments, not read back, so its updatedAt comes
            // from a second v.now() call.
            out.meta = ContextMeta{id, std::string(project), std::string(name), std::string(description), false, v.now()};
            return {};
        }
        // The meta is as found before the save, so updatedAt is the old one and the description
        // argument goes unused.
        out.meta = contextFromRow(rows[0]);
        return saveContext(v, out.meta.id, content, source);
    }));
    return out;
}

Result<void> updateContextMeta(Vault& v, std::string_view id, std::string_view name, std::string_view description) {
    TRY(v.db().exec("UPDATE context_files SET name = ?, description = ?, updated_at = ?, dirty = 1 WHERE id = ?",
                    {name, description, v.now(), id}));
    return {};
}

Result<void> setContextDisabled(Vault& v, std::string_view id, bool disabled) {
    TRY(v.db().exec("UPDATE context_files SET disabled = ?, updated_at = ?, dirty = 1 WHERE id = ?",
                    {disabled, v.now(), id}));
    return {};
}

Result<void> setContextDisabledByName(Vault& v, std::string_view project, std::string_view name, bool disabled) {
    auto rows = v.db().query("SELECT id FROM context_files WHERE project_id = ? AND name = ? COLLATE NOCASE LIMIT 1",
                             {SqlArg(project), SqlArg(name)});
    if (!rows || rows->empty()) return fail(noContextError(name));
    return setContextDisabled(v, (*rows)[0].text(0), disabled);
}

Result<void> deleteContext(Vault& v, std::string_view id) {
    v.recordTombstone("context_files", "context_file", id);
    // Versions are removed before the file so none are left pointing at a missing file_id.
    TRY(v.db().exec("DELETE FROM context_versions WHERE file_id = ?", {id}));
    TRY(v.db().exec("DELETE FROM context_files WHERE id = ?", {id}));
    return {};
}

Result<SecretMeta> secretByKey(Vault& v, std::string_view project, std::string_view global, std::string_view key) {
    // The project is searched first, then the global project; an empty one is skipped, and a
    // failed query moves on to the next.
    for (std::string_view p : {project, global}) {
        if (p.empty()) continue;
        auto rows = v.db().query("SELECT id, project_id, key FROM secrets WHERE project_id = ? AND key = ? "
                                 "COLLATE NOCASE LIMIT 1",
                                 {SqlArg(p), SqlArg(key)});
        if (rows && !rows->empty()) {
            SecretMeta m;
            m.id = (*rows)[0].text(0);
            m.projectId = (*rows)[0].text(1);
            m.key = (*rows)[0].text(2);
            return m;
        }
    }
    return fail("no secret " + goQuote(key) + " in the project or in Global");
}

// ---- command history ----

namespace {

std::string scrubPairs(std::string_view text, std::vector<std::pair<std::string, std::string>> pairs) {
    std::string out(text);
    // Longest values go first so that a value containing another is replaced whole: with
    // "abcd1234" under A and "abcd" under B, the text "abcd1234" becomes "${A}", not "${B}1234".
    // The pairs are taken by value so they can be sorted.
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [value, key] : pairs) out = replaceAll(out, value, "${" + key + "}");
    return out;
}

} // namespace

std::string scrubKnownSecrets(Vault& v, std::string_view text) {
    // Reads secrets of every project, disabled ones included.
    auto rows = v.db().query("SELECT key, value FROM secrets");
    if (!rows) return std::string(text);
    std::vector<std::pair<std::string, std::string>> pairs; // value, key
    for (const auto& r : *rows) {
        auto value = v.open(r.text(1));
        // Values that do not open, and those of three bytes or fewer, are left out, so short
        // values never turn into placeholders.
        if (value && value->size() > 3) pairs.emplace_back(std::move(*value), r.text(0));
    }
    return scrubPairs(text, std::move(pairs));
}

std::string scrubGivenSecrets(std::string_view text, const std::map<std::string, std::string>& values) {
    std::vector<std::pair<std::string, std::string>> pairs; // value, key
    for (const auto& [key, value] : values)
        if (value.size() > 3) pairs.emplace_back(value, key);
    return scrubPairs(text, std::move(pairs));
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    size_t pos = 0;
    // An empty `from` makes no replacements, and the result is a copy of the text; the search
    // resumes after each match, so inserted text is never searched again.
    for (size_t hit; !from.empty() && (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size())
        out.append(text.substr(pos, hit - pos)).append(to);
    out.append(text.substr(pos));
    return out;
}

void recordCommand(Vault& v, std::string_view command, std::string_view folder, int64_t exitCode,
                   int64_t durationMs) {
    // The trimmed command is what gets scrubbed and stored; a blank one records nothing.
    std::string_view cmd = trimSpace(command);
    if (cmd.empty()) return;
    std::string clean = scrubKnownSecrets(v, cmd);
    (void)v.db().exec("INSERT INTO command_history (id, cmd, cwd, exit_code, duration_ms, ran_at) "
                      "VALUES (?, ?, ?, ?, ?, ?)",
                      {vaultID(), clean, folder, exitCode, durationMs, v.now()});
    (void)v.db().exec("DELETE FROM command_history WHERE id IN (SELECT id FROM command_history "
                      "ORDER BY ran_at DESC LIMIT -1 OFFSET 20000)");
}

std::vector<CommandHistEntry> searchCommands(Vault& v, std::string_view text, int limit) {
    std::string pattern = "%";
    // Escapes LIKE wildcards so the text matches literally: "50%_x" becomes the pattern
    // "%50\%\_x%".
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    // A limit outside 1..200 falls back to 50.
    if (limit < 1 || limit > 200) limit = 50;
    // SQLite takes the bare columns from the row holding MAX(ran_at).
    auto rows = v.db().query("SELECT cmd, cwd, exit_code, duration_ms, MAX(ran_at) FROM command_history "
                             "WHERE cmd LIKE ? ESCAPE '\\' GROUP BY cmd ORDER BY MAX(ran_at) DESC LIMIT ?",
                             {SqlArg(pattern), SqlArg(limit)});
    std::vector<CommandHistEntry> out;
    if (!rows) return out;
    // ranAt holds MAX(ran_at), the latest run of that command text.
    for (const auto& r : *rows) out.push_back({r.text(0), r.text(1), r.integer(2), r.integer(3), r.integer(4)});
    return out;
}

} // namespace vesk
