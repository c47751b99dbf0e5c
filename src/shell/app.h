// App: the one back-end service object of the desktop process. Its bound operations are the
// page's API (registered by bindApp, see shell/bound.h); the window shell calls
// ServiceStartup when the application starts, confirmQuit when asked to quit and shutdown at the
// end. App also works without a window (shell() is null): emit then does nothing, which is how
// tests drive every operation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "platform/assets.h"
#include "platform/window.h"
#include "terminal/accountcache.h"
#include "store/notes_slot.h"

namespace vesk {

class Vault;
class boardApp;
class cloudState;
class HostingLogStreams;
class mirrorHost;
class configStore;
class dbManager;
class keepAwake;
class exposureScanner;
class termManager;
class termWaker;
class watcher;

extern const Error errVaultUnavailable;
// The sentence the secrets page shows for the error that kept the vault shut.
std::string vaultProblemText(const Error& why);

struct AppInfo {
    std::string name;
    std::string version;
    bool dev = false;
};
inline auto recordFields(const AppInfo*) {
    using R = AppInfo;
    return rec::fields(rec::req("name", &R::name), rec::req("version", &R::version), rec::req("dev", &R::dev));
}

// Where the link router hands links to the subsystems that act on them; an empty route drops
// its links. Each subsystem sets its own at start-up.
struct LinkRoutes {
    std::function<void(const std::string& link)> card;           // vesk://card/<id>?project=…
    std::function<void(const std::string& link)> document;       // vesk://document/<id>
    std::function<Result<void>(const std::string& id)> dbConn;   // vesk://db/conn?id=…
    std::function<Result<void>(const std::string& path)> dbFile; // vesk://db/file?path=…
    // vesk://auth/verify?token=…: signs in when a sign-in started on this computer is pending;
    // emits the sign-in events itself.
    std::function<void(const std::string& token)> verifySignIn;
};

// The answer of the sign-in link while no sign-in started on this computer is pending.
extern const char* const kNoSignInPending;

class documentSaves;
class documentPreviews;
class pendingCardEntry;
struct cardBinding;

class App {
public:
    explicit App(WindowShell* shell = nullptr);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    void setShell(WindowShell* shell) { shell_ = shell; }
    WindowShell* shell() const { return shell_; }

    // One event with no data or one data value to every window; nothing without a shell.
    void emit(std::string_view name);
    void emit(std::string_view name, const Json& data);
    // The vault opened at start-up, or errVaultUnavailable.
    Result<Vault*> needVault();
    // Why the vault did not open, in a sentence that says what to do; empty while it is open.
    std::string VaultProblem() const;
    // Closes the vault; later calls get errVaultUnavailable. The object lives on until App ends,
    // so a caller still holding it meets a closed database rather than freed memory.
    void dropVault();
    void focusMainWindow();

    // Shell hooks.
    Result<void> ServiceStartup();
    bool confirmQuit();
    // The quit question for busy tabs ("Quit Vesk?"); true when the user chose "Quit", which
    // also sets quitApproved.
    bool askQuit(int busy);
    void shutdown();

    // Bound operations of the shell.
    void FrontendReady();
    Result<void> OpenInFinder(const std::string& path);
    void OpenURL(const std::string& link);
    void Notify(const std::string& title, const std::string& body);
    AppInfo GetAppInfo();
    // Text to the clipboard; with clearAfterSeconds > 0 as a secret that is cleared after that
    // time unless something else was copied since (the page itself cannot clear it later).
    Result<void> CopyText(const std::string& text, int clearAfterSeconds);

    // The link router: routes one vesk:// link, or parks it until start-up has finished and
    // the page is ready.
    void handleURL(const std::string& link);
    bool started() const;

    // Named byte streams: the shell calls the handler once per connection a page opens, on a
    // thread of its own, and closes the connection when the handler returns.
    using StreamHandler = std::function<void(StreamConn& conn)>;
    void registerStream(const std::string& name, StreamHandler handler);
    StreamHandler streamHandler(std::string_view name) const;

    // Runs fn on a thread of its own; App asks it to stop and joins it when it ends.
    void spawn(std::function<void(std::stop_token)> fn);
    void spawn(std::function<void()> fn);
    // Runs a loop that lasts as long as App (update checks, sync): waitTasks does not wait for
    // it; App asks it to stop and joins it when it ends.
    void spawnLoop(std::function<void(std::stop_token)> fn);
    // Waits for every task spawned so far (tests).
    void waitTasks();

    // The configuration store, opened at start-up (a detached in-memory store when config.json
    // could not be read).
    std::unique_ptr<configStore> config;
    // Signed-in Claude e-mail addresses per configuration folder.
    claudeEmailCache accountCache;

    LinkRoutes links;
    // The notes store's operations, set by the notes library at start-up; empty: no notes.
    NoteSlot notes;
    // Answers app-scheme requests before the packed front end (serveIcons plugs in here); an
    // empty answer passes the request on. Runs off the user-interface thread.
    std::function<std::optional<AssetResponse>(const AssetRequest& request)> assetMiddleware;
    // Busy terminal tabs (live tabs whose shell has a running child); empty without a manager.
    std::function<std::optional<int>()> busyTabs;
    // Terminal tabs (made at start-up) and the `term` stream's waker (made with its first page).
    std::shared_ptr<termManager> terms;
    std::mutex termWakeMu;
    std::shared_ptr<termWaker> termWake;
    // Database sessions (made at start-up).
    std::shared_ptr<dbManager> db;
    // The change watcher, made at start-up; call refresh/refreshRepo after changing what the
    // workspace snapshot shows.
    std::unique_ptr<vesk::watcher> watcher;
    // Re-applies the window chrome once the page is ready.
    std::function<void()> applyChrome;
    // Wakes the change watcher for a pass soon, without blocking; empty while no watcher runs.
    std::function<void()> wakeWatcher;
    // The keep-awake state with the system's power requests (tests give it a fake).
    std::unique_ptr<vesk::keepAwake> keepAwake;
    // The transcript exposure scanner (one pass at a time, started by the watcher).
    std::unique_ptr<exposureScanner> exposureScan;
    // The cloud account's state (cloud/bound/cloud.h makes it).
    std::shared_ptr<cloudState> cloud;
    // Terminal mirroring's host (cloud/bound/mirror.h makes it; null without a terminal manager).
    std::atomic<std::shared_ptr<mirrorHost>> mirror;
    // The boards: the board runtime and its pulls (boards/bound/boards.h makes it).
    std::shared_ptr<boardApp> boardRT;
    // Card starts parked until the page opens their tab: token -> entry (shell/cardstarts.h).
    std::mutex cardStartMu;
    std::map<std::string, std::shared_ptr<pendingCardEntry>> cardStarts;
    // How long a card start waits for the page to take its token, and again for the tab.
    std::chrono::steady_clock::duration cardTabWait = std::chrono::seconds(15);
    // A tab bound to a card was closed (set by the boards; runs on a thread of its own).
    std::function<void(const cardBinding& card, const std::string& tabID)> cardTabClosed;
    // The hosting page's live log streams (hosting/bound/hosting.cpp makes them).
    std::shared_ptr<HostingLogStreams> hostingLogs;

    // The document saves in progress and their last failures (library/docsave.h).
    std::unique_ptr<documentSaves> saves;
    // The documents page's thumbnails and the slots that make them (library/docpreview.h).
    std::unique_ptr<documentPreviews> previews;
    // True while a pass of the captured-document ingestion runs.
    std::atomic<bool> ingesting{false};
    std::atomic<bool> updating{false};
    std::atomic<bool> quitApproved{false};
    std::atomic<int64_t> sessionWinSeq{0};
    // The window tint, set by the page after it loads (guarded by tintMu).
    std::mutex tintMu;
    uint8_t tintR = 243, tintG = 248, tintB = 236;
    // The session window whose title band is over the main window's docking band, or "".
    std::mutex dockMu;
    std::string dockWindow;
    // The chats answering now: chat id -> the stop of its running turn (guarded by chatMu).
    std::mutex chatMu;
    std::map<std::string, std::stop_source> chatRuns;

private:
    void route(const std::string& link);
    void markStarted();

    WindowShell* shell_ = nullptr;
    mutable std::mutex vaultMu_;
    std::shared_ptr<Vault> vault_;
    std::optional<Error> vaultError_; // why it did not open at start-up
    std::vector<std::shared_ptr<Vault>> droppedVaults_;

    mutable std::mutex linkMu_;
    bool started_ = false;
    bool frontendReady_ = false;
    std::string pendingURL_;

    mutable std::mutex streamMu_;
    std::map<std::string, StreamHandler, std::less<>> streams_;

    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex taskMu_;
    std::list<Task> tasks_;
    std::list<std::jthread> loops_;
};

} // namespace vesk
