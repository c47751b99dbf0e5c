#include "shell/windows.h"

#include <filesystem>
#include <memory>

#include "base/files.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"
#include "terminal/term.h"

namespace vesk {

namespace {

const Error errConfigUnavailable = Error::make("config unavailable");
const Error errNoTerminals = Error::make("terminal manager unavailable");

constexpr std::string_view kIconPrefix = "/vesk-icon/";
constexpr const char* kIconCache = "private, max-age=31536000, immutable";
constexpr size_t kIconReadCap = 16u << 20;

// Session windows without a custom size, and never smaller than this.
constexpr int kSessionWidth = 920, kSessionHeight = 620;
constexpr int kSessionMinWidth = 480, kSessionMinHeight = 320;

std::string nextSessionName(App& app) { return "session-" + std::to_string(++app.sessionWinSeq); }

// Drops on a window become one event naming the window.
void wireFileDrop(App& app, const std::string& name, WindowHandlers& h) {
    h.filesDropped = [&app, name](const std::vector<std::string>& paths,
                                  const std::map<std::string, std::string>& target) {
        if (paths.empty()) return;
        Json attrs = Json::object();
        for (const auto& [k, v] : target) attrs[k] = v;
        app.emit("vesk:files-dropped", Json{{"window", name}, {"paths", paths}, {"target", attrs}});
    };
}

void wireWindowDocking(App& app, const std::string& name, WindowHandlers& h) {
    h.moved = [&app, name] { onWindowMoved(app, name); };
    h.moveEnded = [&app] { onDockMouseUp(app); };
}

// A session window closes at once when none of its tabs runs a program, or once the user said
// so; its tabs close with it.
void wireWindowClosing(App& app, const std::string& name, WindowHandlers& h) {
    struct State {
        std::atomic<bool> approved{false};
        std::atomic<bool> asking{false};
    };
    auto st = std::make_shared<State>();
    h.closing = [&app, name, st]() -> bool {
        if (!app.terms) return true;
        int busy = app.terms->busyCountForWindow(name);
        if (busy == 0 || st->approved || app.updating || app.quitApproved) {
            // Ending the shells may take a moment: not on the user-interface thread.
            app.spawn([&app, name] { app.terms->closeWindowSessions(name); });
            return true;
        }
        if (st->asking.exchange(true)) return false; // the question is already up
        app.spawn([&app, name, st, busy] {
            MessageDialog d;
            d.kind = MessageDialog::Kind::question;
            d.title = "Close window?";
            d.message = format("This window has %s still running. Close anyway?",
                               busy == 1 ? "a process" : format("%d processes", busy).c_str());
            d.buttons = {"Cancel", "Close"};
            d.defaultButton = "Cancel";
            d.cancelButton = "Cancel";
            bool close = app.shell() && app.shell()->messageDialog(d) == "Close";
            st->asking = false;
            if (!close) return;
            st->approved = true;
            app.shell()->closeWindow(name);
        });
        return false;
    };
}

bool bareIconName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

AssetResponse notFound() {
    return AssetResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}},
                         "404 page not found"};
}

} // namespace

void to_json(Json& j, const WindowPrefs& v) {
    j = Json{{"opacity", v.opacity}, {"blur", v.blur}, {"customSize", v.customSize}, {"width", v.width},
             {"height", v.height}};
}

void from_json(const Json& j, WindowPrefs& v) {
    getField(j, "opacity", v.opacity);
    getField(j, "blur", v.blur);
    getField(j, "customSize", v.customSize);
    getField(j, "width", v.width);
    getField(j, "height", v.height);
}

void wireWindows(App& app) {
    app.assetMiddleware = [&app](const std::string& path, const std::string& query) {
        return serveIcons(app, path, query);
    };
    app.applyChrome = [&app] { applyChrome(app); };
    if (WindowShell* shell = app.shell()) {
        WindowHandlers h;
        wireFileDrop(app, "main", h);
        shell->setWindowHandlers("main", std::move(h));
    }
}

WindowPrefs GetWindowPrefs(App& app) { return app.config ? app.config->windowPrefs() : WindowPrefs{}; }

Result<void> SetWindowPrefs(App& app, const WindowPrefs& prefs) {
    if (!app.config) return fail(errConfigUnavailable);
    TRY(app.config->setWindowPrefs(prefs));
    applyChrome(app);
    app.emit("vesk:window-prefs", Json(app.config->windowPrefs()));
    return {};
}

std::optional<std::array<uint8_t, 3>> parseTint(std::string_view text) {
    if (text.starts_with('#')) text.remove_prefix(1);
    if (text.size() < 6) return std::nullopt;
    std::array<uint8_t, 3> rgb{};
    for (size_t i = 0; i < 3; ++i) {
        int v = 0;
        for (char c : text.substr(i * 2, 2)) {
            int d = c >= '0' && c <= '9' ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + d;
        }
        rgb[i] = static_cast<uint8_t>(v);
    }
    return rgb;
}

void SetWindowTint(App& app, const std::string& text) {
    auto rgb = parseTint(text);
    if (!rgb) return;
    {
        std::lock_guard lock(app.tintMu);
        app.tintR = (*rgb)[0];
        app.tintG = (*rgb)[1];
        app.tintB = (*rgb)[2];
    }
    applyChrome(app);
}

void applyChrome(App& app) {
    WindowShell* shell = app.shell();
    if (!shell) return;
    WindowPrefs p = GetWindowPrefs(app);
    WindowChrome c;
    c.blur = p.blur;
    c.opacity = p.opacity / 100.0;
    {
        std::lock_guard lock(app.tintMu);
        c.tintR = app.tintR;
        c.tintG = app.tintG;
        c.tintB = app.tintB;
    }
    shell->applyChrome(c);
}

bool overDockBand(const WindowRect& s, const WindowRect& m) {
    return s.x < m.x + kDockBandWidth && m.x < s.x + s.width && s.y < m.y + m.height && m.y < s.y + kTitleBandHeight;
}

std::string sessionWindowURL(const std::string& name, const std::string& folder, const std::string& tabID) {
    std::string url = "/?win=session&wn=" + queryEscape(name);
    if (!folder.empty()) url += "&dir=" + queryEscape(folder);
    if (!tabID.empty()) url += "&sid=" + queryEscape(tabID);
    return url;
}

std::string newSessionWindow(App& app, const std::string& name, const std::string& folder, int x, int y) {
    std::string n = name.empty() ? nextSessionName(app) : name;
    newSessionWindowNamed(app, n, folder, "", x, y);
    return n;
}

void newSessionWindowNamed(App& app, const std::string& name, const std::string& folder, const std::string& tabID,
                           int x, int y) {
    WindowShell* shell = app.shell();
    if (!shell) return;
    WindowPrefs prefs = GetWindowPrefs(app);
    WindowOptions o;
    o.name = name;
    o.title = "Vesk";
    o.url = sessionWindowURL(name, folder, tabID);
    o.width = prefs.customSize ? prefs.width : kSessionWidth;
    o.height = prefs.customSize ? prefs.height : kSessionHeight;
    o.minWidth = kSessionMinWidth;
    o.minHeight = kSessionMinHeight;
    o.x = x;
    o.y = y;
    // The handlers are in place before the window can report anything.
    WindowHandlers h;
    wireFileDrop(app, name, h);
    wireWindowDocking(app, name, h);
    wireWindowClosing(app, name, h);
    shell->setWindowHandlers(name, std::move(h));
    shell->openWindow(o);
    applyChrome(app);
}

void OpenSessionWindow(App& app, const std::string& folder) { newSessionWindow(app, "", folder, 0, 0); }

Result<void> DetachSessionToWindow(App& app, const std::string& tabID, int x, int y) {
    if (!app.terms) return fail(errNoTerminals);
    // The number is used up even when the tab turns out not to exist.
    std::string name = nextSessionName(app);
    if (!app.terms->setWindow(tabID, name)) return fail(errNoSuchSession);
    newSessionWindowNamed(app, name, "", tabID, x, y);
    return {};
}

Result<void> ReturnSessionToMain(App& app, const std::string& tabID) {
    if (!app.terms) return fail(errNoTerminals);
    if (!app.terms->setWindow(tabID, "main")) return fail(errNoSuchSession);
    for (const auto& s : app.terms->list()) {
        if (s.ID != tabID) continue;
        app.emit("vesk:adopt-session", Json(s));
        break;
    }
    app.focusMainWindow();
    return {};
}

void onWindowMoved(App& app, const std::string& name) {
    WindowShell* shell = app.shell();
    if (!shell) return;
    auto main = shell->windowRect("main");
    auto self = shell->windowRect(name);
    if (!main || !self) return;
    bool over = overDockBand(*self, *main);
    bool was = false;
    {
        std::lock_guard lock(app.dockMu);
        was = app.dockWindow == name;
        if (over) app.dockWindow = name;
        else if (was) app.dockWindow.clear();
    }
    if (over != was) app.emit("vesk:dock-hover", over);
}

void onDockMouseUp(App& app) {
    std::string name;
    {
        std::lock_guard lock(app.dockMu);
        name = std::exchange(app.dockWindow, "");
    }
    if (name.empty()) return;
    app.emit("vesk:dock-hover", false);
    if (!app.terms) return;
    // The emptied session window stays open.
    for (const auto& s : app.terms->list())
        if (s.Window == name && !s.Exited) (void)ReturnSessionToMain(app, s.ID);
}

std::optional<AssetResponse> serveIcons(App& app, const std::string& path, const std::string&) {
    if (!path.starts_with(kIconPrefix)) return std::nullopt;
    std::string name;
    if (!app.config || !percentDecode(std::string_view(path).substr(kIconPrefix.size()), name) || !bareIconName(name))
        return notFound();
    std::string file = joinPath(app.config->iconsDir(), name);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return notFound();
    auto bytes = readFileCapped(file, kIconReadCap);
    if (!bytes) {
        logLine("icons", bytes.error().message());
        return notFound();
    }
    AssetResponse r;
    r.headers = {{"Content-Type", contentTypeFor(name)},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Cache-Control", kIconCache}};
    r.body = std::move(*bytes);
    return r;
}

VESK_BOUND(GetWindowPrefs, [](App& app) { return GetWindowPrefs(app); });
VESK_BOUND(SetWindowPrefs, [](App& app, WindowPrefs prefs) { return SetWindowPrefs(app, prefs); });
VESK_BOUND(SetWindowTint, [](App& app, std::string colour) { SetWindowTint(app, colour); });
VESK_BOUND(OpenSessionWindow, [](App& app, std::string folder) { OpenSessionWindow(app, folder); });
VESK_BOUND(DetachSessionToWindow,
           [](App& app, std::string tabID, int x, int y) { return DetachSessionToWindow(app, tabID, x, y); });
VESK_BOUND(ReturnSessionToMain, [](App& app, std::string tabID) { return ReturnSessionToMain(app, tabID); });
// The frameless windows' own controls, for the page's title bands; "main" is the main window.
VESK_BOUND(WindowMinimise, [](App& app, std::string name) {
    if (app.shell()) app.shell()->minimiseWindow(name);
});
VESK_BOUND(WindowToggleMaximise, [](App& app, std::string name) {
    if (app.shell()) app.shell()->toggleMaximiseWindow(name);
});
VESK_BOUND(WindowClose, [](App& app, std::string name) {
    if (app.shell()) app.shell()->closeWindow(name);
});
VESK_BOUND(WindowStartMove, [](App& app, std::string name) {
    if (app.shell()) app.shell()->startWindowMove(name);
});

} // namespace vesk
