// Opening saved connections: each engine's settings, TLS by mode against the real servers, the
// connection test, and SSH tunnels with every login kind and the host-key checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/process.h"
#include "dbbrowser/dbdial.h"
#include "dbbrowser/services.h"
#include "support/test_env.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// pgSettings returns the whole libpq connection string as the value of its first pair, so this
// reads that one value, or turns a failed result into "error: " plus its message so both can be
// compared as text.
std::string conninfo(const Result<sqlSettings>& s) { return s ? (*s)[0].second : "error: " + s.error().message(); }

std::string setting(const sqlSettings& s, const std::string& key) {
    for (auto& [k, v] : s)
        if (k == key) return v;
    return "<none>";
}

DBConnMeta pgConn(const test::Services& s) {
    DBConnMeta m;
    m.name = "pg";
    m.engine = "postgres";
    m.host = "127.0.0.1";
    m.port = s.port("PG_PORT");
    m.username = "u";
    m.database = "t";
    return m;
}

DBConnMeta myConn(const test::Services& s) {
    DBConnMeta m;
    m.name = "my";
    m.engine = "mariadb";
    m.host = "127.0.0.1";
    m.port = s.port("MY_PORT");
    m.username = "u";
    m.database = "t";
    return m;
}

// One value read through a fresh opening (closed again).
std::string scalar(const DBConnMeta& m, const dbConnSecrets& secrets, const std::string& sql) {
    // Each call opens and closes its own connection, so a case's TLS mode cannot carry over to the
    // next case.
    auto opened = openUserDB(m, secrets);
    if (!opened) return "error: " + opened.error().message();
    auto row = opened->db->queryRow(Ctx::withTimeout(Ctx::background(), 10s), sql);
    // There are three outcomes: a query error becomes "error: ..." text, an empty result becomes
    // "no row", and otherwise the first column's raw bytes are used.
    std::string out = !row ? "error: " + row.error().message() : !*row ? "no row" : (**row)[0].bytes;
    // pg_stat_ssl.ssl is a boolean column, so its value is rewritten as "true" or "false" to match
    // the expected strings of the TLS cases.
    if (row && *row && (**row)[0].kind == sqlKind::boolean) out = (**row)[0].boolean ? "true" : "false";
    // The database is closed before closer runs. The early error return above skips both, since
    // nothing was opened.
    opened->db->close();
    opened->closer();
    return out;
}

TEST(DBDial, PostgresSettings) {
    DBConnMeta m;
    m.engine = "postgres";
    m.host = "db";
    m.username = "o'neil";
    // Every value is single-quoted, with a backslash before each quote and each backslash. The
    // user o'neil becomes 'o\'neil' and the password a'b\c becomes 'a\'b\\c'. With no database
    // set, dbname is left out.
    EXPECT_EQ(conninfo(pgSettings(m, 5432, "a'b\\c", 0)), R"(host='db' port=5432 sslmode='prefer' user='o\'neil' password='a\'b\\c')");
    m.host = "";
    m.database = "app";
    m.options.tls = {"verify-full", "/ca.pem", "/c.pem", "/c.key"};
    m.options.readOnly = true;
    // An empty host is still written as host=''. An empty password drops the password key.
    // readOnly turns into an options entry that makes every transaction read-only.
    EXPECT_EQ(conninfo(pgSettings(m, 6000, "", 0)),
              "host='' port=6000 sslmode='verify-full' user='o\\'neil' dbname='app' sslrootcert='/ca.pem' sslcert='/c.pem' "
              "sslkey='/c.key' options='-c default_transaction_read_only=on'");
    // Through a tunnel libpq reaches the listener and still checks the certificate against host.
    m.host = "db.internal";
    m.options = {};
    EXPECT_EQ(conninfo(pgSettings(m, 5432, "", 40123)),
              "host='db.internal' hostaddr='127.0.0.1' port=40123 sslmode='prefer' user='o\\'neil' dbname='app'");
    // An empty value still produces a quoted pair, so the key keeps a value when the string is
    // parsed.
    EXPECT_EQ(pgConnValue(""), "''");
}

TEST(DBDial, MySQLAndSQLServerTLSByMode) {
    test::TempDir dir;
    test::writeFile(dir / "empty.pem", "no certificate here");
    struct Case {
        std::string mode, ca;
        // The columns hold the expected MySQL "tls" value or error, and the expected SQL Server
        // "encrypt" value or error prefix. An empty mode behaves like "prefer". The unknown mode
        // "sometimes" becomes "false" for MySQL and "request" for SQL Server, not an error.
        std::string my;   // tls setting, or the error
        std::string ms;   // encrypt setting, or the error
    } cases[] = {
        {"", "", "preferred", "request"},
        {"disable", "", "false", "off"},
        {"prefer", "", "preferred", "request"},
        {"require", "", "skip-verify", "require"},
        {"verify-ca", "", "true", "error: SQL Server connections here can't check the server's certificate (verify-ca); use require for an encrypted connection without the check"},
        {"verify-full", dir / "empty.pem", "error: no certificates found in " + dir / "empty.pem", "error"},
        {"verify-full", dir / "missing.pem", "error: read CA certificate: " + dir / "missing.pem" + ": file does not exist", "error"},
        {"sometimes", "", "false", "request"},
    };
    // Each case builds its own meta with only mode and CA set, so the same settings feed both
    // engines' builders.
    for (const auto& c : cases) {
        DBConnMeta m;
        m.engine = "mysql";
        m.host = "db";
        m.options.tls.mode = c.mode;
        m.options.tls.caCertPath = c.ca;
        auto my = mySettings(m, 3306, "pw", 0);
        EXPECT_EQ(my ? setting(*my, "tls") : "error: " + my.error().message(), c.my) << c.mode;
        auto ms = msSettings(m, 1433, "pw", 0);
        std::string got = ms ? setting(*ms, "encrypt") : "error: " + ms.error().message();
        // Only a prefix is compared. The SQL Server column "error" therefore accepts any error
        // message in the verify-full cases, while the verify-ca case spells out its full text.
        EXPECT_EQ(got.substr(0, c.ms.size()), c.ms) << c.mode;
    }
    DBConnMeta m;
    m.engine = "mariadb";
    m.host = "db.internal";
    m.options.tls.mode = "verify-full";
    // For MySQL a tunnel port together with verify-full is refused outright: the message names the
    // SSH tunnel, because the TLS check would otherwise be made against the local listener.
    auto tunnelled = mySettings(m, 3306, "", 40000);
    ASSERT_FALSE(tunnelled);
    EXPECT_NE(tunnelled.error().message().find("through an SSH tunnel"), std::string::npos);
    m.options.tls.mode = "";
    m.options.readOnly = true;
    auto s = mySettings(m, 3306, "", 40000);
    EXPECT_EQ(setting(*s, "host"), "127.0.0.1");
    EXPECT_EQ(setting(*s, "port"), "40000");
    // readOnly becomes read_only "1", and multi is "0" whether or not readOnly is set.
    EXPECT_EQ(setting(*s, "read_only"), "1");
    EXPECT_EQ(setting(*s, "multi"), "0");
}

// Every case here fails on its settings, an unknown engine, a missing file or an unsupported SSH
// use, before any socket is opened. So each expects an exact message.
TEST(DBDial, FailuresBeforeAnyConnection) {
    test::TempDir dir;
    struct Case {
        DBConnMeta meta;
        std::string want;
    } cases[] = {
        {[] {
             DBConnMeta m;
             m.engine = "sqlite";
             m.database = "/x.db";
             // SSH is enabled on a sqlite file, which has no server to tunnel to, so the engine
             // check refuses it first.
             m.options.ssh = {.enabled = true, .host = "h"};
             return m;
         }(),
         "a local sqlite file can't be reached over SSH"},
        {[] {
             DBConnMeta m;
             m.engine = "postgres";
             m.options.ssh = {.enabled = true, .host = "", .auth = "agent"};
             return m;
         }(),
         "SSH host is missing"},
        {[] {
             DBConnMeta m;
             m.engine = "oracle";
             return m;
         }(),
         "unknown database engine \"oracle\""},
        {[&] {
             DBConnMeta m;
             m.engine = "sqlite";
             m.database = dir / "missing.db";
             return m;
         }(),
         "database file: " + dir / "missing.db" + ": no such file or directory"},
        {[] {
             DBConnMeta m;
             m.engine = "postgres";
             m.options.tls.mode = "sometimes";
             return m;
         }(),
         "invalid connection settings: invalid sslmode value: \"sometimes\""},
    };
    for (const auto& c : cases) {
        // Empty secrets are enough, since every case fails before a password would be used.
        DBTestResult r = testConnection(c.meta, {});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.want);
    }
    // The failed sqlite opening must not leave a new empty database file behind.
    EXPECT_FALSE(fileExists(dir / "missing.db"));
    // Only a leading "~/" is expanded, using HOME. A "~name/" form is returned unchanged.
    EXPECT_EQ(expandHome("~/a/b"), getEnv("HOME").value_or("") + "/a/b");
    EXPECT_EQ(expandHome("~x/a"), "~x/a");
}

TEST(DBDial, TestEndsAfterEightSecondsOfSilence) {
    // A server that accepts and never answers.
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose a free port, which getsockname reads back into a.
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 4), 0);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    DBConnMeta m;
    m.engine = "postgres";
    m.host = "127.0.0.1";
    m.port = ntohs(a.sin_port);
    m.options.tls.mode = "disable";
    DBTestResult r = testConnection(m, {});
    ::close(l);
    EXPECT_FALSE(r.ok);
    // testConnection ends the wait itself and reports the fixed 8-second limit.
    EXPECT_EQ(r.error, "timed out after 8s");
}

TEST(DBDial, ServersWithTheirTLSModes) {
    REQUIRE_SERVICES(s);
    // The secrets are given by position: database password, SSH password, key passphrase, then the
    // key text taken from the vault. These positions are how the tunnel tests below use them.
    dbConnSecrets pw{s["PG_PASSWORD"], "", "", ""};
    // The password holds a quote and a backslash: it arrives intact.
    struct Case {
        std::string mode, ca, host, want;
    } pgCases[] = {
        {"", "", "127.0.0.1", "true"},
        {"disable", "", "127.0.0.1", "false"},
        {"require", "", "127.0.0.1", "true"},
        {"verify-full", s["TLS_CA"], "localhost", "true"},
        {"verify-full", "", "localhost", "error: "},
    };
    for (const auto& c : pgCases) {
        DBConnMeta m = pgConn(s);
        m.host = c.host;
        m.options.tls.mode = c.mode;
        m.options.tls.caCertPath = c.ca;
        std::string got = scalar(m, pw, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
        // A prefix comparison lets "error: " match any failure message.
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.mode;
    }
    DBConnMeta pg = pgConn(s);
    DBTestResult r = testConnection(pg, pw);
    EXPECT_TRUE(r.ok) << r.error;
    // A successful test reports the server's version string. The services run a 15.x server.
    EXPECT_TRUE(r.serverVersion.starts_with("15.")) << r.serverVersion;
    r = testConnection(pg, {"wrong", "", "", ""});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("password authentication failed"), std::string::npos) << r.error;

    dbConnSecrets mpw{s["MY_PASSWORD"], "", "", ""};
    struct MyCase {
        std::string mode, ca, want;
    } myCases[] = {
        {"", "", "TLS"},
        {"disable", "", ""},
        {"require", "", "TLS"},
        {"verify-ca", s["TLS_CA"], "TLS"},
        {"verify-full", "", "error: "}, // the test CA is not among the system's roots
    };
    for (const auto& c : myCases) {
        DBConnMeta m = myConn(s);
        m.options.tls.mode = c.mode;
        m.options.tls.caCertPath = c.ca;
        std::string got = scalar(m, mpw, "SELECT IF(VARIABLE_VALUE = '', '', 'TLS') FROM information_schema.SESSION_STATUS "
                                         "WHERE VARIABLE_NAME = 'Ssl_cipher'");
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.mode << ": " << got;
    }
    r = testConnection(myConn(s), mpw);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_NE(r.serverVersion.find("MariaDB"), std::string::npos);
    // Port 0 means the engine's default port, where nothing listens here.
    DBConnMeta zero = pgConn(s);
    zero.port = 0;
    r = testConnection(zero, pw);
    EXPECT_NE(r.error.find("port 5432 failed"), std::string::npos) << r.error;
}

TEST(DBDial, SQLServerRefusedPort) {
    DBConnMeta m;
    m.engine = "mssql";
    m.host = "127.0.0.1";
    // Port 1 on loopback refuses at once, and the error must carry the address and port in
    // parentheses.
    m.port = 1; // nothing listens there
    m.username = "sa";
    DBTestResult r = testConnection(m, {"pw", "", "", ""});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("(127.0.0.1:1)"), std::string::npos) << r.error;
}

// A SQL Server stand-in for the first exchange: it reads the client's PRELOGIN packet, answers
// that it has no TLS, and reads what comes next.
struct PreloginCatcher {
    // Listening socket bound to a kernel-chosen loopback port. port stays 0 when bind or listen
    // fails, which the test asserts against.
    int listener = -1;
    int port = 0;
    int encryption = -1;  // the ENCRYPTION option the client sent
    int next = -1;        // the type of the client's next packet; 0 when it hung up
    std::thread thread;

    // The thread starts only after the port is known. It serves exactly one client, then closes.
    PreloginCatcher() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0) return;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] { serve(); });
    }
    // Shutting the listener down makes a blocked accept4 fail, so the join returns even if no
    // client ever connected. After the join, encryption and next can be read without a race.
    void finish() {
        ::shutdown(listener, SHUT_RDWR);
        if (thread.joinable()) thread.join();
    }
    // finish may already have run. The joinable check keeps the second call from joining twice.
    ~PreloginCatcher() {
        finish();
        ::close(listener);
    }
    // read may return fewer bytes than asked, so it loops until n bytes arrive. End of stream or
    // an error gives false.
    static bool readAll(int fd, unsigned char* p, size_t n) {
        while (n > 0) {
            ssize_t got = ::read(fd, p, n);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    // One TDS packet: its type, and its payload in body; -1 at the end of the stream.
    static int packet(int fd, std::vector<unsigned char>& body) {
        unsigned char h[8];
        if (!readAll(fd, h, 8)) return -1;
        size_t len = (size_t{h[2]} << 8) | h[3];
        body.assign(len > 8 ? len - 8 : 0, 0);
        if (!readAll(fd, body.data(), body.size())) return -1;
        return h[0];
    }
    void serve() {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::vector<unsigned char> b;
        // 0x12 is the packet type this server treats as PRELOGIN. The option list holds 5-byte
        // entries (token, 2-byte offset, 2-byte length) and ends at token 0xff. The loop also
        // stops when fewer than 5 bytes remain.
        if (packet(c, b) == 0x12) {
            for (size_t i = 0; i + 5 <= b.size() && b[i] != 0xff; i += 5) {
                size_t at = (size_t{b[i + 1]} << 8) | b[i + 2];
                // Token 0x01 is the ENCRYPTION option. Its offset is checked against the payload
                // size before reading the single value byte.
                if (b[i] == 0x01 && at < b.size()) encryption = b[at];
            }
            // VERSION 15.0.2000, ENCRYPTION 2: this server offers no TLS.
            unsigned char reply[] = {0x04, 0x01, 0, 0, 0, 0, 1, 0, 0x00, 0, 11, 0, 6, 0x01, 0, 17, 0, 1,
                                     0xff, 15,   0,    0x07, 0xd0, 0, 0, 2};
            // The length is set from the array size, which fits in the low byte, so the high
            // length byte stays 0.
            reply[3] = sizeof reply;
            // The next packet is read only if the whole reply was written. A hang-up reads as -1,
            // which max turns into 0, matching the field's "0 when it hung up".
            if (::write(c, reply, sizeof reply) == static_cast<ssize_t>(sizeof reply)) next = std::max(packet(c, b), 0);
        }
        ::close(c);
    }
};

TEST(DBDial, SQLServerTLSModesOnTheWire) {
    // The PRELOGIN's ENCRYPTION option: 0 encrypts the log-in (all when the server asks), 1 asks for
    // TLS throughout, 2 offers none. Asked to require TLS of a server that has none, the client
    // hangs up before its log-in packet (0x10); the other modes log in without it. The openings run
    // at once: each reads its own settings.
    struct Case {
        std::string mode;
        int encryption, next;
    } cases[] = {{"", 0, 0x10}, {"disable", 2, 0x10}, {"prefer", 0, 0x10}, {"require", 1, 0}, {"sometimes", 0, 0x10}};
    // Each case gets its own server so the openings can run at once. Every thread copies its meta
    // and writes only its own slot of results, which is sized before any thread starts.
    std::vector<std::unique_ptr<PreloginCatcher>> servers;
    std::vector<DBTestResult> results(std::size(cases));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(cases); i++) {
        servers.push_back(std::make_unique<PreloginCatcher>());
        ASSERT_NE(servers.back()->port, 0);
        DBConnMeta m;
        m.engine = "mssql";
        m.host = "127.0.0.1";
        m.port = servers.back()->port;
        m.username = "sa";
        m.options.tls.mode = cases[i].mode;
        threads.emplace_back([m, &results, i] { results[i] = testConnection(m, {"pw", "", "", ""}); });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < std::size(cases); i++) {
        // Each server is joined before its fields are read. Every result is a failure, since no
        // server ever completes a login.
        servers[i]->finish();
        EXPECT_EQ(servers[i]->encryption, cases[i].encryption) << cases[i].mode;
        EXPECT_EQ(servers[i]->next, cases[i].next) << cases[i].mode;
        EXPECT_FALSE(results[i].ok) << cases[i].mode;
    }
}

TEST(DBDial, SQLServerHostMustBeANameOrAddress) {
    // The same message covers a host with a newline and a second setting in it, one with a
    // semicolon, and an empty one, all refused before connecting.
    for (std::string host : {"db\n\tencryption = off", "db;x", ""}) {
        DBConnMeta m;
        m.engine = "mssql";
        m.host = host;
        m.port = 1433;
        DBTestResult r = testConnection(m, {"pw", "", "", ""});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "the SQL Server host must be a host name or an address, and the port a number") << host;
    }
}

// ---- SSH tunnels ----

class Tunnels : public test::TempHomeTest {
protected:
    // The runner's own SSH_AUTH_SOCK is saved and removed, so no case reaches a real agent unless
    // it sets the variable itself. TearDown puts the saved value back, or leaves it unset.
    void SetUp() override {
        TempHomeTest::SetUp();
        const char* sock = std::getenv("SSH_AUTH_SOCK");
        savedSock = sock ? std::optional<std::string>(sock) : std::nullopt;
        ::unsetenv("SSH_AUTH_SOCK");
    }
    void TearDown() override {
        if (savedSock) ::setenv("SSH_AUTH_SOCK", savedSock->c_str(), 1);
        else ::unsetenv("SSH_AUTH_SOCK");
        TempHomeTest::TearDown();
    }
    // Postgres reached through the test sshd. An empty key path leaves the key choice to auth and
    // the secrets.
    DBConnMeta through(const test::Services& s, const std::string& auth, const std::string& key = "") {
        DBConnMeta m = pgConn(s);
        m.options.ssh = {.enabled = true, .host = s["SSH_HOST"], .port = s.port("SSH_PORT"), .user = s["SSH_USER"],
                         .auth = auth, .keyPath = key};
        return m;
    }
    std::optional<std::string> savedSock;
};

TEST_F(Tunnels, EveryLoginKind) {
    REQUIRE_SERVICES(s);
    std::string pw = s["PG_PASSWORD"];
    std::string phrase = s["SSH_KEY_PASSPHRASE"];
    struct Case {
        // sock is the SSH_AUTH_SOCK value for the case, where empty means unset. The secrets carry
        // the passphrase in the third position and the vault key text in the fourth.
        std::string what, auth, key, sock;
        dbConnSecrets secrets;
        std::string want; // "ok", or the start of the error
    } cases[] = {
        {"key", "key", s["SSH_KEY"], "", {pw, "", "", ""}, "ok"},
        {"no kind means key", "", s["SSH_KEY"], "", {pw, "", "", ""}, "ok"},
        {"openssh key with passphrase", "key", s["SSH_KEY_PASS"], "", {pw, "", phrase, ""}, "ok"},
        {"pem key with passphrase", "key", s["SSH_KEY_PEM"], "", {pw, "", phrase, ""}, "ok"},
        {"passphrase missing", "key", s["SSH_KEY_PASS"], "", {pw, "", "", ""}, "parse SSH key: the key needs its passphrase"},
        {"passphrase wrong", "key", s["SSH_KEY_PEM"], "", {pw, "", "nope", ""}, "parse SSH key: the passphrase is wrong"},
        {"key file missing", "key", home() + "/id_none", "", {}, "read SSH key: " + home() + "/id_none: file does not exist"},
        {"key path empty", "key", "", "", {}, "SSH key file is missing"},
        {"agent", "agent", "", s["SSH_AUTH_SOCK"], {pw, "", "", ""}, "ok"},
        {"agent without socket", "agent", "", "", {}, "no SSH agent running (SSH_AUTH_SOCK is empty)"},
        {"agent unreachable", "agent", "", home() + "/none.sock", {}, "connect to SSH agent: no such file or directory"},
        {"vault key", "vault", "", "", {pw, "", "", test::readFile(s["SSH_KEY"])}, "ok"},
        {"vault key missing", "vault", "", "", {pw, "", "", ""}, "the connection's SSH key is missing"},
        {"key refused", "key", "", "", {}, ""},
    };
    // A key the server does not know: refused, naming the stage and the method.
    ProcessSpec gen;
    // -N "" gives a key without passphrase, so it parses and only the server's refusal can fail
    // it.
    gen.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", home() + "/stranger"};
    ASSERT_TRUE(runProcess(gen));
    // The last case, "key refused", gets this key and its message here, once the key exists.
    cases[13].key = home() + "/stranger";
    cases[13].want = "SSH: login as " + s["SSH_USER"] + " with the key " + home() + "/stranger was refused (the server accepts publickey";
    for (const auto& c : cases) {
        // Each case sets or clears the agent socket before it connects.
        if (c.sock.empty()) ::unsetenv("SSH_AUTH_SOCK");
        else ::setenv("SSH_AUTH_SOCK", c.sock.c_str(), 1);
        DBTestResult r = testConnection(through(s, c.auth, c.key), c.secrets);
        if (c.want == "ok") {
            EXPECT_TRUE(r.ok) << c.what << ": " << r.error;
            EXPECT_TRUE(r.serverVersion.starts_with("15.")) << c.what;
        } else {
            EXPECT_FALSE(r.ok) << c.what;
            // Only the start of the error is compared, because the refusal goes on to list the
            // server's methods.
            EXPECT_EQ(r.error.substr(0, c.want.size()), c.want) << c.what << ": " << r.error;
        }
    }
}

TEST_F(Tunnels, PasswordLogin) {
    REQUIRE_SERVICES(s);
    // The case is skipped unless the services provide an SSH password.
    VESK_NEEDS(!s["SSH_PASSWORD"].empty(), "the test sshd offers password logins only when started as root");
    DBTestResult r = testConnection(through(s, "password"), {s["PG_PASSWORD"], s["SSH_PASSWORD"], "", ""});
    EXPECT_TRUE(r.ok) << r.error;
    r = testConnection(through(s, "password"), {s["PG_PASSWORD"], "wrong", "", ""});
    EXPECT_TRUE(r.error.starts_with("SSH: login as " + s["SSH_USER"] + " with a password was refused (the server accepts "))
        << r.error;
}

TEST_F(Tunnels, HostKeysPinnedOrRefused) {
    REQUIRE_SERVICES(s);
    dbConnSecrets secrets{s["PG_PASSWORD"], "", "", ""};
    DBConnMeta m = through(s, "key", s["SSH_KEY"]);
    // The tunnel is made directly so its fingerprint can be read. With no pin, Fingerprint reports
    // the server key's SHA256 form, 50 characters with the "SHA256:" prefix.
    auto tunnel = newSSHTunnel(secrets, m.options.ssh, "127.0.0.1", s.port("PG_PORT"));
    ASSERT_TRUE(tunnel) << tunnel.error().message();
    const std::string fp = (*tunnel)->Fingerprint;
    EXPECT_EQ(fp, s["SSH_HOST_FINGERPRINT"]);
    EXPECT_EQ(fp.size(), 50u);
    EXPECT_TRUE(fp.starts_with("SHA256:"));
    (*tunnel)->close();

    m.options.ssh.hostFingerprint = fp;
    tunnel = newSSHTunnel(secrets, m.options.ssh, "127.0.0.1", s.port("PG_PORT"));
    ASSERT_TRUE(tunnel);
    // An empty Fingerprint means the key matched the pin, so there is nothing new to store.
    EXPECT_EQ((*tunnel)->Fingerprint, ""); // matched the pin
    (*tunnel)->close();

    // A well-formed pin that differs from the real key: the error quotes both fingerprints.
    m.options.ssh.hostFingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    DBTestResult r = testConnection(m, secrets);
    EXPECT_EQ(r.error, "SSH: host key changed: got " + fp + ", pinned " + m.options.ssh.hostFingerprint +
                           " — remove and re-add the connection if the server was reinstalled");

    // The user's known_hosts: another key listed for this server refuses the first connection,
    // in plain or hashed form; the server's own key lets it through.
    ASSERT_TRUE(ensureDir(home() + "/.ssh", 0700));
    ProcessSpec gen;
    gen.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", home() + "/other"};
    ASSERT_TRUE(runProcess(gen));
    ProcessSpec fpOf;
    fpOf.argv = {"ssh-keygen", "-l", "-E", "sha256", "-f", home() + "/other.pub"};
    auto otherOut = runProcess(fpOf);
    // The second space-separated field of `ssh-keygen -l` output is the key's fingerprint.
    std::string otherFp = splitString(otherOut->out, ' ')[1];
    // known_hosts writes a host on a non-default port in the bracketed "[address]:port" form.
    std::string hostName = "[127.0.0.1]:" + s["SSH_PORT"];
    std::string otherKey = test::readFile(home() + "/other.pub");
    std::string ownKey = test::readFile(s["SERVICES_DIR"] + "/ssh/host_ed25519.pub");
    // With no pin, the user's known_hosts decides instead.
    m.options.ssh.hostFingerprint = "";
    struct Case {
        std::string what, line;
        bool hash;
        std::string want;
    } cases[] = {
        {"other key", hostName + " " + otherKey, false,
         "SSH: host key changed: got " + fp + ", ~/.ssh/known_hosts lists " + otherFp + " for this server"},
        {"other key, hashed", hostName + " " + otherKey, true,
         "SSH: host key changed: got " + fp + ", ~/.ssh/known_hosts lists " + otherFp + " for this server"},
        {"own key", hostName + " " + ownKey, true, ""},
        {"another host", "[127.0.0.2]:" + s["SSH_PORT"] + " " + otherKey, false, ""},
    };
    for (const auto& c : cases) {
        test::writeFile(home() + "/.ssh/known_hosts", c.line);
        // ssh-keygen -H rewrites the file with hashed names. Hashed lines start with "|1|", which
        // the next line checks so the case really tests that form.
        if (c.hash) {
            ProcessSpec h;
            h.argv = {"ssh-keygen", "-q", "-H", "-f", home() + "/.ssh/known_hosts"};
            ASSERT_TRUE(runProcess(h));
            ASSERT_EQ(test::readFile(home() + "/.ssh/known_hosts").substr(0, 3), "|1|") << c.what;
        }
        auto t = newSSHTunnel(secrets, m.options.ssh, "127.0.0.1", s.port("PG_PORT"));
        if (c.want.empty()) {
            ASSERT_TRUE(t) << c.what << ": " << t.error().message();
            // Both accepted cases still report the fingerprint, whether the listed key matched or
            // no line was for this host.
            EXPECT_EQ((*t)->Fingerprint, fp) << c.what;
        } else {
            ASSERT_FALSE(t) << c.what;
            EXPECT_EQ(t.error().message().substr(0, c.want.size()), c.want) << c.what;
        }
    }
}

// The listener is on loopback, where every local user can reach it: only connections of this
// user are forwarded. MariaDB greets first, so a forwarded connection reads bytes at once.
TEST_F(Tunnels, OnlyThisUsersConnectionsAreForwarded) {
    REQUIRE_SERVICES(s);
    VESK_NEEDS(::geteuid() == 0, "connecting as another user needs root");
    DBConnMeta m = through(s, "key", s["SSH_KEY"]);
    // Empty secrets are enough, since the key file needs no passphrase and no database login
    // happens here.
    auto tunnel = newSSHTunnel({}, m.options.ssh, "127.0.0.1", s.port("MY_PORT"));
    ASSERT_TRUE(tunnel) << tunnel.error().message();
    const std::string port = std::to_string((*tunnel)->localPort);
    // The bytes a shell of `uid` reads from the listener (at most 4).
    auto readAs = [&](const std::string& uid) {
        ProcessSpec p;
        p.argv = {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--", "bash", "-c",
                  "exec 3<>/dev/tcp/127.0.0.1/" + port + " && head -c 4 <&3 | wc -c"};
        p.timeout = 30s;
        auto r = runProcess(p);
        EXPECT_TRUE(r && !r->timedOut) << uid;
        return r ? std::string(trimSpace(r->out)) : std::string("error");
    };
    EXPECT_EQ(readAs("0"), "4");
    // uid 65534 connects but reads nothing, and the tunnel records why it dropped that connection.
    EXPECT_EQ(readAs("65534"), "0");
    EXPECT_EQ((*tunnel)->lastError(), "refused a connection of another user (uid 65534)");
    // The tunnel still serves this user afterwards.
    EXPECT_EQ(readAs("0"), "4");
    (*tunnel)->close();
}

TEST_F(Tunnels, VerifiedTLSThroughTheTunnelChecksTheRealName) {
    REQUIRE_SERVICES(s);
    dbConnSecrets secrets{s["PG_PASSWORD"], "", "", ""};
    DBConnMeta m = through(s, "key", s["SSH_KEY"]);
    // With verify-full through the tunnel, the certificate is checked against the name localhost,
    // not the listener's address.
    m.host = "localhost";
    m.options.tls = {"verify-full", s["TLS_CA"], "", ""};
    DBTestResult r = testConnection(m, secrets);
    EXPECT_TRUE(r.ok) << r.error;
    // A name the certificate does not hold fails, even though the tunnel reaches the server.
    m.host = "localhost.localdomain";
    r = testConnection(m, secrets);
    EXPECT_FALSE(r.ok);

    DBConnMeta my = myConn(s);
    my.options.ssh = m.options.ssh;
    // For MySQL, verified TLS through a tunnel is refused, as mySettings showed above. "require",
    // which skips the check, connects.
    my.options.tls = {"verify-ca", s["TLS_CA"], "", ""};
    r = testConnection(my, {s["MY_PASSWORD"], "", "", ""});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("through an SSH tunnel"), std::string::npos) << r.error;
    my.options.tls = {"require", "", "", ""};
    r = testConnection(my, {s["MY_PASSWORD"], "", "", ""});
    EXPECT_TRUE(r.ok) << r.error;
}

TEST_F(Tunnels, ManyConnectionsAndAStreamThroughOneTunnel) {
    REQUIRE_SERVICES(s);
    DBConnMeta m = through(s, "key", s["SSH_KEY"]);
    auto opened = openUserDB(m, {s["PG_PASSWORD"], "", "", ""});
    ASSERT_TRUE(opened) << opened.error().message();
    // With at most 3 open connections, the 6 workers below share one tunnel and half of them wait
    // for a free connection.
    opened->db->setLimits({.maxOpen = 3, .maxIdle = 3});
    std::vector<std::jthread> workers;
    std::atomic<int> good{0};
    for (int i = 0; i < 6; i++)
        workers.emplace_back([&, i] {
            auto row = opened->db->queryRow(Ctx::withTimeout(Ctx::background(), 20s),
                                            "SELECT count(*)::text FROM generate_series(1, 200000 + $1::int)",
                                            {std::to_string(i)});
            if (row && *row && (**row)[0].bytes == std::to_string(200000 + i)) good++;
        });
    // Clearing the vector joins each jthread, so good is final when read.
    workers.clear();
    EXPECT_EQ(good.load(), 6);
    // A large result streams through and a stopped one leaves the tunnel usable. The series sits
    // in the select list: in FROM the server would build all of it before the first row.
    auto rows = opened->db->query(Ctx::withTimeout(Ctx::background(), 20s),
                                  "SELECT repeat('x', 1000) FROM (SELECT generate_series(1, 100000000)) AS g");
    ASSERT_TRUE(rows);
    // 5000 rows of 1000 bytes are read, about 5 MB, far short of the whole series. close then
    // stops the query.
    for (int i = 0; i < 5000; i++) ASSERT_TRUE(*rows->next());
    rows->close();
    // A new query after the stopped stream shows the pool and tunnel still work.
    auto again = opened->db->queryRow(Ctx::withTimeout(Ctx::background(), 20s), "SELECT 'still here'");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((**again)[0].bytes, "still here");
    opened->db->close();
    opened->closer();
}

} // namespace
} // namespace vesk
