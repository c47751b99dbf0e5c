/*
 * Keeps custom colour themes as one JSON file per id in a themes folder, and reads a user-chosen
 * YAML or JSON theme file into an ImportedTheme. Listing reads every .json file there, skipping
 * any that cannot be read or decoded or that have no id, then sorts by name. Saving fills in a
 * missing id and name and writes the file whole. Deleting succeeds when the file is already gone.
 * Ids pass safeName before they become file names. Imports go through a file dialog, the yaml
 * module's converter and decodeThemeFile, and bindThemes exposes the capitalised functions to the
 * page.
 */
#include "shell/theme.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <cstdlib>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/module.h"
#include "base/text.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "shell/yaml_abi.h"
#include "store/config.h"

namespace vesk {

namespace {

// Cap of 1 MiB (1048576 bytes) passed to readFileCapped, for stored themes and imports alike.
constexpr size_t kMaxThemeFile = 1 << 20;

// The id becomes the file's base name, so id "custom-ab" is stored at <dir>/custom-ab.json;
// saveCustomTheme and deleteCustomTheme check the id with safeName first.
std::string themePath(const std::string& dir, std::string_view id) { return joinPath(dir, std::string(id) + ".json"); }

// A YAML document (JSON is one) as JSON, every scalar a string, through the YAML module.
Result<Json> yamlAsJson(const std::string& text) {
    // Looks the converter up by symbol in the "yaml" module; if that lookup fails, its error is
    // returned unchanged.
    auto sym = moduleSymbol("yaml", VESK_YAML_TO_JSON);
    if (!sym) return fail(sym.error());
    char* out = nullptr;
    char* err = nullptr;
    int rc = reinterpret_cast<vesk_yaml_to_json_fn>(*sym)(text.data(), text.size(), &out, &err);
    // Both buffers are copied before free releases them. When rc is non-zero and no message came
    // back, a generic reason is used.
    std::string json = out ? out : "", why = err ? err : "the YAML module failed";
    std::free(out);
    std::free(err);
    if (rc != 0) return fail(why);
    // The module's output is JSON text, parsed again here; a parse failure passes straight up.
    return parseJson(json);
}

// An absent key and an explicit null are treated alike, so a YAML entry with no value counts as
// missing rather than as a wrong type.
const Json* member(const Json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

// A scalar as text; mappings and lists are not colours.
Result<std::string> scalarText(const Json& doc, const char* key) {
    const Json* n = member(doc, key);
    // A missing colour yields empty text, not an error; readThemeFile decides which empty fields
    // are fatal.
    if (!n) return std::string();
    if (!n->is_string()) return fail(format("%s: want text", key));
    return n->get<std::string>();
}

// name is the member looked up in parent; key is only the dotted path used in error messages. Any
// non-text value fails the whole map.
Result<std::map<std::string, std::string>> colourMap(const Json& parent, const char* name, const char* key) {
    std::map<std::string, std::string> out;
    const Json* n = member(parent, name);
    if (!n) return out;
    if (!n->is_object()) return fail(format("%s: want a mapping", key));
    for (const auto& [k, v] : n->items()) {
        if (!v.is_string()) return fail(format("%s: want colour names and colours", key));
        out[k] = v.get<std::string>();
    }
    return out;
}

// Every field is optional here. Only the top level must be a mapping, and terminal_colors, when
// present, must be a mapping whose normal and bright entries map text to text.
Result<ImportedTheme> decodeThemeFile(const std::string& text) {
    Json doc = TRY(yamlAsJson(text));
    if (!doc.is_object()) return fail("want a mapping at the top");
    ImportedTheme t;
    t.name = TRY(scalarText(doc, "name"));
    t.accent = TRY(scalarText(doc, "accent"));
    t.background = TRY(scalarText(doc, "background"));
    t.foreground = TRY(scalarText(doc, "foreground"));
    t.details = TRY(scalarText(doc, "details"));
    if (const Json* colours = member(doc, "terminal_colors")) {
        if (!colours->is_object()) return fail("terminal_colors: want a mapping");
        t.normal = TRY(colourMap(*colours, "normal", "terminal_colors.normal"));
        t.bright = TRY(colourMap(*colours, "bright", "terminal_colors.bright"));
    }
    return t;
}

} // namespace

// The themes folder sits beside the icons folder: icons at /d/icons gives /d/themes.
std::string themesDir(const configStore& config) { return joinPath(dirName(config.iconsDir()), "themes"); }

Result<void> safeName(std::string_view id) {
    // Rejects whatever isSafeName rejects and also any id containing "..", so "a..b" fails even
    // though it is a single path element.
    if (!isSafeName(id) || id.find("..") != std::string_view::npos) return fail("invalid name " + goQuote(id));
    return {};
}

Result<std::vector<CustomTheme>> listCustomThemes(const std::string& dir) {
    std::vector<CustomTheme> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        // A themes folder that was never created means no themes yet, not an error.
        if (errno == ENOENT) return out;
        return fail(format("listing %s: %s", dir.c_str(), std::strerror(errno)));
    }
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // Needs at least one character before ".json", so a file named exactly ".json" is skipped;
        // "." and ".." fall out here too.
        if (name.size() <= 5 || !name.ends_with(".json")) continue;
        std::string path = joinPath(dir, name);
        struct stat st;
        // stat follows links, so a link to a regular file is read, while a directory named *.json
        // is skipped.
        if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        auto text = readFileCapped(path, kMaxThemeFile);
        // Unreadable, oversized, malformed or id-less files are skipped, so one bad file does not
        // hide the rest.
        if (!text) continue;
        auto j = parseJson(*text);
        if (!j || !j->is_object()) continue;
        auto t = j->get<CustomTheme>();
        if (t.id.empty()) continue;
        out.push_back(std::move(t));
    }
    ::closedir(d);
    // readdir order is unspecified; sorting by name gives the page a fixed order, and themes with
    // equal names keep the order they were read in.
    std::stable_sort(out.begin(), out.end(), [](const CustomTheme& a, const CustomTheme& b) { return a.name < b.name; });
    return out;
}

std::pair<CustomTheme, Result<void>> saveCustomTheme(const std::string& dir, CustomTheme theme) {
    // A new theme gets a generated id. The returned pair carries it back, so the caller learns the
    // id even when the write then fails.
    if (theme.id.empty()) theme.id = "custom-" + newID();
    if (auto ok = safeName(theme.id); !ok) return {theme, ok};
    // A name of only whitespace is replaced as well; a name with surrounding spaces is stored as
    // given.
    if (trimSpace(theme.name).empty()) theme.name = "Custom theme";
    if (auto ok = ensureDir(dir, kSharedDir); !ok) return {theme, ok};
    return {theme, writeFileAtomic(themePath(dir, theme.id), dumpJson(Json(theme), 2), kSharedFile)};
}

Result<void> deleteCustomTheme(const std::string& dir, const std::string& id) {
    TRY(safeName(id));
    std::string path = themePath(dir, id);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(format("removing %s: %s", path.c_str(), std::strerror(errno)));
    return {};
}

Result<ImportedTheme> readThemeFile(const std::string& path) {
    std::string text = TRY(readFileCapped(path, kMaxThemeFile));
    auto decoded = decodeThemeFile(text);
    if (!decoded) return fail(wrap(decoded.error(), "not a recognised theme file"));
    ImportedTheme t = std::move(*decoded);
    if (t.background.empty() || t.foreground.empty()) return fail("theme file is missing background/foreground colors");
    // Without a name, one is made from the file name: /x/solarized_dark-v2.yaml gives "solarized
    // dark v2", with only the last extension removed.
    if (t.name.empty()) {
        std::string base = baseName(path);
        if (size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
        std::replace(base.begin(), base.end(), '_', ' ');
        std::replace(base.begin(), base.end(), '-', ' ');
        t.name = base;
    }
    return t;
}

Result<std::vector<CustomTheme>> ListCustomThemes(App& app) { return listCustomThemes(themesDir(*app.config)); }

Result<CustomTheme> SaveCustomTheme(App& app, const CustomTheme& theme) {
    // On failure the stored theme, with any generated id, is dropped and only the error reaches
    // the caller.
    auto [stored, ok] = saveCustomTheme(themesDir(*app.config), theme);
    if (!ok) return fail(ok.error());
    return stored;
}

Result<void> DeleteCustomTheme(App& app, const std::string& id) { return deleteCustomTheme(themesDir(*app.config), id); }

Result<std::optional<ImportedTheme>> ImportThemeFile(App& app) {
    // The dialog needs a window, so without a shell this fails before any dialog is built.
    if (!app.shell()) return fail("no window to show the dialog in");
    FileDialog d;
    d.kind = FileDialog::Kind::openFile;
    d.title = "Import a theme file";
    d.filters = {{"Theme files", {"*.yaml", "*.yml", "*.json"}}};
    auto chosen = app.shell()->fileDialog(d);
    // An empty selection means the user cancelled. Only the first chosen path is read.
    if (chosen.empty()) return std::optional<ImportedTheme>();
    return TRY(readThemeFile(chosen.front()));
}

void bindThemes(BoundTable& t) {
    t.add("ListCustomThemes", [](App& app) { return ListCustomThemes(app); });
    t.add("SaveCustomTheme", [](App& app, CustomTheme theme) { return SaveCustomTheme(app, theme); });
    t.add("DeleteCustomTheme", [](App& app, std::string id) { return DeleteCustomTheme(app, id); });
    t.add("ImportThemeFile", [](App& app) { return ImportThemeFile(app); });
}

} // namespace vesk
