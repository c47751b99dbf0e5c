// The S3 client over the object-storage module libvesk-s3.so, which is opened on first use.
//
//   s3::Client c(s3::Config{.host = "127.0.0.1:9000", .accessKey = id, .secretKey = secret});
//   auto page = c.list("bucket", "photos/", "/", "", 1000);
//   if (!page) if (auto* e = s3::replyOf(page.error()); e && e->code == "NoSuchBucket") …
//
// Failures of the store are typed errors (StoreReply) whose text is the store's own message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesk::s3 {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Config {
    std::string host; // host with its port
    bool secure = false;
    std::string accessKey;
    std::string secretKey;
    std::string region;
    uint64_t multipartAbove = 0; // a put larger than this goes in parts; 0: 64 MiB
    uint64_t partSize = 0;       // 0: 16 MiB
    uint64_t copyPartSize = 0;   // one part of a compose; 0: 5 GiB
    long headerTimeoutMs = 0;    // wait for a reply's head once a request is sent; 0: 60 s
    long lowSpeedSeconds = 0;    // a listing or download under 1 KiB/s for this long fails; 0: 60 s
};

// Bounds of a listing of all pages: a store that answers "more" for ever is stopped.
struct ListLimits {
    int pages = 10000;
    size_t objects = 1000000;
};

// An error reply of the store.
struct StoreReply {
    int status = 0;
    std::string code; // "NoSuchKey"
};
// The reply when the error is itself the store's error reply (not wrapped); else nullptr.
const StoreReply* replyOf(const Error& err);

struct Object {
    std::string key;
    uint64_t size = 0;
    int64_t modified = 0; // Unix seconds
};

struct Page {
    std::vector<std::string> prefixes;
    std::vector<Object> objects;
    std::string next; // continuation token; "" on the last page
};

struct Stat {
    uint64_t size = 0;
    int64_t modified = 0;
    std::string contentType;
    Pairs meta; // user metadata, names without x-amz-meta-
};

extern const Error errNoModule; // "the object storage module is unavailable"

class Client {
public:
    explicit Client(const Config& config);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Fails when the module could not be loaded.
    Result<void> ready() const;

    Result<Page> list(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                      const std::string& token, int maxKeys, std::stop_token stop = {});
    // Every object under the prefix, all pages, in order; stops at the first failure, at a
    // stop request, at a continuation token met before, and past the limits.
    Result<std::vector<Object>> listAll(const std::string& bucket, const std::string& prefix,
                                        std::stop_token stop = {}, const ListLimits& limits = {});
    Result<Stat> stat(const std::string& bucket, const std::string& key, std::stop_token stop = {});
    // The object's bytes as they arrive; onBody returning false stops (a cancelled failure).
    Result<void> get(const std::string& bucket, const std::string& key,
                     const std::function<bool(std::string_view)>& onBody, std::stop_token stop = {});
    // size bytes from read (bytes written into the buffer, 0 at the end, -1 on a failure).
    Result<void> put(const std::string& bucket, const std::string& key, uint64_t size, const Pairs& headers,
                     const std::function<int64_t(char*, size_t)>& read, std::stop_token stop = {});
    Result<void> putBytes(const std::string& bucket, const std::string& key, std::string_view data,
                          const Pairs& headers = {});
    Result<void> copy(const std::string& bucket, const std::string& from, const std::string& to,
                      std::stop_token stop = {});
    Result<void> compose(const std::string& bucket, const std::string& from, const std::string& to, uint64_t size,
                         const Pairs& headers, std::stop_token stop = {});
    Result<void> remove(const std::string& bucket, const std::string& key, std::stop_token stop = {});
    // Batches of 1000; onFailed for each key the store did not remove. The error is for the call
    // as a whole (cancelled).
    Result<void> removeMany(const std::string& bucket, const std::vector<std::string>& keys,
                            const std::function<void(const std::string& key, const Error& why)>& onFailed,
                            std::stop_token stop = {});
    Result<std::string> presignGet(const std::string& bucket, const std::string& key, int64_t seconds, int64_t now);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The Authorization header of a request (the signer alone, for published vectors).
struct SignInput {
    std::string method;
    std::string path; // encoded
    Pairs query;      // decoded
    Pairs headers;
    std::string payloadHash;
    std::string amzDate;
    std::string region;
    std::string accessKey;
    std::string secretKey;
};
Result<std::string> authorization(const SignInput& in);

} // namespace vesk::s3
