/*
 * Opens and manages the session windows beside the main one and applies the shared chrome to every
 * window. It also serves project icons to the pages. Each session window gets drop, move and close
 * handlers before it opens. onWindowMoved records in app.dockWindow which session window's title
 * band lies over the main window's docking band, and onDockMouseUp takes that name and returns the
 * window's live tabs to the main window. serveIcons answers icon requests, using httpDate,
 * parseHttpDate and parseRange for conditional and partial responses. bindWindows exposes the
 * calls to the page by name.
 */
#include "shell/windows.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <ctime>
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

// Returned when the app has no config or no terminal manager.
const Error errConfigUnavailable = Error::make("config unavailable");
const Error errNoTerminals = Error::make("terminal manager unavailable");

constexpr std::string_view kIconPrefix = "/vesk-icon/";
// Icons may be cached for a year without revalidation.
constexpr const char* kIconCache = "private, max-age=31536000, immutable";
// Icons larger than 16 MiB fail to read and get a logged 404.
constexpr size_t kIconReadCap = 16u << 20;

// Session windows without a custom size, and never smaller than this.
constexpr int kSessionWidth = 920, kSessionHeight = 620;
constexpr int kSessionMinWidth = 480, kSessionMinHeight = 320;

// The counter is raised before use, so a counter at zero yields "session-1".
std::string nextSessionName(App& app) { return "session-" + std::to_string(++app.sessionWinSeq); }

// Drops on a window become one event naming the window.
void wireFileDrop(App& app, const std::string& name, WindowHandlers& h) {
    // The handler holds the app by reference and the window name by copy; the app must outlive the
    // window.
    h.filesDropped = [&app, name](const std::vector<std::string>& paths,
                                  const std::map<std::string, std::string>& target) {
        if (paths.empty()) return;
        Json attrs = Json::object();
        for (const auto& [k, v] : target) attrs[k] = v;
        app.emit("vesk:files-dropped", Json{{"window", name}, {"paths", paths}, {"target", attrs}});
    };
}

void wireWindowDocking(App& app, const std::string& name, WindowHandlers& h) {
    // Each move updates the hover state; the mouse-up after a move performs the dock.
    h.moved = [&app, name] { onWindowMoved(app, name); };
    h.moveEnded = [&app] { onDockMouseUp(app); };
}

// A session window closes at once when none of its tabs runs a program, or once the user said
// so; its tabs close with it.
void wireWindowClosing(App& app, const std::string& name, WindowHandlers& h) {
    // Shared by every call of this window's closing handler and kept alive by the handler's copy.
    struct State {
        std::atomic<bool> approved{false};
        std::atomic<bool> asking{false};
    };
    auto st = std::make_shared<State>();
    h.closing = [&app, name, st]() -> bool {
        if (!app.terms) return true;
        int busy = app.terms->busyCountForWindow(name);
        // Closes without asking when no tab is busy, the user already agreed, an update is running
        // or quitting was approved.
        if (busy == 0 || st->approved || app.updating || app.quitApproved) {
            // Ending the shells may take a moment: not on the user-interface thread.
            app.spawn([&app, name] { app.terms->closeWindowSessions(name); });
            return true;
        }
        // exchange returns the old value, so a second close while the dialog is up is refused
        // without a second dialog.
        if (st->asking.exchange(true)) return false; // the question is already up
        // The dialog runs on a spawned task and the handler refuses for now. Choosing Close sets
        // approved and closes the window again, and that call passes through the approved branch.
        app.spawn([&app, name, st, busy] {
            MessageDialog d;
            d.kind = MessageDialog::Kind::question;
            d.title = "Close window?";
            d.message = format("This window has %s still running. Close anyway?",
                               busy == 1 ? "a process" : format("%d processes", busy).c_str());
            d.buttons = {"Cancel", "Close"};
            d.defaultButton = "Cancel";
            d.cancelButton = "Cancel";
            // Without a shell the answer counts as Cancel.
            bool close = app.shell() && app.shell()->messageDialog(d) == "Close";
            // Cleared before returning, so a later close may ask again.
            st->asking = false;
            if (!close) return;
            st->approved = true;
            app.shell()->closeWindow(name);
        });
        return false;
    };
}

// Rejects empty names, names with a leading dot (".", ".." and hidden files), any slash and NUL.
// It runs after percent-decoding, so an encoded slash is refused as well.
bool bareIconName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

AssetResponse notFound() {
    // no-store keeps a missing icon from being cached once the file appears.
    return AssetResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}},
                         "404 page not found"};
}

} // namespace

void wireWindows(App& app) {
    // Both hooks hold the app by reference, so it must outlive the shell.
    app.assetMiddleware = [&app](const AssetRequest& request) { return serveIcons(app, request); };
    app.applyChrome = [&app] { applyChrome(app); };
    // The main window gets only the drop handler; docking and the close question apply to session
    // windows.
    if (WindowShell* shell = app.shell()) {
        WindowHandlers h;
        wireFileDrop(app, "main", h);
        shell->setWindowHandlers("main", std::move(h));
    }
}

WindowPrefs GetWindowPrefs(App& app) { return app.config ? app.config->windowPrefs() : WindowPrefs{}; }

// Prefs are stored first; when storing fails nothing is applied or emitted. The event carries the
// prefs read back from the config.
Result<void> SetWindowPrefs(App& app, const WindowPrefs& prefs) {
    if (!app.config) return fail(errConfigUnavailable);
    TRY(app.config->setWindowPrefs(prefs));
    applyChrome(app);
    app.emit("vesk:window-prefs", Json(app.config->windowPrefs()));
    return {};
}

// "#1a2b3c" gives {26, 43, 60}; "1a2b3c99" gives the same; "#12345" and "12x456" give none.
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
    // Invalid text is ignored and the previous tint stays.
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
    // Opacity is a percentage: 85 becomes 0.85.
    c.opacity = p.opacity / 100.0;
    {
        // Read under tintMu so a concurrent SetWindowTint cannot mix channels from two tints.
        std::lock_guard lock(app.tintMu);
        c.tintR = app.tintR;
        c.tintG = app.tintG;
        c.tintB = app.tintB;
    }
    shell->applyChrome(c);
}

bool overDockBand(const WindowRect& s, const WindowRect& m) {
    // Strict overlap of two rectangles. With main at x 0, y 0 and height 800, a session at x 300,
    // y 100 is over (300 < 320, 0 < 144); at x 320 it is not (320 < 320 fails).
    return s.x < m.x + kDockBandWidth && m.x < s.x + s.width && s.y < m.y + m.height && m.y < s.y + kTitleBandHeight;
}

std::string sessionWindowURL(const std::string& name, const std::string& folder, const std::string& tabID) {
    std::string url = "/?win=session&wn=" + queryEscape(name);
    if (!folder.empty()) url += "&dir=" + queryEscape(folder);
    if (!tabID.empty()) url += "&sid=" + queryEscape(tabID);
    return url;
}

std::string newSessionWindow(App& app, const std::string& name, const std::string& folder, int x, int y) {
    // A given name is used as it stands.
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
    // Prefs with a custom size replace 920×620; the minimums always apply.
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
    // Chrome is applied again after opening so the new window gets it.
    applyChrome(app);
}

void OpenSessionWindow(App& app, const std::string& folder) { newSessionWindow(app, "", folder, 0, 0); }

Result<void> DetachSessionToWindow(App& app, const std::string& tabID, int x, int y) {
    if (!app.terms) return fail(errNoTerminals);
    // The number is used up even when the tab turns out not to exist.
    std::string name = nextSessionName(app);
    // An unknown tab returns an error and opens no window.
    if (!app.terms->setWindow(tabID, name)) return fail(errNoSuchSession);
    // The tab is moved first; the new window's URL names it, so its page can take it up.
    newSessionWindowNamed(app, name, "", tabID, x, y);
    return {};
}

Result<void> ReturnSessionToMain(App& app, const std::string& tabID) {
    if (!app.terms) return fail(errNoTerminals);
    if (!app.terms->setWindow(tabID, "main")) return fail(errNoSuchSession);
    // Sends the tab's record so the main page adopts it. If the list no longer holds the tab,
    // nothing is sent but the main window is still focused.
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
    // dockWindow holds at most one name. A window over the band claims it, and a window leaving
    // clears it only if the name was its own.
    bool was = false;
    {
        std::lock_guard lock(app.dockMu);
        was = app.dockWindow == name;
        if (over) app.dockWindow = name;
        else if (was) app.dockWindow.clear();
    }
    // Emits only when this window's hover state changed.
    if (over != was) app.emit("vesk:dock-hover", over);
}

void onDockMouseUp(App& app) {
    std::string name;
    {
        std::lock_guard lock(app.dockMu);
        // Taking and clearing in one step makes a second mouse-up do nothing.
        name = std::exchange(app.dockWindow, "");
    }
    if (name.empty()) return;
    app.emit("vesk:dock-hover", false);
    if (!app.terms) return;
    // The emptied session window stays open.
    for (const auto& s : app.terms->list())
        if (s.Window == name && !s.Exited) (void)ReturnSessionToMain(app, s.ID);
}

namespace {

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January).
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The byte range a Range header asks of a file of `size` bytes: none when the header is absent,
// names several ranges or is not understood (the whole file is served); an empty range when
// nothing of it lies in the file.
struct ByteRange {
    bool satisfiable = true;
    size_t first = 0, last = 0;
};
// For a 1000-byte file: "bytes=0-499" gives 0–499, "bytes=-200" gives 800–999, "bytes=900-" gives
// 900–999, "bytes=1000-" is unsatisfiable, and "bytes=5-2" or "bytes=0-1,5-6" give none.
std::optional<ByteRange> parseRange(std::string_view h, size_t size) {
    if (!h.starts_with("bytes=")) return std::nullopt;
    h.remove_prefix(6);
    auto dash = h.find('-');
    if (dash == std::string_view::npos || h.find(',') != std::string_view::npos) return std::nullopt;
    auto num = [](std::string_view t) -> std::optional<size_t> {
        t = trimSpace(t);
        // At most 18 digits keeps the value below 2^64, so stoull neither overflows nor throws.
        if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        return static_cast<size_t>(std::stoull(std::string(t)));
    };
    std::string_view a = trimSpace(h.substr(0, dash)), b = trimSpace(h.substr(dash + 1));
    ByteRange r;
    if (a.empty()) { // the last b bytes
        auto n = num(b);
        if (!n) return std::nullopt;
        // A zero-length suffix, or any suffix of an empty file, is unsatisfiable.
        if (*n == 0 || size == 0) return ByteRange{false};
        r.first = size - std::min(*n, size);
        r.last = size - 1;
        return r;
    }
    auto first = num(a);
    if (!first) return std::nullopt;
    // An open end counts as SIZE_MAX and is clamped to the last byte below.
    std::optional<size_t> last = b.empty() ? std::optional<size_t>(SIZE_MAX) : num(b);
    if (!last || *last < *first) return std::nullopt;
    if (*first >= size) return ByteRange{false};
    r.first = *first;
    r.last = std::min(*last, size - 1);
    return r;
}

} // namespace

std::string httpDate(int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    return format("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
    char day[4] = {}, mon[4] = {}, zone[4] = {};
    int d = 0, y = 0, hh = 0, mm = 0, ss = 0, used = 0;
    std::string t(text);
    // Exactly eight fields, the whole text consumed (%n) and the zone "GMT"; the day name is read
    // but not compared with the date.
    if (std::sscanf(t.c_str(), "%3s, %d %3s %d %d:%d:%d %3s%n", day, &d, mon, &y, &hh, &mm, &ss, zone, &used) != 8 ||
        static_cast<size_t>(used) != t.size() || std::string_view(zone) != "GMT")
        return std::nullopt;
    struct tm tm {};
    // -1 marks a month name not found in kMonths.
    tm.tm_mon = -1;
    for (int i = 0; i < 12; ++i)
        if (std::string_view(mon) == kMonths[i]) tm.tm_mon = i;
    // Seconds up to 60 allow a leap second.
    if (tm.tm_mon < 0 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    tm.tm_mday = d;
    tm.tm_year = y - 1900;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // timegm reads the fields as UTC.
    return static_cast<int64_t>(timegm(&tm));
}

std::optional<AssetResponse> serveIcons(App& app, const AssetRequest& req) {
    // Other paths return none so other handlers can serve them.
    if (!req.path.starts_with(kIconPrefix)) return std::nullopt;
    std::string name;
    if (!app.config || !percentDecode(std::string_view(req.path).substr(kIconPrefix.size()), name) ||
        !bareIconName(name))
        return notFound();
    std::string file = joinPath(app.config->iconsDir(), name);
    struct stat st {};
    // Only regular files are served; folders and missing files get 404.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound();
    auto bytes = readFileCapped(file, kIconReadCap);
    if (!bytes) {
        logLine("icons", bytes.error().message());
        return notFound();
    }
    // Whole seconds, the resolution of HTTP dates, so the comparisons below agree with the
    // Last-Modified header.
    int64_t modified = st.st_mtim.tv_sec;

    AssetResponse r;
    r.headers = {{"Content-Type", contentTypeFor(name)},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Cache-Control", kIconCache},
                 {"Last-Modified", httpDate(modified)},
                 {"Accept-Ranges", "bytes"}};
    // 304 carries the headers but no body and is decided before any Range.
    if (auto since = parseHttpDate(req.header("If-Modified-Since")); since && modified <= *since) {
        r.status = 304;
        return r;
    }
    auto range = parseRange(req.header("Range"), bytes->size());
    // A range only holds while the file is still the one the page read first.
    if (std::string ifRange = req.header("If-Range"); range && !ifRange.empty()) {
        // An If-Range that is not a date, or a date older than the file, drops the range and
        // serves the whole file.
        auto at = parseHttpDate(ifRange);
        if (!at || modified > *at) range.reset();
    }
    if (range && !range->satisfiable) {
        r.status = 416;
        r.headers.emplace_back("Content-Range", format("bytes */%zu", bytes->size()));
        return r;
    }
    if (range) {
        r.status = 206;
        r.headers.emplace_back("Content-Range", format("bytes %zu-%zu/%zu", range->first, range->last, bytes->size()));
        // A range of 0–499 yields 500 bytes.
        r.body = bytes->substr(range->first, range->last - range->first + 1);
        return r;
    }
    r.body = std::move(*bytes);
    return r;
}

void bindWindows(BoundTable& t) {
    // Each call is registered under the name the page uses; the lambda's parameters after App give
    // the arguments it expects.
    t.add("GetWindowPrefs", [](App& app) { return GetWindowPrefs(app); });
    t.add("SetWindowPrefs", [](App& app, WindowPrefs prefs) { return SetWindowPrefs(app, prefs); });
    t.add("SetWindowTint", [](App& app, std::string colour) { SetWindowTint(app, colour); });
    t.add("OpenSessionWindow", [](App& app, std::string folder) { OpenSessionWindow(app, folder); });
    t.add("DetachSessionToWindow",
          [](App& app, std::string tabID, int x, int y) { return DetachSessionToWindow(app, tabID, x, y); });
    t.add("ReturnSessionToMain", [](App& app, std::string tabID) { return ReturnSessionToMain(app, tabID); });
    // The frameless windows' own controls, for the page's title bands; "main" is the main window.
    t.add("WindowMinimise", [](App& app, std::string name) {
        // Without a shell these window controls do nothing and report nothing.
        if (app.shell()) app.shell()->minimiseWindow(name);
    });
    t.add("WindowToggleMaximise", [](App& app, std::string name) {
        if (app.shell()) app.shell()->toggleMaximiseWindow(name);
    });
    t.add("WindowClose", [](App& app, std::string name) {
        if (app.shell()) app.shell()->closeWindow(name);
    });
    t.add("WindowStartMove", [](App& app, std::string name) {
        if (app.shell()) app.shell()->startWindowMove(name);
    });
}

} // namespace vesk
