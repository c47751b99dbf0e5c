// The terminal manager: the desktop process's registry of terminal tabs, each a shell on a
// pseudo terminal with its retained output, subscribers, input queue and presentation fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "base/text.h"
#include "terminal/termcards.h"

namespace vesk {

// A remote viewer of a tab.
struct mirrorClient {
    std::string id;
    std::string label;
};
inline auto recordFields(const mirrorClient*) {
    using R = mirrorClient;
    return rec::fields(rec::req("id", &R::id), rec::req("label", &R::label));
}

// The public fields of one tab, as the page and the mirroring host see them.
struct termSession {
    std::string ID;
    std::string Path;
    std::string Title;
    int Cols = 0;
    int Rows = 0;
    int64_t CreatedAt = 0;
    bool Exited = false;
    bool Busy = false;
    std::string Window;
    std::string Color;
    std::string Group;
    std::string CustomTitle;
    std::optional<cardBinding> Card;
    std::vector<mirrorClient> Mirror;
};
inline auto recordFields(const termSession*) {
    using R = termSession;
    return rec::fields(rec::req("id", &R::ID), rec::req("path", &R::Path), rec::req("title", &R::Title),
                       rec::req("cols", &R::Cols), rec::req("rows", &R::Rows), rec::req("createdAt", &R::CreatedAt),
                       rec::req("exited", &R::Exited), rec::req("busy", &R::Busy), rec::req("window", &R::Window),
                       rec::req("color", &R::Color), rec::req("group", &R::Group),
                       rec::req("customTitle", &R::CustomTitle), rec::opt("card", &R::Card),
                       rec::opt("mirror", &R::Mirror));
}

// Saved per live tab at shutdown, read back once at the next start.
struct restoreEntry {
    std::string Dir;
    std::string Data; // base64 of the newest output (sealed on disk, opened when read back)
    int Cols = 0;
    int Rows = 0;
    std::string Resume;
    std::string Color;
    std::string Group;
    std::string Title;
    std::optional<cardBinding> Card;
    std::string CardToken;
};
inline auto recordFields(const restoreEntry*) {
    using R = restoreEntry;
    return rec::fields(rec::req("dir", &R::Dir), rec::req("data", &R::Data), rec::req("cols", &R::Cols),
                       rec::req("rows", &R::Rows), rec::req("resume", &R::Resume), rec::req("color", &R::Color),
                       rec::req("group", &R::Group), rec::req("title", &R::Title), rec::opt("card", &R::Card),
                       rec::opt("cardToken", &R::CardToken));
}

constexpr size_t kTermBacklog = 4'194'304;   // retained output per tab
constexpr size_t kTermRestoreMax = 262'144;  // saved output per tab
constexpr size_t kTermInputQueue = 4096;     // waiting input items per tab
constexpr size_t kTermReadChunk = 32'768;

extern const Error errNoSuchSession;   // "no such session"
extern const Error errSessionEnded;    // "session has ended"
extern const Error errInputNotRead;    // "the program in this tab is not reading what you type"

// What the manager needs from the rest of the desktop process; every entry may be empty.
struct termManagerHooks {
    // An event for the page, without data.
    std::function<void(const std::string& name)> emit;
    // A tab bound to a card was closed (runs on a thread of its own).
    std::function<void(const cardBinding& card, const std::string& tabID)> onCardTabClosed;
    // The tab's Claude session record: removed when the tab closes, read for the resume command.
    std::function<void(const std::string& tabID)> clearClaudeSession;
    std::function<std::string(const std::string& tabID)> resumeCommandFor;
    // Seals saved output at rest (the vault key); without it saved tabs carry no output.
    std::function<Result<std::string>(std::string_view)> seal;
    // The shell's argument list; the user's interactive shell when empty.
    std::vector<std::string> shell;
};

struct termTab;

// The send callback of a stream consumer: kind 0 snapshot, 1 live; end offset; bytes.
using termSend = std::function<void(int kind, int64_t endOffset, std::string_view bytes)>;
using termDetach = std::function<void()>;

class termManager {
public:
    explicit termManager(termManagerHooks hooks);
    // Ends every shell still running.
    ~termManager();
    termManager(const termManager&) = delete;
    termManager& operator=(const termManager&) = delete;

    Result<termSession> createSession(const std::string& folder, int cols, int rows, const std::string& window,
                                      const std::optional<cardBinding>& card);
    Result<termDetach> streamAttach(const std::string& id, int64_t from, termSend send);
    Result<termDetach> mirrorAttach(const std::string& id, std::function<void(std::string_view)> snapshot,
                                    std::function<void(std::string_view)> live);
    Result<void> write(const std::string& id, std::string_view base64Text);
    Result<void> writeBytes(const std::string& id, std::string_view bytes);
    void resize(const std::string& id, int cols, int rows);
    void setColor(const std::string& id, const std::string& v);
    void setGroup(const std::string& id, const std::string& v);
    void setCustomTitle(const std::string& id, const std::string& v);
    void setMirror(const std::string& id, std::vector<mirrorClient> viewers);
    // Window name and whether the tab exists.
    std::pair<std::string, bool> windowOf(const std::string& id);
    bool setWindow(const std::string& id, const std::string& window);
    bool sessionBusy(const std::string& id);
    int busyCount();
    int busyCountForWindow(const std::string& window);
    std::string foregroundName(const std::string& id);
    std::vector<termSession> list();
    // The same with Busy left false: no process is looked at, so a pass over many tabs stays cheap.
    std::vector<termSession> listWithoutBusy();
    // Found, and the error of writing the binding file.
    std::pair<bool, Result<void>> setCard(const std::string& id, const std::optional<cardBinding>& card);
    std::optional<std::string> tabForCard(const std::string& cardID);
    // The bindings of the tabs whose shell still runs, in creation order (cheaper than list:
    // no process is looked at).
    std::vector<std::pair<std::string, cardBinding>> liveCards();
    struct syncResult {
        std::map<std::string, cardBinding> bindings;
        std::set<std::string> live;
        bool changed = false;
    };
    syncResult syncCards(const std::function<std::map<std::string, cardBinding>()>& reader);
    void closeSession(const std::string& id);
    void closeWindowSessions(const std::string& window);

    // Restore state.
    void saveRestoreState();
    void seedRestored(const std::string& id, std::string_view history);

    // The shell's process id (tests and diagnostics); 0 for a missing tab.
    int shellPid(const std::string& id);

private:
    std::shared_ptr<termTab> find(const std::string& id);
    std::vector<termSession> listTabs(bool busy);
    void emit(const std::string& name);
    void emitLater(const std::string& name);
    void startThreads(const std::shared_ptr<termTab>& tab);
    void finish(const std::shared_ptr<termTab>& tab);

    termManagerHooks hooks_;
    // Set while the manager goes: its last closes and exits send no events.
    std::shared_ptr<std::atomic<bool>> quiet_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<termTab>> sessions_;
    std::vector<std::string> order_;
};

// The restore folder, and the saved entries read once (the folder is removed by the read).
// Each entry's output is opened with `open`; output that does not open is left out.
std::string restoreDir();
std::vector<restoreEntry> consumeRestoreState(const std::function<Result<std::string>(std::string_view)>& open);


} // namespace vesk
