/*
 * Exercises the vault's secret, context-file and command-history functions directly on a freshly
 * opened vault that uses a fake clock, with no App layer in between. Secrets are stored sealed per
 * project under their exact key text and are shown through short previews that never split a
 * character. Context files save the previous content as a version whenever their content changes,
 * and deleting one leaves a tombstone. Command history stores trimmed commands with secret values
 * replaced by ${KEY} references and keeps only the newest entries. The last tests check limits
 * that follow from passing values through a command's environment, and from writers on two vault
 * handles at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json_record.h"
#include "base/text.h"
#include "store/crypto.h"
#include "store/secrets.h"
#include "vault_fixture.h"

using namespace vesk;
using namespace std::chrono_literals;

using SecretsTest = test::OpenVaultTest;

// Keys are not trimmed: "  SPACED" is stored as given and "SPACED" finds nothing, yet a key made
// only of spaces is refused.
TEST_F(SecretsTest, PutKeepsKeysAsGivenAndEmptyValuesKeepTheOld) {
    EXPECT_EQ(putSecret(v(), "p", "  ", "x", "").error().message(), "secret key must not be empty");
    std::string id = *putSecret(v(), "p", "  SPACED", "v1", "d1");
    EXPECT_EQ(*secretValueByKey(v(), "p", "  SPACED"), "v1");
    EXPECT_FALSE(secretValueByKey(v(), "p", "SPACED"));

    // Advancing the clock shows that an update which keeps the value still moves updatedAt and
    // replaces the description.
    clock.advance(5s);
    EXPECT_EQ(*putSecret(v(), "p", "  SPACED", "", "d2"), id);
    EXPECT_EQ(*secretValue(v(), id), "v1");
    auto list = *listSecrets(v(), "p", true);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].description, "d2");
    EXPECT_EQ(list[0].updatedAt, nowUnix(clock));

    // A new secret may hold an empty value. Its stored column is still not empty, because the
    // value is sealed, and the row is flagged dirty.
    std::string empty = *putSecret(v(), "p", "EMPTY", "", "");
    EXPECT_EQ(*secretValue(v(), empty), "");
    auto row = *v().db().query("SELECT length(value), dirty FROM secrets WHERE id = ?", {empty});
    EXPECT_EQ(row[0].integer(0), 28);
    EXPECT_EQ(row[0].integer(1), 1);
}

// Keys that differ only in case are separate secrets, and lookups by key match case exactly.
TEST_F(SecretsTest, CaseAndDisabledRules) {
    std::string upper = *putSecret(v(), "p", "TOKEN", "upper-value", "");
    std::string lower = *putSecret(v(), "p", "token", "lower-value", "");
    ASSERT_TRUE(putSecret(v(), "p", "ALPHA", "a", ""));
    ASSERT_TRUE(putSecret(v(), "q", "OTHER", "o", ""));
    EXPECT_NE(upper, lower);
    EXPECT_EQ(*secretValueByKey(v(), "p", "token"), "lower-value");
    ASSERT_TRUE(setSecretDisabledByKey(v(), "p", "TOKEN", true));
    EXPECT_EQ(secretValueByKey(v(), "p", "TOKEN").error().message(), "no secret \"TOKEN\" in project");
    // A disabled secret is hidden from lookup by key but can still be read by its id.
    EXPECT_EQ(*secretValue(v(), upper), "upper-value"); // by id: enabled or not
    EXPECT_EQ(setSecretDisabledByKey(v(), "p", "Token", true).error().message(), "no secret \"Token\" in project");
    // Disabling an unknown id succeeds and changes nothing, while reading that id fails.
    EXPECT_TRUE(setSecretDisabled(v(), "no-such-id", true));
    EXPECT_EQ(secretValue(v(), "no-such-id").error().message(), "no such secret");

    auto all = *listSecrets(v(), "p", true);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].key, "ALPHA");
    // ALPHA sorts first; the two case variants of token follow in an order this test does not fix.
    EXPECT_TRUE(equalFoldAscii(all[1].key, "token") && equalFoldAscii(all[2].key, "token"));
    EXPECT_EQ(listSecrets(v(), "p", false)->size(), 2u);
}

// A value of four bytes or fewer previews as "****" alone. For "ab€cd" the first four bytes would
// end inside the three-byte euro sign, so the preview keeps only "ab".
TEST_F(SecretsTest, Previews) {
    struct Case {
        std::string value, preview;
    } cases[] = {
        {"abcd", "****"},
        {"", "****"},
        {"abcdef", "abcd\u2026****"},
        {"ab\u20accd", "ab\u2026****"}, // never cut inside a character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secretPreview(c.value), c.preview) << c.value;
        // Building and serialising JSON from each preview must not throw, which shows the cut left
        // complete UTF-8 characters.
        EXPECT_NO_THROW((void)dumpJson(Json(SecretMeta{.preview = secretPreview(c.value)})));
    }
    ASSERT_TRUE(putSecret(v(), "p", "K", "abcdef", ""));
    // A value sealed under another key lists with an empty preview and fails to read.
    std::string foreign = *putSecret(v(), "p", "F", "x", "");
    // Replaces the sealed value with bytes the vault key cannot open. Listing still succeeds, and
    // F sorts before K.
    ASSERT_TRUE(v().db().exec("UPDATE secrets SET value = ? WHERE id = ?", {blob(std::string(40, 'z')), foreign}));
    auto list = *listSecrets(v(), "p", true);
    EXPECT_EQ(list[0].key, "F");
    EXPECT_EQ(list[0].preview, "");
    EXPECT_EQ(list[1].preview, "abcd\u2026****");
    auto unopened = secretValue(v(), foreign);
    ASSERT_FALSE(unopened);
    // The error keeps the errMessageAuthentication kind and adds the key's name in front of the
    // cipher message.
    EXPECT_TRUE(unopened.error().is(errMessageAuthentication));
    EXPECT_EQ(unopened.error().message(), "secret \"F\" is stored, but its value does not open with this vault key: "
                                          "cipher: message authentication failed");
    // A secret with no recorded use or exposure serialises without those fields rather than with
    // nulls.
    Json j = list[1];
    EXPECT_FALSE(j.contains("lastUsedAt"));
    EXPECT_FALSE(j.contains("exposure"));
}

TEST_F(SecretsTest, ContextFilesAndVersions) {
    EXPECT_EQ(addContext(v(), "p", " ", "x", "").error().message(), "context name must not be empty");
    std::string id = *addContext(v(), "p", "Guide.md", "one", "");
    EXPECT_EQ(addContext(v(), "p", "Guide.md", "x", "").error().message(),
              "a context file named \"Guide.md\" already exists in this project");
    // Name uniqueness on add matches case exactly, so "guide.md" is allowed next to "Guide.md".
    // Lookup by name ignores case, so "GUIDE.MD" may resolve to either file.
    std::string other = *addContext(v(), "p", "guide.md", "other", "");
    auto byName = contextByName(v(), "p", "GUIDE.MD");
    ASSERT_TRUE(byName);
    EXPECT_TRUE(byName->meta.id == id || byName->meta.id == other);
    EXPECT_EQ(contextByName(v(), "p", "nope").error().message(), "no context file \"nope\" in project");

    // Saving identical content makes no version. Changing it keeps the previous content, sealed,
    // under the source of the new write, here "cli".
    ASSERT_TRUE(saveContext(v(), id, "one", "app"));
    EXPECT_TRUE(v().db().query("SELECT 1 FROM context_versions")->empty());
    ASSERT_TRUE(saveContext(v(), id, "two", "cli"));
    auto versions = *v().db().query("SELECT content, source FROM context_versions WHERE file_id = ?", {id});
    ASSERT_EQ(versions.size(), 1u);
    // Version content is sealed, so it is opened through the vault to compare.
    EXPECT_EQ(*v().open(versions[0].text(0)), "one");
    EXPECT_EQ(versions[0].text(1), "cli");
    EXPECT_EQ(*contextContent(v(), id), "two");
    EXPECT_EQ(saveContext(v(), "missing", "x", "app").error().message(), "no such context file");

    // Disabling by name ignores case as well, and afterwards one enabled file remains.
    ASSERT_TRUE(setContextDisabledByName(v(), "p", "GUIDE.md", true));
    EXPECT_EQ(listContexts(v(), "p", false)->size(), 1u);
    EXPECT_FALSE(updateContextMeta(v(), other, "Guide.md", "")); // unique index, SQLite's error

    // Deleting a file removes its versions and leaves exactly one tombstone, of kind context_file.
    ASSERT_TRUE(deleteContext(v(), id));
    EXPECT_TRUE(v().db().query("SELECT 1 FROM context_versions")->empty());
    auto tomb = *v().db().query("SELECT kind FROM tombstones");
    ASSERT_EQ(tomb.size(), 1u);
    EXPECT_EQ(tomb[0].text(0), "context_file");
}

TEST_F(SecretsTest, CommandHistory) {
    // A blank command is not recorded at all.
    recordCommand(v(), "   ", "/a", 0, 1);
    EXPECT_TRUE(searchCommands(v(), "", 10).empty());
    for (int i = 0; i < 3; ++i) {
        clock.advance(1s);
        // The same trimmed command recorded three times stays one entry that carries the latest
        // cwd and exit code: /dir2 and 2.
        recordCommand(v(), " make test ", "/dir" + std::to_string(i), i, 10);
    }
    recordCommand(v(), "echo 100%", "/a", 0, 1);
    recordCommand(v(), "echo a_b", "/a", 0, 1);
    recordCommand(v(), "echo 100x", "/a", 0, 1);
    recordCommand(v(), "echo aXb", "/a", 0, 1);
    auto make = searchCommands(v(), "MAKE", 10);
    ASSERT_EQ(make.size(), 1u);
    EXPECT_EQ(make[0].cmd, "make test");
    EXPECT_EQ(make[0].cwd, "/dir2");
    EXPECT_EQ(make[0].exitCode, 2);
    // Search ignores case and treats % and _ literally, not as wildcards: "0%" misses "echo 100x",
    // and "a_b" misses "echo aXb".
    auto pct = searchCommands(v(), "0%", 10);
    ASSERT_EQ(pct.size(), 1u);
    EXPECT_EQ(pct[0].cmd, "echo 100%");
    auto us = searchCommands(v(), "a_b", 10);
    ASSERT_EQ(us.size(), 1u);
    EXPECT_EQ(us[0].cmd, "echo a_b");

    for (int i = 0; i < 60; ++i) recordCommand(v(), "cmd " + std::to_string(i), "/", 0, 0);
    // A limit of 0, or one above 50, returns 50 rows; a limit inside that range is used as given.
    EXPECT_EQ(searchCommands(v(), "cmd", 0).size(), 50u);
    EXPECT_EQ(searchCommands(v(), "cmd", 500).size(), 50u);
    EXPECT_EQ(searchCommands(v(), "cmd", 7).size(), 7u);
}

// One value inside another: the longer one is replaced first, whichever was stored first.
TEST_F(SecretsTest, HistoryScrubsTheLongerOfNestedValuesFirst) {
    // Both storage orders are run, so the result cannot depend on which row the scrubber meets
    // first.
    for (bool shortFirst : {true, false}) {
        SCOPED_TRACE(shortFirst ? "short stored first" : "long stored first");
        ASSERT_TRUE(v().db().exec("DELETE FROM secrets"));
        ASSERT_TRUE(v().db().exec("DELETE FROM command_history"));
        std::vector<std::pair<std::string, std::string>> secrets{{"SHORT", "abcd1234"}, {"LONG", "xxabcd1234yy"}};
        if (!shortFirst) std::swap(secrets[0], secrets[1]);
        for (const auto& [key, value] : secrets) ASSERT_TRUE(putSecret(v(), "p", key, value, ""));
        // If the short value were replaced first, the long one would become "xx${SHORT}yy" and
        // never match. Matching the longer value first yields ${LONG}.
        recordCommand(v(), "curl -u xxabcd1234yy -H abcd1234", "/", 0, 0);
        auto got = searchCommands(v(), "curl", 10);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].cmd, "curl -u ${LONG} -H ${SHORT}");
    }
}

TEST_F(SecretsTest, HistoryKeepsTheNewest20000) {
    // Seeds exactly 20000 rows, with times 1 to 20000, so the next recording pushes the count over
    // the cap.
    ASSERT_TRUE(v().db().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                              "INSERT INTO command_history SELECT 'id' || i, 'old ' || i, '/', 0, 0, i FROM n"));
    // The clock is set far past every seeded time, which makes the new command the newest.
    clock.set(fromUnix(1'800'000'000));
    recordCommand(v(), "newest", "/", 0, 0);
    EXPECT_EQ((*v().db().query("SELECT count(*) FROM command_history"))[0].integer(0), 20000);
    // The oldest row, "old 1", is the one dropped, bringing the count back to 20000.
    EXPECT_TRUE(v().db().query("SELECT 1 FROM command_history WHERE cmd = 'old 1'")->empty());
    EXPECT_EQ(searchCommands(v(), "newest", 1).size(), 1u);
}

// Every command gets the values in its environment, where one entry (KEY=value) holds at most
// 128 KiB: a longer value would make every exec of the project fail.
TEST_F(SecretsTest, ValuesThatDoNotFitAnEnvironmentEntryAreRefused) {
    // Worked out: 131072 minus 4 for "KEY=" minus 1 gives 131067. One byte more is refused, and
    // the stored maximum-length value stays as it was.
    const size_t max = kMaxEnvEntryBytes - std::string("KEY=").size() - 1;
    ASSERT_EQ(maxSecretValueBytes("KEY"), max);
    EXPECT_TRUE(putSecret(v(), "p", "KEY", std::string(max, 'x'), ""));
    auto r = putSecret(v(), "p", "KEY", std::string(max + 1, 'x'), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "secret value is too long (131068 bytes): commands get it in their environment, "
                                   "where \"KEY\" may hold at most 131067 bytes");
    EXPECT_EQ(*secretValueByKey(v(), "p", "KEY"), std::string(max, 'x'));
}

// A NUL byte ends an environment entry: the command would get the value cut short and the
// rest would escape scrubbing. Refused when stored, new or replacing, and nothing changes.
TEST_F(SecretsTest, ValuesHoldingANulByteAreRefused) {
    // Refusal is checked both when replacing an existing secret and when creating one, with the
    // NUL byte alone, at the end, in the middle and at the start.
    ASSERT_TRUE(putSecret(v(), "p", "KEPT", "before", ""));
    const std::string values[] = {std::string("\0", 1), std::string("tail\0", 5), std::string("ab\0cd", 5),
                                  std::string("\0head", 5)};
    for (const auto& value : values) {
        for (const char* key : {"KEPT", "NEW"}) {
            SCOPED_TRACE(std::string(key) + " <- " + std::to_string(value.size()) + " bytes");
            auto r = putSecret(v(), "p", key, value, "");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "a secret value cannot hold a NUL byte: commands get it in their "
                                           "environment, which would cut it short there. Store it without that byte");
        }
    }
    EXPECT_EQ(*secretValueByKey(v(), "p", "KEPT"), "before");
    EXPECT_FALSE(secretValueByKey(v(), "p", "NEW"));
}

// Adding one new name from many writers at once: one file, every other write kept as a version.
TEST_F(SecretsTest, ConcurrentPutsOfOneNewContextNameMakeOneFile) {
    // A second handle on the same data folder and the same clock, so the writes arrive over two
    // connections.
    auto second = openVault({.clock = &clock});
    ASSERT_TRUE(second);
    for (int round = 0; round < 5; ++round) {
        std::string name = "notes-" + std::to_string(round);
        std::vector<std::thread> writers;
        std::atomic<int> added = 0, failed = 0;
        // Ten threads alternate between the two handles; each writes different content under the
        // same new name.
        for (int i = 0; i < 10; ++i)
            writers.emplace_back([&, i] {
                Vault& on = i % 2 ? v() : **second;
                auto put = putContext(on, "p", name, "content " + std::to_string(i), "", "cli");
                if (!put) ++failed;
                else if (put->added) ++added;
            });
        for (auto& t : writers) t.join();
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(added, 1);
        auto file = contextByName(v(), "p", name);
        ASSERT_TRUE(file);
        auto versions = v().db().query("SELECT count(*) FROM context_versions WHERE file_id = ?", {file->meta.id});
        // Of ten writes, one creates the file and the other nine each keep the content they
        // replaced as a version.
        EXPECT_EQ((*versions)[0].integer(0), 9); // every later write kept the one before it
    }
    (*second)->close();
}
