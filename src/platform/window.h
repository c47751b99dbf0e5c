// What the back end needs of the window shell (GTK + WebKitGTK in the desktop module; a fake in
// tests): events to every window, the main window's focus, quitting, dialogs, notifications and
// the file manager. Every call may come from any thread unless it says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/assets.h"

namespace vesk {

// A message dialog with buttons; the answer is the label of the button chosen, or "" when the
// dialog was closed without one.
struct MessageDialog {
    enum class Kind { info, warning, error, question };
    Kind kind = Kind::info;
    std::string title;
    std::string message;
    std::vector<std::string> buttons; // empty: one "OK"
    std::string defaultButton;
    std::string cancelButton;
};

struct FileFilter {
    std::string name;                  // "Themes"
    std::vector<std::string> patterns; // "*.json"
};

// Open-file, open-folder and save dialogs; the answer is the chosen paths (empty on cancel).
struct FileDialog {
    enum class Kind { openFile, openFolder, save };
    Kind kind = Kind::openFile;
    std::string title;
    std::string defaultDir;
    std::string defaultName; // save: the suggested file name
    std::vector<FileFilter> filters;
    bool multiple = false;
    std::string acceptLabel; // the accepting button's label; empty: the toolkit's own
    bool createFolders = false; // the dialog may make new folders
};

// A window of the application besides the main one ("main"), created frameless.
struct WindowOptions {
    std::string name;
    std::string title;
    std::string url; // page address on the app origin: "/?win=session&wn=…"
    int width = 0, height = 0;
    int minWidth = 0, minHeight = 0;
    int x = 0, y = 0; // placed there when either is not 0, else where the shell puts new windows
};

// A window's position and size on the screen, in pixels.
struct WindowRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// What a window reports to the back end; each runs on the user-interface thread and may be empty.
struct WindowHandlers {
    // The window moved.
    std::function<void()> moved;
    // The user released the mouse at the end of moving the window.
    std::function<void()> moveEnded;
    // Files were dropped on the page; target holds the attributes of the drop target (may be empty).
    std::function<void(const std::vector<std::string>& paths, const std::map<std::string, std::string>& target)>
        filesDropped;
    // The window is asked to close; false keeps it open.
    std::function<bool()> closing;
};

// The look every window shares. Only the opacity shows here; the blur and the tint are kept for
// systems with a backdrop material.
struct WindowChrome {
    int blur = 12;
    uint8_t tintR = 0, tintG = 0, tintB = 0;
    double opacity = 1.0; // 0.1 to 1
};

class WindowShell {
public:
    virtual ~WindowShell() = default;
    // One event to every window's page; dataJson is the JSON of the one data value, if any.
    virtual void emit(std::string_view name, const std::optional<std::string>& dataJson) = 0;
    // Restores the main window from minimised and gives it the focus.
    virtual void focusMainWindow() = 0;
    // Quits the application (on the user-interface thread; returns at once).
    virtual void quit() = 0;
    // Shows a dialog on the user-interface thread and waits for it to close.
    virtual std::string messageDialog(const MessageDialog& dialog) = 0;
    virtual std::vector<std::string> fileDialog(const FileDialog& dialog) = 0;
    // A desktop notification; failures are the shell's own business.
    virtual void notify(const std::string& id, const std::string& title, const std::string& body) = 0;
    // Puts text on the clipboard. With clearAfterSeconds > 0 the text is a secret: it carries the
    // password-manager hint, is never handed to a clipboard manager, and is cleared after that
    // time unless the clipboard holds something else by then.
    virtual Result<void> copyText(const std::string& text, int clearAfterSeconds) {
        (void)text;
        (void)clearAfterSeconds;
        return fail("this window has no clipboard");
    }

    // ---- windows, addressed by name ("main" is the main window) ----
    // Handlers of a window, kept by name: set them before opening the window, or at any time for
    // the main window. Replaces the window's earlier handlers.
    virtual void setWindowHandlers(const std::string& name, WindowHandlers handlers) = 0;
    // Opens a window showing a page of the app; returns at once.
    virtual void openWindow(const WindowOptions& options) = 0;
    // Where a window is; none when it does not exist (or not yet).
    virtual std::optional<WindowRect> windowRect(const std::string& name) = 0;
    // Asks a window to close, as its close button would (its closing handler decides).
    virtual void closeWindow(const std::string& name) = 0;
    // Restores a window from minimised and gives it the focus; nothing when it does not exist.
    virtual void focusWindow(const std::string& name) = 0;
    virtual void minimiseWindow(const std::string& name) = 0;
    virtual void toggleMaximiseWindow(const std::string& name) = 0;
    // Starts moving a window with the pointer while the primary button is held.
    virtual void startWindowMove(const std::string& name) = 0;
    // Applies the chrome to every window of the application.
    virtual void applyChrome(const WindowChrome& chrome) = 0;
};

class StreamConn;

// What the window shell needs of the application; the desktop module's main wires App to it.
struct WindowHost {
    // Runs work off the user-interface thread.
    std::function<void(std::function<void()>)> spawn;
    // A call from the page ({"id": n, "args": [...]}): the answer's JSON text, or an error.
    std::function<Result<std::string>(std::string_view message)> call;
    // The handler of a named byte stream; empty when there is none. May be empty.
    std::function<std::function<void(StreamConn&)>(std::string_view name)> stream;
    // Answers a request of the app scheme (off the user-interface thread); none: the packed
    // front end answers. May be empty.
    std::function<std::optional<AssetResponse>(const AssetRequest&)> assets;
    // On the user-interface thread once the application starts, before the main window opens.
    std::function<void()> started;
    // On the user-interface thread when the main window is asked to close; false keeps it open.
    std::function<bool()> confirmQuit;
    // A link given to this start or a later one (off the user-interface thread).
    std::function<void(const std::string& link)> openLink;
    // On the user-interface thread when the application ends.
    std::function<void()> shutdown;
    // The web views' data folder.
    std::string profileDir;
    // The application's data folder (test builds read scripted dialog answers there).
    std::string dataFolder;
};

// One connection of a named byte stream between a page and the back end. The page sends small
// messages; the back end sends binary messages. Messages keep their order in each direction.
class StreamConn {
public:
    virtual ~StreamConn() = default;
    // The next message from the page; an error once the page or the connection is gone.
    virtual Result<std::string> receive() = 0;
    // One message to the page; an error once the page stopped reading.
    virtual Result<void> send(std::string_view message) = 0;
    virtual void close() = 0;
};

} // namespace vesk
