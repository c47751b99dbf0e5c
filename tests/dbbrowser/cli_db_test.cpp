// `vesk db list | add | open` as agents run it, with a recording xdg-open on PATH; and the
// commands that must not load any driver module.
#include <thread>

#include "base/files.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"
#include "dbbrowser/services.h"
#include "support/test_env.h"

namespace vesk {
namespace {

// Each test gets a temporary home with a fake xdg-open in home/bin and a project "demo". The fake
// appends its arguments to home/opened, so opened() shows every link the CLI handed to the
// desktop, in order.
class CliDB : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        bin = home() + "/bin";
        ASSERT_TRUE(ensureDir(bin));
        // "$*" joins all arguments into one line per call, so each line in home/opened stands for
        // one xdg-open call.
        test::writeFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + home() + "/opened\"\n");
        ::chmod((bin + "/xdg-open").c_str(), 0755);
        // Most cases pass -p demo, so the project must exist. The cases without -p show what
        // happens when no project is given.
        ASSERT_EQ(run({"init", "demo"}).exitCode, 0);
    }
    // The fake's folder goes first on PATH, so the fake xdg-open wins over any system one. If PATH
    // is unset, /usr/bin:/bin is used instead.
    ProcessResult run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
        env.emplace_back("PATH", bin + ":" + getEnv("PATH").value_or("/usr/bin:/bin"));
        return test::runVesk(args, home(), input, env);
    }
    // If home/opened is missing, xdg-open was never called and the result is an empty list. Blank
    // lines, such as the one after the last newline, are dropped.
    std::vector<std::string> opened() {
        std::string text = fileExists(home() + "/opened") ? test::readFile(home() + "/opened") : "";
        std::vector<std::string> out;
        for (auto& l : splitString(text, '\n'))
            if (!l.empty()) out.push_back(l);
        return out;
    }
    std::string bin;
};

// Every refusal must exit with 1 and print exactly the expected text on stderr.
TEST_F(CliDB, UsageAndRefusals) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"db"}, "usage: vesk db list | add | open\n"},
        {{"db", "drop"}, "usage: vesk db list | add | open\n"},
        {{"db", "add", "x", "-p", "demo"},
         "usage: vesk db add \"name\" -e engine [-host h] [-port n] [-db name] [-user u]\n"
         "  [--password-stdin] [-tls mode] [--read-only] [--test]\n"
         "  [-ssh-host h] [-ssh-port n] [-ssh-user u] [-ssh-auth key|agent|password] [-ssh-key path]\n"
         "engines: postgres mysql mariadb sqlite mssql; for sqlite -db is the file path\n"},
        {{"db", "add", "x", "-e", "sqlite", "-p", "demo"}, "vesk: sqlite connection needs a database file path\n"},
        {{"db", "add", "x", "-e", "oracle", "-p", "demo"}, "vesk: unknown database engine \"oracle\"\n"},
        {{"db", "list"}, "vesk: no project here\n"},
        {{"db", "open"}, "usage: vesk db open <connection-name | sqlite-file-path>\n"},
        {{"db", "open", "nothing"}, "vesk: no such file, and no project here to look up a connection name\n"},
        {{"db", "open", "nothing", "-p", "demo"}, "vesk: no database connection named \"nothing\" in project demo\n"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args[1];
        EXPECT_EQ(r.err, c.err);
    }
    // With the project given and nothing saved yet, list succeeds and prints a plain message
    // instead of an empty table.
    auto empty = run({"db", "list", "-p", "demo"});
    EXPECT_EQ(empty.out, "No databases connected.\n");
}

TEST_F(CliDB, AddListAndOpen) {
    test::writeFile(home() + "/app.db", "");
    // The path is saved as written: the list still shows ~/app.db. Opening it expands ~ to the
    // home folder, as the third link shows.
    auto add = run({"db", "add", "Local file", "-e", "sqlite", "-db", "~/app.db", "--read-only", "-p", "demo"});
    EXPECT_EQ(add.exitCode, 0) << add.err;
    EXPECT_EQ(add.out, "Saved database \"Local file\" in project demo.\n");
    add = run({"db", "add", "remote", "-e", "mysql", "-host", "db.example", "-port", "x3306", "-db", "shop", "-user",
               "ann", "-ssh-host", "jump.example", "-p", "demo"});
    EXPECT_EQ(add.exitCode, 0) << add.err;
    auto list = run({"db", "list", "-p", "demo"});
    // Each row pads the name to 24 columns and the engine to 10, the same layout as the format()
    // string used against the Postgres service.
    EXPECT_EQ(list.out, "  Local file               sqlite     ~/app.db [read-only]\n"
                        "  remote                   mysql      ann@db.example:0/shop [ssh]\n");

    // Lookup by name ignores case: "REMOTE" finds "remote", and the reply uses the stored
    // spelling.
    auto open = run({"db", "open", "REMOTE", "-p", "demo"});
    EXPECT_EQ(open.exitCode, 0) << open.err;
    EXPECT_EQ(open.out, "Opening \"remote\" in Vesk.\n");
    // A file path wins over a connection name.
    test::writeFile(home() + "/remote", "");
    // The same word now names both a file and a connection. The file is chosen, and the reply
    // shows its full path, home/remote.
    open = run({"db", "open", "remote", "-p", "demo"});
    EXPECT_EQ(open.out, "Opening " + home() + "/remote in Vesk.\n");
    // A file path needs no project, so no -p is passed here.
    open = run({"db", "open", "~/app.db"});
    EXPECT_EQ(open.exitCode, 0) << open.err;
    auto links = opened();
    ASSERT_EQ(links.size(), 3u);
    EXPECT_TRUE(links[0].starts_with("vesk://db/conn?id=")) << links[0];
    // A connection link is the prefix followed by a 32-character id.
    EXPECT_EQ(links[0].size(), std::string("vesk://db/conn?id=").size() + 32);
    EXPECT_EQ(links[1], "vesk://db/file?path=" + queryEscape(home() + "/remote"));
    EXPECT_EQ(links[2], "vesk://db/file?path=" + queryEscape(home() + "/app.db"));
}

// Saved texts reach the terminal escaped: a name, host, login or database with control
// characters cannot move the cursor, ring the bell or overwrite the line.
TEST_F(CliDB, ListEscapesControlCharacters) {
    auto add = run({"db", "add", "evil\x1b[2J", "-e", "mysql", "-host", "h\a", "-port", "3306", "-db", "d\r", "-user",
                    "u\xc2\x9b" "1m", "-p", "demo"});
    EXPECT_EQ(add.exitCode, 0) << add.err;
    // The confirmation already prints the name quoted and escaped.
    EXPECT_EQ(add.out, "Saved database \"evil\\x1b[2J\" in project demo.\n");
    test::writeFile(home() + "/a\x07.db", "");
    add = run({"db", "add", "file", "-e", "sqlite", "-db", home() + "/a\x07.db", "-p", "demo"});
    EXPECT_EQ(add.exitCode, 0) << add.err;
    auto list = run({"db", "list", "-p", "demo"});
    // Only fields that needed escaping are quoted. The BEL inside the file path appears as \a.
    EXPECT_EQ(list.out, "  \"evil\\x1b[2J\"            mysql      \"u\\u009b1m\"@\"h\\a\":3306/\"d\\r\"\n"
                        "  file                     sqlite     \"" + home() + "/a\\a.db\"\n");
    // Whatever the escaping, no byte below 0x20 other than newline reaches stdout. Bytes from 0x80
    // up pass this check because of the unsigned cast.
    for (char c : list.out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

// Two processes add the same name at the same moment. Both must succeed in each of four rounds.
TEST_F(CliDB, TwoAddsAtOnce) {
    for (int round = 0; round < 4; round++) {
        std::vector<std::jthread> ts;
        std::atomic<int> ok{0};
        for (int i = 0; i < 2; i++)
            ts.emplace_back([&, i] {
                auto r = run({"db", "add", "same", "-e", "postgres", "-host", "h" + std::to_string(i), "-p", "demo"});
                if (r.exitCode == 0) ok++;
            });
        // Destroying the jthreads joins them, so both runs are done before ok is read.
        ts.clear();
        EXPECT_EQ(ok.load(), 2) << "round " << round;
    }
    // After the racing writes, the saved list can still be read.
    EXPECT_EQ(run({"db", "list", "-p", "demo"}).exitCode, 0);
}

TEST_F(CliDB, AgainstThePostgresService) {
    REQUIRE_SERVICES(s);
    std::vector<std::string> add = {"db", "add", "pg", "-e", "postgres", "-host", "127.0.0.1", "-port", s["PG_PORT"],
                                    "-db", "t", "-user", "u", "--password-stdin", "--test", "-p", "demo"};
    // The password arrives on stdin with a trailing CR LF. The connect test still succeeds, so the
    // line ending is not kept as part of the password.
    auto r = run(add, s["PG_PASSWORD"] + "\r\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Saved database \"pg\" in project demo.\nTest: connected (server 15.")) << r.out;
    auto list = run({"db", "list", "-p", "demo"});
    EXPECT_EQ(list.out, format("  %-24s %-10s u@127.0.0.1:%s/t\n", "pg", "postgres", s["PG_PORT"].c_str()));

    // The same name in other letters, without a password: the stored one is kept.
    std::vector<std::string> again = {"db", "add", "PG", "-e", "postgres", "-host", "127.0.0.1", "-port", s["PG_PORT"],
                                      "-db", "t", "-user", "u", "--test", "-p", "demo"};
    // "PG" differs from "pg" only in case and sends no password. It still connects, so the
    // existing record is updated and its password kept.
    r = run(again);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with("Saved database \"PG\" in project demo.\nTest: connected")) << r.out;

    // Pointed at another server, the stored password is not sent there.
    std::vector<std::string> moved = {"db", "add", "pg", "-e", "postgres", "-host", "localhost", "-port", s["PG_PORT"],
                                      "-db", "t", "-user", "u", "--test", "-p", "demo"};
    // With the host changed to localhost, the stored secrets are dropped and the connect test
    // fails with exit code 1. The record is still saved with the new host.
    r = run(moved);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("stored password and SSH secrets were dropped"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Test: FAILED — "), std::string::npos) << r.out;
    EXPECT_EQ(run({"db", "list", "-p", "demo"}).out.find("localhost") != std::string::npos, true);
}

// Commands that need no database must not load a driver; the control shows what loading looks
// like in the same trace.
TEST_F(CliDB, OnlyCommandsThatConnectLoadADriverModule) {
    // LD_DEBUG=files makes the dynamic loader log each file it loads to stderr, so r.err is the
    // load trace.
    auto loaded = [&](std::vector<std::string> args) {
        auto r = run(args, std::nullopt, {{"LD_DEBUG", "files"}});
        return r.err;
    };
    for (auto args : {std::vector<std::string>{"version"}, std::vector<std::string>{"db", "list", "-p", "demo"}}) {
        std::string trace = loaded(args);
        // libc always shows up in a working trace. Finding it proves that a missing driver name in
        // the same trace means the driver was not loaded.
        EXPECT_NE(trace.find("file=libc.so"), std::string::npos) << args[0]; // the trace works
        for (auto lib : {"libvesk-pg", "libvesk-mysql", "libvesk-tds", "libvesk-ssh", "libpq", "libmariadb", "libsybdb", "libssh"})
            EXPECT_EQ(trace.find(lib), std::string::npos) << args[0] << " loads " << lib;
    }
    // The control adds with --test against port 1. The connect fails, but the Postgres driver and
    // libpq must already be loaded, while the MySQL driver stays out.
    std::string control = loaded({"db", "add", "x", "-e", "postgres", "-host", "127.0.0.1", "-port", "1", "--test", "-p", "demo"});
    EXPECT_NE(control.find("libvesk-pg.so"), std::string::npos);
    EXPECT_NE(control.find("libpq.so"), std::string::npos);
    EXPECT_EQ(control.find("libvesk-mysql"), std::string::npos);
}

} // namespace
} // namespace vesk
