/*
 * Runs each terminal tab as a shell on a pseudo terminal served by two threads: a reader that adds
 * output to a bounded backlog and hands each chunk to subscribers under the tab's lock, and a
 * writer that drains a bounded input queue into the terminal. A detached waiter per tab marks it
 * exited when the shell ends and lowers a process-wide count that the destructor waits on. The
 * manager's lock guards the id map and creation order, and each tab's lock guards its public
 * fields, backlog, offset and subscribers; code holding both takes the manager's first. Closing
 * unlists the tab, ends the shell, closes queue and terminal so both threads stop, then joins
 * them.
 */
#include "terminal/term.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/process.h"
#include "library/documents.h"
#include "platform/pty.h"
#include "store/datadir.h"
#include "terminal/termlog.h"

extern char** environ;

namespace vesk {

const Error errNoSuchSession = Error::make("no such session");
const Error errSessionEnded = Error::make("session has ended");
const Error errInputNotRead = Error::make("the program in this tab is not reading what you type");

// ---- JSON ----

// ---- a tab ----

namespace {

// Typed input waiting for the tab's writer; never blocks the caller.
class inputQueue {
public:
    // Returns true after close, so input for a closing tab is dropped without error; returns false
    // only when kTermInputQueue (4096) items already wait, which writeBytes turns into
    // errInputNotRead.
    bool push(std::string item) {
        std::lock_guard lock(mu_);
        if (closed_) return true;
        if (items_.size() >= kTermInputQueue) return false;
        items_.push_back(std::move(item));
        cv_.notify_one();
        return true;
    }
    // Blocks until an item arrives or the queue closes; after close it returns nullopt, which ends
    // the writer's loop in feed.
    std::optional<std::string> pop() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (closed_) return std::nullopt;
        auto item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        items_.clear();
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> items_;
    bool closed_ = false;
};

// The newest kTermBacklog bytes; old bytes are dropped in bulk so appends stay cheap.
class backlogBuffer {
public:
    // buf_ keeps a dead prefix of start_ bytes. Example with K = 4 MiB: after 6 MiB of small
    // appends start_ is 2 MiB and view() is the last 4 MiB; at 8 MiB start_ reaches 4 MiB, one
    // erase moves 4 MiB and start_ returns to 0, so the copy runs about once per K bytes and the
    // buffer stays under about 2K.
    void append(std::string_view chunk) {
        buf_.append(chunk);
        if (buf_.size() - start_ > kTermBacklog) start_ = buf_.size() - kTermBacklog;
        if (start_ >= kTermBacklog) {
            buf_.erase(0, start_);
            start_ = 0;
        }
    }
    // Points into buf_, so it is valid only until the next append; callers hold the tab's lock.
    std::string_view view() const { return std::string_view(buf_).substr(start_); }

private:
    std::string buf_;
    size_t start_ = 0;
};

// HOME when set and non-empty, else the password entry of the current user, else "/" (also when
// that lookup fails or its buffer is too small).
std::string homeDir() {
    if (auto h = getEnv("HOME"); h && !h->empty()) return *h;
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
    return "/";
}

// Trailing slashes go first, keeping a lone "/", so "/home/u/" gives "u"; when the base name comes
// back empty the stripped path itself is the title.
std::string lastElement(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::string b = baseName(p);
    return b.empty() ? p : b;
}

// At most the last n bytes, e.g. a 10-byte s with n = 4 gives its last 4; n at or above the size
// gives all of s.
std::string lastBytes(std::string_view s, size_t n) { return std::string(s.size() > n ? s.substr(s.size() - n) : s); }

} // namespace

// The manager's map and the waiter thread hold it by shared_ptr, while the reader and writer
// threads hold a raw pointer, so both must be joined before the last shared_ptr goes; closeSession
// joins them.
struct termTab {
    // Set before registration, never changed.
    std::string id;
    std::unique_ptr<conPTY> ptmx;
    std::unique_ptr<shellProcess> cmd;
    inputQueue input;
    // Set by closeSession before the queue and terminal close, so failures seen afterwards make
    // the threads return instead of logging.
    std::atomic<bool> closed{false};

    std::mutex mu; // guards everything below (Window is the manager's)
    termSession pub;
    backlogBuffer backlog;
    // Total bytes ever recorded; the backlog view covers offsets [offset - view size, offset).
    int64_t offset = 0;
    // Output of an earlier run from seedRestored, placed before the backlog when state is saved.
    std::string restored;
    // Called with mu held, so a callback must not call anything that locks this tab again.
    std::map<uint64_t, std::function<void(std::string_view, int64_t)>> subs;
    uint64_t nextSub = 0;

    std::thread reader, writer;

    bool ended() {
        std::lock_guard lock(mu);
        return pub.Exited;
    }

    // Appending, advancing the offset and notifying under one lock means an attach sees each chunk
    // either in its snapshot or as a live chunk, never both or neither.
    void record(std::string_view chunk) {
        std::lock_guard lock(mu);
        backlog.append(chunk);
        offset += static_cast<int64_t>(chunk.size());
        for (auto& [n, fn] : subs) fn(chunk, offset);
    }

    // Logs at most one write failure per tab and none once the shell has exited; a failure after
    // close returns at once, otherwise the loop drains input until the queue closes.
    void feed() {
        bool logged = false;
        while (auto item = input.pop()) {
            auto r = ptmx->Write(*item);
            if (r || logged || ended()) continue;
            if (closed.load()) return;
            termLog("session %s: writing to it failed: %s", id.c_str(), r.error().message().c_str());
            logged = true;
        }
    }

    // Failures not caused by closing are retried with a pause of 10, 20, 40 … 640, then 1280 ms,
    // where it stays because doubling stops once it reaches one second; a good read resets it.
    void read() {
        std::string buf(kTermReadChunk, '\0');
        int failures = 0;
        auto pause = std::chrono::milliseconds(10);
        for (;;) {
            auto r = ptmx->Read(buf.data(), buf.size());
            if (r) {
                // What else is waiting goes along: a fast program's output moves in fewer, larger
                // pieces (the terminal hands it over about 4 KiB at a time). A failure here shows
                // again on the next Read.
                size_t got = *r;
                while (got < buf.size()) {
                    auto more = ptmx->ReadAvailable(buf.data() + got, buf.size() - got);
                    if (!more || *more == 0) break;
                    got += *more;
                }
                record(std::string_view(buf.data(), got));
                if (failures > 0) {
                    termLog("session %s: reading its output works again after %d failed reads", id.c_str(), failures);
                    failures = 0;
                    pause = std::chrono::milliseconds(10);
                }
                continue;
            }
            if (r.error().is(errPtyClosed) || closed.load()) return;
            if (ended()) return;
            failures++;
            // Logs the first failure and every hundredth after, e.g. the 1st, 100th, 200th.
            if (failures == 1 || failures % 100 == 0)
                termLog("session %s: reading its output failed (%s, %d in a row); the shell still runs, so it reads again",
                        id.c_str(), r.error().message().c_str(), failures);
            std::this_thread::sleep_for(pause);
            if (pause < std::chrono::seconds(1)) pause *= 2;
        }
    }
};

// ---- the manager ----

namespace {
// Waiters outlive nothing: the manager waits for them before it goes.
struct waiterCount {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
};
// A function-local static, so one count spans every manager in the process and a destructor waits
// for the waiters of all of them.
waiterCount& waiters() {
    static waiterCount w;
    return w;
}
} // namespace

// Wraps emit to check quiet_ on each call; quiet_ is a shared_ptr captured by value, so copies of
// the hook kept by detached threads still see the flag and keep it alive.
termManager::termManager(termManagerHooks hooks) : hooks_(std::move(hooks)) {
    if (hooks_.emit)
        hooks_.emit = [fn = std::move(hooks_.emit), quiet = quiet_](const std::string& name) {
            if (!quiet->load()) fn(name);
        };
}

// Sets quiet first so the closes below send no events or card callbacks; ids are copied because
// closeSession takes mu_, and ending each shell lets the waiters finish so the wait can end.
termManager::~termManager() {
    quiet_->store(true);
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mu_);
        ids = order_;
    }
    for (auto& id : ids) closeSession(id);
    auto& w = waiters();
    std::unique_lock lock(w.mu);
    w.cv.wait(lock, [&] { return w.n == 0; });
}

void termManager::emit(const std::string& name) {
    if (hooks_.emit) hooks_.emit(name);
}

// Runs the hook on a detached thread, so setCard and syncCards, which hold mu_, never run it while
// that lock is held.
void termManager::emitLater(const std::string& name) {
    if (!hooks_.emit) return;
    std::thread([fn = hooks_.emit, name] { fn(name); }).detach();
}

// The returned shared_ptr keeps the tab alive after mu_ is released, even if it is closed
// meanwhile.
std::shared_ptr<termTab> termManager::find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

Result<termSession> termManager::createSession(const std::string& folderIn, int cols, int rows,
                                               const std::string& windowIn, const std::optional<cardBinding>& card) {
    // Sizes below 2x2 are refused before anything starts.
    if (cols < 2 || rows < 2)
        return fail(format("refusing to spawn at %dx%d — the surface must be measured first", cols, rows));
    std::string window = windowIn.empty() ? "main" : windowIn;
    std::string folder = folderIn.empty() ? homeDir() : folderIn;
    struct stat st;
    // A missing path or one that is not a directory (after following links) fails here.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(format("not a directory: %s", folder.c_str()));

    std::vector<std::string> argv = hooks_.shell;
    if (argv.empty()) argv = {userShell(), "-i"};
    std::string id = randomHex(8);

    std::vector<std::string> env;
    for (char** e = environ; e && *e; e++) env.emplace_back(*e);
    std::string data = dataDir();
    env.push_back("TERM=xterm-256color");
    env.push_back("COLORTERM=truecolor");
    env.push_back("VESK_TERMINAL=1");
    env.push_back("VESK_TERMINAL_SESSION=" + id);
    env.push_back("VESK_CLAUDE_SESSIONS_DIR=" + joinPath(data, "claude-sessions"));
    env.push_back("VESK_PROGRESS_DIR=" + joinPath(data, "progress"));
    env.push_back("VESK_KEEPAWAKE_DIR=" + joinPath(data, "keepawake"));
    env.push_back("VESK_CARDS_DIR=" + cardsDir());
    env.push_back("VESK_DOCUMENTS_DIR=" + documentsDropDir(data));
    if (card) {
        env.push_back("VESK_CARD=" + card->cardId);
        env.push_back("VESK_CARD_REF=" + card->cardRef);
        env.push_back("VESK_PROJECT_CLOUD_ID=" + card->cloudProjectId);
        env.push_back("VESK_CARD_BRIEF=" + card->brief);
    }

    // A failure to create the terminal returns its error; on a failed start below, the terminal is
    // closed before returning.
    auto pty = TRY(newConPTY(cols, rows));
    // Whatever the tab starts carries its id, and runs in a scope of its own where systemd offers one.
    auto cmd = startInConPTY(*pty, argv, folder, env,
                             shellTracking{"VESK_TERMINAL_SESSION=" + id, "vesk-tab-" + id + ".scope"});
    if (!cmd) {
        (void)pty->Close();
        return fail(cmd.error());
    }

    auto tab = std::make_shared<termTab>();
    tab->id = id;
    tab->ptmx = std::move(pty);
    tab->cmd = std::move(*cmd);
    tab->pub.ID = id;
    tab->pub.Path = folder;
    tab->pub.Title = lastElement(folder);
    tab->pub.Cols = cols;
    tab->pub.Rows = rows;
    tab->pub.CreatedAt = nowUnix();
    tab->pub.Window = window;

    {
        // The binding file is written under mu_; on failure the lock is dropped before the shell
        // is ended and reaped, and the tab, never registered, is discarded.
        std::unique_lock lock(mu_);
        if (card) {
            tab->pub.Card = *card;
            if (auto w = writeCardBinding(id, card->cardId, card->cardRef, card->cloudProjectId, card->brief); !w) {
                lock.unlock();
                tab->cmd->end();
                (void)tab->ptmx->Close();
                (void)tab->cmd->Wait();
                return fail(wrap(w.error(), "recording the card binding"));
            }
        }
        sessions_[id] = tab;
        order_.push_back(id);
    }
    // Threads start only after registration, so the tab is findable before any output or exit
    // event.
    startThreads(tab);
    emit("term:sessions");
    // Copied under the tab's lock because the waiter may already be setting Exited.
    std::lock_guard lock(tab->mu);
    return tab->pub;
}

// The waiter count rises before the waiter thread exists, so the destructor cannot see zero while
// one is being started; the waiter's shared_ptr keeps the tab alive until the shell is reaped.
void termManager::startThreads(const std::shared_ptr<termTab>& tab) {
    termTab* t = tab.get();
    t->reader = std::thread([t] { t->read(); });
    t->writer = std::thread([t] { t->feed(); });
    {
        std::lock_guard lock(waiters().mu);
        waiters().n++;
    }
    std::thread([tab, fn = hooks_.emit] {
        (void)tab->cmd->Wait();
        {
            std::lock_guard lock(tab->mu);
            tab->pub.Exited = true;
        }
        if (fn) {
            fn("term:exit:" + tab->id);
            fn("term:sessions");
        }
        auto& w = waiters();
        std::lock_guard lock(w.mu);
        w.n--;
        w.cv.notify_all();
    }).detach();
}

// Example: backlog of 100 bytes at offset 1000 starts at 900; from = 950 sends bytes 950–999, from
// = 1200 clamps to 1000 and sends nothing, from ≤ 900 sends the whole backlog. The snapshot and
// the subscription happen under one lock, so live chunks continue exactly at the snapshot's end
// offset; the detach holds a weak_ptr and does nothing once the tab is gone.
Result<termDetach> termManager::streamAttach(const std::string& id, int64_t from, termSend send) {
    auto tab = find(id);
    if (!tab) return fail(errNoSuchSession);
    std::lock_guard lock(tab->mu);
    std::string_view back = tab->backlog.view();
    int64_t start = tab->offset - static_cast<int64_t>(back.size());
    std::string_view snap = back;
    if (from > start) {
        int64_t at = std::min(from, tab->offset);
        snap = back.substr(static_cast<size_t>(at - start));
    }
    send(0, tab->offset, snap);
    uint64_t n = tab->nextSub++;
    tab->subs[n] = [send = std::move(send)](std::string_view chunk, int64_t end) { send(1, end, chunk); };
    std::weak_ptr<termTab> weak = tab;
    return termDetach([weak, n] {
        if (auto t = weak.lock()) {
            std::lock_guard l(t->mu);
            t->subs.erase(n);
        }
    });
}

// Refuses an exited tab; the snapshot is the whole backlog, and without a live callback nothing is
// subscribed and the detach is a no-op.
Result<termDetach> termManager::mirrorAttach(const std::string& id, std::function<void(std::string_view)> snapshot,
                                             std::function<void(std::string_view)> live) {
    auto tab = find(id);
    if (!tab) return fail(errNoSuchSession);
    std::lock_guard lock(tab->mu);
    if (tab->pub.Exited) return fail(errSessionEnded);
    if (snapshot) snapshot(tab->backlog.view());
    if (!live) return termDetach([] {});
    uint64_t n = tab->nextSub++;
    tab->subs[n] = [live = std::move(live)](std::string_view chunk, int64_t) { live(chunk); };
    std::weak_ptr<termTab> weak = tab;
    return termDetach([weak, n] {
        if (auto t = weak.lock()) {
            std::lock_guard l(t->mu);
            t->subs.erase(n);
        }
    });
}

Result<void> termManager::write(const std::string& id, std::string_view text) {
    // Input arrives base64-encoded; a decode failure returns its error.
    auto bytes = TRY(base64Decode(text));
    return writeBytes(id, bytes);
}

// Refuses an unknown or closing tab; a full queue logs and returns errInputNotRead instead of
// blocking.
Result<void> termManager::writeBytes(const std::string& id, std::string_view bytes) {
    auto tab = find(id);
    if (!tab || tab->closed.load()) return fail(errNoSuchSession);
    if (!tab->input.push(std::string(bytes))) {
        termLog("session %s: %zu sends wait for its program to read its input; this one is dropped", id.c_str(),
                kTermInputQueue);
        return fail(errInputNotRead);
    }
    return {};
}

// Sizes below 2 and unchanged sizes are ignored; the terminal is resized outside the lock and its
// error is dropped.
void termManager::resize(const std::string& id, int cols, int rows) {
    if (cols < 2 || rows < 2) return;
    auto tab = find(id);
    if (!tab) return;
    {
        std::lock_guard lock(tab->mu);
        if (tab->pub.Cols == cols && tab->pub.Rows == rows) return;
        tab->pub.Cols = cols;
        tab->pub.Rows = rows;
    }
    (void)tab->ptmx->Resize(cols, rows);
}

void termManager::setColor(const std::string& id, const std::string& v) {
    if (auto tab = find(id)) {
        std::lock_guard lock(tab->mu);
        tab->pub.Color = v;
    }
}

void termManager::setGroup(const std::string& id, const std::string& v) {
    if (auto tab = find(id)) {
        std::lock_guard lock(tab->mu);
        tab->pub.Group = v;
    }
}

void termManager::setCustomTitle(const std::string& id, const std::string& v) {
    if (auto tab = find(id)) {
        std::lock_guard lock(tab->mu);
        tab->pub.CustomTitle = v;
    }
}

// Unlike the colour, group and title setters, this one sends an event.
void termManager::setMirror(const std::string& id, std::vector<mirrorClient> viewers) {
    auto tab = find(id);
    if (!tab) return;
    {
        std::lock_guard lock(tab->mu);
        tab->pub.Mirror = std::move(viewers);
    }
    emit("term:sessions");
}

// Window is read under mu_ alone, the lock setWindow writes it under.
std::pair<std::string, bool> termManager::windowOf(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return {"", false};
    return {it->second->pub.Window, true};
}

bool termManager::setWindow(const std::string& id, const std::string& window) {
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return false;
        it->second->pub.Window = window;
    }
    emit("term:sessions");
    return true;
}

namespace {
// A tab is busy while its shell has a child process; an exited tab never is.
bool tabBusy(termTab& tab) {
    if (tab.ended()) return false;
    return !shellChildren(tab.cmd->pid()).empty();
}
} // namespace

bool termManager::sessionBusy(const std::string& id) {
    auto tab = find(id);
    return tab && tabBusy(*tab);
}

// Holds mu_ during every tab's process walk.
int termManager::busyCount() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [id, tab] : sessions_) n += tabBusy(*tab) ? 1 : 0;
    return n;
}

int termManager::busyCountForWindow(const std::string& window) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [id, tab] : sessions_)
        if (tab->pub.Window == window && tabBusy(*tab)) n++;
    return n;
}

std::string termManager::foregroundName(const std::string& id) {
    auto tab = find(id);
    if (!tab || tab->ended()) return "";
    return newestChildName(tab->cmd->pid());
}

std::vector<termSession> termManager::list() { return listTabs(true); }

std::vector<termSession> termManager::listWithoutBusy() { return listTabs(false); }

// order_ keeps creation order and changes together with sessions_, so at() finds each id; the
// process walk runs outside the tab's lock.
std::vector<termSession> termManager::listTabs(bool busy) {
    std::lock_guard lock(mu_);
    std::vector<termSession> out;
    out.reserve(order_.size());
    for (auto& id : order_) {
        auto& tab = sessions_.at(id);
        termSession copy;
        {
            std::lock_guard l(tab->mu);
            copy = tab->pub;
        }
        // One walk of /proc per tab: the costly part of a listing.
        if (busy) copy.Busy = !copy.Exited && !shellChildren(tab->cmd->pid()).empty();
        out.push_back(std::move(copy));
    }
    return out;
}

// The first value says whether the tab exists; the file is written before the in-memory binding,
// so a write failure leaves Card unchanged.
std::pair<bool, Result<void>> termManager::setCard(const std::string& id, const std::optional<cardBinding>& card) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return {false, {}};
    if (card) {
        if (auto w = writeCardBinding(id, card->cardId, card->cardRef, card->cloudProjectId, card->brief); !w)
            return {true, fail(w.error())};
    } else {
        removeCardBinding(id);
    }
    {
        std::lock_guard l(it->second->mu);
        it->second->pub.Card = card;
    }
    emitLater("term:sessions");
    return {true, {}};
}

// The first tab in creation order whose shell still runs and whose card id matches.
std::optional<std::string> termManager::tabForCard(const std::string& cardID) {
    std::lock_guard lock(mu_);
    for (auto& id : order_) {
        auto& tab = sessions_.at(id);
        std::lock_guard l(tab->mu);
        if (!tab->pub.Exited && tab->pub.Card && tab->pub.Card->cardId == cardID) return id;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, cardBinding>> termManager::liveCards() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, cardBinding>> out;
    for (auto& id : order_) {
        auto& tab = sessions_.at(id);
        std::lock_guard l(tab->mu);
        if (!tab->pub.Exited && tab->pub.Card) out.emplace_back(id, *tab->pub.Card);
    }
    return out;
}

// The files are the truth: a tab with a file takes its binding (replaced only when not sameCard),
// a tab without one loses its Card, exited tabs included; live lists the running tabs.
termManager::syncResult termManager::syncCards(const std::function<std::map<std::string, cardBinding>()>& reader) {
    std::lock_guard lock(mu_);
    syncResult res;
    if (reader) res.bindings = reader();
    for (auto& [id, tab] : sessions_) {
        std::lock_guard l(tab->mu);
        if (!tab->pub.Exited) res.live.insert(id);
        auto it = res.bindings.find(id);
        if (it != res.bindings.end()) {
            if (!tab->pub.Card || !tab->pub.Card->sameCard(it->second)) {
                tab->pub.Card = it->second;
                res.changed = true;
            }
        } else if (tab->pub.Card) {
            tab->pub.Card.reset();
            res.changed = true;
        }
    }
    if (res.changed) emitLater("term:sessions");
    return res;
}

void termManager::closeSession(const std::string& id) {
    std::shared_ptr<termTab> tab;
    std::optional<cardBinding> card;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return;
        tab = it->second;
        sessions_.erase(it);
        std::erase(order_, id);
        // Read in the same hold of the lock that unlists the tab: a binding pass after it takes the
        // file for a dead tab's and deletes it.
        card = readCardBinding(cardsDir(), id);
    }
    // The shell ends and closed is set before the queue and terminal close, so reader and writer
    // stop without logging.
    tab->cmd->end();
    tab->closed.store(true);
    tab->input.close();
    (void)tab->ptmx->Close();
    if (hooks_.clearClaudeSession) hooks_.clearClaudeSession(id);
    removeCardBinding(id);
    // Tabs ended because the app quits are not closed by the user: their cards stay claimed.
    if (card && hooks_.onCardTabClosed && !quiet_->load()) {
        card->brief.clear();
        std::thread([fn = hooks_.onCardTabClosed, c = *card, id] { fn(c, id); }).detach();
    }
    emit("term:sessions");
    // Joined only after the event, which is why termTab's raw pointers stay valid until here.
    if (tab->reader.joinable()) tab->reader.join();
    if (tab->writer.joinable()) tab->writer.join();
}

// Ids are collected first because closeSession takes mu_.
void termManager::closeWindowSessions(const std::string& window) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mu_);
        for (auto& id : order_)
            if (sessions_.at(id)->pub.Window == window) ids.push_back(id);
    }
    for (auto& id : ids) closeSession(id);
}

int termManager::shellPid(const std::string& id) {
    auto tab = find(id);
    return tab ? tab->cmd->pid() : 0;
}

// ---- restore state ----

std::string restoreDir() { return joinPath(dataDir(), "restore"); }

// The folder is removed first, so an interrupted save leaves no old entries; an empty list is
// written as JSON null and the write's error is dropped.
void termManager::saveRestoreState() {
    std::string dir = restoreDir();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ensureDir(dir, kPrivateDir)) return;
    std::vector<restoreEntry> entries;
    {
        std::lock_guard lock(mu_);
        for (auto& id : order_) {
            auto& tab = sessions_.at(id);
            std::lock_guard l(tab->mu);
            if (tab->pub.Exited) continue;
            std::string_view back = tab->backlog.view();
            std::string joined;
            // With kTermRestoreMax = 256 KiB: a 100 KiB backlog and 200 KiB of earlier output give
            // the last 156 KiB of that output plus the backlog; a backlog of 256 KiB or more gives
            // only its last 256 KiB.
            if (back.size() >= kTermRestoreMax) {
                joined = lastBytes(back, kTermRestoreMax);
            } else {
                joined = lastBytes(tab->restored, kTermRestoreMax - back.size());
                joined.append(back);
            }
            restoreEntry e;
            e.Dir = tab->pub.Path;
            // Terminal output may hold secrets: it is stored sealed or not at all.
            if (hooks_.seal)
                if (auto sealed = hooks_.seal(joined)) e.Data = base64Encode(*sealed);
            e.Cols = tab->pub.Cols;
            e.Rows = tab->pub.Rows;
            if (hooks_.resumeCommandFor) e.Resume = hooks_.resumeCommandFor(id);
            e.Color = tab->pub.Color;
            e.Group = tab->pub.Group;
            e.Title = tab->pub.CustomTitle;
            e.Card = tab->pub.Card;
            entries.push_back(std::move(e));
        }
    }
    Json j = entries.empty() ? Json(nullptr) : Json(entries);
    (void)writeFileAtomic(joinPath(dir, "sessions.json"), dumpJson(j), kPrivateFile);
}

// Keeps only the last kTermRestoreMax bytes.
void termManager::seedRestored(const std::string& id, std::string_view history) {
    auto tab = find(id);
    if (!tab) return;
    std::lock_guard lock(tab->mu);
    tab->restored = lastBytes(history, kTermRestoreMax);
}

// The folder is removed once the file is read, even if parsing fails, so a bad file is read at
// most once; a type mismatch returns an empty list.
std::vector<restoreEntry> consumeRestoreState(const std::function<Result<std::string>(std::string_view)>& open) {
    std::string dir = restoreDir();
    auto text = readFileCapped(joinPath(dir, "sessions.json"));
    if (!text) return {};
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    auto j = parseJson(*text);
    if (!j || !j->is_array()) return {};
    std::vector<restoreEntry> out;
    try {
        out = j->get<std::vector<restoreEntry>>();
    } catch (const nlohmann::json::exception&) {
        return {};
    }
    for (auto& e : out) {
        if (e.Data.empty()) continue;
        auto sealed = base64Decode(e.Data);
        // Each entry's Data becomes the base64 of the opened output; a bad encoding, a missing
        // open function or a failed open leaves it empty.
        auto opened = sealed && open ? open(*sealed) : Result<std::string>(fail("no key"));
        e.Data = opened ? base64Encode(*opened) : "";
    }
    return out;
}

} // namespace vesk
