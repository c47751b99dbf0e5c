/*
 * Tests the vault's secret activity log with the open-vault fixture's v() and controllable clock.
 * It covers how the calling agent is read from the environment, and how secrets are chosen for a
 * command: project over Global, skipping disabled and unopenable values, and keeping within
 * environment limits. It also covers how the log is capped, how recorded commands replace values
 * with key references, how a command is matched against a key name to annotate last use, and which
 * entries a project's activity view shows.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json_record.h"
#include "store/secretactivity.h"
#include "vault_fixture.h"

using namespace vesk;
using namespace std::chrono_literals;

using SecretActivityTest = test::OpenVaultTest;

TEST_F(SecretActivityTest, CallerAgent) {
    // Only the value "1" gives the agent's name. An empty value, "true", "0" and an unset variable
    // all give "you".
    for (auto [value, want] : std::vector<std::pair<const char*, const char*>>{
             {"1", "claude"}, {"", "you"}, {"true", "you"}, {"0", "you"}}) {
        ::setenv("CLAUDECODE", value, 1);
        EXPECT_EQ(callerAgent(), want) << value;
    }
    ::unsetenv("CLAUDECODE");
    EXPECT_EQ(callerAgent(), "you");
}

TEST_F(SecretActivityTest, ExecSecretsProjectWinsAndBrokenValuesFallBack) {
    std::string gShared = *putSecret(v(), "global", "SHARED", "global-shared", "");
    std::string gOnly = *putSecret(v(), "global", "ONLY_GLOBAL", "g", "");
    std::string pShared = *putSecret(v(), "p", "SHARED", "project-shared", "");
    std::string gBroken = *putSecret(v(), "global", "BROKEN", "global-broken", "");
    std::string pBroken = *putSecret(v(), "p", "BROKEN", "x", "");
    // Overwrites the project's sealed value with bytes that do not open, so its BROKEN falls back
    // to the Global value.
    ASSERT_TRUE(v().db().exec("UPDATE secrets SET value = ? WHERE id = ?", {blob(std::string(40, 'z')), pBroken}));
    ASSERT_TRUE(putSecret(v(), "p", "OFF", "off", ""));
    ASSERT_TRUE(setSecretDisabledByKey(v(), "p", "OFF", true));

    auto got = execSecrets(v(), "p", "global", 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->values, (std::map<std::string, std::string>{
                               {"BROKEN", "global-broken"}, {"ONLY_GLOBAL", "g"}, {"SHARED", "project-shared"}}));
    // The ids are those of the values actually used: the project's SHARED, Global's ONLY_GLOBAL
    // and Global's BROKEN. They come back sorted; OFF is left out as disabled.
    std::vector<std::string> ids{pShared, gOnly, gBroken};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(got->ids, ids);
    (void)gShared;
}

TEST_F(SecretActivityTest, CapKeepsTheNewest500) {
    // 501 entries at times 1001 to 1501. The cap drops only the oldest (1001); loading returns the
    // newest first, so the list runs 1501 down to 1002, and the table itself holds 500 rows.
    for (int i = 1; i <= 501; ++i)
        recordSecretActivity(v(), SecretActivityEntry{.kind = "lookup", .projectId = "p", .secretId = "s",
                                                      .agent = "you", .source = "cli", .at = 1000 + i});
    auto all = *loadSecretActivity(v());
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front().at, 1501);
    EXPECT_EQ(all.back().at, 1002);
    EXPECT_EQ((*v().db().query("SELECT count(*) FROM secret_activity"))[0].integer(0), 500);
}

TEST_F(SecretActivityTest, RecordedCommandsHoldReferencesNotValues) {
    std::string id = *putSecret(v(), "p", "API_TOKEN", "tok-1234567890", "");
    ASSERT_TRUE(putSecret(v(), "p", "PIN", "123", "")); // too short to be replaced
    ::setenv("VESK_TERMINAL_SESSION", "tab-7", 1);
    // The command is trimmed, the named secret's value becomes ${API_TOKEN}, and 1234567 µs is
    // stored as 1234 ms. The session is taken from VESK_TERMINAL_SESSION at the time of the call.
    recordExec(v(), "p", {id}, "  curl -H 'x: tok-1234567890' -d 123 ", 3, "/w", "cli", 1234567us);
    ::unsetenv("VESK_TERMINAL_SESSION");
    auto all = *loadSecretActivity(v());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].command, "curl -H 'x: ${API_TOKEN}' -d 123");
    EXPECT_EQ(all[0].durationMs, 1234);
    EXPECT_EQ(all[0].session, "tab-7");
    EXPECT_EQ(all[0].secretIds, std::vector<std::string>{id});
    Json j = all[0];
    EXPECT_EQ(dumpJson(j), dumpJson(Json::parse(R"({"id":")" + all[0].id +
                                                R"(","kind":"exec","projectId":"p","secretIds":[")" + id +
                                                R"("],"command":"curl -H 'x: ${API_TOKEN}' -d 123","cwd":"/w",)"
                                                R"("session":"tab-7","agent":"you","source":"cli","exitCode":3,)"
                                                R"("durationMs":1234,"at":)" +
                                                std::to_string(all[0].at) + "}")));
    // A run that names what it injected scrubs with those values, longest first, and opens nothing else.
    ASSERT_TRUE(v().db().exec("UPDATE secrets SET value = x'00' WHERE id = ?", {id}));
    // Longest first: "tok-1234567890" becomes ${API_TOKEN} whole instead of ${TOK}567890. "123" is
    // left as it is, like PIN above.
    std::map<std::string, std::string> injected{{"API_TOKEN", "tok-1234567890"}, {"TOK", "tok-1234"}, {"PIN", "123"}};
    recordExec(v(), "p", {id}, "echo tok-1234567890 tok-1234 123", 0, "/w", "cli", 0ns, &injected);
    auto both = *loadSecretActivity(v());
    ASSERT_EQ(both.size(), 2u);
    // The order of the two entries is not pinned, so the exec entry is picked by its prefix.
    EXPECT_EQ(both[0].command.starts_with("echo") ? both[0].command : both[1].command, "echo ${API_TOKEN} ${TOK} 123");
}

TEST_F(SecretActivityTest, KeyPatternAndLastUse) {
    struct Case {
        std::string command;
        bool uses;
    } cases[] = {
        {"echo $API_KEY ok", true},   {"echo ${API_KEY}", true}, {"echo $API_KEY", true},
        {"echo $API_KEY_2", false},   {"echo $API_KEYx", false}, {"echo API_KEY", false},
    };
    // A key counts as named as $KEY or ${KEY} when the next character cannot continue a name;
    // $API_KEY_2 and $API_KEYx name other keys.
    for (const auto& c : cases) EXPECT_EQ(commandNamesKey(c.command, "API_KEY"), c.uses) << c.command;
    // A dot in the key is matched literally, not as a wildcard, and a stray closing brace after
    // $API_KEY still counts.
    EXPECT_TRUE(commandNamesKey("$A.B", "A.B"));
    EXPECT_FALSE(commandNamesKey("$AxB", "A.B"));
    EXPECT_TRUE(commandNamesKey("$X $API_KEY}", "API_KEY"));

    std::string key = *putSecret(v(), "p", "API_KEY", "value-of-key", "");
    std::string other = *putSecret(v(), "p", "OTHER", "value-other", "");
    // Both ids were injected, but only API_KEY appears in the command. After annotation, API_KEY
    // (listed first) gets lastUse "exec" and OTHER stays at 0.
    recordExec(v(), "p", {key, other}, "run $API_KEY", 0, "/", "cli", 0ns);
    auto list = *listSecrets(v(), "p", true);
    annotateSecretUse(v(), list);
    EXPECT_EQ(list[0].key, "API_KEY");
    EXPECT_EQ(list[0].lastUse, "exec");
    EXPECT_EQ(list[1].lastUsedAt, 0); // only in the environment

    // The clock moves on so the reveal is newer than the exec. A read of an unknown id adds
    // nothing, leaving two entries in total.
    clock.advance(10s);
    recordSecretRead(v(), "reveal", "app", "you", key);
    recordSecretRead(v(), "reveal", "app", "you", "missing-id"); // nothing recorded
    list = *listSecrets(v(), "p", true);
    annotateSecretUse(v(), list);
    EXPECT_EQ(list[0].lastUse, "reveal");
    EXPECT_EQ(list[0].lastUsedAt, nowUnix(clock));
    EXPECT_EQ(loadSecretActivity(v())->size(), 2u);
}

TEST_F(SecretActivityTest, ProjectActivityAndReadsByKey) {
    std::string g = *putSecret(v(), "global", "SHARED_TOKEN", "global-value", "");
    std::string p = *putSecret(v(), "p", "OWN", "own-value", "");
    recordExec(v(), "other", {g}, "x", 0, "/", "mcp", 0ns);
    recordExec(v(), "p", {}, "y", 0, "/", "cli", 0ns);
    recordExec(v(), "unrelated", {}, "z", 0, "/", "cli", 0ns);
    // Global's activity includes another project's exec that used a Global secret; project p's
    // includes its own exec even with no secrets; the unrelated project appears in neither.
    auto global = *secretActivity(v(), "global", 0);
    ASSERT_EQ(global.size(), 1u);
    EXPECT_EQ(global[0].projectId, "other");
    EXPECT_EQ(secretActivity(v(), "p", 0)->size(), 1u);

    // The key is matched regardless of case ("shared_token" finds SHARED_TOKEN in Global). The
    // read of a missing key adds nothing, so Global's activity grows from 1 to 2 entries.
    recordSecretReadByKey(v(), "lookup", "cli", "you", "p", "global", "shared_token");
    recordSecretReadByKey(v(), "read", "cli", "you", "p", "global", "NOPE");
    auto reads = *secretActivity(v(), "global", 0);
    ASSERT_EQ(reads.size(), 2u);
    auto it = std::find_if(reads.begin(), reads.end(), [](auto& e) { return e.kind == "lookup"; });
    ASSERT_NE(it, reads.end());
    EXPECT_EQ(it->secretKey, "SHARED_TOKEN");
    EXPECT_EQ(it->secretId, g);
    // With 1 in place of 0, one entry comes back where there were two.
    EXPECT_EQ(secretActivity(v(), "global", 1)->size(), 1u);
    (void)p;
}

// A secret that cannot be injected is named with the reason, and the command runs without it.
TEST_F(SecretActivityTest, ExecLeavesOutWhatCannotBeInjected) {
    // Writes rows directly, skipping putSecret's checks, so values putSecret would refuse can be
    // stored.
    auto insert = [&](const std::string& key, const std::string& sealed) {
        ASSERT_TRUE(v().db().exec("INSERT INTO secrets (id, project_id, key, value, created_at, updated_at) "
                                  "VALUES (?, 'p', ?, ?, 1, 1)",
                                  {vaultID(), key, blob(sealed)}));
    };
    ASSERT_TRUE(putSecret(v(), "p", "FINE", "fine-value", ""));
    // HUGE opens but is too long for one variable; FOREIGN does not open at all. FINE alone is
    // injected and each of the others gets a one-line reason.
    insert("HUGE", *v().seal(std::string(200000, 'h'))); // stored before values were checked
    insert("FOREIGN", std::string(40, 'z'));               // sealed under another key
    auto got = execSecrets(v(), "p", "", 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->values, (std::map<std::string, std::string>{{"FINE", "fine-value"}}));
    EXPECT_EQ(got->ids.size(), 1u);
    EXPECT_EQ(got->leftOut,
              (std::vector<std::string>{
                  "secret FOREIGN is not injected: its value does not open with this vault key (cipher: message "
                  "authentication failed)",
                  "secret HUGE is not injected: its value (200000 bytes) is longer than an environment variable may "
                  "be (131066 bytes)"}));

    // Together too large for one environment: the largest stay out until the rest fits.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(putSecret(v(), "p", "BIG_" + std::to_string(i), std::string(100000 + i, 'b'), ""));
    got = execSecrets(v(), "p", "", 0);
    ASSERT_TRUE(got);
    size_t total = 0;
    // Each variable costs its key, its value and two bytes (the "=" and the terminator), and the
    // sum must stay below ARG_MAX.
    for (auto& [k, val] : got->values) total += k.size() + val.size() + 2;
    long argMax = ::sysconf(_SC_ARG_MAX);
    EXPECT_LT(total, size_t(argMax));
    // Only when the 40 values together (about 4,000,000 bytes) exceed ARG_MAX are secrets dropped:
    // the largest leave first, so BIG_39 goes and FINE stays.
    if (40 * 100000 > argMax) {
        ASSERT_GT(got->leftOut.size(), 2u);
        EXPECT_TRUE(got->values.contains("FINE"));
        EXPECT_FALSE(got->values.contains("BIG_39")); // the largest went first
        EXPECT_TRUE(std::any_of(got->leftOut.begin(), got->leftOut.end(), [](const std::string& line) {
            return line.starts_with("secret BIG_39 is not injected: the environment would pass the system's limit of");
        }));
    }
}
