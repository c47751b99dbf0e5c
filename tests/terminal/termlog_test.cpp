/*
 * Tests saving terminal tabs to the restore folder and reading them back once, plus the terminal
 * log's line format and size cap, and the strict base64 helpers. Managers built from bashHooks run
 * real shells, and sealing() adds a seal hook that uses gcmSeal with a fixed 32-byte key.
 * consume() reads sessions.json through consumeRestoreState, opening each entry's output with a
 * given key. That read removes the restore folder, so a second one finds nothing. Tab output
 * survives only when it was sealed on save and is opened with the same key; otherwise the entry
 * comes back with empty data.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json_record.h"
#include "term_support.h"
#include "store/crypto.h"
#include "terminal/termlog.h"

using namespace vesk;
using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

class RestoreTest : public TempHomeTest {};

const std::string kKey(32, 'k');

termManagerHooks sealing() {
    auto h = bashHooks();
    h.seal = [](std::string_view p) { return gcmSeal(kKey, p); };
    return h;
}

// The default key matches sealing(). Passing a different key checks what happens when opening
// fails.
std::vector<restoreEntry> consume(const std::string& key = kKey) {
    return consumeRestoreState([key](std::string_view s) { return gcmOpen(key, s); });
}

// Data is the base64 of the opened output. A bad encoding fails the test and yields an empty
// string.
std::string decoded(const restoreEntry& e) {
    auto d = base64Decode(e.Data);
    EXPECT_TRUE(d);
    return d.value_or("");
}

} // namespace

TEST_F(RestoreTest, LastBytesComeBackAfterARestart) {
    std::string id;
    {
        auto hooks = sealing();
        // resumeCommandFor supplies each tab's resume field from its id; this example builds it
        // from the id alone.
        hooks.resumeCommandFor = [](const std::string& tab) { return "claude --resume " + tab; };
        termManager m(hooks);
        auto s = m.createSession("", 100, 30, "", std::nullopt);
        ASSERT_TRUE(s);
        id = s->ID;
        Output out;
        out.attach(m, id);
        // The empty quotes make the typed line differ from what echo prints, so "MARKER-42" can
        // only match the output.
        type(m, id, "echo MARK''ER-42");
        ASSERT_TRUE(out.waitFor("MARKER-42\r\n"));
        m.setColor(id, "blue");
        m.setCustomTitle(id, "mine");
        // An exited tab is not saved.
        auto gone = m.createSession("", 80, 24, "", std::nullopt);
        ASSERT_TRUE(gone);
        EventLog ev;
        type(m, gone->ID, "exit");
        // The second listed tab is the one sent exit. Saving waits until it is marked Exited, so
        // it can be left out.
        ASSERT_TRUE(eventually([&] { return m.list().size() == 2 && m.list()[1].Exited; }));
        m.saveRestoreState();
    }
    struct stat st;
    ASSERT_EQ(::stat(restoreDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((restoreDir() + "/sessions.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Output is sealed at rest; another key opens nothing.
    std::string file = readFile(restoreDir() + "/sessions.json");
    // Neither the text nor the start of its base64 form appears, so the output is stored neither
    // plainly nor merely base64-encoded.
    EXPECT_EQ(file.find(base64Encode("MARKER-42").substr(0, 8)), std::string::npos);
    EXPECT_EQ(file.find("MARKER-42"), std::string::npos);
    auto entries = consume();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(decoded(entries[0]).find("MARKER-42"), std::string::npos);
    EXPECT_EQ(entries[0].Dir, home());
    EXPECT_EQ(entries[0].Cols, 100);
    EXPECT_EQ(entries[0].Rows, 30);
    EXPECT_EQ(entries[0].Resume, "claude --resume " + id);
    EXPECT_EQ(entries[0].Color, "blue");
    EXPECT_EQ(entries[0].Title, "mine");
    // The first consume deleted the restore folder, so a second read is empty.
    EXPECT_TRUE(consume().empty()); // read once
    EXPECT_FALSE(fileExists(restoreDir()));
}

// The cap is 262144 bytes. Seeded history (204800 bytes) goes before printed output (a little over
// 102400), so the total exceeds the cap and the oldest seeded bytes are dropped. The saved data
// ends with all the printed output and begins with the last 262144 minus printed-size bytes of the
// seed, which is all the 'H' half and part of the 'h' half.
TEST_F(RestoreTest, SavedOutputIsCappedAndSeededHistoryGoesFirst) {
    termManager m(sealing());
    auto s = m.createSession("", 80, 24, "", std::nullopt);
    ASSERT_TRUE(s);
    Output out;
    out.attach(m, s->ID);
    // Each command ends reading a line with the plain `read` builtin: the shell prints nothing
    // more (no prompt, no echo) until it is typed, so once the output is seen the tab is quiet.
    type(m, s->ID, "PS1=''; stty -echo; head -c 102400 /dev/zero | tr '\\0' y; read -r");
    ASSERT_TRUE(eventually([&] { return out.get().find(std::string(102400, 'y')) != std::string::npos; }));
    std::string printed = out.get();
    m.seedRestored(s->ID, std::string(100 * 1024, 'h') + std::string(100 * 1024, 'H'));
    m.saveRestoreState();
    auto e = consume();
    ASSERT_EQ(e.size(), 1u);
    std::string data = decoded(e[0]);
    ASSERT_EQ(data.size(), 262144u);
    EXPECT_TRUE(data.ends_with(printed));
    std::string seeded = std::string(100 * 1024, 'h') + std::string(100 * 1024, 'H');
    EXPECT_TRUE(data.substr(0, 262144 - printed.size()) == seeded.substr(seeded.size() - (262144 - printed.size())));
    // Output alone past the cap: only its newest bytes.
    type(m, s->ID, ""); // ends the read
    // 307200 bytes alone exceed the cap, so the saved data is the last 262144 bytes of all output
    // and no seeded history is left.
    type(m, s->ID, "head -c 307200 /dev/zero | tr '\\0' z; read -r");
    ASSERT_TRUE(eventually([&] { return out.get().find(std::string(307200, 'z')) != std::string::npos; }));
    m.saveRestoreState();
    auto e2 = consume();
    ASSERT_EQ(e2.size(), 1u);
    std::string all = out.get();
    EXPECT_TRUE(decoded(e2[0]) == all.substr(all.size() - 262144));
}

TEST_F(RestoreTest, WithoutTheKeyNoOutputIsKept) {
    {
        // Without a seal hook the entry is still written, but with empty data.
        termManager m(bashHooks()); // nothing to seal with
        auto s = m.createSession("", 80, 24, "", std::nullopt);
        ASSERT_TRUE(s);
        Output out;
        out.attach(m, s->ID);
        // The split quotes again keep the echoed input from matching.
        type(m, s->ID, "echo SEC''RET-1");
        ASSERT_TRUE(out.waitFor("SECRET-1\r\n"));
        m.saveRestoreState();
    }
    EXPECT_NE(readFile(restoreDir() + "/sessions.json").find("\"data\":\"\""), std::string::npos);
    {
        termManager m(sealing());
        auto s = m.createSession("", 80, 24, "", std::nullopt);
        ASSERT_TRUE(s);
        m.saveRestoreState();
    }
    // An entry sealed under kKey and opened with another key is kept, but with empty data.
    auto wrong = consume(std::string(32, 'w'));
    ASSERT_EQ(wrong.size(), 1u);
    EXPECT_EQ(wrong[0].Data, "");
}

TEST_F(RestoreTest, NoLiveTabWritesNullAndBadFilesAreDropped) {
    {
        termManager m(bashHooks());
        m.saveRestoreState();
    }
    // With no live tab, the file holds the literal JSON null, and consuming it yields nothing.
    EXPECT_EQ(readFile(restoreDir() + "/sessions.json"), "null");
    EXPECT_TRUE(consume().empty());
    // consume removed the folder, so it is created again, private, before the corrupt file is
    // written.
    ASSERT_TRUE(ensureDir(restoreDir(), kPrivateDir));
    writeFile(restoreDir() + "/sessions.json", "{not json");
    // A file that does not parse yields no entries and is still removed together with its folder.
    EXPECT_TRUE(consume().empty());
    EXPECT_FALSE(fileExists(restoreDir()));
    EXPECT_TRUE(consume().empty()); // nothing there: nothing to delete either
}

TEST_F(RestoreTest, EntryJsonKeysAndOmissions) {
    restoreEntry e{.Dir = "/d", .Data = "", .Cols = 1, .Rows = 2};
    // Keys come out in a fixed order with empty strings kept, while card and cardToken are left
    // out when unset.
    EXPECT_EQ(dumpJson(Json(e)),
              R"({"dir":"/d","data":"","cols":1,"rows":2,"resume":"","color":"","group":"","title":""})");
    // The fourth card field, left empty here, does not appear in the card's JSON.
    e.Card = cardBinding{"c", "K-1", "p", ""};
    e.CardToken = "t";
    EXPECT_EQ(dumpJson(Json(e)),
              R"({"dir":"/d","data":"","cols":1,"rows":2,"resume":"","color":"","group":"","title":"",)"
              R"("card":{"cardId":"c","cardRef":"K-1","cloudProjectId":"p"},"cardToken":"t"})");
}

TEST_F(RestoreTest, TerminalLogLinesAndHalving) {
    termLog("session %s: %s", "abc", "hello");
    std::string log = readFile(termLogPath());
    // A line is a local timestamp with milliseconds, a space, the formatted message and a newline.
    std::regex re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} session abc: hello\n$)");
    EXPECT_TRUE(std::regex_match(log, re)) << log;
    struct stat st;
    ASSERT_EQ(::stat(termLogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string big(600000, 'a');
    // A repeating alphabet makes each offset's content distinct, so the check can tell which half
    // was kept.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
    writeFile(termLogPath(), big);
    // A file of 600000 bytes is over the limit, so the log drops its first 300000 bytes before
    // appending the new line.
    termLog("next");
    log = readFile(termLogPath());
    EXPECT_TRUE(log.starts_with(big.substr(300000)));
    EXPECT_TRUE(log.ends_with(" next\n"));

    writeFile(termLogPath(), std::string(524288, 'b'));
    termLog("kept");
    // A file of exactly 524288 bytes is not halved. The new line adds a 24-byte "YYYY-MM-DD
    // HH:MM:SS.mmm " prefix plus "kept\n".
    EXPECT_EQ(readFile(termLogPath()).size(), 524288u + 24 + 5);
}

TEST(Base64, RoundTripAndStrictDecoding) {
    for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x80", 3)})
        EXPECT_EQ(base64Decode(base64Encode(s)).value(), s);
    EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
    // Decoding refuses missing padding, data after padding, excess padding, characters outside the
    // alphabet and a trailing newline.
    for (std::string bad : std::vector<std::string>{"Zm8", "Zm8=Zm8=", "Z===", "Zm!=", "Zm9v\n"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}
