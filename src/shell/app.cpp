/*
 * Holds the desktop process's App service: start-up wiring of each subsystem, the vault slot,
 * events to the window, the quit question and a small pool of tasks and loops. ServiceStartup
 * fills the shared fields in a fixed order, and markStarted with FrontendReady hand over a parked
 * link once both have happened. Vault access is guarded by vaultMu_, the link state by linkMu_,
 * streams by streamMu_ and threads by taskMu_. bindApp registers the shell's own operations that
 * the page calls.
 */
#include "shell/app.h"

#include <cctype>

#include "claude/integrations.h"
#include "agent/bound/keepawake.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/version.h"
#include "boards/bound/boards.h"
#include "cloud/bound/cloud.h"
#include "cloud/bound/mirror.h"
#include "dbbrowser/bound/databases.h"
#include "library/docpreview.h"
#include "library/notes.h"
#include "library/docsave.h"
#include "library/bound/documents.h"
#include "platform/desktop_services.h"
#include "shell/bound.h"
#include "shell/telemetry.h"
#include "shell/update.h"
#include "shell/watcher.h"
#include "store/config.h"
#include "store/vault.h"
#include "terminal/bound/accounts.h"
#include "claude/claudesettings.h"
#include "terminal/term.h"
#include "terminal/bound/terminal.h"
#include "terminal/termstream.h"

namespace vesk {

// needVault returns this whenever vault_ is empty, whether the vault never opened or was dropped
// since.
const Error errVaultUnavailable = Error::make(
    "Vesk's vault did not open when Vesk started (the keychain refused access). Quit and reopen Vesk, and allow "
    "keychain access when the system asks");

App::App(WindowShell* shell)
    : notes(notesSlot()), keepAwake(std::make_unique<vesk::keepAwake>(systemPowerRequests())),
      exposureScan(std::make_unique<exposureScanner>()), saves(std::make_unique<documentSaves>()),
      previews(std::make_unique<documentPreviews>()), shell_(shell) {}

// The watcher is reset first so none of its passes reads fields being torn down. Tasks and loops
// are swapped out under taskMu_ and joined outside it, so a finishing task that calls spawn does
// not wait on a lock held here. Every thread gets its stop request before any is joined, and the
// local lists join them on destruction, loops before tasks.
App::~App() {
    stopClaudeAccounts();
    watcher.reset(); // its passes read the rest of App
    std::list<Task> tasks;
    std::list<std::jthread> loops;
    {
        std::lock_guard lock(taskMu_);
        tasks.swap(tasks_);
        loops.swap(loops_);
    }
    for (auto& t : tasks) t.thread.request_stop();
    for (auto& l : loops) l.request_stop();
    // jthread's destructor joins each task.
}

// A name of "term:sessions" wakes the mirror even without a shell; every other name only goes to
// the shell.
void App::emit(std::string_view name) {
    // The mirror host re-reads the tab list after every change of it.
    if (name == "term:sessions") wakeMirror(*this);
    if (shell_) shell_->emit(name, std::nullopt);
}

void App::emit(std::string_view name, const Json& data) {
    if (shell_) shell_->emit(name, dumpJson(data));
}

// The pointer stays valid after dropVault, because the shared_ptr moves into droppedVaults_
// instead of being freed.
Result<Vault*> App::needVault() {
    std::lock_guard lock(vaultMu_);
    if (!vault_) return fail(errVaultUnavailable);
    return vault_.get();
}

// Three answers: empty while the vault is open, a fixed restart hint when it is closed with no
// start-up error (as after dropVault), and otherwise the advice from vaultProblemText.
std::string App::VaultProblem() const {
    std::lock_guard lock(vaultMu_);
    if (vault_) return "";
    if (!vaultError_) return "Vesk's vault is closed. Quit and reopen Vesk.";
    return vaultProblemText(*vaultError_);
}

// Fixed phrases in the error text select keyring advice; any other message is trimmed and
// capitalised, e.g. "failed to read key. " becomes "The vault did not open: Failed to read key.
// Then quit and reopen Vesk."
std::string vaultProblemText(const Error& why) {
    const std::string text = why.message();
    const auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
    const char* restart = " Then quit and reopen Vesk.";
    if (has("collection/login") || has("no login collection"))
        return std::string("The system keyring (the Secret Service) runs without a login keyring, so Vesk cannot keep "
                           "the vault's key in it. Create a keyring named Login in Passwords and Keys, or start the "
                           "keyring unlocked from your desktop session (gnome-keyring-daemon --unlock --components=secrets).") +
               restart;
    if (has("keyring is locked"))
        return std::string("The system keyring is locked, so Vesk cannot read the vault's key. Unlock it in Passwords "
                           "and Keys, or log out and in again.") +
               restart;
    if (has("cannot be reached") || has("no session bus") || has("connecting to the session bus") ||
        has("ServiceUnknown"))
        return std::string("The vault's key is kept in the system keyring (the Secret Service), and no keyring is "
                           "running in this session. Log in to a desktop session that starts one, or start GNOME "
                           "Keyring with gnome-keyring-daemon --start --components=secrets.") +
               restart;
    std::string cause = text;
    while (!cause.empty() && (cause.back() == '.' || cause.back() == ' ')) cause.pop_back();
    if (!cause.empty()) cause[0] = char(std::toupper(static_cast<unsigned char>(cause[0])));
    return "The vault did not open: " + cause + "." + restart;
}

// A second call returns early, since vault_ is already empty.
void App::dropVault() {
    std::lock_guard lock(vaultMu_);
    if (!vault_) return;
    vault_->close();
    droppedVaults_.push_back(std::move(vault_));
}

void App::focusMainWindow() {
    if (shell_) shell_->focusMainWindow();
}

bool App::started() const {
    std::lock_guard lock(linkMu_);
    return started_;
}

// Paired with FrontendReady: each sets its own flag under linkMu_, and whichever runs second takes
// the parked link, emptying pendingURL_ so it is replayed only once. handleURL then runs on a
// spawned thread, outside the lock.
void App::markStarted() {
    std::string replay;
    {
        std::lock_guard lock(linkMu_);
        started_ = true;
        // The page was ready before start-up ended: nobody else will replay a parked link.
        if (frontendReady_) replay = std::exchange(pendingURL_, "");
    }
    if (!replay.empty()) spawn([this, replay] { handleURL(replay); });
}

Result<void> App::ServiceStartup() {
    // Each step waits for the one before it; the loops start only once what they read is set.
    if (auto cfg = newConfigStore()) {
        config = std::move(*cfg);
    } else {
        logLine("config", cfg.error().message());
        // A config.json that cannot be read does not stop start-up; the detached store stands in.
        config = configStore::detached();
    }
    startTerminals(*this);
    startDatabases(*this);
    watcher = newWatcher(*this); // after the tabs it reads; the vault may come later
    // Checks watcher on each call, so it does nothing once the destructor has reset it.
    wakeWatcher = [this] { if (watcher) watcher->kickCheap(); };
    // A vault failure does not fail start-up: the error is kept for VaultProblem, and needVault
    // answers errVaultUnavailable.
    if (auto v = openVault()) {
        std::lock_guard lock(vaultMu_);
        vault_ = std::move(*v);
    } else {
        logLine("vault", v.error().message());
        std::lock_guard lock(vaultMu_);
        vaultError_ = v.error();
    }
    startCloud(*this);
    startBoards(*this);
    startDocuments(*this); // its link route must be set before a parked link is replayed
    markStarted();
    ensureClaudeHook();
    spawn([] { refreshIntegrations(); });
    startClaudeAccounts(*this);
    spawn([this] { trackLaunch(*this); });
    startUpdates(*this);
    // Every failure above is logged or recorded, so start-up returns success.
    return {};
}

// The chrome is applied first, then the same link handover as markStarted, seen from the page's
// side.
void App::FrontendReady() {
    if (applyChrome) applyChrome();
    std::string replay;
    {
        std::lock_guard lock(linkMu_);
        frontendReady_ = true;
        if (started_) replay = std::exchange(pendingURL_, "");
    }
    if (!replay.empty()) spawn([this, replay] { handleURL(replay); });
}

// Returns true at once during an update, after approval, or when there is no busy count or it is
// zero. Otherwise it asks; on "Quit" it calls the shell's quit yet returns false, and since
// askQuit set quitApproved, the next confirmQuit returns true. askQuit answers false without a
// shell, so quit is only reached with one.
bool App::confirmQuit() {
    if (updating || quitApproved) return true;
    std::optional<int> busy = busyTabs ? busyTabs() : std::nullopt;
    if (!busy || *busy == 0) return true;
    if (askQuit(*busy)) shell_->quit();
    return false;
}

bool App::askQuit(int busy) {
    MessageDialog d;
    d.kind = MessageDialog::Kind::question;
    d.title = "Quit Vesk?";
    // busy 1 gives "1 terminal session has a running process. Quit anyway?"; busy 3 gives "3
    // terminal sessions have a running process. Quit anyway?".
    d.message = format("%d terminal %s a running process. Quit anyway?", busy,
                       busy == 1 ? "session has" : "sessions have");
    d.buttons = {"Cancel", "Quit"};
    d.defaultButton = "Cancel";
    d.cancelButton = "Cancel";
    // Any answer but "Quit", including Cancel, leaves quitApproved unset.
    if (!shell_ || shell_->messageDialog(d) != "Quit") return false;
    quitApproved = true;
    return true;
}

// Terminal restore state is saved before the databases and the watcher close, and keep-awake is
// released last.
void App::shutdown() {
    if (terms) terms->saveRestoreState();
    if (db) db->closeAll();
    if (watcher) watcher->close();
    releaseKeepAwake(*this);
}

Result<void> App::OpenInFinder(const std::string& path) { return openExternal(path); }

void App::OpenURL(const std::string& link) {
    // Only web and e-mail links: a page must not be able to open files or start programs.
    auto colon = link.find(':');
    // A link with no colon or one that starts with '/' is dropped silently.
    if (colon == std::string::npos || link[0] == '/') return;
    // A failure to open is only logged; the page gets no error back.
    if (auto res = openExternal(link); !res) logLine("open url", res.error().message());
}

void App::Notify(const std::string& title, const std::string& body) {
    // Each notification gets a fresh random id.
    if (shell_) shell_->notify(randomHex(8), title, body);
}

AppInfo App::GetAppInfo() { return AppInfo{"Vesk", kAppVersion, false}; }

Result<void> App::CopyText(const std::string& text, int clearAfterSeconds) {
    if (!shell_) return fail("the clipboard needs the desktop window");
    // A negative delay is clamped to zero, e.g. -5 becomes 0.
    return shell_->copyText(text, std::max(0, clearAfterSeconds));
}

void App::registerStream(const std::string& name, StreamHandler handler) {
    std::lock_guard lock(streamMu_);
    // Registering a name again replaces its handler.
    streams_[name] = std::move(handler);
}

App::StreamHandler App::streamHandler(std::string_view name) const {
    std::lock_guard lock(streamMu_);
    auto it = streams_.find(name);
    // Returns a copy so the caller runs the handler without holding streamMu_; an unknown name
    // yields an empty function.
    return it == streams_.end() ? StreamHandler() : it->second;
}

void App::spawn(std::function<void(std::stop_token)> fn) {
    std::lock_guard lock(taskMu_);
    // Finished tasks are joined here, so the list holds only the live ones and a few just done.
    std::erase_if(tasks_, [](Task& t) {
        if (!t.done->load()) return false;
        t.thread.join();
        return true;
    });
    // The flag is shared with the thread's lambda and set only after fn returns, so a task that a
    // later spawn sees as done joins with little or no wait.
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), done](std::stop_token st) {
                              fn(st);
                              done->store(true);
                          }),
                          done});
}

void App::spawn(std::function<void()> fn) {
    // The stop token is dropped, so fn never sees stop requests.
    spawn(std::function<void(std::stop_token)>([fn = std::move(fn)](std::stop_token) { fn(); }));
}

void App::spawnLoop(std::function<void(std::stop_token)> fn) {
    std::lock_guard lock(taskMu_);
    // Loops are never pruned or joined here; only the destructor stops and joins them.
    loops_.emplace_back(std::move(fn));
}

void App::waitTasks() {
    // Repeats because a joined task may have spawned more; returns once a swap finds the list
    // empty. Loops are not waited for.
    while (true) {
        std::list<Task> tasks;
        {
            std::lock_guard lock(taskMu_);
            tasks.swap(tasks_);
        }
        if (tasks.empty()) return;
        for (auto& t : tasks) t.thread.join();
    }
}

// Registers seven operations; each name becomes the id the page calls it by.
void bindApp(BoundTable& t) {
    t.add("FrontendReady", [](App& app) { app.FrontendReady(); });
    t.add("OpenInFinder", [](App& app, std::string path) { return app.OpenInFinder(path); });
    t.add("OpenURL", [](App& app, std::string link) { app.OpenURL(link); });
    t.add("Notify", [](App& app, std::string title, std::string body) { app.Notify(title, body); });
    t.add("GetAppInfo", [](App& app) { return app.GetAppInfo(); });
    t.add("VaultProblem", [](App& app) { return app.VaultProblem(); });
    t.add("CopyText", [](App& app, std::string text, int clearAfterSeconds) { return app.CopyText(text, clearAfterSeconds); });
}

} // namespace vesk
