// A database window's session whose connection to the server dies in the middle of a statement:
// the server ends the connection, or the SSH server of the session's tunnel goes away. The
// statement reports the loss, and the session's next statement shows what the page gets then.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "dbbrowser/dbdata.h"
#include "dbbrowser/services.h"
#include "support/test_env.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

DBConnMeta serverConn(const test::Services& s, const std::string& engine) {
    DBConnMeta m;
    m.engine = engine;
    m.host = "127.0.0.1";
    m.port = s.port(engine == "postgres" ? "PG_PORT" : "MY_PORT");
    m.username = "u";
    m.database = "t";
    m.options.tls.mode = "disable";
    return m;
}

dbConnSecrets secretsFor(const test::Services& s, const std::string& engine) {
    dbConnSecrets out;
    out.password = s[engine == "postgres" ? "PG_PASSWORD" : "MY_PASSWORD"];
    return out;
}

// A statement that runs long enough to be cut, its text as the server lists it, and how another
// session of the same user finds its connection and ends it. TAG is made unique per run, so that
// another test's sleeping statement on the shared server is never the one ended. On PostgreSQL it
// is a batch of two: a single query's rows are read through a cursor, and the server lists that
// cursor's FETCH instead of the query's own text. MariaDB lists a single query with the row limit
// set before it.
struct Engine {
    std::string name;
    std::string sleep;
    std::string findConnection; // one row: the connection running `sleep`
    std::string endConnection;  // with the id appended
};

const Engine kEngines[] = {
    {"postgres", "SELECT pg_sleep(30) AS TAG; SELECT 1",
     "SELECT pid::text FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30) AS TAG; SELECT 1' AND state = 'active' "
     "AND pid <> pg_backend_pid()",
     "SELECT pg_terminate_backend("},
    {"mariadb", "SELECT SLEEP(30) AS TAG",
     "SELECT CAST(ID AS CHAR) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%SELECT SLEEP(30) AS TAG' AND ID <> CONNECTION_ID()",
     "KILL CONNECTION "},
};

// The engine's statements with TAG replaced by a name no other process uses.
Engine tagged(Engine e) {
    static int n = 0;
    std::string tag = "lost_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    for (std::string* sql : {&e.sleep, &e.findConnection})
        for (size_t at; (at = sql->find("TAG")) != std::string::npos;) sql->replace(at, 3, tag);
    return e;
}

class LostConnections : public test::TempHomeTest {
protected:
    void TearDown() override {
        manager.closeAll();
        TempHomeTest::TearDown();
    }
    // Runs sql on the session in the background, as the page's query tab does.
    std::jthread runInBackground(const std::string& session, const std::string& sql, DBQueryResult& out) {
        return std::jthread([this, session, sql, &out] {
            auto r = DBQuery(manager, session, "q1", sql, 0);
            out = r ? *r : DBQueryResult{{}, "DBQuery failed: " + r.error().message()};
        });
    }
    // Waits until the other session sees the statement running and returns its connection's id.
    std::string waitForStatement(const std::string& other, const std::string& find) {
        for (int i = 0; i < 400; i++) {
            auto r = DBQuery(manager, other, "", find, 0);
            if (r && r->error.empty() && !r->results.empty() && !r->results[0].rows.empty())
                return r->results[0].rows[0][0].get<std::string>();
            std::this_thread::sleep_for(25ms);
        }
        return "";
    }
    DBQueryResult query(const std::string& session, const std::string& sql) {
        auto r = DBQuery(manager, session, "", sql, 0);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : DBQueryResult{};
    }
    dbManager manager{[](const std::string&) {}};
};

TEST_F(LostConnections, TheServerEndsTheConnectionMidStatement) {
    REQUIRE_SERVICES(s);
    struct Want {
        std::string engine;
        std::string cut; // the words of what the cut statement reports
    };
    const Want wants[] = {
        {"postgres", "terminating connection due to administrator command"},
        {"mariadb", "Lost connection to server during query"},
    };
    for (const auto& want : wants) {
        SCOPED_TRACE(want.engine);
        const Engine& e = *std::find_if(std::begin(kEngines), std::end(kEngines), [&](const Engine& x) { return x.name == want.engine; });
        auto session = manager.connect("w", serverConn(s, e.name), secretsFor(s, e.name));
        ASSERT_TRUE(session) << session.error().message();
        auto other = manager.connect("w", serverConn(s, e.name), secretsFor(s, e.name));
        ASSERT_TRUE(other) << other.error().message();

        Engine run = tagged(e);
        DBQueryResult cut;
        auto started = std::chrono::steady_clock::now();
        {
            auto runner = runInBackground((*session)->ID, run.sleep, cut);
            std::string id = waitForStatement((*other)->ID, run.findConnection);
            ASSERT_FALSE(id.empty()) << "the statement never showed on the server";
            auto ended = query((*other)->ID, e.endConnection + id + (e.name == "postgres" ? ")" : ""));
            EXPECT_TRUE(ended.error.empty()) << ended.error;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the cut statement waited for its end";
        EXPECT_TRUE(cut.results.empty());
        EXPECT_NE(cut.error.find(want.cut), std::string::npos) << cut.error;

        // The session goes on, on a new connection.
        auto next = query((*session)->ID, "SELECT 7");
        EXPECT_EQ(next.error, "");
        ASSERT_EQ(next.results.size(), 1u);
        ASSERT_EQ(next.results[0].rows.size(), 1u);
        EXPECT_EQ(next.results[0].rows[0][0], "7");
    }
}

// An sshd of this test's own, beside the shared one: it is killed here.
class OwnSSHD {
public:
    ~OwnSSHD() { killAll(); }
    // Starts it with the shared server's keys and users on a free port; the port, or 0.
    int start(const test::Services& s, const std::string& dir) {
        int port = freePort();
        std::ifstream in(s["SERVICES_DIR"] + "/ssh/sshd_config");
        std::string config, line;
        while (std::getline(in, line)) {
            if (line.starts_with("Port ")) line = "Port " + std::to_string(port);
            if (line.starts_with("PidFile ")) line = "PidFile " + dir + "/sshd.pid";
            config += line + "\n";
        }
        test::writeFile(dir + "/sshd_config", config);
        std::string cfg = dir + "/sshd_config", log = dir + "/sshd.log";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(), nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 400; i++) {
            if (accepts(port)) return port;
            std::this_thread::sleep_for(25ms);
        }
        return 0;
    }
    // Kills the server and every process it started (each connection's sshd leads a session of
    // its own, so the process group does not hold them).
    void killAll() {
        if (pid_ <= 0) return;
        std::vector<pid_t> all = descendants(pid_);
        all.push_back(pid_);
        for (pid_t p : all) ::kill(p, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    static int freePort() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }
    static bool accepts(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
    static pid_t parentOf(pid_t p) {
        auto read = readFileCapped("/proc/" + std::to_string(p) + "/stat"); // fails for a process that just ended
        if (!read) return -1;
        const std::string& text = *read;
        auto close = text.rfind(')');
        if (close == std::string::npos) return -1;
        int ppid = -1;
        char state;
        std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid);
        return ppid;
    }
    static std::vector<pid_t> descendants(pid_t root) {
        std::vector<pid_t> found{root}, out;
        bool more = true;
        while (more) {
            more = false;
            DIR* d = ::opendir("/proc");
            if (!d) break;
            while (auto* e = ::readdir(d)) {
                pid_t p = std::atoi(e->d_name);
                if (p <= 0 || std::find(found.begin(), found.end(), p) != found.end()) continue;
                if (std::find(found.begin(), found.end(), parentOf(p)) != found.end()) {
                    found.push_back(p);
                    out.push_back(p);
                    more = true;
                }
            }
            ::closedir(d);
        }
        return out;
    }
    pid_t pid_ = -1;
};

TEST_F(LostConnections, TheTunnelsSSHServerDiesMidStatement) {
    REQUIRE_SERVICES(s);
    // The shared agent plays no part.
    struct NoAgent {
        std::optional<std::string> saved;
        NoAgent() {
            if (const char* sock = std::getenv("SSH_AUTH_SOCK")) saved = sock;
            ::unsetenv("SSH_AUTH_SOCK");
        }
        ~NoAgent() {
            if (saved) ::setenv("SSH_AUTH_SOCK", saved->c_str(), 1);
        }
    } noAgent;
    OwnSSHD sshd;
    int port = sshd.start(s, home());
    ASSERT_NE(port, 0) << test::readFile(home() + "/sshd.log");

    const Engine& e = kEngines[0];
    DBConnMeta m = serverConn(s, e.name);
    m.options.ssh = {.enabled = true, .host = "127.0.0.1", .port = port, .user = s["SSH_USER"], .auth = "key",
                     .keyPath = s["SSH_KEY"]};
    auto session = manager.connect("w", m, secretsFor(s, e.name));
    ASSERT_TRUE(session) << session.error().message();
    auto direct = manager.connect("w", serverConn(s, e.name), secretsFor(s, e.name));
    ASSERT_TRUE(direct) << direct.error().message();

    Engine run = tagged(e);
    DBQueryResult cut;
    auto started = std::chrono::steady_clock::now();
    {
        auto runner = runInBackground((*session)->ID, run.sleep, cut);
        ASSERT_FALSE(waitForStatement((*direct)->ID, run.findConnection).empty()) << "the statement never showed on the server";
        sshd.killAll();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the cut statement waited for its end";
    EXPECT_TRUE(cut.results.empty());
    EXPECT_NE(cut.error.find("server closed the connection unexpectedly"), std::string::npos) << cut.error;

    // The tunnel is gone for good: the next statement says so, at once.
    started = std::chrono::steady_clock::now();
    auto next = query((*session)->ID, "SELECT 7");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(next.results.empty());
    EXPECT_NE(next.error.find("server closed the connection unexpectedly"), std::string::npos) << next.error;
}

} // namespace
} // namespace vesk
