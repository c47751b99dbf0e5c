#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "buckets/s3.h"
#include "moto.h"
#include "support/test_env.h"

namespace vesk {
namespace {

using test::Moto;

const char* kAccess = "AKIAIOSFODNN7EXAMPLE";
const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

// AWS's published example: GET /test.txt of examplebucket with a range.
TEST(S3Sign, PublishedGetWithRange) {
    s3::SignInput in{.method = "GET",
                     .path = "/test.txt",
                     .headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                                 {"Range", "bytes=0-9"},
                                 {"x-amz-content-sha256",
                                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                                 {"x-amz-date", "20130524T000000Z"}},
                     .payloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                     .amzDate = "20130524T000000Z",
                     .region = "us-east-1",
                     .accessKey = kAccess,
                     .secretKey = kSecret};
    auto auth = s3::authorization(in);
    ASSERT_TRUE(auth) << auth.error().message();
    EXPECT_EQ(*auth, "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                     "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
                     "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// AWS's published example of a presigned GET, valid for a day.
TEST(S3Sign, PublishedPresignedGet) {
    s3::Client c(s3::Config{.host = "s3.amazonaws.com", .secure = true, .accessKey = kAccess, .secretKey = kSecret,
                            .region = "us-east-1"});
    auto url = c.presignGet("examplebucket", "test.txt", 86400, 1369353600);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
                    "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
                    "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
                    "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

// botocore's signer on the same inputs: keys that need encoding, queries, repeated blanks.
TEST(S3Sign, AgreesWithBotocore) {
    struct Case {
        std::string method, path, query;
        s3::Pairs queryPairs;
        s3::Pairs headers;
        std::string payload;
    };
    std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    std::vector<Case> cases = {
        {"GET", "/my-bucket", "list-type=2&prefix=a%20b%2F&delimiter=%2F", {{"list-type", "2"}, {"prefix", "a b/"}, {"delimiter", "/"}}, {}, empty},
        {"PUT", "/my-bucket/photos/caf%C3%A9%20%2B%20%2A.jpg", "", {}, {{"Content-Type", "image/jpeg"}, {"x-amz-meta-note", "  two   blanks "}}, "UNSIGNED-PAYLOAD"},
        {"POST", "/my-bucket", "delete=", {{"delete", ""}}, {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}, empty},
        {"PUT", "/my-bucket/a/b.txt", "partNumber=2&uploadId=x~y.z", {{"partNumber", "2"}, {"uploadId", "x~y.z"}}, {{"x-amz-copy-source", "/my-bucket/a%20c.txt"}}, empty},
    };
    for (const auto& c : cases) {
        s3::Pairs headers = c.headers;
        headers.emplace_back("Host", "127.0.0.1:9000");
        headers.emplace_back("x-amz-content-sha256", c.payload);
        headers.emplace_back("x-amz-date", "20240102T030405Z");
        auto ours = s3::authorization(s3::SignInput{c.method, c.path, c.queryPairs, headers, c.payload,
                                                    "20240102T030405Z", "eu-central-1", "AKID", "secret/key+1"});
        ASSERT_TRUE(ours);
        nlohmann::json in = {{"method", c.method},
                             {"url", "http://127.0.0.1:9000" + c.path + (c.query.empty() ? "" : "?" + c.query)},
                             {"headers", nlohmann::json::object()},
                             {"payload", c.payload}};
        for (const auto& [k, v] : c.headers) in["headers"][k] = v;
        ProcessSpec spec;
        spec.argv = {"python3", "-c", R"PY(
import json, sys
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
d = json.load(sys.stdin)
req = AWSRequest(method=d["method"], url=d["url"], headers=d["headers"])
auth = S3SigV4Auth(Credentials("AKID", "secret/key+1"), "s3", "eu-central-1")
req.context["timestamp"] = "20240102T030405Z"
req.headers["X-Amz-Date"] = "20240102T030405Z"
req.headers["X-Amz-Content-SHA256"] = d["payload"]
cr = auth.canonical_request(req)
print(auth.signature(auth.string_to_sign(req, cr), req))
)PY"};
        spec.input = in.dump();
        auto r = runProcess(spec);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->exitCode, 0) << r->err;
        std::string sig = r->out.substr(0, r->out.find('\n'));
        EXPECT_TRUE(ours->ends_with("Signature=" + sig)) << c.method << " " << c.path << "\n" << *ours;
    }
}

class S3Moto : public ::testing::Test {
protected:
    static void SetUpTestSuite() { moto = new Moto(false); }
    static void TearDownTestSuite() {
        delete moto;
        moto = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(moto->up()) << "moto_server did not start"; }
    static Moto* moto;
};
Moto* S3Moto::moto = nullptr;

std::string getText(s3::Client& c, const std::string& bucket, const std::string& key) {
    std::string out;
    auto r = c.get(bucket, key, [&](std::string_view d) {
        out.append(d);
        return true;
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
}

TEST_F(S3Moto, ListsOneLevelPageByPage) {
    moto->makeBucket("list-bucket");
    for (std::string k : {"a.txt", "b c.txt", "dir/x.txt", "dir/y.txt", "other/", "z+&<.txt"}) moto->putText("list-bucket", k, k);
    s3::Client c(moto->config());
    std::vector<std::string> seen;
    std::vector<std::string> prefixes;
    std::string token;
    int pages = 0;
    do {
        auto page = c.list("list-bucket", "", "/", token, 2);
        ASSERT_TRUE(page) << page.error().message();
        for (auto& p : page->prefixes) prefixes.push_back(p);
        for (auto& o : page->objects) seen.push_back(o.key);
        token = page->next;
        ++pages;
    } while (!token.empty() && pages < 10);
    EXPECT_GE(pages, 3);
    EXPECT_EQ(prefixes, (std::vector<std::string>{"dir/", "other/"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "b c.txt", "z+&<.txt"}));

    auto all = c.listAll("list-bucket", "dir/");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[1].key, "dir/y.txt");
    EXPECT_EQ((*all)[1].size, 9u);
    EXPECT_GT((*all)[1].modified, 1700000000);
}

TEST_F(S3Moto, StatGetPutCopyRemove) {
    moto->makeBucket("ops-bucket");
    s3::Client c(moto->config());
    ASSERT_TRUE(c.putBytes("ops-bucket", "dir/ünï code.txt", "hello world",
                           {{"Content-Type", "text/plain"}, {"x-amz-meta-owner", "me"}}));
    auto st = c.stat("ops-bucket", "dir/ünï code.txt");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->size, 11u);
    EXPECT_EQ(st->contentType, "text/plain");
    EXPECT_EQ(st->meta, (s3::Pairs{{"owner", "me"}}));
    EXPECT_EQ(getText(c, "ops-bucket", "dir/ünï code.txt"), "hello world");

    auto missing = c.stat("ops-bucket", "nope");
    ASSERT_FALSE(missing);
    ASSERT_NE(s3::replyOf(missing.error()), nullptr);
    EXPECT_EQ(s3::replyOf(missing.error())->code, "NoSuchKey");
    auto missingGet = c.get("ops-bucket", "nope", [](std::string_view) { return true; });
    ASSERT_FALSE(missingGet);
    EXPECT_EQ(s3::replyOf(missingGet.error())->code, "NoSuchKey");
    auto noBucket = c.list("no-such-bucket-here", "", "/", "", 10);
    ASSERT_FALSE(noBucket);
    EXPECT_EQ(s3::replyOf(noBucket.error())->code, "NoSuchBucket");

    ASSERT_TRUE(c.copy("ops-bucket", "dir/ünï code.txt", "copied.txt"));
    auto cst = c.stat("ops-bucket", "copied.txt");
    ASSERT_TRUE(cst);
    EXPECT_EQ(cst->meta, (s3::Pairs{{"owner", "me"}}));
    EXPECT_EQ(getText(c, "ops-bucket", "copied.txt"), "hello world");
    auto badCopy = c.copy("ops-bucket", "nope", "x");
    ASSERT_FALSE(badCopy);
    EXPECT_EQ(s3::replyOf(badCopy.error())->code, "NoSuchKey");

    ASSERT_TRUE(c.remove("ops-bucket", "copied.txt"));
    EXPECT_FALSE(c.stat("ops-bucket", "copied.txt"));
    EXPECT_TRUE(moto->aws({"s3api", "head-object", "--bucket", "ops-bucket", "--key", "dir/ünï code.txt"}).find("ContentLength") != std::string::npos);
}

// Large puts go in parts and a compose copies part by part; the bytes come back whole.
TEST_F(S3Moto, MultipartPutAndCompose) {
    moto->makeBucket("big-bucket");
    auto cfg = moto->config();
    cfg.multipartAbove = 6 << 20;
    cfg.partSize = 5 << 20;
    cfg.copyPartSize = 5 << 20;
    s3::Client c(cfg);
    std::string data(11 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + (i * 7 + i / 4096) % 26);
    ASSERT_TRUE(c.putBytes("big-bucket", "big.bin", data, {{"Content-Type", "application/x-test"}}));
    std::string head = moto->aws({"s3api", "head-object", "--bucket", "big-bucket", "--key", "big.bin"});
    EXPECT_NE(head.find("-3\\\""), std::string::npos) << "three parts: " << head;
    EXPECT_EQ(getText(c, "big-bucket", "big.bin"), data);

    auto composed = c.compose("big-bucket", "big.bin", "composed.bin", data.size(),
                              {{"Content-Type", "application/x-test"}, {"x-amz-meta-kept", "yes"}});
    ASSERT_TRUE(composed) << composed.error().message();
    EXPECT_EQ(getText(c, "big-bucket", "composed.bin"), data);
    auto st = c.stat("big-bucket", "composed.bin");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->contentType, "application/x-test");
    EXPECT_EQ(st->meta, (s3::Pairs{{"kept", "yes"}}));

    // A reader that ends early fails the put and leaves nothing behind.
    auto shortPut = c.put("big-bucket", "short.bin", 100, {}, [n = 0](char* buf, size_t) mutable -> int64_t {
        if (n++) return 0;
        buf[0] = 'x';
        return 1;
    });
    EXPECT_FALSE(shortPut);
    EXPECT_FALSE(c.stat("big-bucket", "short.bin"));
}

TEST_F(S3Moto, RemoveManyInBatches) {
    moto->makeBucket("del-bucket");
    s3::Client c(moto->config());
    std::vector<std::string> keys;
    for (int i = 0; i < 1003; ++i) keys.push_back("k/" + std::to_string(i) + (i % 2 ? " & <x>" : ""));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.putBytes("del-bucket", keys[size_t(i) * 500], "x"));
    ASSERT_TRUE(c.putBytes("del-bucket", keys.back(), "x"));
    std::vector<std::string> failed;
    ASSERT_TRUE(c.removeMany("del-bucket", keys, [&](const std::string& k, const Error&) { failed.push_back(k); }));
    EXPECT_TRUE(failed.empty());
    auto left = c.listAll("del-bucket", "");
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());

    // A batch refused as a whole names each of its keys.
    std::vector<std::pair<std::string, std::string>> errs;
    ASSERT_TRUE(c.removeMany("no-such-bucket-del", {"a", "b"}, [&](const std::string& k, const Error& e) {
        errs.emplace_back(k, s3::replyOf(e) ? s3::replyOf(e)->code : e.message());
    }));
    EXPECT_EQ(errs, (std::vector<std::pair<std::string, std::string>>{{"a", "NoSuchBucket"}, {"b", "NoSuchBucket"}}));
}

TEST_F(S3Moto, PresignedLinkFetchedWithCurl) {
    moto->makeBucket("link-bucket");
    moto->putText("link-bucket", "docs/a b.txt", "shared text");
    s3::Client c(moto->config());
    auto url = c.presignGet("link-bucket", "docs/a b.txt", 60, time(nullptr));
    ASSERT_TRUE(url);
    auto r = runProcess(ProcessSpec{.argv = {"curl", "-sS", "-f", *url}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 0) << r->err;
    EXPECT_EQ(r->out, "shared text");
}

// A store that says 200 and then fails: the body decides.
TEST(S3Stub, FailuresBehindA200) {
    test::ServerProcess stub;
    std::string host = stub.start({"python3", std::string(VESK_SOURCE_DIR) + "/tests/buckets/s3_stub.py"});
    ASSERT_FALSE(host.empty());
    s3::Client c(s3::Config{.host = host, .accessKey = "k", .secretKey = "s", .region = "us-east-1",
                            .multipartAbove = 4, .partSize = 4, .headerTimeoutMs = 100});
    auto copied = c.copy("b", "from.txt", "to.txt");
    ASSERT_FALSE(copied);
    ASSERT_NE(s3::replyOf(copied.error()), nullptr);
    EXPECT_EQ(s3::replyOf(copied.error())->code, "InternalError");
    EXPECT_EQ(copied.error().message(), "We encountered an internal error. Please try again.");
    auto composed = c.compose("b", "from.txt", "to.txt", 10, {});
    ASSERT_FALSE(composed);
    EXPECT_EQ(s3::replyOf(composed.error())->code, "InternalError");
    auto multipart = c.putBytes("b", "big.bin", "more than four bytes");
    ASSERT_FALSE(multipart);
    EXPECT_EQ(multipart.error().message(), "Completion failed.");
    // A completion is repeated until the store answers it; a refusal alone gives the upload up,
    // and a repeat that finds the upload gone asks whether the first one went through.
    EXPECT_TRUE(c.putBytes("b", "retry.bin", "more than four bytes"));
    // The parts carry their CRC32 (the stub checks each, and the completion names them); a store
    // that refuses the checksum takes the upload without one.
    auto plain = c.putBytes("b", "plain.bin", "more than four bytes");
    EXPECT_TRUE(plain) << plain.error().message();
    auto refused = c.putBytes("b", "refused.bin", "more than four bytes");
    ASSERT_FALSE(refused);
    EXPECT_EQ(s3::replyOf(refused.error())->code, "InvalidPart");
    auto late = c.putBytes("b", "late.bin", "more than four bytes");
    EXPECT_TRUE(late) << late.error().message();
    EXPECT_EQ(getText(c, "b", "_aborts"), "to.txt refused.bin"); // the compose whose part failed, the refusal

    std::vector<std::pair<std::string, std::string>> failed;
    ASSERT_TRUE(c.removeMany("b", {"a", "locked/x & y", "b", "locked/z"}, [&](const std::string& k, const Error& e) {
        failed.emplace_back(k, s3::replyOf(e) ? s3::replyOf(e)->code : "");
    }));
    EXPECT_EQ(failed, (std::vector<std::pair<std::string, std::string>>{{"locked/x & y", "AccessDenied"}, {"locked/z", "AccessDenied"}}));
}

// A hostile store's listings cost bounded requests, memory and time, and say what went wrong.
TEST(S3Stub, HostileListings) {
    test::ServerProcess stub;
    std::string host = stub.start({"python3", std::string(VESK_SOURCE_DIR) + "/tests/buckets/s3_stub.py"});
    ASSERT_FALSE(host.empty());
    s3::Client c(s3::Config{.host = host, .accessKey = "k", .secretKey = "s", .region = "us-east-1"});
    // The low-speed limit's time, short for the stores that trickle.
    s3::Client slow(s3::Config{.host = host, .accessKey = "k", .secretKey = "s", .region = "us-east-1",
                               .lowSpeedSeconds = 1});
    auto served = [&] {
        std::string n;
        EXPECT_TRUE(c.get("count", "n", [&](std::string_view d) {
            n.append(d);
            return true;
        }));
        return std::stoi(n);
    };
    const std::string unread = "the store's reply could not be read: ";
    struct Case {
        std::string bucket;
        s3::ListLimits limits;
        std::string says;
        int requests;
    };
    std::vector<Case> cases = {
        {"same", {.pages = 50}, "the store's listing could not be read: it gave a continuation token twice, so it would never end", 2},
        {"endless", {.pages = 5}, "the store's listing of d/ went on past 5 pages; Vesk stopped there", 5},
        {"endless", {.objects = 3}, "there are over 3 files under d/; Vesk lists no more than that at once", 4},
        {"over", {}, unread + "a page of 1001 keys when at most 1000 were asked for", 1},
        {"notoken", {}, unread + "a page cut short without a continuation token", 1},
        {"nul", {}, unread + "a key holds a NUL character", 1},
        {"huge", {}, "the store answered 200 with a listing of over 16 MiB, more than Vesk reads", 1},
        {"drip", {}, "the store sent less than 1 KiB a second for 1 seconds, so Vesk stopped waiting for it", 1},
    };
    for (const auto& k : cases) {
        int before = served();
        auto all = (k.bucket == "drip" ? slow : c).listAll(k.bucket, "d/", {}, k.limits);
        EXPECT_FALSE(all) << k.bucket;
        EXPECT_EQ(all ? "(no error)" : all.error().message(), k.says) << k.bucket;
        EXPECT_EQ(served() - before, k.requests) << k.bucket;
    }
    // A stopped listing asks nothing more.
    std::stop_source stop;
    stop.request_stop();
    int before = served();
    auto stopped = c.listAll("endless", "", stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "cancelled");
    EXPECT_EQ(served(), before);
    // An object that trickles in is given up the same way.
    auto dripped = slow.get("drip", "file", [](std::string_view) { return true; });
    ASSERT_FALSE(dripped);
    EXPECT_EQ(dripped.error().message(), "the store sent less than 1 KiB a second for 1 seconds, so Vesk stopped waiting for it");
}

// moto's own check refuses botocore's signatures too once a query value or a key holds
// characters that need encoding beyond a blank; those cases are held against botocore above.
TEST(S3Auth, SignaturesCheckedByTheStore) {
    Moto moto(true);
    ASSERT_TRUE(moto.up());
    moto.makeBucket("auth-bucket");
    s3::Client good(moto.config());
    auto put = good.putBytes("auth-bucket", "a dir/b.txt", "ok");
    ASSERT_TRUE(put) << put.error().message();
    auto st = good.stat("auth-bucket", "a dir/b.txt");
    ASSERT_TRUE(st) << st.error().message();
    // A put in parts signs the parts' checksums too.
    auto parts = moto.config();
    parts.multipartAbove = 4;
    parts.partSize = 5 << 20;
    auto multipart = s3::Client(parts).putBytes("auth-bucket", "a big.bin", std::string((5 << 20) + 1, 'x'));
    ASSERT_TRUE(multipart) << multipart.error().message();
    ASSERT_TRUE(good.remove("auth-bucket", "a big.bin"));
    auto page = good.list("auth-bucket", "a", "", "", 1000);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->objects.size(), 1u);
    std::vector<std::string> failed;
    ASSERT_TRUE(good.removeMany("auth-bucket", {"a dir/b.txt"}, [&](const std::string& k, const Error&) { failed.push_back(k); }));
    EXPECT_TRUE(failed.empty());
    EXPECT_FALSE(good.stat("auth-bucket", "a dir/b.txt"));

    auto cfg = moto.config();
    cfg.secretKey = "wrong";
    s3::Client bad(cfg);
    auto refused = bad.list("auth-bucket", "", "/", "", 10);
    ASSERT_FALSE(refused);
    ASSERT_NE(s3::replyOf(refused.error()), nullptr);
    EXPECT_EQ(s3::replyOf(refused.error())->code, "SignatureDoesNotMatch");
    cfg.accessKey = "AKIANOTAKEY000000000";
    s3::Client unknown(cfg);
    auto unknownKey = unknown.stat("auth-bucket", "x");
    ASSERT_FALSE(unknownKey);
    EXPECT_EQ(s3::replyOf(unknownKey.error())->status, 403);
}

} // namespace
} // namespace vesk
