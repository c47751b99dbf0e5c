/*
 * Tests exposure records with the open-vault fixture. An exposure is stored against a MAC of the
 * secret's value at report time, so a later new value shows as rotated; repeat reports update one
 * open record; and dismissal, deletion, notification and a summary signature shape what is listed.
 * It also covers agent reports, which mask the value in their text, and the needles that are
 * searched for in output text for each secret.
 */
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "store/secretexposure.h"
#include "vault_fixture.h"

using namespace vesk;
using namespace std::chrono_literals;

using SecretExposureTest = test::OpenVaultTest;

TEST_F(SecretExposureTest, RecordedByFingerprintAndRotated) {
    EXPECT_EQ(exposuresSignature(v()), "0:0:0:0");
    std::string id = *putSecret(v(), "p", "API_TOKEN", "first-value-123", "");
    // The first record for a secret returns true, meaning a new record.
    auto made = recordExposure(v(), {.secretId = id, .how = "seen in a transcript", .source = "scan",
                                     .agent = "claude", .session = "t1", .cwd = "/w"});
    ASSERT_TRUE(made);
    EXPECT_TRUE(*made);
    auto row = *v().db().query("SELECT value_mac, notified FROM secret_exposures");
    // The fingerprint is valueMAC of the vault key and the plain value, 32 characters long;
    // notified starts at 0.
    EXPECT_EQ(row[0].text(0), valueMAC(v().key(), "first-value-123"));
    EXPECT_EQ(row[0].text(0).size(), 32u);
    EXPECT_EQ(row[0].integer(1), 0);
    auto open = *openExposures(v(), "p");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_FALSE(open[0].rotated);
    EXPECT_EQ(open[0].key, "API_TOKEN");

    clock.advance(5s);
    // A new value no longer matches the stored fingerprint, so the record reads as rotated. An
    // empty project argument lists every project.
    ASSERT_TRUE(putSecret(v(), "p", "API_TOKEN", "second-value-456", ""));
    open = *openExposures(v(), "");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_TRUE(open[0].rotated);
    Json j = open[0];
    EXPECT_EQ(j["rotated"], true);

    // A later report fingerprints the new value: no longer rotated; one record, count 2.
    made = recordExposure(v(), {.secretId = id, .how = "again", .source = "scan", .agent = "claude"});
    EXPECT_FALSE(*made);
    open = *openExposures(v(), "p");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_FALSE(open[0].rotated);
    EXPECT_EQ(open[0].count, 2);
    EXPECT_EQ(open[0].how, "again");
    EXPECT_EQ(open[0].firstAt + 5, open[0].at);
    j = open[0];
    // An empty session is left out of the JSON.
    EXPECT_FALSE(j.contains("session"));

    auto list = *listSecrets(v(), "p", true);
    annotateExposures(v(), list);
    ASSERT_TRUE(list[0].exposure);
    EXPECT_EQ(list[0].exposure->id, open[0].id);

    ASSERT_TRUE(dismissExposure(v(), id));
    EXPECT_TRUE(openExposures(v(), "p")->empty());
    // After a dismissal the next report makes a fresh record. An unknown secret id is refused.
    EXPECT_TRUE(*recordExposure(v(), {.secretId = id, .source = "scan"})); // a new record after dismissal
    EXPECT_EQ(recordExposure(v(), {.secretId = "nope"}).error().message(), "no such secret");
}

TEST_F(SecretExposureTest, NotificationsOncePerRecord) {
    std::string a = *putSecret(v(), "p", "A_KEY", "aaaaaaaa", "");
    std::string b = *putSecret(v(), "p", "B_KEY", "bbbbbbbb", "");
    ASSERT_TRUE(recordExposure(v(), {.secretId = a, .how = "user said", .source = "you", .agent = "you"}));
    ASSERT_TRUE(recordExposure(v(), {.secretId = a, .how = "scan", .source = "scan", .agent = "claude"}));
    clock.advance(1s);
    ASSERT_TRUE(recordExposure(v(), {.secretId = b, .how = "scan", .source = "scan", .agent = "claude"}));
    auto pending = unnotifiedExposures(v());
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].key, "B_KEY");
    std::string before = exposuresSignature(v());
    // Marking a record notified removes it from the pending list but leaves the signature
    // unchanged.
    markExposureNotified(v(), pending[0].id);
    EXPECT_TRUE(unnotifiedExposures(v()).empty());
    EXPECT_EQ(exposuresSignature(v()), before);

    // Records of deleted secrets go at the next listing.
    ASSERT_TRUE(deleteSecret(v(), a));
    // Deleting a secret drops its records at the next listing, from the table as well.
    EXPECT_EQ(openExposures(v(), "")->size(), 1u);
    EXPECT_EQ((*v().db().query("SELECT count(*) FROM secret_exposures"))[0].integer(0), 1);
    auto sig = exposuresSignature(v());
    EXPECT_EQ(sig, format("1:%lld:0:1", (long long)nowUnix(clock)));
}

TEST_F(SecretExposureTest, AgentReports) {
    std::string g = *putSecret(v(), "global", "GLOBAL_TOKEN", "global-secret-value", "");
    std::string p = *putSecret(v(), "p", "DB_PASS", "hunter2-long", "");
    // The key is found regardless of case in the project before Global. The how text is trimmed
    // and each occurrence of the value becomes four bullets; with the agent variable unset, both
    // agent and source are "agent".
    auto r = reportExposure(v(), "p", "global", "db_pass", "  printed hunter2-long twice: hunter2-long ", "/w");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, p);
    auto open = *openExposures(v(), "p");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].how, "printed \u2022\u2022\u2022\u2022 twice: \u2022\u2022\u2022\u2022");
    EXPECT_EQ(open[0].agent, "agent");
    EXPECT_EQ(open[0].source, "agent");
    EXPECT_EQ(open[0].cwd, "/w");

    ::setenv("CLAUDECODE", "1", 1);
    // An empty how gets a default sentence, and with the variable set the agent's own name is
    // recorded.
    r = reportExposure(v(), "p", "global", "GLOBAL_TOKEN", "", "/w");
    ::unsetenv("CLAUDECODE");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, g);
    open = *openExposures(v(), "global");
    EXPECT_EQ(open[0].how, "An agent reported that its value showed up in its output");
    EXPECT_EQ(open[0].agent, "claude");
    EXPECT_EQ(reportExposure(v(), "p", "global", "MISSING", "", "").error().message(),
              "no secret \"MISSING\" in the project or in Global");
    // A value of only spaces masks nothing.
    EXPECT_EQ(maskValueIn("a x b", "  "), "a x b");
}

TEST(ExposureNeedles, Cases) {
    std::string token40(40, 't');
    struct Case {
        std::string key, value;
        std::vector<std::string> want;
    } cases[] = {
        {"NAME", "some-plain-value-long", {}},
        {"my_Token", token40, {token40}},
        {"API_KEY", "short-value", {}},                                 // 11 bytes
        {"API_KEY", "123456789012345", {}},                             // digits only
        {"SECRET", "someone@example.com", {}},                          // e-mail
        {"WEBHOOK", "https://hooks.example.com/services/abc", {}},      // plain link
        {"WEBHOOK", "https://hooks.example.com/x?token=abcdef", {"https://hooks.example.com/x?token=abcdef"}},
        {"DATABASE_URL", "postgres://user:p%40ssw0rd@db:5432/app", {"p@ssw0rd", "postgres://user:p%40ssw0rd@db:5432/app"}},
        {"DATABASE_URL", "postgres://user:short@db/app", {}},
        {"AUTH", "value\"with-quote", {"value\"with-quote", "value\\\"with-quote"}},
        {"PRIVATE_KEY", "-----BEGIN KEY-----\nline-one-abcdef\n  the-longest-line-abc  \nshort\n-----END KEY-----",
         {"the-longest-line-abc"}},
        {"PRIVATE_KEY", "-----BEGIN-----\n-----END-----", {}},
    };
    // Each case lists the exact strings that would be searched for in output, in order; an empty
    // list means nothing is searched. For example, a URL's password yields its decoded form
    // ("p%40ssw0rd" gives "p@ssw0rd") before the whole URL, a value with a quote also yields its
    // JSON-escaped form, and a key block yields only its longest trimmed inner line.
    for (const auto& c : cases) EXPECT_EQ(exposureNeedles(c.key, c.value), c.want) << c.key << " " << c.value;
}

TEST(ExposureNeedles, JsonEscapedAndPlainURL) {
    EXPECT_EQ(jsonEscaped("a\\b\"c\b\t\n\f\r\x01/<>&\u00e9"), "a\\\\b\\\"c\\b\\t\\n\\f\\r\\u0001/<>&\u00e9");
    EXPECT_EQ(jsonEscaped(std::string("a\xff") + "b"), "a\uFFFDb");
    // A plain URL has an http or https scheme in any case, a host, no user part and no query.
    EXPECT_TRUE(isPlainURL("HTTPS://example.com/path"));
    EXPECT_FALSE(isPlainURL("https://u@example.com/"));
    EXPECT_FALSE(isPlainURL("https://example.com/?q=1"));
    EXPECT_FALSE(isPlainURL("ftp://example.com/"));
    EXPECT_FALSE(isPlainURL("https:///path"));
    EXPECT_FALSE(isPlainURL("not a url"));
}
