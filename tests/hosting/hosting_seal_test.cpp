#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json_record.h"
#include "base/text.h"
#include "hosting/hostingseal.h"
#include "support/test_env.h"

namespace vesk::test {
namespace {

std::string standinDir() { return std::string(VESK_SOURCE_DIR) + "/tests/standins/cloud"; }

std::string cert(const std::string& name) {
    std::ifstream in(standinDir() + "/certs/" + name + ".cert.pem");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Opens a sealed value with the stand-in's private key, in Node: an opener that shares no code
// with ours.
std::string nodeOpen(const std::string& certName, const std::string& scope, const std::string& sealedB64) {
    ProcessSpec spec;
    spec.argv = {"node", standinDir() + "/peer.mjs", "cluster-open"};
    spec.input = dumpJson(Json{{"certificate", certName}, {"scope", scope}, {"sealed", sealedB64}}) + "\n";
    auto r = runProcess(spec);
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->exitCode, 0) << r->err;
    auto j = parseJson(trimSpace(r->out));
    if (!j) return "<not opened: " + r->out + r->err + ">";
    std::string hex = j->value("value", "");
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(HostingSeal, SealsWhatTheClusterOpens) {
    struct Case {
        const char* cert;
        std::string value;
        size_t sealedBytes; // 0: not checked
    } cases[] = {
        {"rsa2048", "", 274},
        {"rsa4096", "", 530},
        {"rsa2048", "postgres://u:p@h/db", 2 + 256 + 19 + 16},
        {"rsa2048", std::string("bin\0ary\xff", 8), 0},
        {"rsa4096", std::string(5000, 'x'), 2 + 512 + 5000 + 16},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> in{{"V", c.value}};
        auto sealed = hostingSeal(cert(c.cert), "vesk:shop:production", in);
        ASSERT_TRUE(sealed) << sealed.error().message();
        auto raw = base64Decode(sealed->at("V"));
        ASSERT_TRUE(raw);
        if (c.sealedBytes) {
            EXPECT_EQ(raw->size(), c.sealedBytes) << c.cert;
        }
        EXPECT_EQ(nodeOpen(c.cert, "vesk:shop:production", sealed->at("V")), c.value) << c.cert;
    }
    // The scope is the label: another scope does not open it.
    auto sealed = hostingSeal(cert("rsa2048"), "vesk:shop:production", {{"V", "x"}});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->at("V").size(), 368u);
    ProcessSpec spec;
    spec.argv = {"node", standinDir() + "/peer.mjs", "cluster-open"};
    spec.input = dumpJson(Json{{"certificate", "rsa2048"}, {"scope", "vesk:shop:staging"}, {"sealed", sealed->at("V")}});
    auto r = runProcess(spec);
    ASSERT_TRUE(r);
    EXPECT_NE(r->exitCode, 0);
    // Twice the same value: two different sealings.
    auto twice = hostingSeal(cert("rsa2048"), "s", {{"A", "same"}, {"B", "same"}});
    ASSERT_TRUE(twice);
    EXPECT_NE(twice->at("A"), twice->at("B"));
}

TEST(HostingSeal, Refusals) {
    std::string keyBlock = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n-----END PUBLIC KEY-----\n";
    struct Case {
        std::string cert;
        std::string scope;
        std::string error;
    } cases[] = {
        {cert("rsa2048"), "", "vesk-api gave no sealing scope"},
        {"", "", "vesk-api gave no sealing scope"},
        {"not pem", "s", "the cluster's sealing certificate is not a PEM certificate"},
        {keyBlock, "s", "the cluster's sealing certificate is not a PEM certificate"},
        {cert("rsa1024"), "s", "the cluster's sealing key has 1024 bits, fewer than 2048"},
        {cert("ec"), "s", "the cluster's sealing certificate is not for an RSA key"},
    };
    for (const auto& c : cases) {
        auto r = hostingSeal(c.cert, c.scope, {});
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
    auto broken = hostingSeal("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "s", {});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message().rfind("the cluster's sealing certificate: ", 0), 0u) << broken.error().message();
    auto empty = hostingSeal(cert("rsa2048"), "s", {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

} // namespace
} // namespace vesk::test
