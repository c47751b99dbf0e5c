// A card test: the board test's cloud stand-in and boards, real git repositories with a bare
// origin, real terminal tabs, and a stand-in for the page that opens a card's tab when asked
// (or stays silent, as with no window).
#pragma once

#include <atomic>
#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "board_fixture.h"
#include "boards/client.h"
#include "boards/summary.h"
#include "store/config.h"
#include "terminal/term.h"

namespace vesk::test {

// Sets the git identity and config through the environment for the test's length. Builds a
// termManager with /bin/sh tabs whose close hook forwards to closedHook and counts calls. Wires
// the board's card hooks to those tabs.
class CardTest : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        for (auto [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_AUTHOR_NAME", "Test"},
                 {"GIT_AUTHOR_EMAIL", "test@example.com"},
                 {"GIT_COMMITTER_NAME", "Test"},
                 {"GIT_COMMITTER_EMAIL", "test@example.com"}}) {
            const char* old = std::getenv(k);
            // The old value, or none if unset, is saved so TearDown can restore or unset it.
            savedEnv.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(k, v, 1);
        }
        // Runs in the test's own home, so the global git config there makes main the default
        // branch.
        sh(home(), "git config --global init.defaultBranch main");
        termManagerHooks hooks;
        hooks.shell = {"/bin/sh"};
        // Runs under hookMu so TearDown can clear closedHook without racing a close in progress.
        // closedCalls counts every call, even with no hook set.
        hooks.onCardTabClosed = [this](const cardBinding& c, const std::string& tab) {
            std::lock_guard lock(hookMu);
            if (closedHook) closedHook(c, tab);
            closedCalls++;
        };
        terms = std::make_unique<termManager>(std::move(hooks));
        // The board was made before terms existed, so its card hooks are wired now.
        wire(*board);
    }
    void TearDown() override {
        {
            std::lock_guard lock(hookMu); // the hooks still running end first
            closedHook = nullptr;
        }
        // The tab manager goes first while the board still exists. Then the board stops, its
        // threads are joined and it is freed. The environment is restored last.
        terms.reset();
        if (board) board->stop();
        joinThreads();
        board.reset();
        for (auto& [k, v] : savedEnv) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
        BoardTest::TearDown();
    }

    // The card parts of the host: tabs, the page's tab opening, notifications and focus.
    void wire(boardApp& b) {
        // Each hook reads the fixture's members at call time, so later changes to terms, noWindow
        // or userID are seen.
        b.host.terms = [this] { return terms.get(); };
        b.host.focusMainWindow = [this] { focusCount++; };
        b.host.focusSession = [this](const std::string& tab) {
            std::lock_guard lock(eventsMu);
            focused.push_back(tab);
        };
        b.host.notify = [this](const std::string& title, const std::string& body) {
            std::lock_guard lock(eventsMu);
            notes.push_back(title + " | " + body);
        };
        // Records each ask. With noWindow set it fails as a closed window would. Otherwise it
        // opens an 80x24 tab in the ask's folder bound to the card and returns the tab's ID,
        // passing on any creation error.
        b.host.requestCardTab = [this](const cardTabAsk& a) -> Result<std::string> {
            {
                std::lock_guard lock(eventsMu);
                asks.push_back(a);
            }
            if (noWindow) return fail(errWindowNotOpen);
            auto s = terms->createSession(a.folder, 80, 24, "main",
                                          cardBinding{a.cardID, a.cardRef, a.cloudProjectID, a.brief});
            if (!s) return fail(s.error());
            return s->ID;
        };
        b.host.userID = [this] { return userID; };
    }

    std::string sh(const std::string& dir, const std::string& cmd) {
        // Output and errors are combined. A nonzero exit adds a test failure with the command and
        // its output, and a run that cannot start returns an empty string.
        auto r = runProcess({.argv = {"sh", "-c", cmd}, .dir = dir, .combineOutput = true,
                             .timeout = std::chrono::seconds(60)});
        if (!r) {
            ADD_FAILURE() << r.error().message();
            return "";
        }
        EXPECT_EQ(r->exitCode, 0) << cmd << "\n" << r->out;
        return r->out;
    }
    // A repository cloned from a bare origin, with one commit on main.
    std::string repoWithOrigin(const std::string& name) {
        std::string src = home() + "/src-" + name;
        // Makes src-name with one commit, clones it bare as name.git, then clones that into name,
        // so the returned repository's origin is the bare one.
        sh(home(), "git init -q -b main src-" + name + " && cd src-" + name +
                       " && echo hi > README && git add README && git commit -q -m first");
        sh(home(), "git clone -q --bare src-" + name + " " + name + ".git && git clone -q " + name + ".git " + name);
        return home() + "/" + name;
    }
    void setRepos(const Project& p, std::vector<std::string> repos) {
        ASSERT_TRUE(config->updateProject(p.id, [&](Project& q) -> Result<void> {
            q.repos = repos;
            return {};
        }));
    }
    // A signed-in owner's synced project "Acme" with a board and this computer registered.
    Project project() {
        Project p = ownedProject();
        cloudClient c;
        // The board gets the default columns, and boardID stays empty if creation fails.
        auto made = boardCreate(c, cloudID, "Board", defaultBoardColumns());
        EXPECT_TRUE(made) << (made ? "" : made.error().message());
        if (made) boardID = made->board.id;
        auto dev = cloud->request("POST", "/v1/devices", nlohmann::json{{"name", "This one"}}.dump(), token);
        EXPECT_EQ(dev.status, 201) << dev.body;
        deviceID = dev.json()["id"];
        // The registered device's ID is saved in the configuration and used by queue().
        EXPECT_TRUE(config->setCloudDeviceID(deviceID));
        auto me = cloud->request("GET", "/v1/me", "", token);
        // userID comes from the cloud's /v1/me and is what host.userID returns.
        userID = me.json()["id"];
        return reread(p);
    }
    cardRow newCard(const std::string& title, const Json& extra = Json::object()) {
        Json body = {{"title", title}};
        // Fields in extra are added to the body or replace title.
        for (auto& [k, v] : extra.items()) body[k] = v;
        auto made = cardCreate(cloudClient{}, boardID, body);
        EXPECT_TRUE(made) << (made ? "" : made.error().message());
        // An empty cardRow is returned when creation fails.
        return made.value_or(cardRow{});
    }
    cardRow cardNow(const std::string& id) {
        auto d = cardGet(cloudClient{}, id);
        EXPECT_TRUE(d) << (d ? "" : d.error().message());
        return d ? d->card : cardRow{};
    }
    // Bodies of the logged requests with this method whose raw path is exactly path.
    std::vector<nlohmann::json> bodies(const std::string& method, const std::string& path) {
        std::vector<nlohmann::json> out;
        for (const auto& e : logged(path))
            if (e["method"] == method && e["raw_path"] == path)
                out.push_back(e.contains("body") ? nlohmann::json::parse(e["body"].get<std::string>())
                                                 : nlohmann::json());
        return out;
    }
    std::vector<std::string> liveTabs() {
        std::vector<std::string> out;
        for (const auto& s : terms->list())
            if (!s.Exited) out.push_back(s.ID);
        return out;
    }
    // The tab's environment as its shell got it.
    std::string envOf(const std::string& tab) {
        // Reads the environ file of the tab's shell, whose entries are NUL-separated. It gives an
        // empty string when the file can't be read.
        auto text = readFileCapped("/proc/" + std::to_string(terms->shellPid(tab)) + "/environ");
        return text ? *text : std::string();
    }
    // A command the web queued for this computer.
    nlohmann::json queue(const std::string& type, const nlohmann::json& extra) {
        // Targets this computer's device and the board's cloud project; extra may add or replace
        // fields.
        nlohmann::json body = {{"device_id", deviceID}, {"type", type}, {"project_id", cloudID}};
        for (auto& [k, v] : extra.items()) body[k] = v;
        return cloud->admin("POST", "/device-commands", body);
    }
    nlohmann::json command(const std::string& id) {
        using nlohmann::json;
        json all = cloud->admin("GET", "/device-commands");
        for (const auto& c : all["commands"])
            if (c["id"] == id) return c;
        // null when no queued command has this ID.
        return nullptr;
    }
    std::vector<std::string> noteList() {
        std::lock_guard lock(eventsMu);
        return notes;
    }

    std::unique_ptr<termManager> terms;
    std::mutex hookMu;
    std::function<void(const cardBinding&, const std::string&)> closedHook;
    // Atomic because tests read these while hooks update them from other threads.
    std::atomic<int> closedCalls{0};
    std::atomic<bool> noWindow{false};
    std::atomic<int> focusCount{0};
    // Guarded by eventsMu, like asks.
    std::vector<std::string> focused, notes;
    std::vector<cardTabAsk> asks;
    std::string boardID, deviceID, userID;

private:
    // Each variable's value from before SetUp, restored or unset in TearDown.
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv;
};

} // namespace vesk::test
