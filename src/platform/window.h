// What the back end needs of the window shell (GTK + WebKitGTK in the desktop module; a fake in
// tests): events to every window, the main window's focus, quitting, dialogs, notifications and
// the file manager. Every call may come from any thread unless it says otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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
