// moto's S3 server on a free loopback port, one per test suite, with awscli to seed and inspect.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "buckets/s3.h"
#include "support/test_env.h"

namespace vesk::test {

class Moto {
public:
    // auth: the server checks every request's key and signature against its own user.
    explicit Moto(bool auth = false) {
        std::vector<std::string> argv = {"python3", std::string(VESK_SOURCE_DIR) + "/tests/buckets/moto_run.py"};
        if (auth) argv.push_back("--auth");
        std::string line = server_.start(argv);
        std::istringstream in(line);
        in >> url >> accessKey >> secretKey;
        if (accessKey.empty()) accessKey = "testing", secretKey = "testing";
        host = url.starts_with("http://") ? url.substr(7) : "";
    }
    bool up() const { return !host.empty(); }

    s3::Config config() const {
        return s3::Config{.host = host, .secure = false, .accessKey = accessKey, .secretKey = secretKey,
                          .region = "us-east-1"};
    }

    // Runs awscli against the server; the output, or "" with a test failure.
    std::string aws(const std::vector<std::string>& args, bool expectOk = true) const {
        ProcessSpec spec;
        spec.argv = {"aws", "--endpoint-url", url, "--region", "us-east-1"};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.env = environWith({{"AWS_ACCESS_KEY_ID", accessKey},
                                {"AWS_SECRET_ACCESS_KEY", secretKey},
                                {"AWS_PAGER", ""},
                                {"AWS_CONFIG_FILE", "/dev/null"},
                                {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}});
        spec.timeout = std::chrono::seconds(120);
        auto r = runProcess(spec);
        if (!r) {
            ADD_FAILURE() << "aws did not start: " << r.error().message();
            return "";
        }
        if (expectOk && r->exitCode != 0) ADD_FAILURE() << "aws failed: " << r->err;
        return r->out;
    }
    void makeBucket(const std::string& name) const { aws({"s3api", "create-bucket", "--bucket", name}); }
    // Seeds one object (through our own client: awscli takes a second a call).
    void putText(const std::string& bucket, const std::string& key, const std::string& text) const {
        s3::Client c(config());
        auto r = c.putBytes(bucket, key, text);
        if (!r) ADD_FAILURE() << "seeding " << key << ": " << r.error().message();
    }

    std::string url, host, accessKey, secretKey;

private:
    ServerProcess server_;
};

} // namespace vesk::test
