// Custom colour themes: one small JSON file per theme in the data folder's "themes", and the
// import of a theme file (YAML or JSON) whose colours the page turns into a theme.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace vesk {

class App;
class configStore;

struct CustomTheme {
    std::string id;
    std::string name;
    std::string data; // the page's definition, opaque here
};
inline auto recordFields(const CustomTheme*) {
    using R = CustomTheme;
    return rec::fields(rec::req("id", &R::id), rec::req("name", &R::name), rec::req("data", &R::data));
}

struct ImportedTheme {
    std::string name, accent, background, foreground, details;
    std::map<std::string, std::string> normal, bright;
};
inline auto recordFields(const ImportedTheme*) {
    using R = ImportedTheme;
    return rec::fields(rec::req("name", &R::name), rec::req("accent", &R::accent), rec::req("background", &R::background),
                       rec::req("foreground", &R::foreground), rec::req("details", &R::details),
                       rec::req("normal", &R::normal), rec::req("bright", &R::bright));
}

// The themes folder: "themes" beside config.json.
std::string themesDir(const configStore& config);

// Nil when the id may name a theme file: not empty, one path element, no "..".
Result<void> safeName(std::string_view id);

Result<std::vector<CustomTheme>> listCustomThemes(const std::string& dir);
// Stores the theme (making an id when it has none) and returns it as stored, also on failure.
std::pair<CustomTheme, Result<void>> saveCustomTheme(const std::string& dir, CustomTheme theme);
Result<void> deleteCustomTheme(const std::string& dir, const std::string& id);
// Reads a theme file chosen by the user.
Result<ImportedTheme> readThemeFile(const std::string& path);

Result<std::vector<CustomTheme>> ListCustomThemes(App& app);
Result<CustomTheme> SaveCustomTheme(App& app, const CustomTheme& theme);
Result<void> DeleteCustomTheme(App& app, const std::string& id);
// Nothing when the user cancels the dialog.
Result<std::optional<ImportedTheme>> ImportThemeFile(App& app);

} // namespace vesk
